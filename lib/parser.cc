/*
 * The option token parser. A "%s" slot takes the rest of the option (up
 * to its width), so literal text can follow a "%s" only when it has a
 * width; numeric slots end where the lenient conversion stopped.
 */
#include <norva/errno.h>
#include <norva/parser.h>
#include <norva/scanf.h>
#include <norva/string.h>

namespace
{

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/* Whether the pattern matches all of s, filling args for its slots. */
bool match_one(char *s, const char *p, substring args[MAX_OPT_ARGS])
{
	int argc = 0;
	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return !strcmp(p, s);
		size_t lit = size_t(meta - p);
		if (strncmp(p, s, lit))
			return false;
		s += lit;
		p = meta + 1;

		long width = -1;
		if (is_digit(*p)) {
			char *end;
			width = long(simple_strtoul(p, &end, 10));
			p = end;
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc == MAX_OPT_ARGS)
			return false;
		args[argc].from = s;
		char *end = nullptr;
		switch (*p++) {
		case 's': {
			size_t len = strlen(s);
			if (!len)
				return false;
			if (width >= 0 && size_t(width) < len)
				len = size_t(width);
			end = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &end, 0);
			break;
		case 'u':
			simple_strtoul(s, &end, 0);
			break;
		case 'o':
			simple_strtoul(s, &end, 8);
			break;
		case 'x':
			simple_strtoul(s, &end, 16);
			break;
		default:
			return false;
		}
		if (end == args[argc].from)
			return false;
		args[argc].to = end;
		s = end;
		argc++;
	}
}

} // namespace

extern "C" {

int match_token(char *s, const match_table *table, substring args[MAX_OPT_ARGS])
{
	const match_table *t = table;
	for (; t->pattern; t++) {
		if (match_one(s, t->pattern, args))
			break;
	}
	return t->token;
}

size_t match_strlcpy(char *dst, const substring *s, size_t size)
{
	size_t len = size_t(s->to - s->from);
	if (size) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dst, s->from, n);
		dst[n] = '\0';
	}
	return len;
}

int match_number(const substring *s, int *result, unsigned base)
{
	char buf[24];
	size_t len = size_t(s->to - s->from);
	if (len >= sizeof(buf))
		return -ERANGE;
	memcpy(buf, s->from, len);
	buf[len] = '\0';
	char *end;
	long val = simple_strtol(buf, &end, base);
	if (end == buf)
		return -EINVAL;
	*result = int(val);
	return 0;
}

int match_int(const substring *s, int *result)
{
	return match_number(s, result, 0);
}
}
