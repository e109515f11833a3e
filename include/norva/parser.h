/*
 * The option token parser: an option is matched against a table of
 * patterns with printf-like slots ("%s", "%d", "%u", "%o", "%x", an
 * optional width, "%%"); the first match gives its token and the
 * substrings its slots covered.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#define MAX_OPT_ARGS 3

struct match_table {
	int token;
	const char *pattern; /* null ends the table; its token is the no-match result */
};
static_assert(sizeof(match_table) == 8);

/* A piece of the caller's option text: [from, to). */
struct substring {
	char *from;
	char *to;
};

extern "C" {
int match_token(char *s, const match_table *table, substring args[MAX_OPT_ARGS]);
/* Copies at most size - 1 bytes and a NUL (size > 0); returns the substring's length. */
size_t match_strlcpy(char *dst, const substring *s, size_t size);
/* The substring as a number in `base` (0: by prefix): 0, -EINVAL without digits, -ERANGE when too
 * long. */
[[nodiscard]] int match_number(const substring *s, int *result, unsigned base);
[[nodiscard]] int match_int(const substring *s, int *result);
}
