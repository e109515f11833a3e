/*
 * Patching through a temporary mapping: the target's page is mapped at the
 * patch window, writable, for the time of one page's write, then unmapped
 * and flushed. Code whose own mapping is read-only (module text, kernel
 * text once protected) is patched this way.
 */
#include <asm/cacheflush.h>
#include <asm/code_patching.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/string.h>

extern "C" {
code_patch_window_state code_patch_window;
}

namespace
{

/*
 * The page frame behind a kernel address: through the page tables for the
 * module and virtual-allocation ranges, else the linear map's. False when
 * no page is behind it.
 */
bool target_frame(unsigned long addr, unsigned long *frame)
{
	if (ppc_in_vmalloc_or_modules(addr)) {
		ppc_pte *ptep = ppc_kernel_pte(addr);
		if (!ptep || !(*ptep & _PAGE_PRESENT))
			return false;
		*frame = *ptep >> PAGE_SHIFT;
		return true;
	}
	if (addr < PAGE_OFFSET)
		return false;
	*frame = (addr - PAGE_OFFSET) >> PAGE_SHIFT;
	return true;
}

/* One chunk within one page, with interrupts off. */
int patch_chunk(unsigned long addr, const u8 *src, size_t len, bool repeat)
{
	unsigned long frame;
	if (!target_frame(addr, &frame))
		return -EFAULT;
	unsigned long win = code_patch_window.addr;
	u32 *ptep = code_patch_window.ptep;

	*ptep = (*ptep & _PAGE_HASHPTE) | u32(frame << PAGE_SHIFT) | PAGE_KERNEL;
	if (ppc_hash_preload)
		ppc_add_hash_page(0, win, ptep);

	u8 *dst = reinterpret_cast<u8 *>(win + (addr & ~PAGE_MASK));
	if (repeat) {
		u32 word;
		KLIBC(memcpy)(&word, src, sizeof(word));
		for (size_t i = 0; i < len; i += 4)
			*reinterpret_cast<volatile u32 *>(dst + i) = word;
	} else {
		KLIBC(memcpy)(dst, src, len);
	}
	for (unsigned long line =
		 ALIGN_DOWN(reinterpret_cast<unsigned long>(dst), (unsigned long)L1_CACHE_BYTES);
	     line < reinterpret_cast<unsigned long>(dst + len); line += L1_CACHE_BYTES)
		flush_icache_word(reinterpret_cast<const void *>(line));

	*ptep &= _PAGE_HASHPTE;
	ppc_flush_tlb_kernel_range(win, win + PAGE_SIZE);
	return 0;
}

} // namespace

extern "C" {

int code_patch_window_online(unsigned cpu)
{
	ppc_pte *ptep = ppc_kernel_pte(PATCH_WINDOW_ADDR);
	if (!ptep) {
		WARN_ONCE(1, "Failed to create text area for cpu %d\n", int(cpu));
		return -1;
	}
	unsigned long flags = arch_local_irq_save();
	code_patch_window.addr = PATCH_WINDOW_ADDR;
	code_patch_window.ptep = ptep;
	arch_local_irq_restore(flags);
	return 0;
}

int code_patch_window_offline(unsigned cpu)
{
	(void)cpu;
	unsigned long flags = arch_local_irq_save();
	code_patch_window.addr = 0;
	code_patch_window.ptep = nullptr;
	arch_local_irq_restore(flags);
	return 0;
}

int code_patch_window_init(void)
{
	int ret = __cpuhp_setup_state(CPUHP_ONLINE_DYN, "powerpc/text_poke:online", true,
				      code_patch_window_online, code_patch_window_offline, false);
	return ret < 0 ? ret : 0;
}

int code_patch_through_window(void *addr, const void *src, size_t len, bool repeat)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	const u8 *s = static_cast<const u8 *>(src);
	if (repeat && ((a | len) & 3))
		return -EINVAL;
	if (len > ~0ul - a)
		return -EFAULT;
	while (len) {
		size_t chunk = min(size_t(len), size_t(PAGE_SIZE - (a & ~PAGE_MASK)));
		unsigned long flags = arch_local_irq_save();
		int err = code_patch_window.ptep ? patch_chunk(a, s, chunk, repeat) : -ENXIO;
		arch_local_irq_restore(flags);
		if (err)
			return err;
		a += chunk;
		len -= chunk;
		if (!repeat)
			s += chunk;
	}
	return 0;
}

} // extern "C"
