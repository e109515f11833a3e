/*
 * memremap in the host tests: a test lends buffers that stand for ranges
 * of physical memory; a mapping inside a lent range is its buffer.
 */
#include <map>

#include <asm/host_memremap.h>
#include <norva/memremap.h>

namespace
{
struct lent {
	size_t size;
	void *buf;
};
std::map<phys_addr_t, lent> &ranges()
{
	static std::map<phys_addr_t, lent> r;
	return r;
}
} // namespace

extern "C" {
void host_memremap_lend(phys_addr_t pa, size_t size, void *buf)
{
	ranges()[pa] = {size, buf};
}

void host_memremap_clear(void)
{
	ranges().clear();
}

void *memremap(phys_addr_t pa, size_t size, u32)
{
	for (auto &[base, r] : ranges())
		if (pa >= base && size <= r.size && pa - base <= r.size - size)
			return static_cast<char *>(r.buf) + (pa - base);
	return nullptr;
}

void memremap_unmap(void *) {}
}
