/*
 * Strict number and boolean parsing, from kernel strings and from user
 * buffers. The base prefix and digit parser are shared with the lenient
 * scanners (simple_strtoul, sscanf).
 */
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/math64.h>
#include <norva/user_copy.h>

namespace
{

int kstrtoull_core(const char *s, unsigned base, u64 *res)
{
	u64 value;
	s = kstrtox_base_prefix(s, &base);
	unsigned rv = kstrtox_parse_digits(s, base, &value, INT_MAX);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

/* Copies at most max - 1 bytes of user text into buf and terminates it. */
int copy_user_text(char *buf, size_t max, const char *ubuf, size_t count)
{
	count = min(count, max - 1);
	if (_copy_from_user(buf, ubuf, count))
		return -EFAULT;
	buf[count] = '\0';
	return 0;
}

template <typename T, typename W>
int narrow(int rv, W wide, T *res)
{
	if (rv < 0)
		return rv;
	if (W(T(wide)) != wide)
		return -ERANGE;
	*res = T(wide);
	return 0;
}

} // namespace

extern "C" {

const char *kstrtox_base_prefix(const char *s, unsigned *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if ((s[1] | 0x20) == 'x' && KLIBC(isxdigit)(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x')
		s += 2;
	return s;
}

unsigned kstrtox_parse_digits(const char *s, unsigned base, u64 *p, size_t max_chars)
{
	u64 res = 0;
	unsigned rv = 0;
	bool overflow = false;

	for (; max_chars; max_chars--, s++, rv++) {
		unsigned c = static_cast<unsigned char>(*s);
		unsigned lc = c | 0x20;
		unsigned val;
		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (lc >= 'a' && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		if (overflow)
			continue;
		/* Only a value past 2^60 can overflow with one more digit of base 16 or less. */
		if (unlikely(res >> 60) && res > div_u64(U64_MAX - val, base)) {
			overflow = true;
			res = U64_MAX;
			continue;
		}
		res = res * base + val;
	}
	*p = res;
	return rv | (overflow ? KSTRTOX_OVERFLOW : 0);
}

int kstrtoull(const char *s, unsigned base, u64 *res)
{
	if (s[0] == '+')
		s++;
	return kstrtoull_core(s, base, res);
}

int kstrtoll(const char *s, unsigned base, s64 *res)
{
	u64 tmp;
	if (s[0] == '-') {
		int rv = kstrtoull_core(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		if (tmp > u64(S64_MAX) + 1)
			return -ERANGE;
		*res = s64(0 - tmp);
		return 0;
	}
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp > u64(S64_MAX))
		return -ERANGE;
	*res = s64(tmp);
	return 0;
}

int _kstrtoul(const char *s, unsigned base, unsigned long *res)
{
	u64 tmp;
	return narrow(kstrtoull(s, base, &tmp), tmp, res);
}

int _kstrtol(const char *s, unsigned base, long *res)
{
	s64 tmp;
	return narrow(kstrtoll(s, base, &tmp), tmp, res);
}

int kstrtouint(const char *s, unsigned base, unsigned *res)
{
	u64 tmp;
	return narrow(kstrtoull(s, base, &tmp), tmp, res);
}

int kstrtoint(const char *s, unsigned base, int *res)
{
	s64 tmp;
	return narrow(kstrtoll(s, base, &tmp), tmp, res);
}

int kstrtou16(const char *s, unsigned base, u16 *res)
{
	u64 tmp;
	return narrow(kstrtoull(s, base, &tmp), tmp, res);
}

int kstrtos16(const char *s, unsigned base, s16 *res)
{
	s64 tmp;
	return narrow(kstrtoll(s, base, &tmp), tmp, res);
}

int kstrtou8(const char *s, unsigned base, u8 *res)
{
	u64 tmp;
	return narrow(kstrtoull(s, base, &tmp), tmp, res);
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case 'e':
	case 'E':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case 'd':
	case 'D':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		}
		break;
	}
	return -EINVAL;
}

int kstrtoull_from_user(const char *ubuf, size_t count, unsigned base, u64 *res)
{
	char buf[67];
	TRY(copy_user_text(buf, sizeof(buf), ubuf, count));
	return kstrtoull(buf, base, res);
}

int kstrtoul_from_user(const char *ubuf, size_t count, unsigned base, unsigned long *res)
{
	char buf[35];
	TRY(copy_user_text(buf, sizeof(buf), ubuf, count));
	return _kstrtoul(buf, base, res);
}

int kstrtouint_from_user(const char *ubuf, size_t count, unsigned base, unsigned *res)
{
	char buf[35];
	TRY(copy_user_text(buf, sizeof(buf), ubuf, count));
	return kstrtouint(buf, base, res);
}

int kstrtobool_from_user(const char *ubuf, size_t count, bool *res)
{
	char buf[4];
	TRY(copy_user_text(buf, sizeof(buf), ubuf, count));
	return kstrtobool(buf, res);
}
}
