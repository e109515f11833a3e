/* Memory allocation, the environment and process exit. */
#pragma once

#include <stddef.h>

extern "C" {
void *malloc(size_t n);
void free(void *p);
void *calloc(size_t count, size_t size);
/* On failure the old block stays allocated, so keep p until the result is checked. */
void *realloc(void *p, size_t n);
char *getenv(const char *name);
[[noreturn]] void exit(int status);
/* Without digits *end is s, which tells a failure from a parsed 0. */
long strtol(const char *s, char **end, int base);
unsigned long strtoul(const char *s, char **end, int base);
long long strtoll(const char *s, char **end, int base);
int atoi(const char *s);
extern char **environ;
}
