// Buffered output for the reference programs.
#include "lib.h"

namespace
{
// The first len bytes of buf are waiting to be written. Nothing flushes them at exit, so a program
// must call out_flush before it returns from main.
char buf[4096];
unsigned len;
} // namespace

void out_flush()
{
	if (len)
		sys_write(1, buf, len);
	len = 0;
}

void out_char(char c)
{
	// Testing before the store keeps the index at 4095 or less.
	if (len == sizeof buf)
		out_flush();
	buf[len++] = c;
}

void out_str(const char *s)
{
	while (*s)
		out_char(*s++);
}

void out_hex(u32 v)
{
	for (int i = 28; i >= 0; i -= 4)
		out_char("0123456789abcdef"[(v >> i) & 0xf]);
}

void out_hex64(u64 v)
{
	out_hex(u32(v >> 32));
	out_hex(u32(v));
}

void out_dec(u32 v)
{
	// Digits come out lowest first and are printed backwards. The largest u32 has ten, and the do
	// loop makes zero print as 0.
	char t[12];
	int n = 0;
	do {
		t[n++] = char('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		out_char(t[--n]);
}

void out_nl()
{
	out_char('\n');
}

void out_checksum(u32 sum)
{
	out_str("checksum ");
	out_hex(sum);
	out_nl();
	out_flush();
}

void out_line(const char *name, const u32 *w, unsigned n)
{
	out_str(name);
	for (unsigned i = 0; i < n; i++) {
		out_char(' ');
		out_hex(w[i]);
	}
	out_nl();
}

// The compiler may call these for copies and clears.
extern "C" void *memcpy(void *d, const void *s, unsigned long n)
{
	u8 *dd = static_cast<u8 *>(d);
	const u8 *ss = static_cast<const u8 *>(s);
	while (n--)
		*dd++ = *ss++;
	return d;
}

extern "C" void *memset(void *d, int c, unsigned long n)
{
	u8 *dd = static_cast<u8 *>(d);
	while (n--)
		*dd++ = u8(c);
	return d;
}

// An empty string gives 0, and large numbers wrap modulo 2 to the 32nd.
u32 dec_arg(const char *s)
{
	u32 v = 0;
	for (; *s; s++)
		v = v * 10 + u32(*s - '0');
	return v;
}
