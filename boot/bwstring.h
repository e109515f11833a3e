/*
 * The wrapper's own C string functions: the ones its code and the dependency
 * libraries (libfdt, zlib) call, and the ones the compiler emits for copies.
 * In the host tests they are bw_<name>, and they serve the wrapper's code
 * there as well.
 */
#ifndef BOOT_BWSTRING_H
#define BOOT_BWSTRING_H

#include "bootwrap.h"

extern "C" {
void *BLIBC(memcpy)(void *dst, const void *src, size_t n);
void *BLIBC(memmove)(void *dst, const void *src, size_t n);
void *BLIBC(memset)(void *dst, int c, size_t n);
int BLIBC(memcmp)(const void *a, const void *b, size_t n);
void *BLIBC(memchr)(const void *s, int c, size_t n);
size_t BLIBC(strlen)(const char *s);
size_t BLIBC(strnlen)(const char *s, size_t n);
int BLIBC(strcmp)(const char *a, const char *b);
int BLIBC(strncmp)(const char *a, const char *b, size_t n);
char *BLIBC(strchr)(const char *s, int c);
char *BLIBC(strrchr)(const char *s, int c);
}

#endif
