/* Fake register blocks and the access log behind the hosted register accessors. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <asm/host_mmio.h>
#include <asm/io.h>

namespace
{
// A device range, kept in blocks() under its base address. With ops, accesses go to the callbacks
// and backing stays empty; without ops, backing holds len bytes that start at zero.
struct block {
	size_t len;
	const host_mmio_ops *ops;
	void *ctx;
	std::vector<u8> backing; /* plain blocks: big-endian register contents */
};

std::map<uintptr_t, block> &blocks()
{
	static std::map<uintptr_t, block> b;
	return b;
}

std::vector<host_mmio_access> &access_log()
{
	static std::vector<host_mmio_access> l;
	return l;
}

block *find(uintptr_t addr, unsigned size, uintptr_t *base)
{
	auto &b = blocks();
	// upper_bound finds the first block that starts above addr, so the block just before it is the
	// only one that can contain addr.
	auto it = b.upper_bound(addr);
	if (it == b.begin())
		return nullptr;
	--it;
	// The whole access must fit. In a 4-byte block at 0x100, two bytes at 0x102 end at 0x104 and
	// pass; two bytes at 0x103 do not.
	if (addr + size > it->first + it->second.len)
		return nullptr;
	*base = it->first;
	return &it->second;
}

[[noreturn]] void unbacked(uintptr_t addr, unsigned size, bool write)
{
	fprintf(stderr, "hosted layer: %u-byte %s of unbacked device address %#lx\n", size,
		write ? "write" : "read", (unsigned long)addr);
	abort();
}

u32 load_be(const u8 *p, unsigned size)
{
	u32 v = 0;
	for (unsigned i = 0; i < size; i++)
		v = v << 8 | p[i];
	return v;
}

void store_be(u8 *p, unsigned size, u32 v)
{
	// Fills from the last byte back, low bits first: 0x1234 in two bytes puts 0x34 at p[1], then
	// 0x12 at p[0], whatever the host's byte order.
	for (unsigned i = size; i-- > 0; v >>= 8)
		p[i] = u8(v);
}
} // namespace

extern "C" {
int host_mmio_register(uintptr_t base, size_t len, const host_mmio_ops *ops, void *ctx)
{
	uintptr_t other;
	if (find(base, 1, &other) || find(base + len - 1, 1, &other))
		return -1;
	blocks()[base] = block{len, ops, ctx, std::vector<u8>(ops ? 0 : len)};
	return 0;
}

void host_mmio_unregister(uintptr_t base)
{
	blocks().erase(base);
}

u32 host_mmio_peek(uintptr_t addr, unsigned size)
{
	uintptr_t base;
	block *b = find(addr, size, &base);
	// Only plain blocks have contents to look at; a block with ops aborts here like an unbacked
	// address. Peek and poke leave no log entry.
	if (!b || b->ops)
		unbacked(addr, size, false);
	return load_be(&b->backing[addr - base], size);
}

void host_mmio_poke(uintptr_t addr, unsigned size, u32 val)
{
	uintptr_t base;
	block *b = find(addr, size, &base);
	if (!b || b->ops)
		unbacked(addr, size, true);
	store_be(&b->backing[addr - base], size, val);
}

u32 host_mmio_read(uintptr_t addr, unsigned size)
{
	uintptr_t base;
	block *b = find(addr, size, &base);
	if (!b)
		unbacked(addr, size, false);
	u32 v = b->ops ? b->ops->read(b->ctx, u32(addr - base), size)
		       : load_be(&b->backing[addr - base], size);
	// Logged after the callback has run, since the entry holds the value it returned.
	access_log().push_back({addr, u8(size), false, v});
	return v;
}

void host_mmio_write(uintptr_t addr, unsigned size, u32 val)
{
	uintptr_t base;
	block *b = find(addr, size, &base);
	if (!b)
		unbacked(addr, size, true);
	// Logged before the callback runs, so accesses the callback makes itself follow this one in
	// the log.
	access_log().push_back({addr, u8(size), true, val});
	if (b->ops)
		b->ops->write(b->ctx, u32(addr - base), size, val);
	else
		store_be(&b->backing[addr - base], size, val);
}

size_t host_mmio_log_count(void)
{
	return access_log().size();
}

const host_mmio_access *host_mmio_log_entry(size_t index)
{
	// The pointer refers into the log's vector: a later logged access or a clear can invalidate
	// it.
	return index < access_log().size() ? &access_log()[index] : nullptr;
}

void host_mmio_log_clear(void)
{
	access_log().clear();
}
}
