/*
 * The shell's grammar: text into a tree of commands.
 *
 *   list      := item ((';' | '&' | newline) item)*
 *   item      := pipeline (('&&' | '||') newline* pipeline)*
 *   pipeline  := ['!'] command ('|' newline* command)*
 *   command   := simple | if | while | until | for | '{' list '}'  (+ redirections)
 *   simple    := (NAME=value)* (word | redirection)*
 *   if        := 'if' list 'then' list ('elif' list 'then' list)* ['else' list] 'fi'
 *   while     := ('while' | 'until') list 'do' list 'done'
 *   for       := 'for' NAME ['in' word*] (';' | newline) 'do' list 'done'
 *   redirect  := [digits] ('<' | '>' | '>>' | '<&' | '>&') word
 *
 * Words keep their quotes: they are expanded when the command runs. '#'
 * at the start of a word begins a comment up to the end of the line; a
 * backslash before a newline joins two lines.
 */
#include <stdio.h>
#include <string.h>

#include "shell.h"

namespace
{

enum class tok {
	word,
	io_number, /* digits right before '<' or '>' */
	newline,
	semi,
	amp,
	and_and,
	pipe,
	or_or,
	less,
	great,
	dgreat,
	less_amp,
	great_amp,
	lparen,
	rparen,
	end,
};

struct token {
	tok kind;
	const char *start;
	size_t len;
};

struct parser {
	sh_arena *arena;
	const char *p;
	token cur;
	bool have;
	const char *last_end; /* the end of the last token taken */
	bool incomplete;
	bool failed;
	char *error;
	size_t error_cap;
};

bool blank(char c)
{
	return c == ' ' || c == '\t';
}

bool operator_char(char c)
{
	return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

/* The end of a word at p, quotes and ${...} included; null when the text ends inside one. */
const char *word_end(const char *p)
{
	while (*p && !blank(*p) && *p != '\n' && !operator_char(*p)) {
		if (*p == '\\') {
			/* A backslash that ends the text joins it to the next line. */
			if (!p[1] || (p[1] == '\n' && !p[2]))
				return nullptr;
			p += 2;
		} else if (*p == '\'') {
			const char *q = strchr(p + 1, '\'');
			if (!q)
				return nullptr;
			p = q + 1;
		} else if (*p == '"') {
			for (p++; *p != '"'; p++) {
				if (!*p || (*p == '\\' && !*++p))
					return nullptr;
			}
			p++;
		} else if (*p == '$' && p[1] == '{') {
			const char *q = strchr(p, '}');
			if (!q)
				return nullptr;
			p = q + 1;
		} else {
			p++;
		}
	}
	return p;
}

token lex(parser &ps)
{
	const char *&p = ps.p;
	for (;;) {
		while (blank(*p))
			p++;
		if (p[0] == '\\' && p[1] == '\n') {
			p += 2;
			if (!*p)
				ps.incomplete = true;
			continue;
		}
		if (*p == '#') {
			while (*p && *p != '\n')
				p++;
		}
		break;
	}
	const char *s = p;
	auto op = [&](tok k, size_t n) {
		p += n;
		return token{k, s, n};
	};
	switch (*p) {
	case 0:
		return {tok::end, s, 0};
	case '\n':
		return op(tok::newline, 1);
	case ';':
		return op(tok::semi, 1);
	case '&':
		return p[1] == '&' ? op(tok::and_and, 2) : op(tok::amp, 1);
	case '|':
		return p[1] == '|' ? op(tok::or_or, 2) : op(tok::pipe, 1);
	case '<':
		return p[1] == '&' ? op(tok::less_amp, 2) : op(tok::less, 1);
	case '>':
		return p[1] == '>'   ? op(tok::dgreat, 2)
		       : p[1] == '&' ? op(tok::great_amp, 2)
				     : op(tok::great, 1);
	case '(':
		return op(tok::lparen, 1);
	case ')':
		return op(tok::rparen, 1);
	}
	const char *e = word_end(p);
	if (!e) {
		/* An open quote or a trailing backslash: the rest comes on the next line. */
		ps.incomplete = true;
		p += strlen(p);
		return {tok::end, s, 0};
	}
	p = e;
	bool digits = true;
	for (const char *q = s; q < e; q++)
		digits = digits && *q >= '0' && *q <= '9';
	return {digits && (*e == '<' || *e == '>') ? tok::io_number : tok::word, s, size_t(e - s)};
}

token &peek(parser &ps)
{
	if (!ps.have) {
		ps.cur = lex(ps);
		ps.have = true;
	}
	return ps.cur;
}

void take(parser &ps)
{
	peek(ps);
	ps.last_end = ps.cur.start + ps.cur.len;
	ps.have = false;
}

bool is_word(parser &ps, const char *word)
{
	token &t = peek(ps);
	return t.kind == tok::word && t.len == strlen(word) && !memcmp(t.start, word, t.len);
}

/* Whether the next token is one of the words that end a list. */
bool at_list_end(parser &ps)
{
	static constexpr const char *enders[] = {"then", "else", "elif", "fi", "do", "done", "}"};
	for (const char *w : enders) {
		if (is_word(ps, w))
			return true;
	}
	return false;
}

/* A syntax error at the next token, or more text needed when the text has ended. */
void fail(parser &ps)
{
	if (ps.failed || ps.incomplete)
		return;
	token &t = peek(ps);
	if (t.kind == tok::end) {
		ps.incomplete = true;
		return;
	}
	ps.failed = true;
	if (t.kind == tok::newline)
		snprintf(ps.error, ps.error_cap, "syntax error near the end of the line");
	else
		snprintf(ps.error, ps.error_cap, "syntax error near '%.*s'", int(t.len), t.start);
}

bool stopped(parser &ps)
{
	return ps.failed || ps.incomplete;
}

bool expect_word(parser &ps, const char *word)
{
	if (!is_word(ps, word)) {
		fail(ps);
		return false;
	}
	take(ps);
	return true;
}

void skip_newlines(parser &ps)
{
	while (peek(ps).kind == tok::newline)
		take(ps);
}

sh_node *new_node(parser &ps, sh_kind kind)
{
	auto *n = static_cast<sh_node *>(arena_alloc(ps.arena, sizeof(sh_node)));
	n->kind = kind;
	return n;
}

char *copy_token(parser &ps, const token &t)
{
	return arena_strndup(ps.arena, t.start, t.len);
}

/* A list of strings in the arena that grows by copying (the old array stays in the arena). */
void push_word(parser &ps, char **&list, int &n, int &cap, char *w)
{
	if (n + 2 > cap) {
		cap = cap ? cap * 2 : 8;
		auto *bigger =
		    static_cast<char **>(arena_alloc(ps.arena, size_t(cap) * sizeof(char *)));
		if (n)
			memcpy(bigger, list, size_t(n) * sizeof(char *));
		list = bigger;
	}
	list[n++] = w;
	list[n] = nullptr;
}

bool redirection_token(tok k)
{
	return k == tok::io_number || k == tok::less || k == tok::great || k == tok::dgreat ||
	       k == tok::less_amp || k == tok::great_amp;
}

/* One redirection at the next token, added to the end of *list. */
bool parse_redirection(parser &ps, sh_redir **list)
{
	int fd = -1;
	if (peek(ps).kind == tok::io_number) {
		fd = 0;
		for (size_t k = 0; k < ps.cur.len && fd < 1000000; k++)
			fd = fd * 10 + (ps.cur.start[k] - '0');
		take(ps);
	}
	auto *r = static_cast<sh_redir *>(arena_alloc(ps.arena, sizeof(sh_redir)));
	switch (peek(ps).kind) {
	case tok::less:
		r->kind = sh_redir_kind::input;
		break;
	case tok::great:
		r->kind = sh_redir_kind::output;
		break;
	case tok::dgreat:
		r->kind = sh_redir_kind::append;
		break;
	case tok::less_amp:
	case tok::great_amp:
		r->kind = sh_redir_kind::duplicate;
		break;
	default:
		fail(ps);
		return false;
	}
	bool reads = ps.cur.kind == tok::less || ps.cur.kind == tok::less_amp;
	r->fd = fd >= 0 ? fd : reads ? 0 : 1;
	take(ps);
	if (peek(ps).kind != tok::word) {
		fail(ps);
		return false;
	}
	r->target = copy_token(ps, ps.cur);
	take(ps);
	while (*list)
		list = &(*list)->next;
	*list = r;
	return true;
}

sh_node *parse_list(parser &ps);

sh_node *parse_simple(parser &ps)
{
	sh_node *n = new_node(ps, sh_kind::simple);
	int cap_words = 0, cap_assigns = 0;
	for (;;) {
		token &t = peek(ps);
		if (redirection_token(t.kind)) {
			if (!parse_redirection(ps, &n->redirs))
				return nullptr;
			continue;
		}
		if (t.kind != tok::word)
			break;
		char *w = copy_token(ps, t);
		if (!n->nwords && assignment_name(w))
			push_word(ps, n->assigns, n->nassigns, cap_assigns, w);
		else
			push_word(ps, n->words, n->nwords, cap_words, w);
		take(ps);
	}
	if (!n->nwords && !n->nassigns && !n->redirs) {
		fail(ps);
		return nullptr;
	}
	return n;
}

/* A list that must hold at least one command, ended by one of the list-ending words. */
sh_node *parse_body(parser &ps)
{
	sh_node *list = parse_list(ps);
	if (stopped(ps))
		return nullptr;
	if (!list->part[0]) {
		fail(ps);
		return nullptr;
	}
	return list;
}

sh_node *parse_if(parser &ps)
{
	take(ps); /* "if" or "elif" */
	sh_node *n = new_node(ps, sh_kind::if_clause);
	if (!(n->part[0] = parse_body(ps)) || !expect_word(ps, "then") ||
	    !(n->part[1] = parse_body(ps)))
		return nullptr;
	if (is_word(ps, "elif")) {
		/* The rest is an if of its own that shares this one's "fi". */
		n->part[2] = parse_if(ps);
		return n->part[2] ? n : nullptr;
	}
	if (is_word(ps, "else")) {
		take(ps);
		if (!(n->part[2] = parse_body(ps)))
			return nullptr;
	}
	return expect_word(ps, "fi") ? n : nullptr;
}

sh_node *parse_loop(parser &ps, sh_kind kind)
{
	take(ps);
	sh_node *n = new_node(ps, kind);
	if (!(n->part[0] = parse_body(ps)) || !expect_word(ps, "do") ||
	    !(n->part[1] = parse_body(ps)) || !expect_word(ps, "done"))
		return nullptr;
	return n;
}

sh_node *parse_for(parser &ps)
{
	take(ps);
	sh_node *n = new_node(ps, sh_kind::for_loop);
	token &name = peek(ps);
	if (name.kind != tok::word || name_length(name.start) != name.len) {
		fail(ps);
		return nullptr;
	}
	n->name = copy_token(ps, name);
	take(ps);
	skip_newlines(ps);
	n->nwords = -1;
	if (is_word(ps, "in")) {
		take(ps);
		n->nwords = 0;
		int cap = 0;
		while (peek(ps).kind == tok::word) {
			push_word(ps, n->words, n->nwords, cap, copy_token(ps, ps.cur));
			take(ps);
		}
		if (peek(ps).kind != tok::semi && peek(ps).kind != tok::newline) {
			fail(ps);
			return nullptr;
		}
		take(ps);
	} else if (peek(ps).kind == tok::semi) {
		take(ps);
	}
	skip_newlines(ps);
	if (!expect_word(ps, "do") || !(n->part[1] = parse_body(ps)) || !expect_word(ps, "done"))
		return nullptr;
	return n;
}

sh_node *parse_command(parser &ps)
{
	sh_node *n;
	if (is_word(ps, "if")) {
		n = parse_if(ps);
	} else if (is_word(ps, "while")) {
		n = parse_loop(ps, sh_kind::while_loop);
	} else if (is_word(ps, "until")) {
		n = parse_loop(ps, sh_kind::until_loop);
	} else if (is_word(ps, "for")) {
		n = parse_for(ps);
	} else if (is_word(ps, "{")) {
		take(ps);
		n = parse_body(ps);
		if (n && !expect_word(ps, "}"))
			n = nullptr;
	} else {
		if (at_list_end(ps)) {
			fail(ps);
			return nullptr;
		}
		return parse_simple(ps);
	}
	while (n && redirection_token(peek(ps).kind)) {
		if (!parse_redirection(ps, &n->redirs))
			return nullptr;
	}
	return n;
}

sh_node *parse_pipeline(parser &ps)
{
	const char *start = peek(ps).start;
	sh_node *n = new_node(ps, sh_kind::pipeline);
	if (is_word(ps, "!")) {
		n->negate = true;
		take(ps);
	}
	sh_node **tail = &n->part[0];
	for (;;) {
		sh_node *cmd = parse_command(ps);
		if (!cmd)
			return nullptr;
		*tail = cmd;
		tail = &cmd->next;
		if (peek(ps).kind != tok::pipe)
			break;
		take(ps);
		skip_newlines(ps);
	}
	n->text = arena_strndup(ps.arena, start, size_t(ps.last_end - start));
	return n;
}

sh_node *parse_item(parser &ps)
{
	const char *start = peek(ps).start;
	sh_node *left = parse_pipeline(ps);
	while (left && (peek(ps).kind == tok::and_and || peek(ps).kind == tok::or_or)) {
		sh_node *n = new_node(ps, peek(ps).kind == tok::and_and ? sh_kind::and_list
									: sh_kind::or_list);
		take(ps);
		skip_newlines(ps);
		n->part[0] = left;
		if (!(n->part[1] = parse_pipeline(ps)))
			return nullptr;
		left = n;
	}
	if (left && left->kind != sh_kind::pipeline)
		left->text = arena_strndup(ps.arena, start, size_t(ps.last_end - start));
	return left;
}

sh_node *parse_list(parser &ps)
{
	sh_node *seq = new_node(ps, sh_kind::sequence);
	sh_node **tail = &seq->part[0];
	skip_newlines(ps);
	while (!stopped(ps)) {
		token &t = peek(ps);
		if (t.kind == tok::end || t.kind == tok::rparen || at_list_end(ps))
			break;
		sh_node *item = parse_item(ps);
		if (!item)
			break;
		*tail = item;
		tail = &item->next;
		tok sep = peek(ps).kind;
		if (sep == tok::amp)
			item->background = true;
		if (sep != tok::semi && sep != tok::amp && sep != tok::newline)
			break;
		take(ps);
		skip_newlines(ps);
	}
	return seq;
}

} // namespace

sh_parse_result sh_parse(sh_arena *a, const char *text, sh_node **tree, char *error,
			 size_t error_cap)
{
	parser ps = {a, text, {}, false, text, false, false, error, error_cap};
	*tree = nullptr;
	sh_node *list = parse_list(ps);
	if (!stopped(ps) && peek(ps).kind != tok::end)
		fail(ps);
	/* A line ending in '&&', '|' or inside a construct asks for more. */
	if (ps.incomplete)
		return sh_parse_result::incomplete;
	if (ps.failed)
		return sh_parse_result::error;
	*tree = list->part[0] ? list : nullptr;
	return sh_parse_result::complete;
}
