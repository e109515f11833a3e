// Support for the processor reference programs: buffered hex output over
// the write system call, and the exit call. No C library.
#pragma once

#include <stdint.h>

typedef uint8_t u8;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;

extern "C" long sys_write(int fd, const void *buf, unsigned long n);
extern "C" [[noreturn]] void sys_exit(int status);

// Every program defines main; the start file calls it and exits with its
// result.
extern "C" int main(int argc, char **argv);

// Inline asm that writes CR and XER says so.
#define CLOBBERS "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7", "xer"

void out_char(char c);
void out_str(const char *s);
void out_hex(u32 v);
void out_hex64(u64 v);
void out_dec(u32 v);
void out_nl();
void out_flush();

// A decimal number made of digits only (a program's count argument).
u32 dec_arg(const char *s);
// The two halves of a doubleword exclusive-or-ed (a checksum of an FP
// result's bits).
inline u32 fold64(u64 v)
{
	return u32(v >> 32) ^ u32(v);
}

// The line a benchmark program ends with ("checksum" and the value, as
// hex), written out.
void out_checksum(u32 sum);

// "name" followed by the words, as hex, on one line.
void out_line(const char *name, const u32 *w, unsigned n);
