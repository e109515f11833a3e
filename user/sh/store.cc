/*
 * The shell's memory: the arena that holds a parse tree, growing strings
 * and growing lists of fields. The shell cannot go on without memory, so
 * a failed allocation ends it with a message.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

// Carves zeroed pieces from the newest block of a chain, and arena_free releases the whole chain
// at once. Texts and fields instead own heap buffers that grow by doubling, so an add may move
// them and stale earlier pointers. Freeing either one resets it to empty, ready for reuse.
struct sh_block {
	sh_block *next;
	size_t used, size;
	alignas(8) unsigned char data[];
};

namespace
{

constexpr size_t BLOCK_SIZE = 4096;

[[noreturn]] void out_of_memory()
{
	dprintf(STDERR_FILENO, "sh: out of memory\n");
	_exit(2);
}

void *checked(void *p)
{
	if (!p)
		out_of_memory();
	return p;
}

} // namespace

void *arena_alloc(sh_arena *a, size_t n)
{
	// Rounding up to a multiple of 8 (13 becomes 16) keeps used, and so the next piece, 8-aligned.
	n = (n + 7) & ~size_t(7);
	sh_block *b = a->blocks;
	if (!b || b->size - b->used < n) {
		size_t size = n > BLOCK_SIZE ? n : BLOCK_SIZE;
		b = static_cast<sh_block *>(checked(malloc(sizeof(sh_block) + size)));
		b->next = a->blocks;
		b->used = 0;
		b->size = size;
		a->blocks = b;
	}
	void *p = b->data + b->used;
	b->used += n;
	memset(p, 0, n);
	return p;
}

char *arena_strndup(sh_arena *a, const char *s, size_t n)
{
	// The extra byte is already zero, which terminates the copy.
	auto *p = static_cast<char *>(arena_alloc(a, n + 1));
	memcpy(p, s, n);
	return p;
}

void arena_free(sh_arena *a)
{
	while (sh_block *b = a->blocks) {
		a->blocks = b->next;
		free(b);
	}
}

void text_add(sh_text *t, const char *s, size_t n)
{
	// The 1 is for the terminator: len 60 plus n 10 needs 71, so 64 doubles to 128.
	if (t->len + n + 1 > t->cap) {
		size_t cap = t->cap ? t->cap : 64;
		while (cap < t->len + n + 1)
			cap *= 2;
		t->data = static_cast<char *>(checked(realloc(t->data, cap)));
		t->cap = cap;
	}
	memcpy(t->data + t->len, s, n);
	t->len += n;
	t->data[t->len] = 0;
}

void text_add_char(sh_text *t, char c)
{
	text_add(t, &c, 1);
}

const char *text_str(sh_text *t)
{
	return t->data ? t->data : "";
}

void text_clear(sh_text *t)
{
	t->len = 0;
	if (t->data)
		t->data[0] = 0;
}

void text_free(sh_text *t)
{
	free(t->data);
	*t = {};
}

void fields_add(sh_fields *f, const char *s, size_t n)
{
	// Room for the new string and the closing null: with n 7 and cap 8, the array grows to 16.
	if (f->n + 2 > f->cap) {
		int cap = f->cap ? f->cap * 2 : 8;
		f->v = static_cast<char **>(checked(realloc(f->v, size_t(cap) * sizeof(char *))));
		f->cap = cap;
	}
	f->v[f->n++] = static_cast<char *>(checked(strndup(s, n)));
	f->v[f->n] = nullptr;
}

char **fields_list(sh_fields *f)
{
	static char *none[] = {nullptr};
	return f->v ? f->v : none;
}

void fields_free(sh_fields *f)
{
	for (int k = 0; k < f->n; k++)
		free(f->v[k]);
	free(f->v);
	*f = {};
}
