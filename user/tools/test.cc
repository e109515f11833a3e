/*
 * test EXPRESSION, [ EXPRESSION ]: exit status 0 when the expression holds,
 * 1 when it does not, 2 when it is malformed.
 *   -e -f -d -L (-h) -r -w -x -s -c -b -p FILE   exists, is a regular file,
 *       a directory, a symbolic link, readable, writable, executable, not
 *       empty, a character or block device, a FIFO
 *   -z S, -n S, S                                 empty, not empty
 *   S = T, S != T                                 strings
 *   N -eq -ne -lt -le -gt -ge M                   integers
 *   ! E, E -a E, E -o E, ( E )
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

struct parser {
	char **args;
	int n, at;
	bool bad;
};

const char *peek(parser &p, int ahead = 0)
{
	return p.at + ahead < p.n ? p.args[p.at + ahead] : nullptr;
}

bool is(const char *s, const char *word)
{
	return s && !strcmp(s, word);
}

bool unary_op(const char *s)
{
	return s && s[0] == '-' && s[1] && !s[2] && strchr("efdLhrwxszncbp", s[1]);
}

bool binary_op(const char *s)
{
	static constexpr const char *ops[] = {"=", "!=", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
	for (const char *op : ops) {
		if (is(s, op))
			return true;
	}
	return false;
}

bool integer(parser &p, const char *s, long long &v)
{
	char *end;
	v = strtoll(s, &end, 10);
	if (!*s || *end) {
		dprintf(STDERR_FILENO, "test: %s: integer expected\n", s);
		p.bad = true;
		return false;
	}
	return true;
}

bool file_test(char op, const char *path)
{
	struct stat64 st;
	if (op == 'L' || op == 'h')
		return lstat64(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK;
	if (op == 'r' || op == 'w' || op == 'x')
		return access(path, op == 'r' ? R_OK : op == 'w' ? W_OK : X_OK) == 0;
	if (stat64(path, &st) < 0)
		return false;
	uint32_t type = st.st_mode & S_IFMT;
	switch (op) {
	case 'f':
		return type == S_IFREG;
	case 'd':
		return type == S_IFDIR;
	case 's':
		return st.st_size > 0;
	case 'c':
		return type == S_IFCHR;
	case 'b':
		return type == S_IFBLK;
	case 'p':
		return type == S_IFIFO;
	default:
		return true; /* -e */
	}
}

bool expression(parser &p);

bool primary(parser &p)
{
	const char *a = peek(p);
	if (!a) {
		p.bad = true;
		return false;
	}
	if (is(a, "!")) {
		p.at++;
		return !primary(p);
	}
	if (is(a, "(") && !binary_op(peek(p, 1))) {
		p.at++;
		bool v = expression(p);
		if (!is(peek(p), ")"))
			p.bad = true;
		p.at++;
		return v;
	}
	if (binary_op(peek(p, 1)) && peek(p, 2)) {
		const char *op = peek(p, 1), *b = peek(p, 2);
		p.at += 3;
		if (is(op, "="))
			return !strcmp(a, b);
		if (is(op, "!="))
			return strcmp(a, b) != 0;
		long long x, y;
		if (!integer(p, a, x) || !integer(p, b, y))
			return false;
		if (is(op, "-eq"))
			return x == y;
		if (is(op, "-ne"))
			return x != y;
		if (is(op, "-lt"))
			return x < y;
		if (is(op, "-le"))
			return x <= y;
		if (is(op, "-gt"))
			return x > y;
		return x >= y;
	}
	if (unary_op(a) && peek(p, 1)) {
		const char *s = peek(p, 1);
		p.at += 2;
		if (a[1] == 'z')
			return !*s;
		if (a[1] == 'n')
			return *s != 0;
		return file_test(a[1], s);
	}
	p.at++;
	return *a != 0;
}

bool conjunction(parser &p)
{
	bool v = primary(p);
	while (is(peek(p), "-a")) {
		p.at++;
		bool w = primary(p);
		v = v && w;
	}
	return v;
}

bool expression(parser &p)
{
	bool v = conjunction(p);
	while (is(peek(p), "-o")) {
		p.at++;
		bool w = conjunction(p);
		v = v || w;
	}
	return v;
}

} // namespace

int main(int argc, char **argv, char **)
{
	char name[16];
	base_name(argv[0], name, sizeof(name));
	int n = argc - 1;
	if (!strcmp(name, "[")) {
		if (!n || strcmp(argv[argc - 1], "]")) {
			dprintf(STDERR_FILENO, "[: missing ]\n");
			return 2;
		}
		n--;
	}
	if (!n)
		return 1;
	parser p = {argv + 1, n, 0, false};
	bool v = expression(p);
	if (p.bad || p.at != p.n) {
		if (!p.bad)
			dprintf(STDERR_FILENO, "%s: %s: unexpected\n", name, p.args[p.at]);
		return 2;
	}
	return v ? 0 : 1;
}
