/*
 * Pointer conversions of formatted output that read the pointed-to bytes:
 * hex dumps, hardware and network addresses, UUIDs, escaped bytes, strings
 * at kernel or user addresses, nested formats; the restricted "%pK"; and
 * the hashed bare "%p" with its key and boot options.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/mm_helpers.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/siphash.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/time64.h>

#include <asm/page.h>
#include <asm/user_limit.h>

#include "vsprintf_internal.h"

namespace
{

constexpr char hex_lower[] = "0123456789abcdef";
constexpr char hex_upper[] = "0123456789ABCDEF";

enum class hash_mode : u8 { automatic, never, always };

bool show_unhashed_pointers;
bool weak_boot_hash;
hash_mode hash_pointers_mode = hash_mode::automatic;
/* Written once, before the ready flag; readers test the flag first. */
siphash_key_t pointer_key;
bool pointer_key_ready;

/* A byte count from the field width: `dflt` without one, at most `max`. */
unsigned width_count(format_spec fs, unsigned dflt, unsigned max)
{
	if (fs.field_width < 0)
		return dflt;
	return unsigned(fs.field_width) < max ? unsigned(fs.field_width) : max;
}

char *put_hex_byte(char *p, u8 b, const char *digits)
{
	*p++ = digits[b >> 4];
	*p++ = digits[b & 15];
	return p;
}

/* Decimal 0-255; `pad` gives three digits. */
char *put_dec_byte(char *p, u8 b, bool pad)
{
	if (pad || b >= 100)
		*p++ = char('0' + b / 100);
	if (pad || b >= 10)
		*p++ = char('0' + b / 10 % 10);
	*p++ = char('0' + b % 10);
	return p;
}

} // namespace

char *ip4_address_text(char *p, const u8 *addr, bool pad, bool reversed)
{
	for (int i = 0; i < 4; i++) {
		p = put_dec_byte(p, addr[reversed ? 3 - i : i], pad);
		if (i < 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

namespace
{

/* A 16-bit group in hex without leading zeros. */
char *put_group(char *p, unsigned g)
{
	bool started = false;
	for (int shift = 12; shift >= 0; shift -= 4) {
		unsigned d = (g >> shift) & 15;
		if (d || started || shift == 0) {
			*p++ = hex_lower[d];
			started = true;
		}
	}
	return p;
}

char *put_ip6_compressed(char *p, const u8 *a)
{
	unsigned groups[8];
	for (int i = 0; i < 8; i++)
		groups[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];

	bool mapped = !memchr_inv(a, 0, 10) && a[10] == 0xff && a[11] == 0xff;
	bool isatap = (a[8] == 0x00 || a[8] == 0x02) && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
	bool v4 = mapped || isatap;
	int range = v4 ? 6 : 8;

	/* The first longest run of zero groups, at least two long. */
	int best = -1, best_len = 1;
	for (int i = 0; i < range;) {
		int j = i;
		while (j < range && !groups[j])
			j++;
		if (j - i > best_len) {
			best = i;
			best_len = j - i;
		}
		i = j == i ? i + 1 : j;
	}

	bool need_colon = false;
	for (int i = 0; i < range; i++) {
		if (i == best) {
			*p++ = ':';
			*p++ = ':';
			need_colon = false;
			i += best_len - 1;
			continue;
		}
		if (need_colon)
			*p++ = ':';
		p = put_group(p, groups[i]);
		need_colon = true;
	}
	if (v4) {
		if (need_colon)
			*p++ = ':';
		p = ip4_address_text(p, a + 12, false, false);
	}
	*p = '\0';
	return p;
}

} // namespace

char *ip6_address_text(char *p, const u8 *a, bool compressed, bool separators)
{
	if (compressed)
		return put_ip6_compressed(p, a);
	for (int i = 0; i < 16; i++) {
		p = put_hex_byte(p, a[i], hex_lower);
		if (separators && (i & 1) && i < 15)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

namespace
{

/* The user string of "%pus": read without taking a fault, within user space and the precision. */
void put_user_string(fmt_out *out, const char *src, format_spec fs)
{
	uintptr_t addr = reinterpret_cast<uintptr_t>(src);
	uintptr_t limit = arch_user_limit();
	if (addr >= limit) {
		fmt_check_pointer(out, reinterpret_cast<void *>(1), fs);
		return;
	}
	size_t max = fs.precision < 0 ? size_t(-1) : size_t(fs.precision);
	max = min(max, size_t(limit - addr));

	/* Measure first, a page piece at a time, so that the width can pad before the text. */
	char chunk[64];
	size_t len = 0;
	bool ended = false;
	while (len < max && !ended) {
		uintptr_t at = addr + len;
		size_t n = min(min(sizeof(chunk), max - len), size_t(PAGE_SIZE - at % PAGE_SIZE));
		if (copy_from_user_faultsafe(chunk, reinterpret_cast<const void *>(at), n)) {
			fs.precision = -1;
			fmt_check_pointer(out, reinterpret_cast<void *>(1), fs);
			return;
		}
		const char *nul = static_cast<const char *>(memchr(chunk, 0, n));
		len += nul ? size_t(nul - chunk) : n;
		ended = nul;
	}

	int pad = fs.field_width - int(min(len, size_t(INT_MAX)));
	if (!(fs.flags & FMT_LEFT))
		for (; pad > 0; pad--)
			fmt_putc(out, ' ');
	for (size_t done = 0; done < len;) {
		uintptr_t at = addr + done;
		size_t n = min(min(sizeof(chunk), len - done), size_t(PAGE_SIZE - at % PAGE_SIZE));
		if (copy_from_user_faultsafe(chunk, reinterpret_cast<const void *>(at), n))
			memset(chunk, '?', n); /* unmapped since it was measured */
		for (size_t i = 0; i < n; i++)
			fmt_putc(out, chunk[i]);
		done += n;
	}
	for (; pad > 0; pad--)
		fmt_putc(out, ' ');
}

void pointer_invalid(fmt_out *out, const char *text, format_spec fs)
{
	fmt_string(out, text, fs);
}

} // namespace

int kptr_restrict;

void fmt_pointer_hashed(fmt_out *out, const void *ptr, format_spec fs)
{
	uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);

	if (show_unhashed_pointers || !ptr || is_error_value(addr)) {
		fmt_pointer_hex(out, ptr, fs);
		return;
	}
	if (weak_boot_hash) {
		fmt_pointer_hex(
		    out, reinterpret_cast<const void *>(uintptr_t(u32(addr) * 0x61c88647u)), fs);
		return;
	}
	/* The keyed hash waits for the random generator; until then no address is shown. */
	if (!load_once(pointer_key_ready)) {
		if (fs.field_width == -1)
			fs.field_width = 2 * sizeof(ptr);
		fmt_string(out, "(ptrval)", fs);
		return;
	}
	u32 hashed = u32(siphash_one_u32(u32(addr), &pointer_key));
	fmt_pointer_hex(out, reinterpret_cast<const void *>(uintptr_t(hashed)), fs);
}

void pointer_hash_key_fill(void)
{
	if (pointer_key_ready)
		return;
	get_random_bytes(&pointer_key, sizeof(pointer_key));
	store_once(pointer_key_ready, true);
}

int option_hash_pointers(char *value)
{
	if (!value || !*value) {
		pr_warn("Hash pointers mode empty; falling back to auto.\n");
		hash_pointers_mode = hash_mode::automatic;
	} else if (!strcmp(value, "auto")) {
		pr_info("Hash pointers mode set to auto.\n");
		hash_pointers_mode = hash_mode::automatic;
	} else if (!strcmp(value, "never")) {
		pr_info("Hash pointers mode set to never.\n");
		hash_pointers_mode = hash_mode::never;
	} else if (!strcmp(value, "always")) {
		pr_info("Hash pointers mode set to always.\n");
		hash_pointers_mode = hash_mode::always;
	} else {
		pr_warn("Unknown hash_pointers mode '%s' specified; assuming auto.\n", value);
		hash_pointers_mode = hash_mode::automatic;
	}
	return 0;
}

int option_no_hash_pointers(char *value)
{
	char never[] = "never";
	return option_hash_pointers(never);
}

int option_debug_boot_weak_hash(char *value)
{
	weak_boot_hash = true;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}

void hash_pointers_apply(void)
{
	static const char *const notice[] = {
	    "**********************************************************",
	    "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
	    "**                                                      **",
	    "** This system shows unhashed kernel memory addresses   **",
	    "** via the console, logs, and other interfaces. This    **",
	    "** might reduce the security of your system.            **",
	    "**                                                      **",
	    "** If you see this message and you are not debugging    **",
	    "** the kernel, report this immediately to your system   **",
	    "** administrator!                                       **",
	    "**                                                      **",
	    "** Use hash_pointers=always to force this mode off      **",
	    "**                                                      **",
	    "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
	    "**********************************************************",
	};
	show_unhashed_pointers = hash_pointers_mode == hash_mode::never;
	if (!show_unhashed_pointers)
		return;
	for (const char *line : notice)
		pr_warn("%s\n", line);
}

/* "h": field-width bytes (1 by default, at most 64) as hex pairs. */
void pointer_hex_bytes(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	unsigned n = width_count(fs, 1, 64);
	if (!n)
		return;
	if (fmt_check_pointer(out, ptr, fs))
		return;
	char sep = ext[1] == 'C' ? ':' : ext[1] == 'D' ? '-' : ext[1] == 'N' ? 0 : ' ';
	const u8 *b = static_cast<const u8 *>(ptr);
	for (unsigned i = 0; i < n; i++) {
		if (i && sep)
			fmt_putc(out, sep);
		fmt_putc(out, hex_lower[b[i] >> 4]);
		fmt_putc(out, hex_lower[b[i] & 15]);
	}
}

/* "M"/"m": a MAC address; "F" dashes, "R" reversed, "U" upper-case digits. */
void pointer_mac(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	char sep = ext[0] == 'M' ? ':' : 0;
	bool reversed = false;
	const char *p = ext + 1;
	if (*p == 'F') {
		if (sep)
			sep = '-';
		p++;
	} else if (*p == 'R') {
		reversed = true;
		p++;
	}
	const char *digits = *p == 'U' ? hex_upper : hex_lower;
	const u8 *addr = static_cast<const u8 *>(ptr);
	char text[18], *t = text;
	for (int i = 0; i < 6; i++) {
		t = put_hex_byte(t, addr[reversed ? 5 - i : i], digits);
		if (sep && i < 5)
			*t++ = sep;
	}
	*t = '\0';
	fmt_string(out, text, fs);
}

/* "I"/"i": IPv4 and IPv6 addresses. */
void pointer_ip(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	bool plain = ext[0] == 'i';
	const char *unknown = plain ? "(%pi?)" : "(%pI?)";
	char text[48];
	switch (ext[1]) {
	case '4':
		if (fmt_check_pointer(out, ptr, fs))
			return;
		ip4_address_text(text, static_cast<const u8 *>(ptr), plain, ext[2] == 'l');
		break;
	case '6':
		if (fmt_check_pointer(out, ptr, fs))
			return;
		ip6_address_text(text, static_cast<const u8 *>(ptr), ext[2] == 'c' && !plain,
				 !plain);
		break;
	case 'S':
		pointer_socket_address(out, ext, ptr, fs);
		return;
	default:
		pointer_invalid(out, unknown, fs);
		return;
	}
	fmt_string(out, text, fs);
}

/* "U": a UUID; "b"/"B" big-endian, "l"/"L" little-endian (first three fields reversed). */
void pointer_uuid(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	static constexpr u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	static constexpr u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	if (fmt_check_pointer(out, ptr, fs))
		return;
	const u8 *order = be_order;
	const char *digits = hex_lower;
	switch (ext[1]) {
	case 'L':
		digits = hex_upper;
		order = le_order;
		break;
	case 'l':
		order = le_order;
		break;
	case 'B':
		digits = hex_upper;
		break;
	}
	const u8 *b = static_cast<const u8 *>(ptr);
	char text[37], *t = text;
	for (int i = 0; i < 16; i++) {
		t = put_hex_byte(t, b[order[i]], digits);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*t++ = '-';
	}
	*t = '\0';
	fmt_string(out, text, fs);
}

/*
 * "K": by "kptr_restrict", hashed (0) or zeros (2 and above). At 1 the real
 * address shows only to a caller with the syslog capability whose real and
 * effective ids agree, and never from interrupt context, where the caller
 * is not the task that asked.
 */
void pointer_restricted(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	int level = load_once(kptr_restrict);
	if (level == 0) {
		fmt_pointer_hashed(out, ptr, fs);
		return;
	}
	if (level >= 2) {
		fmt_pointer_hex(out, nullptr, fs);
		return;
	}
	u32 count = u32(preempt_count());
	if (count & (PCOUNT_HARDIRQ_MASK | PCOUNT_SOFTIRQ | PCOUNT_NMI)) {
		if (fs.field_width == -1)
			fs.field_width = 2 * sizeof(ptr);
		fmt_string(out, "pK-error", fs);
		return;
	}
	const cred *c = current_cred();
	bool shown = task_has_capability_noaudit(get_current(), CAP_SYSLOG) &&
		     uid_eq(c->euid, c->uid) && gid_eq(c->egid, c->gid);
	fmt_pointer_hex(out, shown ? ptr : nullptr, fs);
}

/* "ks"/"us": the string at a kernel or user address. */
void pointer_string_at(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (ext[1] != 's') {
		pointer_invalid(out, "(einval)", fs);
		return;
	}
	if (ext[0] == 'k')
		fmt_string(out, static_cast<const char *>(ptr), fs);
	else
		put_user_string(out, static_cast<const char *>(ptr), fs);
}

/* "E": field-width bytes (1 by default) escaped by the classes its letters choose. */
void pointer_escaped(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	unsigned n = fs.field_width < 0 ? 1 : unsigned(fs.field_width);
	if (!n)
		return;
	if (fmt_check_pointer(out, ptr, fs))
		return;
	unsigned flags = 0;
	for (const char *p = ext + 1; *p; p++) {
		switch (*p) {
		case 'a':
			flags |= ESCAPE_ANY;
			continue;
		case 'c':
			flags |= ESCAPE_SPECIAL;
			continue;
		case 'h':
			flags |= ESCAPE_HEX;
			continue;
		case 'n':
			flags |= ESCAPE_NULL;
			continue;
		case 'o':
			flags |= ESCAPE_OCTAL;
			continue;
		case 'p':
			flags |= ESCAPE_NP;
			continue;
		case 's':
			flags |= ESCAPE_SPACE;
			continue;
		}
		break;
	}
	if (!flags)
		flags = ESCAPE_ANY_NP;
	size_t room = out->len < out->size ? out->size - out->len : 0;
	char *dst = out->buf ? out->buf + out->len : nullptr;
	int len = string_escape_mem(static_cast<const char *>(ptr), n, dst, room, flags, nullptr);
	out->len += size_t(len);
}

/* "V": a nested format rendered into the rest of the buffer. */
void pointer_nested(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	const format_with_args *fa = static_cast<const format_with_args *>(ptr);
	va_list va;
	va_copy(va, *fa->va);
	size_t room = out->len < out->size ? out->size - out->len : 0;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
	int len = vsnprintf(room ? out->buf + out->len : nullptr, room, fa->fmt, va);
#pragma clang diagnostic pop
	va_end(va);
	out->len += size_t(len);
}

namespace
{

char *put_digits(char *p, long long v, int width)
{
	char tmp[24];
	int n = 0;
	bool neg = v < 0;
	unsigned long long u = neg ? 0ull - (unsigned long long)v : (unsigned long long)v;
	do {
		tmp[n++] = char('0' + u % 10);
		u /= 10;
	} while (u);
	if (neg)
		*p++ = '-';
	for (int i = n; i < width; i++)
		*p++ = '0';
	while (n)
		*p++ = tmp[--n];
	return p;
}

} // namespace

/*
 * "t": a calendar time ("tR" a broken-down time, "tT" a 64-bit seconds
 * count, "tS" seconds and nanoseconds) as date "T" time; "r" raw year and
 * month, "s" a space for the "T", "d" the date only, "t" the time only,
 * "p" (with "tS") the seconds as a plain number.
 */
void pointer_time(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	char kind = ext[1];
	if (kind != 'R' && kind != 'T' && kind != 'S') {
		pointer_invalid(out, "(%pt?)", fs);
		return;
	}
	if (fmt_check_pointer(out, ptr, fs))
		return;
	bool raw = false, space = false, date = true, time = true, plain = false;
	for (const char *p = ext + 2; *p; p++) {
		switch (*p) {
		case 'r':
			raw = true;
			continue;
		case 's':
			space = true;
			continue;
		case 'd':
			time = false;
			continue;
		case 't':
			date = false;
			continue;
		case 'p':
			plain = true;
			continue;
		}
		break;
	}
	if (!date && !time)
		date = time = true;

	broken_down_time tm;
	long nsec = -1;
	s64 secs = 0;
	if (kind == 'R') {
		tm = *static_cast<const broken_down_time *>(ptr);
	} else {
		if (kind == 'T') {
			secs = *static_cast<const s64 *>(ptr);
		} else {
			const timespec64 *ts = static_cast<const timespec64 *>(ptr);
			secs = ts->tv_sec;
			nsec = ts->tv_nsec;
		}
		time64_to_tm(secs, 0, &tm);
	}

	char text[64], *t = text;
	if (plain && nsec >= 0) {
		t = put_digits(t, secs, 1);
	} else {
		if (date) {
			t = put_digits(t, tm.tm_year + (raw ? 0 : 1900), 4);
			*t++ = '-';
			t = put_digits(t, tm.tm_mon + (raw ? 0 : 1), 2);
			*t++ = '-';
			t = put_digits(t, tm.tm_mday, 2);
		}
		if (date && time)
			*t++ = space ? ' ' : 'T';
		if (time) {
			t = put_digits(t, tm.tm_hour, 2);
			*t++ = ':';
			t = put_digits(t, tm.tm_min, 2);
			*t++ = ':';
			t = put_digits(t, tm.tm_sec, 2);
		}
	}
	if (nsec >= 0) {
		*t++ = '.';
		t = put_digits(t, nsec, 9);
	}
	*t = '\0';
	fmt_string(out, text, fs);
}

/* "NF": a 64-bit feature set as "0x" and 16 hex digits. */
void pointer_features(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (ext[1] != 'F') {
		pointer_invalid(out, "(%pN?)", fs);
		return;
	}
	if (fmt_check_pointer(out, ptr, fs))
		return;
	u64 v = *static_cast<const u64 *>(ptr);
	char text[19] = "0x";
	for (int i = 0; i < 16; i++)
		text[2 + i] = hex_lower[(v >> (60 - 4 * i)) & 15];
	text[18] = '\0';
	fmt_string(out, text, fs);
}

/* "C": there is no clock framework in this system. */
void pointer_clock(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	pointer_invalid(out, "(%pC?)", fs);
}

/* "A": reserved for callers this system does not have. */
void pointer_reserved(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	WARN_ONCE(1, "%%pA must not be used in this system\n");
	pointer_invalid(out, "(%pA?)", fs);
}
