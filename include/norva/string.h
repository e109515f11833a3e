/* The kernel's byte-string and memory functions. */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

extern "C" {
void *KLIBC(memcpy)(void *dst, const void *src, size_t n);
void *KLIBC(memmove)(void *dst, const void *src, size_t n);
void *KLIBC(memset)(void *dst, int c, size_t n);
int KLIBC(memcmp)(const void *a, const void *b, size_t n);
void *KLIBC(memchr)(const void *s, int c, size_t n);
size_t KLIBC(strlen)(const char *s);
int KLIBC(strncmp)(const char *a, const char *b, size_t n);
}
