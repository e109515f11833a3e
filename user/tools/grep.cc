/*
 * grep [-Fivcnq] PATTERN [FILE...]: the lines of the files (or of standard
 * input) that match PATTERN, a regular expression of the simple operators:
 * . (any character), [set] and [^set] (with ranges), * (any number of the
 * one before), ^ and $ (the line's start and end), \c (c itself).
 *   -F  PATTERN is a fixed string     -i  case is ignored
 *   -v  the lines that do not match   -c  only the count of lines
 *   -n  each line's number first      -q  nothing; the exit status alone
 * Exit status: 0 when a line was selected, 1 when none was, 2 on an error.
 */
#include <errno.h>
#include <lines.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

struct atom {
	bool set[256]; /* the characters it matches */
	bool repeat;   /* followed by '*' */
};

struct pattern {
	atom *atoms;
	int n;
	bool at_start, at_end;
	bool fixed, fold;
	const char *text;
};

char fold_char(bool fold, char c)
{
	return fold && c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

/* A bracket expression at p (just past '['): its set, p moved past ']'; false when unclosed. */
bool parse_set(const char *&p, atom &a)
{
	bool negate = *p == '^';
	if (negate)
		p++;
	bool first = true;
	for (; *p && (*p != ']' || first); first = false) {
		unsigned char lo = static_cast<unsigned char>(*p++);
		unsigned char hi = lo;
		if (p[0] == '-' && p[1] && p[1] != ']') {
			hi = static_cast<unsigned char>(p[1]);
			p += 2;
		}
		for (unsigned c = lo; c <= hi; c++)
			a.set[c] = true;
	}
	if (*p != ']')
		return false;
	p++;
	if (negate) {
		for (bool &b : a.set)
			b = !b;
	}
	return true;
}

bool compile(pattern &pt, const char *re)
{
	pt.text = re;
	if (pt.fixed)
		return true;
	size_t len = strlen(re);
	pt.atoms = static_cast<atom *>(calloc(len + 1, sizeof(atom)));
	if (!pt.atoms)
		return false;
	const char *p = re;
	if (*p == '^') {
		pt.at_start = true;
		p++;
	}
	while (*p) {
		if (p[0] == '$' && !p[1]) {
			pt.at_end = true;
			break;
		}
		if (*p == '*' && pt.n && !pt.atoms[pt.n - 1].repeat) {
			pt.atoms[pt.n - 1].repeat = true;
			p++;
			continue;
		}
		atom &a = pt.atoms[pt.n++];
		if (*p == '.') {
			for (bool &b : a.set)
				b = true;
			a.set[0] = false;
			p++;
		} else if (*p == '[') {
			p++;
			if (!parse_set(p, a))
				return false;
		} else {
			if (*p == '\\' && p[1])
				p++;
			a.set[static_cast<unsigned char>(*p++)] = true;
		}
	}
	if (pt.fold) {
		/* A letter in either case matches both. */
		for (int k = 0; k < pt.n; k++) {
			for (int c = 'a'; c <= 'z'; c++) {
				bool either = pt.atoms[k].set[c] || pt.atoms[k].set[c - 'a' + 'A'];
				pt.atoms[k].set[c] = pt.atoms[k].set[c - 'a' + 'A'] = either;
			}
		}
	}
	return true;
}

bool one(const atom &a, char c)
{
	return c && a.set[static_cast<unsigned char>(c)];
}

bool match_here(const pattern &pt, int k, const char *s)
{
	for (; k < pt.n; k++) {
		const atom &a = pt.atoms[k];
		if (a.repeat) {
			/* As many as there are, then fewer until the rest matches. */
			const char *t = s;
			while (one(a, *t))
				t++;
			for (;; t--) {
				if (match_here(pt, k + 1, t))
					return true;
				if (t == s)
					return false;
			}
		}
		if (!one(a, *s))
			return false;
		s++;
	}
	return !pt.at_end || !*s;
}

bool fixed_match(const pattern &pt, const char *line)
{
	size_t n = strlen(pt.text);
	for (const char *s = line;; s++) {
		size_t k = 0;
		while (k < n && s[k] && fold_char(pt.fold, s[k]) == fold_char(pt.fold, pt.text[k]))
			k++;
		if (k == n)
			return true;
		if (!*s)
			return false;
	}
}

bool matches(const pattern &pt, const char *line)
{
	if (pt.fixed)
		return fixed_match(pt, line);
	if (pt.at_start)
		return match_here(pt, 0, line);
	for (const char *s = line;; s++) {
		if (match_here(pt, 0, s))
			return true;
		if (!*s)
			return false;
	}
}

struct grep_options {
	bool invert, count, numbers, quiet, names;
};

/* The selected lines of fd; how many. */
long grep(const pattern &pt, const grep_options &o, int fd, const char *name)
{
	line_reader r = {fd, 0, 0, {}};
	static char line[4096];
	long selected = 0;
	for (long number = 1; read_line(&r, line, sizeof(line)) >= 0; number++) {
		if (matches(pt, line) == o.invert)
			continue;
		selected++;
		if (o.quiet)
			break;
		if (o.count)
			continue;
		if (o.names)
			printf("%s:", name);
		if (o.numbers)
			printf("%ld:", number);
		printf("%s\n", line);
	}
	if (o.count)
		printf(o.names ? "%s:%ld\n" : "%.0s%ld\n", name, selected);
	return selected;
}

} // namespace

int main(int argc, char **argv, char **)
{
	pattern pt = {};
	grep_options o = {};
	for (int c; (c = getopt(argc, argv, "Fivcnq")) != -1;) {
		switch (c) {
		case 'F':
			pt.fixed = true;
			break;
		case 'i':
			pt.fold = true;
			break;
		case 'v':
			o.invert = true;
			break;
		case 'c':
			o.count = true;
			break;
		case 'n':
			o.numbers = true;
			break;
		case 'q':
			o.quiet = true;
			break;
		default:
			return tool_usage("grep [-Fivcnq] PATTERN [FILE...]");
		}
	}
	if (optind >= argc)
		return tool_usage("grep [-Fivcnq] PATTERN [FILE...]");
	if (!compile(pt, argv[optind])) {
		dprintf(STDERR_FILENO, "grep: %s: unmatched [\n", argv[optind]);
		return 2;
	}
	optind++;
	o.names = argc - optind > 1;
	long selected = 0;
	bool failed = false;
	if (optind >= argc)
		selected = grep(pt, o, STDIN_FILENO, "(standard input)");
	for (int i = optind; i < argc && !(o.quiet && selected); i++) {
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			failed = tool_fail("grep", argv[i]);
			continue;
		}
		selected += grep(pt, o, fd, argv[i]);
		close(fd);
	}
	free(pt.atoms);
	return selected ? 0 : failed ? 2 : 1;
}
