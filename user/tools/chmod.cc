/*
 * chmod MODE FILE...: sets each file's permission bits. MODE is octal
 * (755) or symbolic: comma-separated clauses of who (u, g, o, a; none is
 * a), an operator (+, -, =) and permissions (r, w, x, s, t).
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

/* The new mode from the old by the symbolic MODE; false when MODE is malformed. */
bool apply_symbolic(const char *mode_text, mode_t old, mode_t *out)
{
	mode_t mode = old & 07777;
	for (const char *p = mode_text;;) {
		mode_t who = 0;
		for (; strchr("ugoa", *p) && *p; p++)
			who |= *p == 'u' ? 04700 : *p == 'g' ? 02070 : *p == 'o' ? 01007 : 07777;
		if (!who)
			who = 07777;
		char op = *p++;
		if (op != '+' && op != '-' && op != '=')
			return false;
		mode_t bits = 0;
		for (; *p && *p != ','; p++) {
			switch (*p) {
			case 'r':
				bits |= 0444;
				break;
			case 'w':
				bits |= 0222;
				break;
			case 'x':
				bits |= 0111;
				break;
			case 's':
				bits |= 06000;
				break;
			case 't':
				bits |= 01000;
				break;
			default:
				return false;
			}
		}
		bits &= who;
		if (op == '+')
			mode |= bits;
		else if (op == '-')
			mode &= ~bits;
		else
			mode = (mode & ~who) | bits;
		if (!*p)
			break;
		p++;
	}
	*out = mode;
	return true;
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc < 3)
		return tool_usage("chmod MODE FILE...");
	const char *mode_text = argv[1];
	char *end;
	mode_t octal = mode_t(strtoul(mode_text, &end, 8));
	bool numeric = *mode_text >= '0' && *mode_text <= '7' && !*end;
	if (numeric && octal > 07777)
		return tool_usage("chmod MODE FILE...");
	int status = 0;
	for (int i = 2; i < argc; i++) {
		mode_t mode = octal;
		if (!numeric) {
			struct stat64 st;
			if (stat64(argv[i], &st) < 0) {
				status = tool_fail("chmod", argv[i]);
				continue;
			}
			if (!apply_symbolic(mode_text, st.st_mode, &mode))
				return tool_usage("chmod MODE FILE...");
		}
		if (chmod(argv[i], mode) < 0)
			status = tool_fail("chmod", argv[i]);
	}
	return status;
}
