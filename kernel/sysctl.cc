/*
 * Sysctl value handlers: numbers with automatic base in tab-separated
 * vectors, strings, booleans, bytes and large bitmaps, under the write
 * position policy "sysctl_writes_strict" (1 strict, 0 warn, -1 legacy).
 */
#include <norva/bitmap.h>
#include <norva/capability.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/jump_label.h>
#include <norva/kstrtox.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include <asm/current.h>

namespace
{

// Converts between setting text and kernel variables, for reads and writes alike. The integer
// handlers pick a vector_ops and share do_vector, which parses with get_number and prints with the
// put_ helpers; the bool, byte and static-key handlers run a local copy of the table entry through
// those handlers and store the result afterwards. Strings and bitmaps have loops of their own. A
// handler takes the byte count in *lenp and the file position in *ppos and updates them to show
// what it consumed or produced.
constexpr size_t TMPBUFLEN = 22;
constexpr size_t WRITE_MAX = 4095; /* one page less its terminator */
constexpr int STRICT_WARN = 0;
constexpr int STRICT_ON = 1;

int zero_value = 0, one_value = 1, minus_one_value = -1;
/* Serialises the static-key setting's read-modify-write. */
constinit mutex sysctl_static_key_mutex = MUTEX_INIT(sysctl_static_key_mutex);
int ngroups_max_value = 65536, cap_last_cap_value = 40;

bool is_space(char c)
{
	return KLIBC(isspace)(static_cast<unsigned char>(c));
}

void skip_spaces(char **buf, size_t *size)
{
	while (*size && is_space(**buf)) {
		(*buf)++;
		(*size)--;
	}
}

void skip_char(char **buf, size_t *size, char c)
{
	while (*size && **buf == c) {
		(*buf)++;
		(*size)--;
	}
}

void warn_position(const sysctl_table_entry *e)
{
	// One flag serves all settings, so the warning appears once, for the first setting written
	// this way.
	static bool warned;
	if (warned)
		return;
	warned = true;
	_printk(KERN_WARNING "%s wrote to %s when file position was not 0!\nThis will not be "
			     "supported in the future. To silence this\nwarning, set "
			     "kernel.sysctl_writes_strict = -1\n",
		current->comm, e->procname);
}

/*
 * One number: optional "-", then digits with automatic base, at most 32
 * bits; then one of trailers (or the end). Advances buf past the number.
 */
int get_number(char **buf, size_t *size, unsigned long *val, bool *neg, const char *trailers)
{
	if (!*size)
		return -EINVAL;
	char tmp[TMPBUFLEN];
	// The input need not be terminated, so at most 21 characters are copied and terminated here
	// for the parser.
	size_t len = *size < TMPBUFLEN - 1 ? *size : TMPBUFLEN - 1;
	memcpy(tmp, *buf, len);
	tmp[len] = 0;
	char *p = tmp;
	*neg = false;
	// A lone "-" is not taken as a sign and then fails the digit test below, as do "+5" and "--5".
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	}
	if (!KLIBC(isdigit)(static_cast<unsigned char>(*p)))
		return -EINVAL;
	unsigned base = 0;
	const char *digits = kstrtox_base_prefix(p, &base);
	u64 res = 0;
	unsigned n = kstrtox_parse_digits(digits, base, &res, size_t(-1));
	// The 32-bit ceiling applies to unsigned long settings too, since they are parsed here as
	// well.
	if ((n & KSTRTOX_OVERFLOW) || res > 0xffffffffull)
		return -EINVAL;
	// The count includes the sign and the base prefix: for "-0x10" it is 3 plus 2 digits, 5.
	size_t used = size_t(digits - tmp) + n;
	// A number that fills the copy might go on beyond it, so it is refused rather than split; 20
	// characters is the longest accepted.
	if (used >= TMPBUFLEN - 1)
		return -EINVAL;
	// A number that ends the input needs no trailer. A zero byte after the number passes too,
	// because strchr also matches the terminator of trailers. On failure buf and size stay where
	// they were.
	if (used < *size && trailers && !strchr(trailers, (*buf)[used]))
		return -EINVAL;
	*val = (unsigned long)res;
	*buf += used;
	*size -= used;
	return 0;
}

void put_text(char **buf, size_t *size, const char *text)
{
	// Text that does not fit is cut without an error, and no terminator is written.
	size_t len = strlen(text);
	if (len > *size)
		len = *size;
	memcpy(*buf, text, len);
	*buf += len;
	*size -= len;
}

void put_number(char **buf, size_t *size, unsigned long val, bool neg)
{
	// 22 bytes fit a sign, the 20 digits of the largest 64-bit value and the terminator.
	char tmp[TMPBUFLEN];
	(void)snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	put_text(buf, size, tmp);
}

void put_char(char **buf, size_t *size, char c)
{
	if (*size) {
		**buf = c;
		(*buf)++;
		(*size)--;
	}
}

/* The items "a" or "a-b" of one pass over size bytes, set in map. */
int bitmap_list_pass(char **buf, size_t size, unsigned bits, unsigned long *map)
{
	// For "1,4-6\n" the first turn sets bit 1 and the second sets bits 4, 5 and 6. On success or
	// error *buf ends up at the end of the pass, which keeps it in step with the caller, who has
	// already taken the pass off its total.
	char *p = *buf;
	size_t left = size;
	int err = 0;
	while (left) {
		unsigned long a, b;
		bool neg;
		err = get_number(&p, &left, &a, &neg, "-,\n");
		if (err)
			break;
		if (neg || a >= bits) {
			err = -EINVAL;
			break;
		}
		b = a;
		if (left && *p == '-') {
			p++;
			left--;
			// "-" is not a trailer for the second number, so "1-2-3" is refused.
			err = get_number(&p, &left, &b, &neg, ",\n");
			if (err)
				break;
			if (neg || b >= bits || a > b) {
				err = -EINVAL;
				break;
			}
		}
		for (unsigned long i = a; i <= b; i++)
			__set_bit(i, map);
		// Runs of separators are skipped whole, so "1,,2" is accepted.
		skip_char(&p, &left, ',');
		skip_char(&p, &left, '\n');
	}
	*buf = p + left;
	return err;
}

const char vector_trailers[] = {' ', '\t', '\n', 0};

enum class elem_kind { INT, UINT, ULONG };

/* The element converters: int (with an optional converter), unsigned int, unsigned long. */
struct vector_ops {
	elem_kind kind;
	// Called for INT vectors without a null check, so it must be set for that kind.
	sysctl_int_conv int_conv;
	// Applies the entry's range in the built-in unsigned converters; a caller's converter, or an
	// INT one, must check the range itself.
	bool bounded;
	sysctl_uint_conv uint_unit = nullptr;   /* a caller's unsigned int converter */
	sysctl_ulong_conv ulong_unit = nullptr; /* a caller's unsigned long converter */
};

int uint_conv(unsigned long *lval, unsigned *val, int write, const sysctl_table_entry *e,
	      bool bounded)
{
	if (write) {
		if (*lval > 0xffffffffu)
			return -EINVAL;
		if (bounded) {
			auto *lo = static_cast<const unsigned *>(e->range_min);
			auto *hi = static_cast<const unsigned *>(e->range_max);
			// A null bound leaves that side open. do_vector reports this error to its caller as
			// -EINVAL.
			if ((lo && *lval < *lo) || (hi && *lval > *hi))
				return -ERANGE;
		}
		*val = unsigned(*lval);
	} else {
		*lval = *val;
	}
	return 0;
}

int ulong_conv(unsigned long *lval, unsigned long *val, int write, const sysctl_table_entry *e,
	       bool bounded)
{
	if (write) {
		if (bounded) {
			// The bounds are read as unsigned long here, so an entry for this converter must not
			// point at int bounds.
			auto *lo = static_cast<const unsigned long *>(e->range_min);
			auto *hi = static_cast<const unsigned long *>(e->range_max);
			if ((lo && *lval < *lo) || (hi && *lval > *hi))
				return -ERANGE;
		}
		*val = *lval;
	} else {
		*lval = *val;
	}
	return 0;
}

int do_vector(const sysctl_table_entry *e, int write, char *buffer, size_t *lenp, s64 *ppos,
	      const vector_ops &ops)
{
	// A read at a later position returns zero bytes, which ends the file: the first read has
	// already delivered what fits.
	if (!e->data || !e->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	size_t elem_size = ops.kind == elem_kind::ULONG ? sizeof(unsigned long) : 4;
	// maxlen is in bytes: 12 bytes of int make three elements.
	size_t vleft = size_t(e->maxlen) / elem_size;
	// Unsigned int settings hold a single value; any other size is refused.
	if (ops.kind == elem_kind::UINT && vleft != 1) {
		*lenp = 0;
		return -EINVAL;
	}
	size_t left = *lenp;
	char *p = buffer;
	if (write) {
		if (*ppos) {
			// In strict mode a write past the start reports success and moves the position by the
			// full length, but stores nothing.
			if (sysctl_writes_strict == STRICT_ON)
				goto out; /* consumed, nothing changed */
			if (sysctl_writes_strict == STRICT_WARN)
				warn_position(e);
		}
		if (left > WRITE_MAX)
			left = WRITE_MAX;
	}
	{
		int err = 0;
		bool first = true;
		// Values are stored as they are converted, so an error in the third element leaves the
		// first two changed. A write with fewer numbers than elements leaves the rest as they
		// were.
		for (size_t i = 0; left && i < vleft; i++, first = false) {
			unsigned long lval;
			bool neg;
			if (write) {
				skip_spaces(&p, &left);
				if (!left)
					break;
				err = get_number(&p, &left, &lval, &neg, vector_trailers);
				if (err)
					break;
				// The sign itself is refused, so "-0" fails for an unsigned setting.
				if (neg && ops.kind != elem_kind::INT) {
					err = -EINVAL;
					break;
				}
			}
			if (ops.kind == elem_kind::INT) {
				int *v = static_cast<int *>(e->data) + i;
				if (!write)
					neg = false;
				err = ops.int_conv(&neg, &lval, v, write, e);
			} else if (ops.kind == elem_kind::UINT) {
				auto *v = static_cast<unsigned *>(e->data) + i;
				if (write && lval > 0xffffffffu)
					err = -EINVAL;
				else if (ops.uint_unit)
					err = ops.uint_unit(&lval, v, write, e);
				else
					err = uint_conv(&lval, v, write, e, ops.bounded);
				neg = false;
			} else {
				auto *v = static_cast<unsigned long *>(e->data) + i;
				err = ops.ulong_unit ? ops.ulong_unit(&lval, v, write, e)
						     : ulong_conv(&lval, v, write, e, ops.bounded);
				neg = false;
			}
			if (err) {
				// The converter's own error code is replaced, so callers see -EINVAL for any
				// conversion failure.
				err = -EINVAL;
				break;
			}
			if (!write) {
				if (!first)
					put_char(&p, &left, '\t');
				put_number(&p, &left, lval, neg);
			}
		}
		if (!write && !first && left && !err)
			put_char(&p, &left, '\n');
		// Trailing white space counts as consumed, so "5\n" reports both bytes.
		if (write && !err && left)
			skip_spaces(&p, &left);
		// first is still true if the input was blank or its first number failed; the length and
		// position are then left alone. A later failure falls through and reports the bytes used:
		// "1 x\n" gives -EINVAL with a length of 2.
		if (write && first)
			return err ? err : -EINVAL;
		*lenp -= left;
		*ppos += s64(*lenp);
		return err;
	}
out:
	*ppos += s64(*lenp);
	return 0;
}

int int_conv_plain(bool *negp, unsigned long *lvalp, int *valp, int write,
		   const sysctl_table_entry *e)
{
	return proc_int_conv_from_user(negp, lvalp, valp, write, e);
}

} // namespace

extern "C" {

int sysctl_writes_strict = STRICT_ON;

int proc_int_conv_from_user(bool *negp, unsigned long *lvalp, int *valp, int write,
			    const sysctl_table_entry *)
{
	if (write) {
		if (*negp) {
			// A negative value may be one larger in size than a positive one, down to -2147483648.
			// Negating as unsigned makes that value come out without signed overflow.
			if (*lvalp > 0x80000000ul)
				return -EINVAL;
			*valp = int(0u - unsigned(*lvalp));
		} else {
			if (*lvalp > 0x7ffffffful)
				return -EINVAL;
			*valp = int(*lvalp);
		}
	} else {
		// On reads the sign and size are split the same way: -5 gives neg true and 5.
		int v = *valp;
		*negp = v < 0;
		*lvalp = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
	}
	return 0;
}

int proc_int_conv_minmax(bool *negp, unsigned long *lvalp, int *valp, int write,
			 const sysctl_table_entry *e)
{
	if (!write)
		return proc_int_conv_from_user(negp, lvalp, valp, write, e);
	int tmp;
	// Converted into a temporary so that a value out of range leaves the setting as it was.
	int ret = proc_int_conv_from_user(negp, lvalp, &tmp, write, e);
	if (ret)
		return ret;
	auto *lo = static_cast<const int *>(e->range_min);
	auto *hi = static_cast<const int *>(e->range_max);
	if ((lo && tmp < *lo) || (hi && tmp > *hi))
		return -EINVAL;
	*valp = tmp;
	return 0;
}

int proc_dointvec_with_conv(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			    s64 *ppos, sysctl_int_conv conv)
{
	// A null converter selects the plain int conversion, because do_vector needs one.
	return do_vector(e, write, buf, lenp, ppos,
			 {elem_kind::INT, conv ? conv : int_conv_plain, false});
}

int proc_dointvec(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, int_conv_plain);
}

int proc_dointvec_minmax(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, proc_int_conv_minmax);
}

int proc_douintvec(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return do_vector(e, write, buf, lenp, ppos, {elem_kind::UINT, nullptr, false});
}

int proc_douintvec_minmax(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			  s64 *ppos)
{
	return do_vector(e, write, buf, lenp, ppos, {elem_kind::UINT, nullptr, true});
}

int proc_doulongvec_minmax(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	return do_vector(e, write, buf, lenp, ppos, {elem_kind::ULONG, nullptr, true});
}

int sysctl_uint_handler_conv(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			     s64 *ppos, sysctl_uint_conv conv)
{
	vector_ops ops = {elem_kind::UINT, nullptr, false};
	// A null conv falls back to the built-in conversion without a range check.
	ops.uint_unit = conv;
	return do_vector(e, write, buf, lenp, ppos, ops);
}

int sysctl_ulong_handler_conv(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			      s64 *ppos, sysctl_ulong_conv conv)
{
	vector_ops ops = {elem_kind::ULONG, nullptr, false};
	ops.ulong_unit = conv;
	return do_vector(e, write, buf, lenp, ppos, ops);
}

int sysctl_static_key_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			      s64 *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	auto *key = static_cast<static_key *>(e->data);
	// Held from reading the state to switching the key, so two writers cannot mix their steps.
	mutex_lock(&sysctl_static_key_mutex);
	int value = static_key_count_get(key) > 0;
	// The table entry is shared and const, so a copy is pointed at the local value and limited to
	// 0 and 1. If a write is consumed without being parsed, value keeps the state just read.
	sysctl_table_entry entry = *e;
	entry.data = &value;
	entry.maxlen = sizeof(value);
	entry.range_min = &zero_value;
	entry.range_max = &one_value;
	int ret = proc_dointvec_minmax(&entry, write, buf, lenp, ppos);
	if (write && !ret) {
		if (value)
			static_key_enable_now(key);
		else
			static_key_disable_now(key);
	}
	mutex_unlock(&sysctl_static_key_mutex);
	return ret;
}

int proc_dobool(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (e->maxlen != 1)
		return -EINVAL;
	auto *data = static_cast<bool *>(e->data);
	// An int stands in for the bool during parsing, so any non-zero number, such as 5 or -1, is
	// stored as true.
	int tmp = *data;
	sysctl_table_entry t = *e;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	int ret = proc_dointvec(&t, write, buf, lenp, ppos);
	if (!ret && write)
		*data = tmp != 0;
	return ret;
}

int proc_dou8vec_minmax(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (e->maxlen != 1)
		return -EINVAL;
	auto *data = static_cast<u8 *>(e->data);
	/* The bounds are unsigned ints, as registration checks them. */
	unsigned lo = e->range_min ? *static_cast<const unsigned *>(e->range_min) : 0;
	// Without an upper bound 255 is used, so 300 is refused instead of being narrowed to 44.
	unsigned hi = e->range_max ? *static_cast<const unsigned *>(e->range_max) : 255;
	unsigned tmp = *data;
	sysctl_table_entry t = *e;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	t.range_min = &lo;
	t.range_max = &hi;
	int ret = proc_douintvec_minmax(&t, write, buf, lenp, ppos);
	if (!ret && write)
		*data = u8(tmp);
	return ret;
}

int proc_dostring(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (!e->data || !e->maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	auto *data = static_cast<char *>(e->data);
	size_t maxlen = size_t(e->maxlen);
	if (write) {
		size_t start = 0;
		if (sysctl_writes_strict == STRICT_ON) {
			size_t cur = strnlen(data, maxlen);
			size_t limit = cur < maxlen - 1 ? cur : maxlen - 1;
			// Strict writes may start anywhere up to the current end of the string. With "abc"
			// stored, "de" at position 3 gives "abcde", while position 4 would leave a gap and is
			// consumed without effect.
			if (*ppos > s64(limit)) {
				*ppos += s64(*lenp);
				return 0;
			}
			start = size_t(*ppos);
		} else if (*ppos && sysctl_writes_strict == STRICT_WARN) {
			warn_position(e);
		}
		// In the other modes start is 0, so the text replaces the string from its beginning
		// whatever the position.
		size_t len = start;
		// Copying stops at a newline, a zero byte or a full buffer, yet the whole length is
		// reported as consumed.
		for (size_t i = 0; i < *lenp && len < maxlen - 1; i++) {
			char c = buf[i];
			if (!c || c == '\n')
				break;
			data[len++] = c;
		}
		// Ends the string right after the new text, dropping any longer old tail.
		data[len] = 0;
		*ppos += s64(*lenp);
		return 0;
	}
	size_t len = strnlen(data, maxlen);
	if (*ppos >= s64(len)) {
		*lenp = 0;
		return 0;
	}
	size_t off = size_t(*ppos);
	len -= off;
	if (len > *lenp)
		len = *lenp;
	memcpy(buf, data + off, len);
	// The newline is added if there is room. The position then lies past the string's end, so the
	// next read returns nothing.
	if (len < *lenp)
		buf[len++] = '\n';
	*lenp = len;
	*ppos += s64(len);
	return 0;
}

int sysctl_large_bitmap_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
				s64 *ppos)
{
	// data points to the bitmap's pointer, and maxlen counts bits here, not bytes.
	auto **bitmap = static_cast<unsigned long **>(e->data);
	unsigned bits = unsigned(e->maxlen);
	if (!bits || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (!write) {
		/* The set bits as ranges "a-b" or single numbers, joined by ",". */
		char *p = buf;
		size_t left = *lenp;
		bool first = true;
		for (unsigned i = 0; i < bits; i++) {
			if (!test_bit(i, *bitmap))
				continue;
			// j runs to the last set bit of the range: bits 1, 4, 5 and 6 print as "1,4-6".
			// Setting i to j afterwards keeps the range from being printed again.
			unsigned j = i;
			while (j + 1 < bits && test_bit(j + 1, *bitmap))
				j++;
			if (!first)
				put_char(&p, &left, ',');
			put_number(&p, &left, i, false);
			if (j > i) {
				put_char(&p, &left, '-');
				put_number(&p, &left, j, false);
			}
			first = false;
			i = j;
		}
		put_char(&p, &left, '\n');
		*lenp -= left;
		*ppos += s64(*lenp);
		return 0;
	}
	// Parsed into a zeroed scratch map, so bad input leaves the real bitmap unchanged.
	auto *tmp =
	    static_cast<unsigned long *>(kzalloc(BITS_TO_LONGS(bits) * sizeof(long), GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	/* In passes of at most WRITE_MAX bytes; an item cut by a pass's end goes to the next. */
	char *p = buf;
	size_t total = *lenp;
	int err = 0;
	skip_char(&p, &total, '\n');
	while (!err && total) {
		size_t pass = total > WRITE_MAX ? WRITE_MAX : total;
		// The pass is shortened to end just after a separator, so a number or range is never split
		// between passes.
		if (pass < total) {
			while (pass && p[pass - 1] != ',' && p[pass - 1] != '\n')
				pass--;
			if (!pass) {
				err = -EINVAL; /* one item longer than a pass */
				break;
			}
		}
		total -= pass;
		err = bitmap_list_pass(&p, pass, bits, tmp);
	}
	if (!err) {
		// A write at position 0 replaces the map, so a lone newline clears it; a write further on
		// adds its bits to those already set.
		if (*ppos)
			for (unsigned i = 0; i < BITS_TO_LONGS(bits); i++)
				(*bitmap)[i] |= tmp[i];
		else
			memcpy(*bitmap, tmp, BITS_TO_LONGS(bits) * sizeof(long));
		*ppos += s64(*lenp);
	}
	kfree(tmp);
	return err;
}

// sysctl_base_init registers this table with a count of 3, which must match the array. The mode
// leaves the first entry writable, within -1 to 1, and the other two read-only.
const sysctl_table_entry sysctl_subsys_table[3] = {
    {"sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &minus_one_value, &one_value},
    {"ngroups_max", &ngroups_max_value, sizeof(int), 0444, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"cap_last_cap", &cap_last_cap_value, sizeof(int), 0444, proc_dointvec, nullptr, nullptr,
     nullptr},
};
}
