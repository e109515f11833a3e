/*
 * Command-line and argument helpers: splitting a string into an argument
 * vector, taking name=value words off a command line, integer options,
 * memory sizes with suffixes, and comma-separated option lists.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>

extern "C" {
/*
 * A null-terminated vector of the words of str (split at white space), in
 * one duplicated buffer; null on failure. The count goes to *argcp when given.
 */
char **argv_from_string(gfp_mask gfp, const char *str, int *argcp);
void argv_vector_free(char **argv);

/* Splits the next word of args into name and value (null without "="); the text after it. */
char *next_arg(char *args, char **param, char **val);

/* 0 no number, 1 a number, 2 a number and ",", 3 a number and "-" (a range). */
[[nodiscard]] int option_int_get(char **str, int *pint);

/* A size with an optional K, M, G, T, P or E suffix (either case). */
unsigned long long memparse(const char *ptr, char **retptr);

/* Whether the comma-separated list names the option. */
bool option_in_list(const char *list, const char *option);
}
