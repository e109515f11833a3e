/*
 * Formatted output: vsnprintf and its wrappers. The format language is the
 * printf language over integers, characters and strings; "%p" dispatches on
 * its extension letters through a table of pointer conversions. Output is
 * never stored past the buffer, the result is always the length of the full
 * text, and malformed formats end the output with a one-time warning.
 */
#include <norva/dcache.h>
#include <norva/bitmap.h>
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errname.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/math64.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/page.h>

#include "vsprintf_internal.h"

namespace
{

/* Kinds of decoded steps. */
enum class fmt_kind : u8 {
	// A run of plain text up to the next '%' or the end. It is also the value set between
	// conversions, from which format_decode starts afresh.
	literal,
	integer,
	// The field width comes from an int argument. The kind is left in place so that the next
	// decode resumes just after the '*'.
	width,
	precision,
	character,
	string,
	pointer,
	percent,
	invalid,
};

/* Decoder state between steps: the format position, the next step's kind and argument size. */
struct fmt_state {
	const char *str;
	// Written by one decode and read by the next: width and precision mean that a conversion is
	// only half decoded.
	fmt_kind kind;
	// Bytes of an integer argument: 1, 2, 4 or 8. The other kinds ignore it.
	u8 size;
};

struct conversion {
	fmt_kind kind;
	u8 base;
	u8 flags;
};

constexpr auto conversions = [] {
	struct {
		conversion c[128];
	} t{};
	// Value-initialised entries would have the kind literal, whose value is 0, so the whole table
	// is set to invalid first. Otherwise an unsupported letter would miss the warning in
	// format_decode.
	for (auto &c : t.c)
		c = {fmt_kind::invalid, 0, 0};
	t.c[unsigned('d')] = t.c[unsigned('i')] = {fmt_kind::integer, 10, FMT_SIGN};
	t.c[unsigned('u')] = {fmt_kind::integer, 10, 0};
	t.c[unsigned('o')] = {fmt_kind::integer, 8, 0};
	t.c[unsigned('x')] = {fmt_kind::integer, 16, FMT_SMALL};
	t.c[unsigned('X')] = {fmt_kind::integer, 16, 0};
	t.c[unsigned('c')] = {fmt_kind::character, 0, 0};
	t.c[unsigned('s')] = {fmt_kind::string, 0, 0};
	t.c[unsigned('p')] = {fmt_kind::pointer, 0, 0};
	t.c[unsigned('%')] = {fmt_kind::percent, 0, 0};
	return t;
}();

/* Two decimal digits per value 0-99, the low digit first. */
constexpr auto decpair = [] {
	struct {
		char d[200];
	} t{};
	for (int v = 0; v < 100; v++) {
		// For v = 42, d[84] is '2' and d[85] is '4', so copying a pair in order extends a number
		// that is built backwards.
		t.d[2 * v] = char('0' + v % 10);
		t.d[2 * v + 1] = char('0' + v / 10);
	}
	return t;
}();

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
// The largest s16, so the cast in set_precision loses nothing.
constexpr int PRECISION_MAX = (1 << 15) - 1;

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Stores the nearest width in range, then compares it with the request, so the warning fires only
// when the value had to change.
void set_field_width(format_spec *fs, int width)
{
	fs->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
	WARN_ONCE(fs->field_width != width, "field width %d out of range", width);
}

void set_precision(format_spec *fs, int prec)
{
	fs->precision = s16(clamp(prec, 0, PRECISION_MAX));
	WARN_ONCE(fs->precision != prec, "precision %d too large", prec);
}

/*
 * Decodes the next step at st->str into st and fs. After a width or a
 * precision taken from an argument, decoding resumes inside the same
 * conversion.
 */
void format_decode(fmt_state *st, format_spec *fs)
{
	const char *p = st->str;
	fmt_kind prev = st->kind;

	// The last call stopped at a '*' and the caller has since stored the argument in fs. These
	// jumps skip the reset below, which would wipe that value and the flags, so the caller must
	// pass the same fs throughout a conversion.
	if (prev == fmt_kind::width)
		goto precision;
	if (prev == fmt_kind::precision)
		goto qualifier;

	fs->flags = 0;
	// In both fields -1 stands for "not given": such a width pads nothing and such a precision
	// leaves a string uncut.
	fs->field_width = -1;
	fs->precision = -1;
	fs->base = 10;

	if (*p != '%') {
		while (*p && *p != '%')
			p++;
		st->kind = fmt_kind::literal;
		st->str = p;
		st->size = 0;
		return;
	}
	p++;

	// Each flag continues the loop; the first other character leaves the switch and then the loop.
	// Since '0' is taken here, "%05d" decodes as zero padding and then width 5.
	for (;; p++) {
		switch (*p) {
		case '-':
			fs->flags |= FMT_LEFT;
			continue;
		case '+':
			fs->flags |= FMT_PLUS;
			continue;
		case ' ':
			fs->flags |= FMT_SPACE;
			continue;
		case '#':
			fs->flags |= FMT_SPECIAL;
			continue;
		case '0':
			fs->flags |= FMT_ZEROPAD;
			continue;
		}
		break;
	}

	if (is_digit(*p)) {
		set_field_width(fs, skip_atoi(&p));
	} else if (*p == '*') {
		st->kind = fmt_kind::width;
		st->str = p + 1;
		return;
	}

precision:
	if (*p == '.') {
		p++;
		if (is_digit(*p)) {
			set_precision(fs, skip_atoi(&p));
		} else if (*p == '*') {
			st->kind = fmt_kind::precision;
			st->str = p + 1;
			return;
		}
	}

qualifier:
	// Arguments marked "l", "z" or "t" are 4 bytes here, like a plain int; only "ll" and "L" read
	// 8.
	st->size = 4;
	switch (*p) {
	case 'h':
		st->size = 2;
		if (p[1] == 'h') {
			st->size = 1;
			p++;
		}
		p++;
		break;
	case 'H':
		st->size = 1;
		p++;
		break;
	case 'l':
		st->size = 4;
		if (p[1] == 'l') {
			st->size = 8;
			p++;
		}
		p++;
		break;
	case 'L':
		st->size = 8;
		p++;
		break;
	case 'z':
	case 't':
		st->size = 4;
		p++;
		break;
	}

	unsigned char c = static_cast<unsigned char>(*p);
	// The index is an unsigned char, so a byte above 127 cannot become a negative index; it is
	// treated as unsupported instead.
	conversion conv = c < 128 ? conversions.c[c] : conversion{fmt_kind::invalid, 0, 0};
	// A format that ends inside a conversion lands here too, since the entry for NUL is invalid.
	// The position stays on the offending character and so never passes the terminator.
	if (conv.kind == fmt_kind::invalid) {
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", c);
		st->kind = fmt_kind::invalid;
		st->str = p;
		return;
	}
	if (conv.kind == fmt_kind::integer) {
		fs->base = conv.base;
		fs->flags |= conv.flags;
	}
	st->kind = conv.kind;
	st->str = p + 1;
}

/* Decimal digits of n, least significant first; returns the end. */
char *put_dec_u32(char *p, u32 n)
{
	// 12345 yields '5' '4', then '3' '2', then a single '1', which callers print backwards. The
	// last step writes one digit below 10, so no leading zero appears and 0 gives "0".
	while (n >= 100) {
		u32 q = n / 100;
		u32 r = n - q * 100;
		*p++ = decpair.d[2 * r];
		*p++ = decpair.d[2 * r + 1];
		n = q;
	}
	if (n >= 10) {
		*p++ = decpair.d[2 * n];
		*p++ = decpair.d[2 * n + 1];
	} else {
		*p++ = char('0' + n);
	}
	return p;
}

/* Exactly eight digits (an inner chunk of a longer number). */
char *put_dec_8(char *p, u32 n)
{
	// Needs n below 100000000. Zeros are kept because higher digits follow: 5000000000 splits into
	// a chunk of 0, written as eight zeros, and 50.
	for (int i = 0; i < 4; i++) {
		u32 q = n / 100;
		u32 r = n - q * 100;
		*p++ = decpair.d[2 * r];
		*p++ = decpair.d[2 * r + 1];
		n = q;
	}
	return p;
}

char *put_dec(char *p, u64 n)
{
	// Splits off eight digits at a time, so 64-bit division is needed only while the value exceeds
	// 32 bits. After a round at least 42 is left, so the final part is never a false leading zero.
	// At most 20 digits result.
	while (n >> 32) {
		u32 r;
		n = div_u64_rem(n, 100000000, &r);
		p = put_dec_8(p, r);
	}
	return put_dec_u32(p, u32(n));
}

void put_chars(fmt_out *out, char c, int n)
{
	// A zero or negative count writes nothing, so callers can pass a computed padding unchecked.
	for (; n > 0; n--)
		fmt_putc(out, c);
}

void put_text(fmt_out *out, const char *s, size_t n)
{
	// The test must come first: size - len is unsigned and would wrap once the text has outgrown
	// the buffer. The length grows by the full n either way, which gives vsnprintf its untruncated
	// result.
	if (out->len < out->size)
		memcpy(out->buf + out->len, s, min(n, out->size - out->len));
	out->len += n;
}

/*
 * Code addresses: "S" the symbol with offset and size, "s" the name alone,
 * "B" a return address (attributed to the call before it).
 */
void pointer_symbol(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	char sym[KSYM_SYMBOL_LEN];
	unsigned long addr = reinterpret_cast<unsigned long>(ptr);
	// The table sends only 'S', 's' and 'B' here, so the last branch means 'S'.
	if (*ext == 's')
		(void)kallsyms_sprint_symbol_name(sym, addr);
	else if (*ext == 'B')
		(void)kallsyms_sprint_backtrace(sym, addr);
	else
		(void)kallsyms_sprint_symbol(sym, addr);
	fmt_string(out, sym, fs);
}

void pointer_address(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	// Prints the value without reading through it, so it needs no pointer check and NULL comes out
	// as zeros.
	fmt_pointer_hex(out, ptr, fs);
}

/*
 * A physical or bus address read through the pointer ("pa", and "pap" and
 * "pad" alike, all 32 bits here): "0x" and 8 hex digits.
 */
void pointer_phys_address(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	// Prefix, two digits per byte and the terminator: 11 bytes for a 4-byte address.
	char text[2 + 2 * sizeof(phys_addr_t) + 1];
	snprintf(text, sizeof(text), "0x%08x", *static_cast<const phys_addr_t *>(ptr));
	fmt_string(out, text, fs);
}

/* An error value by name ("%pe"). */
void pointer_error(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	uintptr_t v = reinterpret_cast<uintptr_t>(ptr);
	if (!is_error_value(v)) {
		fmt_pointer_hashed(out, ptr, fs);
		return;
	}
	int err = int(ptr_error(ptr));
	const char *name = error_name(err);
	if (name) {
		fmt_string(out, name, fs);
		return;
	}
	// An error without a name prints as a signed decimal. Widening through s64 keeps it negative
	// for fmt_number.
	fs.flags |= FMT_SIGN;
	fs.base = 10;
	fmt_number(out, u64(s64(err)), fs);
}

/* A bitmap whose bit count is the field width: "b" hex chunks, "bl" a range list. */
void pointer_bitmap(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	const unsigned long *map = static_cast<const unsigned long *>(ptr);
	// The width is used up as the bit count and pads nothing. Without a positive width there are
	// no bits and nothing is printed.
	unsigned nbits = fs.field_width > 0 ? unsigned(fs.field_width) : 0;

	if (ext[1] == 'l') {
		bool first = true;
		unsigned rbot = find_first_bit(map, nbits);
		// Each round prints the run from rbot to rtop - 1, where rtop is the next clear bit or
		// nbits. Bits 0 to 3 and 7 give "0-3,7".
		while (rbot < nbits) {
			unsigned rtop = find_next_zero_bit(map, nbits, rbot + 1);
			char buf[24];
			int n = rtop - 1 > rbot
				    ? snprintf(buf, sizeof(buf), "%s%u-%u", first ? "" : ",", rbot,
					       rtop - 1)
				    : snprintf(buf, sizeof(buf), "%s%u", first ? "" : ",", rbot);
			put_text(out, buf, size_t(n));
			first = false;
			rbot = find_next_bit(map, nbits, rtop);
		}
		return;
	}

	unsigned chunks = (nbits + 31) / 32;
	// The highest chunk goes first. Of 36 bits the top chunk holds 36 % 32 = 4, so it is masked
	// with 0xf and printed one digit wide; the other takes 8 digits, and a full map reads
	// "f,ffffffff". Using the chunk number as a word index relies on a 32-bit unsigned long.
	for (unsigned i = chunks; i-- > 0;) {
		u32 val = u32(map[i]);
		unsigned bits = 32;
		if (i == chunks - 1) {
			bits = nbits % 32 ?: 32;
			if (bits < 32)
				val &= (1u << bits) - 1;
		}
		format_spec hex = {.flags = FMT_SMALL | FMT_ZEROPAD,
				   .base = 16,
				   .precision = -1,
				   .field_width = s32(i == chunks - 1 ? (bits + 3) / 4 : 8)};
		if (i != chunks - 1)
			fmt_putc(out, ',');
		fmt_number(out, val, hex);
	}
}

/*
 * A dentry's name ("d"), or its last 2 to 4 path components ("d2".."d4"),
 * a leading "/" when the walk reached the root; read under RCU. Width and
 * precision apply to the whole text.
 */
void pointer_dentry(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	unsigned depth = (ext[1] >= '2' && ext[1] <= '4') ? unsigned(ext[1] - '0') : 1;
	const char *names[4];
	size_t lens[4];
	rcu_read_lock();
	const dentry *d = static_cast<const dentry *>(ptr);
	unsigned n = 0;
	size_t total = 0;
	// Walks upward, so names[0] is the last component; each further one counts an extra '/'. For
	// "d3" on /a/b the steps add 1, 2 and 1, the last for the root's empty name, making 4
	// characters.
	for (; n < depth; n++) {
		const dentry *p = load_once(d->parent);
		names[n] = load_once(d->name.name);
		lens[n] = strlen(names[n]);
		if (p == d) {
			/* The root: "/" alone, or the empty name before a leading "/". */
			if (n)
				lens[n] = 0;
			total += lens[n] + (n ? 1 : 0);
			n++;
			break;
		}
		total += lens[n] + (n ? 1 : 0);
		d = p;
	}
	size_t shown = fs.precision < 0 ? total : min(total, size_t(fs.precision));
	int pad = fs.field_width - int(min(shown, size_t(FIELD_WIDTH_MAX)));
	if (!(fs.flags & FMT_LEFT))
		put_chars(out, ' ', pad);
	size_t left = shown;
	// Here left is what the precision still allows, slashes included. Output runs from the topmost
	// component down, so a short precision cuts the end of the path.
	for (unsigned i = n; i-- > 0 && left;) {
		size_t k = min(lens[i], left);
		put_text(out, names[i], k);
		left -= k;
		if (i && left) {
			fmt_putc(out, '/');
			left--;
		}
	}
	// The collected name pointers are read until here, so the read section cannot end earlier.
	rcu_read_unlock();
	if (fs.flags & FMT_LEFT)
		put_chars(out, ' ', pad);
}

/* A file: the name of its dentry, as the dentry conversion shows it. */
void pointer_file(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	// The extension is passed on, so "D2" to "D4" show path components too. The dentry pointer
	// gets its own check in pointer_dentry.
	pointer_dentry(out, ext, static_cast<file *>(ptr)->f_path.dentry, fs);
}

// Keyed by the first letter after "%p" alone; a function listed for several letters tells them
// apart through ext. No letter appears twice, so the order does not affect the result.
constexpr pointer_conversion pointer_conversions[] = {
    {.letter = 'S', .render = pointer_symbol},
    {.letter = 's', .render = pointer_symbol},
    {.letter = 'B', .render = pointer_symbol},
    {.letter = 'x', .render = pointer_address},
    {.letter = 'e', .render = pointer_error},
    {.letter = 'b', .render = pointer_bitmap},
    {.letter = 'a', .render = pointer_phys_address},
    {.letter = 'd', .render = pointer_dentry},
    {.letter = 'h', .render = pointer_hex_bytes},
    {.letter = 'M', .render = pointer_mac},
    {.letter = 'm', .render = pointer_mac},
    {.letter = 'I', .render = pointer_ip},
    {.letter = 'i', .render = pointer_ip},
    {.letter = 'U', .render = pointer_uuid},
    {.letter = 'K', .render = pointer_restricted},
    {.letter = 'k', .render = pointer_string_at},
    {.letter = 'u', .render = pointer_string_at},
    {.letter = 'E', .render = pointer_escaped},
    {.letter = 'V', .render = pointer_nested},
    {.letter = 't', .render = pointer_time},
    {.letter = 'N', .render = pointer_features},
    {.letter = 'C', .render = pointer_clock},
    {.letter = 'A', .render = pointer_reserved},
    {.letter = 'D', .render = pointer_file},
    {.letter = 'g', .render = pointer_blk_device},
    {.letter = 'O', .render = pointer_of_node},
    {.letter = 'f', .render = pointer_firmware_node},
    {.letter = 'G', .render = pointer_flags},
    {.letter = 'R', .render = pointer_resource},
    {.letter = 'r', .render = pointer_resource},
    {.letter = '4', .render = pointer_four_cc},
};

void fmt_pointer(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	for (const pointer_conversion &pc : pointer_conversions) {
		if (pc.letter == *ext) {
			pc.render(out, ext, ptr, fs);
			return;
		}
	}
	fmt_pointer_hashed(out, ptr, fs);
}

} // namespace

// The base must be 8, 10 or 16. Each part printed is taken off the width, and the rest is padding:
// 31 under "%#06x" leaves 6 - 2 - 2 = 2 zeros, giving "0x001f".
void fmt_number(fmt_out *out, u64 num, format_spec fs)
{
	/* Digits of 64 bits in octal need 22 characters. */
	char tmp[24];
	char sign = 0;
	// ORing in 0x20 turns 'A' into 'a' and 'X' into 'x'; the digits already have that bit and stay
	// as they are.
	char locase = (fs.flags & FMT_SMALL) ? 0x20 : 0;
	bool is_zero = num == 0;
	bool need_prefix = (fs.flags & FMT_SPECIAL) && fs.base != 10;
	int width = fs.field_width;
	int precision = fs.precision;

	if (fs.flags & FMT_LEFT)
		fs.flags &= ~FMT_ZEROPAD;
	if (fs.flags & FMT_SIGN) {
		if (s64(num) < 0) {
			sign = '-';
			// Negation is unsigned, so the most negative value also yields its right magnitude.
			num = -num;
			width--;
		} else if (fs.flags & FMT_PLUS) {
			sign = '+';
			width--;
		} else if (fs.flags & FMT_SPACE) {
			sign = ' ';
			width--;
		}
	}
	if (need_prefix) {
		// Octal zero gets no prefix, since its only digit is already '0'; hex zero still prints
		// "0x0".
		if (fs.base == 16)
			width -= 2;
		else if (!is_zero)
			width--;
	}

	char *end;
	if (num < fs.base) {
		tmp[0] = char("0123456789ABCDEF"[num] | locase);
		end = tmp + 1;
	} else if (fs.base == 10) {
		end = put_dec(tmp, num);
	} else {
		int shift = fs.base == 16 ? 4 : 3;
		unsigned mask = fs.base - 1;
		end = tmp;
		do {
			*end++ = char("0123456789ABCDEF"[unsigned(num) & mask] | locase);
			num >>= shift;
		} while (num);
	}
	int digits = int(end - tmp);

	// From here on precision is the number of digits to print, added zeros included. For 7 under
	// "%8.3d" it is 3, which leaves 5 spaces before "007".
	if (digits > precision)
		precision = digits;
	width -= precision;
	// Spaces go before the sign and prefix, zeros after them, and left-aligned padding last.
	// Whichever step pads first clears the width, so the later ones add nothing.
	if (!(fs.flags & (FMT_ZEROPAD | FMT_LEFT))) {
		put_chars(out, ' ', width);
		width = 0;
	}
	if (sign)
		fmt_putc(out, sign);
	if (need_prefix) {
		if (fs.base == 16 || !is_zero)
			fmt_putc(out, '0');
		if (fs.base == 16)
			fmt_putc(out, char('X' | locase));
	}
	if (!(fs.flags & FMT_LEFT)) {
		put_chars(out, (fs.flags & FMT_ZEROPAD) ? '0' : ' ', width);
		width = 0;
	}
	put_chars(out, '0', precision - digits);
	while (end > tmp)
		fmt_putc(out, *--end);
	put_chars(out, ' ', width);
}

void fmt_string(fmt_out *out, const char *s, format_spec fs)
{
	if (fmt_check_pointer(out, s, fs))
		return;
	// The scan stops at the precision, so a string without a terminator can be printed if the
	// precision stays within it.
	size_t len = strnlen(s, fs.precision < 0 ? size_t(-1) : size_t(fs.precision));
	// Capping the length keeps the cast within int. Text longer than the field makes the padding
	// negative, which put_chars ignores.
	int pad = fs.field_width - int(min(len, size_t(FIELD_WIDTH_MAX)));
	if (!(fs.flags & FMT_LEFT))
		put_chars(out, ' ', pad);
	put_text(out, s, len);
	if (fs.flags & FMT_LEFT)
		put_chars(out, ' ', pad);
}

bool fmt_check_pointer(fmt_out *out, const void *ptr, format_spec fs)
{
	uintptr_t v = reinterpret_cast<uintptr_t>(ptr);
	if (v >= PAGE_SIZE && !is_error_value(v))
		return false;
	// Two characters per pointer byte; with 4-byte pointers that is 8, just enough for "(efault)".
	// A precision given in the format still cuts the text.
	if (fs.precision == -1)
		fs.precision = 2 * sizeof(ptr);
	// This calls back into fmt_check_pointer, but with the address of a literal, which passes the
	// test above and ends the recursion.
	fmt_string(out, ptr ? "(efault)" : "(null)", fs);
	return true;
}

void fmt_pointer_hex(fmt_out *out, const void *ptr, format_spec fs)
{
	fs.base = 16;
	fs.flags |= FMT_SMALL;
	// An address with its top bit set must not print as a negative number.
	fs.flags &= ~FMT_SIGN;
	if (fs.field_width == -1) {
		fs.field_width = 2 * sizeof(ptr);
		fs.flags |= FMT_ZEROPAD;
	}
	fmt_number(out, reinterpret_cast<uintptr_t>(ptr), fs);
}

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (WARN_ON_ONCE(size > size_t(INT_MAX)))
		return 0;

	/* An end that would wrap around the address space becomes the last address. */
	uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(buf);
	fmt_out out = {.buf = buf, .size = min(size, size_t(room)), .len = 0};
	fmt_state st = {.str = fmt, .kind = fmt_kind::literal, .size = 0};
	format_spec fs = {.flags = 0, .base = 10, .precision = -1, .field_width = -1};

	while (*st.str) {
		const char *old = st.str;
		format_decode(&st, &fs);

		switch (st.kind) {
		case fmt_kind::literal:
			put_text(&out, old, size_t(st.str - old));
			break;
		case fmt_kind::width: {
			int width = va_arg(args, int);
			if (width < 0) {
				fs.flags |= FMT_LEFT;
				// INT_MIN has no positive counterpart, so INT_MAX takes its place and
				// set_field_width then clamps it.
				width = width == INT_MIN ? INT_MAX : -width;
			}
			set_field_width(&fs, width);
			continue; /* the kind stays: decoding resumes in the conversion */
		}
		case fmt_kind::precision: {
			int prec = va_arg(args, int);
			// A negative argument becomes 0 before the call, so it raises no warning. It does not
			// mean "not given": "%.*s" with -1 prints no characters.
			set_precision(&fs, prec < 0 ? 0 : prec);
			continue;
		}
		case fmt_kind::character: {
			char c = char(va_arg(args, int));
			if (!(fs.flags & FMT_LEFT))
				put_chars(&out, ' ', fs.field_width - 1);
			fmt_putc(&out, c);
			if (fs.flags & FMT_LEFT)
				put_chars(&out, ' ', fs.field_width - 1);
			break;
		}
		case fmt_kind::string:
			fmt_string(&out, va_arg(args, const char *), fs);
			break;
		case fmt_kind::pointer:
			fmt_pointer(&out, st.str, va_arg(args, void *), fs);
			// Skips every letter and digit after "%p", whether or not a conversion used it, so
			// literal text cannot follow directly unless it starts with another character.
			while (is_alnum(*st.str))
				st.str++;
			break;
		case fmt_kind::percent:
			fmt_putc(&out, '%');
			break;
		case fmt_kind::integer: {
			u64 num;
			bool is_signed = fs.flags & FMT_SIGN;
			switch (st.size) {
			case 8:
				num = va_arg(args, unsigned long long);
				break;
			case 1: {
				// Narrow arguments arrive promoted to int, so they are cut back to their size
				// here: 0xff gives -1 for "%hhd" and 255 for "%hhu".
				unsigned v = va_arg(args, unsigned);
				num = is_signed ? u64(s64(s8(v))) : u8(v);
				break;
			}
			case 2: {
				unsigned v = va_arg(args, unsigned);
				num = is_signed ? u64(s64(s16(v))) : u16(v);
				break;
			}
			default: {
				unsigned v = va_arg(args, unsigned);
				num = is_signed ? u64(s64(s32(v))) : v;
				break;
			}
			}
			fmt_number(&out, num, fs);
			break;
		}
		case fmt_kind::invalid:
			goto out;
		}
		/* The next conversion starts afresh. */
		st.kind = fmt_kind::literal;
	}
out:
	// With size 4 and the text "hello", the terminator replaces the last stored character: "hel"
	// remains and 5 is returned.
	if (out.size > 0)
		out.buf[min(out.len, out.size - 1)] = '\0';
	if (WARN_ONCE(out.len > size_t(INT_MAX), "vsnprintf: output length %zu does not fit an int",
		      out.len))
		return INT_MAX;
	return int(out.len);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int vsnprintf_clamped(char *buf, size_t size, const char *fmt, va_list args)
{
	int n = vsnprintf(buf, size, fmt, args);
	// A result of size or more means the text was cut, so the characters actually stored are
	// reported instead, without the terminator. A zero size gives 0.
	if (size_t(n) < size)
		return n;
	return size ? int(size - 1) : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf_clamped(buf, size, fmt, args);
	va_end(args);
	return n;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	// INT_MAX is the largest size vsnprintf accepts, so nothing useful bounds the output and the
	// caller must provide enough room.
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return n;
}

int number_to_decimal_text(char *buf, size_t size, u64 value, int width)
{
	char tmp[24];
	char *end = value < 10 ? (tmp[0] = char('0' + value), tmp + 1) : put_dec(tmp, value);
	int digits = int(end - tmp);
	// Checked before anything is stored, so a number or width that does not fit leaves buf
	// untouched. No terminator is added: 42 with width 5 stores three spaces and "42" and returns
	// 5.
	if (size_t(digits) > size || (width > 0 && size_t(width) > size))
		return 0;
	int n = 0;
	for (; width > digits; width--)
		buf[n++] = ' ';
	while (end > tmp)
		buf[n++] = *--end;
	return n;
}
}
