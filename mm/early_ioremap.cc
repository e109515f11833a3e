/*
 * Early I/O remapping. Slot i uses the 64 fixed-map indexes counting down
 * from 1055 - 64 * i (index n is the page at 0xfffff000 - n * 4096), so
 * its window is the 256 KB from 0xffbe0000 + i * 0x40000 upwards.
 */
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/dump_stack.h>
#include <norva/early_ioremap.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/string.h>

extern "C" {
// Maps physical ranges into a small set of fixed virtual windows, for use before the scheduling
// phase. A mapping takes the first free slot, maps its pages one by one and records the exact
// address and size, which early_iounmap later uses to find and undo it. The copy helper moves data
// of any length through one slot at a time. A late initcall warns about slots still in use. The
// slot table has no lock.
bool early_ioremap_debug;
bool early_ioremap_after_page_tables;
}

namespace
{

constexpr unsigned FIXMAP_FIRST_INDEX = 1055;
constexpr unsigned long FIXMAP_TOP = 0xfffff000UL;

struct slot {
	void *mapped; /* the address handed out, or null */
	// The size as the caller asked for it, not rounded to pages; unmapping computes the page count
	// from it again.
	unsigned long size;
};
slot slots[EARLY_IOREMAP_SLOTS];

// Slot 1, for example, starts at 0xffbe0000 + 0x40000 = 0xffc20000.
unsigned long window_of(unsigned i)
{
	return EARLY_IOREMAP_BASE + i * EARLY_IOREMAP_SLOT_SIZE;
}

/* The address of fixed-map index n. */
unsigned long fixmap_address(unsigned n)
{
	return FIXMAP_TOP - n * PAGE_SIZE;
}

// Ties the two descriptions of the window together: 1055 pages are 0x41f000 bytes, and 0xfffff000
// less that is 0xffbe0000.
static_assert(FIXMAP_TOP - FIXMAP_FIRST_INDEX * PAGE_SIZE == EARLY_IOREMAP_BASE);

} // namespace

extern "C" {

void *early_ioremap_map(phys_addr_t phys, unsigned long size, u32 prot)
{
	WARN_ON(kernel_phase >= KERNEL_PHASE_SCHEDULING);
	unsigned i = 0;
	while (i < EARLY_IOREMAP_SLOTS && slots[i].mapped)
		i++;
	if (i == EARLY_IOREMAP_SLOTS) {
		WARN(1, "%s(%pa, %08lx) not found slot\n", "__early_ioremap", &phys, size);
		return nullptr;
	}
	// Refuses an empty range and one that wraps around. Subtracting 1 first still admits a range
	// that ends at the very last address.
	if (WARN_ON(!size || phys + size - 1 < phys))
		return nullptr;
	phys_addr_t first = phys & ~phys_addr_t(PAGE_SIZE - 1);
	unsigned long offset = unsigned(phys - first);
	// The offset counts too: 0x20 bytes at 0x1ff0 touch two pages. A full 256 KB therefore fits
	// only when it starts on a page boundary.
	unsigned long pages = (offset + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (WARN_ON(pages > EARLY_IOREMAP_SLOT_PAGES))
		return nullptr;
	if (early_ioremap_debug) {
		_printk(KERN_WARNING "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap",
			&phys, size, int(i), window_of(i), offset);
		dump_stack();
	}
	unsigned index = FIXMAP_FIRST_INDEX - EARLY_IOREMAP_SLOT_PAGES * i;
	WARN_ON(early_ioremap_after_page_tables);
	for (unsigned long k = 0; k < pages; k++) {
		// The index goes down while the address goes up, so the pages lie in rising order in the
		// window.
		unsigned long va = fixmap_address(unsigned(index - k));
		if (ppc_map_kernel_page(va, first + k * PAGE_SIZE, prot)) {
			// Undoes the k pages already mapped. The slot is recorded only after the loop, so it
			// is still free.
			for (unsigned long j = 0; j < k; j++)
				ppc_unmap_kernel_page(fixmap_address(unsigned(index - j)));
			return nullptr;
		}
	}
	void *addr = reinterpret_cast<void *>(window_of(i) + offset);
	slots[i] = {addr, size};
	return addr;
}

// The address must be exactly the one handed out, offset in the page included. A differing size
// only warns, and the recorded size decides how many pages are unmapped.
void early_iounmap(void *addr, unsigned long size)
{
	unsigned i = 0;
	while (i < EARLY_IOREMAP_SLOTS && slots[i].mapped != addr)
		i++;
	if (i == EARLY_IOREMAP_SLOTS) {
		WARN(1, "%s(%p, %08lx) not found slot\n", "early_iounmap", addr, size);
		return;
	}
	if (slots[i].size != size) {
		WARN(1, "%s(%p, %08lx) [%d] size not consistent %08lx\n", "early_iounmap", addr,
		     size, int(i), slots[i].size);
	}
	if (early_ioremap_debug) {
		_printk(KERN_WARNING "%s(%p, %08lx) [%d]\n", "early_iounmap", addr, size, int(i));
		dump_stack();
	}
	unsigned long va = reinterpret_cast<unsigned long>(addr);
	// A null address matches the first free slot in the search above; this check stops it before
	// anything is unmapped.
	if (WARN_ON(va < EARLY_IOREMAP_BASE))
		return;
	unsigned long offset = va & (PAGE_SIZE - 1);
	unsigned long pages = (offset + slots[i].size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned index = FIXMAP_FIRST_INDEX - EARLY_IOREMAP_SLOT_PAGES * i;
	for (unsigned long k = 0; k < pages; k++)
		ppc_unmap_kernel_page(fixmap_address(unsigned(index - k)));
	slots[i] = {nullptr, 0};
}

void early_ioremap_leak_check(void)
{
	int count = 0;
	for (const slot &s : slots)
		count += s.mapped != nullptr;
	WARN(count,
	     "Debug warning: early ioremap leak of %d areas detected.\nplease boot with "
	     "early_ioremap_debug and report the dmesg.\n",
	     count);
}

void early_ioremap_reset(void)
{
	early_ioremap_after_page_tables = true;
}

// Returns 0 for an empty copy. If a mapping fails midway, the chunks before it are already in the
// destination.
int early_memremap_copy(void *dest, phys_addr_t src, unsigned long size)
{
	char *to = static_cast<char *>(dest);
	while (size) {
		unsigned long offset = unsigned(src & (PAGE_SIZE - 1));
		// The offset shortens the first chunk to stay within the slot. Copying 0x50000 bytes from
		// offset 0x10 takes 0x3fff0 first, then the remaining 0x10010 from a page boundary.
		unsigned long chunk = min(size, EARLY_IOREMAP_SLOT_SIZE - offset);
		void *from = early_ioremap_map(src, chunk, PAGE_KERNEL);
		if (!from)
			return -ENOMEM;
		KLIBC(memcpy)(to, from, chunk);
		early_iounmap(from, chunk);
		to += chunk;
		src += chunk;
		size -= chunk;
	}
	return 0;
}

} // extern "C"

namespace
{
// Gives the check the signature of an initcall; a leak is only warned about and does not fail the
// step.
int early_ioremap_leak_step(void)
{
	early_ioremap_leak_check();
	return 0;
}
} // namespace
late_initcall(early_ioremap_leak_step);
