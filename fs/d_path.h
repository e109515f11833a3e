/* The prepend cursor of the path-name builders and the walks behind them. */
#pragma once

#include <norva/types.h>

struct dentry;
struct path;

/* Moves towards the buffer's start; remaining is -1 after an overflow. */
struct prepend_cursor {
	char *pos;
	int remaining;
};

extern "C" {
void dentry_walk(const dentry *d, prepend_cursor *c);
/* 0 at the root; 1 at a namespace's top, 2 at a detached top, 3 escaped (nothing kept). */
int path_prepend_to_root(const path *p, const path *root, prepend_cursor *c);
/* getcwd's text into page: its length with the NUL (*out its start) or a negative error. */
long getcwd_into(char *page, size_t page_len, const char **out);
}
