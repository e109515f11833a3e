/* The kernel's byte-string and memory functions. */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

extern "C" {
void *KLIBC(memcpy)(void *dst, const void *src, size_t n);
void *KLIBC(memmove)(void *dst, const void *src, size_t n);
void *KLIBC(memset)(void *dst, int c, size_t n);
[[nodiscard]] int KLIBC(memcmp)(const void *a, const void *b, size_t n);
void *KLIBC(memchr)(const void *s, int c, size_t n);
size_t KLIBC(strlen)(const char *s);
[[nodiscard]] int KLIBC(strncmp)(const char *a, const char *b, size_t n);
}

/*
 * Comparison, copying, searching and splitting of NUL-terminated strings,
 * and memory scans and fills.
 */
extern "C" {
[[nodiscard]] int KLIBC(strcmp)(const char *a, const char *b);
[[nodiscard]] int KLIBC(strcasecmp)(const char *a, const char *b);
[[nodiscard]] int KLIBC(strncasecmp)(const char *a, const char *b, size_t n);
char *KLIBC(strcpy)(char *dst, const char *src);
char *KLIBC(strcat)(char *dst, const char *src);
char *KLIBC(strncat)(char *dst, const char *src, size_t n);
size_t strlcat(char *dst, const char *src, size_t size);
/* Copies at most size - 1 bytes and terminates: the length, or -E2BIG when src did not fit. */
[[nodiscard]] ssize_t sized_strscpy(char *dst, const char *src, size_t size);
char *KLIBC(strchr)(const char *s, int c);
char *KLIBC(strchrnul)(const char *s, int c);
char *KLIBC(strrchr)(const char *s, int c);
char *strnchr(const char *s, size_t n, int c);
char *strnchr_or_end(const char *s, size_t n, int c);
size_t KLIBC(strnlen)(const char *s, size_t n);
size_t KLIBC(strspn)(const char *s, const char *accept);
size_t KLIBC(strcspn)(const char *s, const char *reject);
char *KLIBC(strpbrk)(const char *s, const char *set);
char *KLIBC(strsep)(char **s, const char *delim);
char *KLIBC(strstr)(const char *haystack, const char *needle);
void *memchr_inv(const void *p, int c, size_t n);
void *memscan(void *p, int c, size_t n);
/* The number of set bits in the n bytes at p. */
size_t memweight(const void *p, size_t n);
void *memset32(u32 *p, u32 v, size_t n);
}

/* strscpy(dst, src) on an array destination takes its size. */
template <size_t N>
[[nodiscard]] static inline ssize_t strscpy(char (&dst)[N], const char *src)
{
	return sized_strscpy(dst, src, N);
}
[[nodiscard]] static inline ssize_t strscpy(char *dst, const char *src, size_t size)
{
	return sized_strscpy(dst, src, size);
}
