/*
 * Copies between memory and device memory with the ordering the console's
 * devices need, repeated transfers to one device register, and the page
 * copy and clear.
 */
#include <asm/barrier.h>
#include <asm/insn_access.h>
#include <asm/io.h>
#include <asm/io_copy.h>
#include <norva/bug.h>
#include <norva/string.h>

namespace
{

constexpr unsigned LINE = 32, PAGE_LINES = 4096 / LINE, PREFETCH_AHEAD = 4;

bool unaligned(uintptr_t a)
{
	return a & 3;
}

} // namespace

extern "C" {

void _memcpy_fromio(void *dest, const volatile void *src, unsigned long n)
{
	auto *d = static_cast<u8 *>(dest);
	auto s = reinterpret_cast<uintptr_t>(src);
	mb();
	while (n && (unaligned(s) || unaligned(reinterpret_cast<uintptr_t>(d)))) {
		*d++ = raw_in_8(reinterpret_cast<const volatile u8 *>(s++));
		eieio();
		n--;
	}
	for (; n >= 4; n -= 4, s += 4, d += 4) {
		u32 v = raw_in_be32(reinterpret_cast<const volatile u32 *>(s));
		memcpy(d, &v, 4);
		eieio();
	}
	for (; n; n--) {
		*d++ = raw_in_8(reinterpret_cast<const volatile u8 *>(s++));
		eieio();
	}
	mb();
}

void _memcpy_toio(volatile void *dest, const void *src, unsigned long n)
{
	auto d = reinterpret_cast<uintptr_t>(dest);
	auto *s = static_cast<const u8 *>(src);
	mb();
	while (n && (unaligned(d) || unaligned(reinterpret_cast<uintptr_t>(s)))) {
		raw_out_8(reinterpret_cast<volatile u8 *>(d++), *s++);
		n--;
	}
	for (; n >= 4; n -= 4, s += 4, d += 4) {
		u32 v;
		memcpy(&v, s, 4);
		raw_out_be32(reinterpret_cast<volatile u32 *>(d), v);
	}
	for (; n; n--)
		raw_out_8(reinterpret_cast<volatile u8 *>(d++), *s++);
	mb();
}

void ppc_ins8(const volatile u8 *port, void *buf, long count)
{
	if (count <= 0)
		return;
	auto *b = static_cast<u8 *>(buf);
	u8 v = 0;
	mb();
	for (long i = 0; i < count; i++) {
		v = raw_in_8(port);
		eieio();
		b[i] = v;
	}
	io_read_settle(v);
}

void ppc_outs8(volatile u8 *port, const void *buf, long count)
{
	if (count <= 0)
		return;
	auto *b = static_cast<const u8 *>(buf);
	mb();
	for (long i = 0; i < count; i++)
		raw_out_8(port, b[i]);
	mb();
}

void ppc_ins16(const volatile u16 *port, void *buf, long count)
{
	if (count <= 0)
		return;
	auto *b = static_cast<u8 *>(buf);
	u16 v = 0;
	mb();
	for (long i = 0; i < count; i++) {
		v = raw_in_be16(port);
		eieio();
		memcpy(b + 2 * i, &v, 2);
	}
	io_read_settle(v);
}

void ppc_outs16(volatile u16 *port, const void *buf, long count)
{
	if (count <= 0)
		return;
	auto *b = static_cast<const u8 *>(buf);
	mb();
	for (long i = 0; i < count; i++) {
		u16 v;
		memcpy(&v, b + 2 * i, 2);
		raw_out_be16(port, v);
	}
	mb();
}

void clear_page(void *to)
{
	BUG_ON(reinterpret_cast<uintptr_t>(to) & (LINE - 1));
	auto *line = static_cast<char *>(to);
	for (unsigned off = 0; off < PAGE_LINES * LINE; off += LINE)
		cache_line_zero(line + off);
}

void copy_page(void *to, const void *from)
{
	BUG_ON(reinterpret_cast<uintptr_t>(to) & (LINE - 1));
	auto *d = static_cast<u32 *>(to);
	auto *s = static_cast<const u32 *>(from);
	for (unsigned i = 0; i < PREFETCH_AHEAD; i++)
		cache_line_touch(s + i * LINE / 4);
	for (unsigned line = 0; line < PAGE_LINES; line++) {
		if (line + PREFETCH_AHEAD < PAGE_LINES)
			cache_line_touch(s + (line + PREFETCH_AHEAD) * LINE / 4);
		u32 *dl = d + line * LINE / 4;
		const u32 *sl = s + line * LINE / 4;
		cache_line_zero(dl);
		for (unsigned w = 0; w < LINE / 4; w++)
			dl[w] = sl[w];
	}
}
}
