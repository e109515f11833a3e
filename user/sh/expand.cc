/*
 * The shell's variables and the expansion of words: parameters, quotes,
 * backslashes and the splitting of unquoted expansions into fields.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

namespace
{

bool letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool digit(char c)
{
	return c >= '0' && c <= '9';
}

bool field_separator(char c)
{
	return c == ' ' || c == '\t' || c == '\n';
}

sh_var *find(sh_state *sh, const char *name, size_t len)
{
	for (int k = 0; k < sh->nvars; k++) {
		const char *e = sh->vars[k].entry;
		if (!strncmp(e, name, len) && e[len] == '=')
			return &sh->vars[k];
	}
	return nullptr;
}

/* The field being built, and whether it exists even if empty (quotes were seen). */
struct field_builder {
	sh_fields *out;
	sh_text text;
	bool present;
};

void end_field(field_builder &b)
{
	if (b.present || b.text.len)
		fields_add(b.out, text_str(&b.text), b.text.len);
	text_clear(&b.text);
	b.present = false;
}

/* An expansion's value: as it stands when quoted, else split into fields at blanks. */
void add_value(field_builder &b, const char *v, bool split)
{
	if (!split) {
		text_add(&b.text, v, strlen(v));
		b.present = true;
		return;
	}
	for (; *v; v++) {
		if (field_separator(*v))
			end_field(b);
		else
			text_add_char(&b.text, *v);
	}
}

/*
 * The parameter at p (just after '$'): its value added to the field, p
 * moved past it. A '$' that starts no parameter stands for itself.
 */
bool expand_parameter(sh_state *sh, const char *&p, field_builder &b, bool quoted, bool split)
{
	char number[16];
	const char *name = p;
	size_t len;
	bool braced = *p == '{';
	if (braced) {
		name = ++p;
		const char *close = strchr(p, '}');
		len = close ? size_t(close - p) : 0;
		bool ok = close && len &&
			  (name_length(p) == len || (len == 1 && strchr("?$#@*!", *p)) ||
			   strspn(p, "0123456789") == len);
		if (!ok) {
			dprintf(STDERR_FILENO, "sh: bad substitution\n");
			return false;
		}
		p = close + 1;
	} else if (letter(*p)) {
		len = name_length(p);
		p += len;
	} else if (digit(*p) || (*p && strchr("?$#@*!", *p))) {
		len = 1;
		p++;
	} else {
		text_add_char(&b.text, '$');
		b.present = true;
		return true;
	}
	const char *value = "";
	if (len == 1 && (*name == '@' || *name == '*')) {
		/* "$@": a field per parameter; "$*" and unquoted forms: joined by blanks. */
		for (int k = 0; k < sh->nargs; k++) {
			if (k) {
				if (quoted && *name == '@' && split)
					end_field(b);
				else
					add_value(b, " ", split && !quoted);
			}
			add_value(b, sh->args[k], split && !quoted);
		}
		if (quoted && sh->nargs)
			b.present = true;
		return true;
	}
	if (len == 1 && !letter(*name)) {
		switch (*name) {
		case '?':
			snprintf(number, sizeof(number), "%d", sh->status);
			value = number;
			break;
		case '$':
			snprintf(number, sizeof(number), "%d", sh->shell_pid);
			value = number;
			break;
		case '#':
			snprintf(number, sizeof(number), "%d", sh->nargs);
			value = number;
			break;
		case '!':
			if (sh->last_bg) {
				snprintf(number, sizeof(number), "%d", sh->last_bg);
				value = number;
			}
			break;
		}
	}
	if (digit(*name)) {
		int k = atoi(name);
		value = k == 0 ? sh->arg0 : k <= sh->nargs ? sh->args[k - 1] : "";
	} else if (letter(*name)) {
		sh_var *v = find(sh, name, len);
		if (v)
			value = v->entry + len + 1;
	}
	add_value(b, value, split && !quoted);
	if (quoted)
		b.present = true;
	return true;
}

} // namespace

size_t name_length(const char *s)
{
	if (!letter(*s))
		return 0;
	size_t n = 1;
	while (letter(s[n]) || digit(s[n]))
		n++;
	return n;
}

bool assignment_name(const char *word)
{
	size_t n = name_length(word);
	return n && word[n] == '=';
}

const char *var_get(sh_state *sh, const char *name)
{
	size_t len = strlen(name);
	sh_var *v = find(sh, name, len);
	return v ? v->entry + len + 1 : nullptr;
}

void var_set(sh_state *sh, const char *name, const char *value, bool exported)
{
	size_t len = strlen(name);
	sh_text entry = {};
	text_add(&entry, name, len);
	text_add_char(&entry, '=');
	text_add(&entry, value, strlen(value));
	sh_var *v = find(sh, name, len);
	if (v) {
		free(v->entry);
		v->entry = entry.data;
		v->exported = v->exported || exported;
		return;
	}
	if (sh->nvars == sh->cap_vars) {
		int cap = sh->cap_vars ? sh->cap_vars * 2 : 16;
		auto *vars = static_cast<sh_var *>(realloc(sh->vars, size_t(cap) * sizeof(sh_var)));
		if (!vars) {
			dprintf(STDERR_FILENO, "sh: out of memory\n");
			_exit(2);
		}
		sh->vars = vars;
		sh->cap_vars = cap;
	}
	sh->vars[sh->nvars++] = {entry.data, exported};
}

void var_export(sh_state *sh, const char *name)
{
	sh_var *v = find(sh, name, strlen(name));
	if (v)
		v->exported = true;
	else
		var_set(sh, name, "", true);
}

void var_unset(sh_state *sh, const char *name)
{
	sh_var *v = find(sh, name, strlen(name));
	if (!v)
		return;
	free(v->entry);
	*v = sh->vars[--sh->nvars];
}

void var_environment(sh_state *sh, sh_fields *env)
{
	for (int k = 0; k < sh->nvars; k++) {
		if (sh->vars[k].exported)
			fields_add(env, sh->vars[k].entry, strlen(sh->vars[k].entry));
	}
}

int expand_word(sh_state *sh, const char *word, sh_fields *out, bool split)
{
	/* "$@" with no parameters is no field at all. */
	if (split && !sh->nargs && (!strcmp(word, "\"$@\"") || !strcmp(word, "\"${@}\"")))
		return 0;
	field_builder b = {out, {}, false};
	bool quoted = false;
	int ret = 0;
	for (const char *p = word; *p;) {
		char c = *p++;
		if (c == '\'' && !quoted) {
			const char *close = strchr(p, '\'');
			size_t n = close ? size_t(close - p) : strlen(p);
			text_add(&b.text, p, n);
			b.present = true;
			p += close ? n + 1 : n;
		} else if (c == '"') {
			quoted = !quoted;
			b.present = true;
		} else if (c == '\\') {
			/* Within double quotes only $ ` " \ and a newline are escaped. */
			if (*p == '\n') {
				p++;
			} else if (*p && (!quoted || strchr("$`\"\\", *p))) {
				text_add_char(&b.text, *p++);
				b.present = true;
			} else {
				text_add_char(&b.text, '\\');
				b.present = true;
			}
		} else if (c == '$') {
			if (!expand_parameter(sh, p, b, quoted, split)) {
				ret = -1;
				break;
			}
		} else {
			text_add_char(&b.text, c);
			b.present = true;
		}
	}
	if (!ret)
		end_field(b);
	text_free(&b.text);
	return ret;
}
