/*
 * /bench/parse: a parser of a small language: generated lines of
 * assignments ("name = expression;") with numbers, names, the four
 * operations, remainders and parentheses, read by a tokenizer and a
 * recursive-descent parser that evaluates as it goes, over a table of
 * variables looked up by name.
 */
#include <string.h>

#include "booted.h"

namespace
{

// ---- the text ----

struct Text {
	char *buf;
	size_t len = 0, room;
	void put(const char *s)
	{
		size_t n = strlen(s);
		if (len + n < room) {
			memcpy(buf + len, s, n);
			len += n;
		}
		buf[len] = 0;
	}
};

const char *const names[] = {"count", "total", "width",  "height", "depth", "speed",
			     "index", "limit", "offset", "scale",  "x",     "y"};
constexpr unsigned NAMES = sizeof names / sizeof names[0];
const char *const ops[] = {" + ", " - ", " * ", " / ", " % "};

void expression(Text &t, booted::Random &r, unsigned depth)
{
	char num[16];
	unsigned terms = 1 + r.below(3);
	for (unsigned k = 0; k < terms; k++) {
		if (k)
			t.put(ops[r.below(5)]);
		unsigned kind = depth ? r.below(3) : r.below(2);
		if (kind == 0) {
			snprintf(num, sizeof num, "%u", unsigned(r.below(1000)));
			t.put(num);
		} else if (kind == 1) {
			t.put(names[r.below(NAMES)]);
		} else {
			t.put("(");
			expression(t, r, depth - 1);
			t.put(")");
		}
	}
}

// ---- the parser ----

enum Token { END, NUMBER, NAME, PUNCT };

struct Parser {
	const char *p;
	Token tok = END;
	unsigned long number = 0;
	char name[16] = {};
	char punct = 0;
	int errors = 0;
	struct Var {
		char name[16];
		unsigned long value;
	} vars[NAMES] = {};
	unsigned nvars = 0;

	void next()
	{
		while (*p == ' ' || *p == '\n')
			p++;
		if (!*p) {
			tok = END;
		} else if (*p >= '0' && *p <= '9') {
			char *end;
			number = strtoul(p, &end, 10);
			p = end;
			tok = NUMBER;
		} else if ((*p >= 'a' && *p <= 'z') || *p == '_') {
			size_t n = 0;
			while (((*p >= 'a' && *p <= 'z') || *p == '_') && n < sizeof name - 1)
				name[n++] = *p++;
			name[n] = 0;
			tok = NAME;
		} else {
			punct = *p++;
			tok = PUNCT;
		}
	}
	bool at(char c) const { return tok == PUNCT && punct == c; }
	Var *var(const char *n, bool make)
	{
		for (unsigned k = 0; k < nvars; k++)
			if (!strcmp(vars[k].name, n))
				return &vars[k];
		if (!make || nvars == NAMES)
			return nullptr;
		Var *v = &vars[nvars++];
		strcpy(v->name, n);
		v->value = strlen(n);
		return v;
	}
	unsigned long primary()
	{
		if (tok == NUMBER) {
			unsigned long v = number;
			next();
			return v;
		}
		if (tok == NAME) {
			Var *v = var(name, false);
			next();
			return v ? v->value : 0;
		}
		if (at('(')) {
			next();
			unsigned long v = sum();
			if (!at(')'))
				errors++;
			next();
			return v;
		}
		errors++;
		next();
		return 0;
	}
	unsigned long product()
	{
		unsigned long v = primary();
		while (at('*') || at('/') || at('%')) {
			char op = punct;
			next();
			unsigned long w = primary();
			if (op == '*')
				v *= w;
			else if (w)
				v = op == '/' ? v / w : v % w;
		}
		return v;
	}
	unsigned long sum()
	{
		unsigned long v = product();
		while (at('+') || at('-')) {
			char op = punct;
			next();
			unsigned long w = product();
			v = op == '+' ? v + w : v - w;
		}
		return v & 0xffffff;
	}
	void statement()
	{
		char target[16];
		strcpy(target, name);
		next();
		if (!at('='))
			errors++;
		next();
		unsigned long v = sum();
		if (Var *d = var(target, true))
			d->value = v;
		if (!at(';'))
			errors++;
		next();
	}
};

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 100);
	constexpr size_t ROOM = 64 * 1024;
	Text t{static_cast<char *>(malloc(ROOM)), 0, ROOM};
	if (!t.buf)
		return 1;
	booted::Random r(0x9a75e5u);
	while (t.len < ROOM - 256) {
		t.put(names[r.below(NAMES)]);
		t.put(" = ");
		expression(t, r, 3);
		t.put(";\n");
	}
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++) {
		Parser ps{t.buf};
		ps.next();
		unsigned statements = 0;
		while (ps.tok == NAME) {
			ps.statement();
			statements++;
		}
		sum = sum * 31 + statements + uint32_t(ps.errors) * 1000;
		for (unsigned k = 0; k < ps.nvars; k++)
			sum += uint32_t(ps.vars[k].value);
	}
	return booted::finish("parse", n, sum);
}
