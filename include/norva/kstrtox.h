/*
 * Strict number parsing: the whole text (with at most one trailing newline)
 * must be the number; the value is stored only on success. 0 or -EINVAL,
 * -ERANGE; the user-memory forms also -EFAULT.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

/* Set in the result of kstrtox_parse_digits when the value overflowed 64 bits. */
#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {
/* Detects the base prefix ("0x" for 16, "0" for 8 when base is 0); returns the text after it. */
const char *kstrtox_base_prefix(const char *s, unsigned *base);
/* Digits of the base, at most max_chars: the count consumed, ORed with KSTRTOX_OVERFLOW. */
unsigned kstrtox_parse_digits(const char *s, unsigned base, u64 *res, size_t max_chars);

[[nodiscard]] int kstrtoull(const char *s, unsigned base, u64 *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned base, s64 *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned base, unsigned *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned base, u8 *res);
[[nodiscard]] int kstrtobool(const char *s, bool *res);

/* From user memory (a user address and a byte count). */
[[nodiscard]] int kstrtoull_from_user(const char *ubuf, size_t count, unsigned base, u64 *res);
[[nodiscard]] int kstrtoul_from_user(const char *ubuf, size_t count, unsigned base,
				     unsigned long *res);
[[nodiscard]] int kstrtouint_from_user(const char *ubuf, size_t count, unsigned base,
				       unsigned *res);
[[nodiscard]] int kstrtobool_from_user(const char *ubuf, size_t count, bool *res);
}

/*
 * The decimal digits at *s (a field width or precision of a format),
 * saturating far above any width a format may use; *s moves past them.
 */
static inline int skip_atoi(const char **s)
{
	int i = 0;
	for (; **s >= '0' && **s <= '9'; (*s)++)
		if (i < 100000000)
			i = i * 10 + (**s - '0');
	return i;
}

[[nodiscard]] static inline int kstrtoul(const char *s, unsigned base, unsigned long *res)
{
	return _kstrtoul(s, base, res);
}
[[nodiscard]] static inline int kstrtol(const char *s, unsigned base, long *res)
{
	return _kstrtol(s, base, res);
}
[[nodiscard]] static inline int kstrtou32(const char *s, unsigned base, u32 *res)
{
	return kstrtouint(s, base, res);
}
[[nodiscard]] static inline int kstrtos32(const char *s, unsigned base, s32 *res)
{
	return kstrtoint(s, base, res);
}
[[nodiscard]] static inline int kstrtou64(const char *s, unsigned base, u64 *res)
{
	return kstrtoull(s, base, res);
}
[[nodiscard]] static inline int kstrtos64(const char *s, unsigned base, s64 *res)
{
	return kstrtoll(s, base, res);
}
