/*
 * The kernel's character classes: ASCII only (bytes above 0x7f belong to no
 * class), from one table shared by the string functions and the parsers.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#define CT_U  0x01 /* upper case */
#define CT_L  0x02 /* lower case */
#define CT_D  0x04 /* digit */
#define CT_C  0x08 /* control */
#define CT_P  0x10 /* punctuation */
#define CT_S  0x20 /* white space: space, \t \n \v \f \r */
#define CT_X  0x40 /* hex digit */
#define CT_SP 0x80 /* the space character itself */

extern "C" const u8 ctype_table[256];

static inline u8 ctype_of(int c)
{
	return ctype_table[static_cast<u8>(c)];
}

static inline bool KLIBC(isalnum)(int c)
{
	return ctype_of(c) & (CT_U | CT_L | CT_D);
}
static inline bool KLIBC(isalpha)(int c)
{
	return ctype_of(c) & (CT_U | CT_L);
}
static inline bool KLIBC(iscntrl)(int c)
{
	return ctype_of(c) & CT_C;
}
static inline bool KLIBC(isdigit)(int c)
{
	return unsigned(c - '0') < 10;
}
static inline bool KLIBC(isgraph)(int c)
{
	return ctype_of(c) & (CT_P | CT_U | CT_L | CT_D);
}
static inline bool KLIBC(islower)(int c)
{
	return ctype_of(c) & CT_L;
}
static inline bool KLIBC(isprint)(int c)
{
	return ctype_of(c) & (CT_P | CT_U | CT_L | CT_D | CT_SP);
}
static inline bool KLIBC(ispunct)(int c)
{
	return ctype_of(c) & CT_P;
}
static inline bool KLIBC(isspace)(int c)
{
	return ctype_of(c) & CT_S;
}
static inline bool KLIBC(isupper)(int c)
{
	return ctype_of(c) & CT_U;
}
static inline bool KLIBC(isxdigit)(int c)
{
	return ctype_of(c) & (CT_D | CT_X);
}
static inline bool KLIBC(isascii)(int c)
{
	return unsigned(c) <= 0x7f;
}

/* Folding adds 0x20 to the bytes the table marks as upper-case letters. */
static inline u8 KLIBC(tolower)(int c)
{
	return KLIBC(isupper)(c) ? u8(c + 0x20) : u8(c);
}
static inline u8 KLIBC(toupper)(int c)
{
	return KLIBC(islower)(c) ? u8(c - 0x20) : u8(c);
}
