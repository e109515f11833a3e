/*
 * The console's USB bounce hooks, shared by its high- and full-speed
 * controllers. Those controllers can write only to MEM2 and want every
 * buffer on a 32-byte boundary: a setup packet, buffer or scatter entry
 * that breaks either rule goes through one flat bounce buffer from the
 * controller's MEM2 pool, and the URB is put back exactly as it came once
 * the transfer is over.
 */
#include "ehci_hlwd.h"

#include <asm/linear_map.h>
#include <norva/dma-mapping.h>
#include <norva/errno.h>
#include <norva/genalloc.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>

namespace
{
constexpr phys_addr_t MEM2_START = 0x10000000;
constexpr u32 ALIGN_BYTES = 32;

struct bounce_pool_slot {
	const device *dev;
	gen_pool *pool;
};
bounce_pool_slot bounce_pools[4];

/* What the URB held before it was bounced; the bounce buffer's head. */
struct bounce_record {
	void *buffer;
	dma_addr_t buffer_dma;
	u8 *setup;
	dma_addr_t setup_dma;
	u32 length;
	scatterlist *sg;
	s32 num_sgs;
	s32 mapped_sgs;
	u32 flags;
	u32 size;
	dma_addr_t dma; /* of the whole block */
};
constexpr u32 RECORD_BYTES = (sizeof(bounce_record) + ALIGN_BYTES - 1) & ~(ALIGN_BYTES - 1);
constexpr u32 SETUP_BYTES = ALIGN_BYTES;

bool aligned(uintptr_t v)
{
	return !(v & (ALIGN_BYTES - 1));
}

bool buffer_fits(const void *buf, bool in)
{
	return aligned(reinterpret_cast<uintptr_t>(buf)) && (!in || __pa(buf) >= MEM2_START);
}

bool sg_fits(scatterlist *sgl, int nents, bool in)
{
	int i = 0;
	for (scatterlist *sg = sgl; sg && i < nents; sg = sg_next_entry(sg), i++) {
		phys_addr_t pa = (phys_addr_t(page_to_pfn(sg_page(sg))) << PAGE_SHIFT) + sg->offset;
		if (!aligned(pa) || (in && pa < MEM2_START))
			return false;
	}
	return true;
}

bool needs_bounce(const urb *u)
{
	bool in = usb_pipe_is_in(u->pipe);
	if (u->setup && !aligned(reinterpret_cast<uintptr_t>(u->setup)))
		return true;
	if (!u->length)
		return false;
	if (u->num_sgs)
		return !sg_fits(u->sg, u->num_sgs, in);
	if (u->flags & xf_premapped)
		return !aligned(u->buffer_dma) || (in && u->buffer_dma < MEM2_START);
	return !buffer_fits(u->buffer, in);
}

#if defined(__powerpc__)
/*
 * Whole 32-byte lines, eight words moved by one load-multiple and one
 * store-multiple; each destination line is established first, so that it
 * is not read. Both pointers word-aligned, the destination line-aligned.
 */
void copy_lines(u8 *d, const u8 *s, u32 lines)
{
	__asm__ __volatile__("mtctr %2\n"
			     "1:\tdcbz 0,%0\n\t"
			     "lmw 24,0(%1)\n\t"
			     "stmw 24,0(%0)\n\t"
			     "addi %0,%0,32\n\t"
			     "addi %1,%1,32\n\t"
			     "bdnz 1b"
			     : "+b"(d), "+b"(s)
			     : "r"(lines)
			     : "ctr", "memory", "r24", "r25", "r26", "r27", "r28", "r29", "r30",
			       "r31");
}
#endif

/*
 * The bounce copies: the bulk of a large transfer in whole lines where
 * source and destination agree in word alignment, the rest by memcpy.
 */
void bounce_copy(u8 *d, const u8 *s, u32 n)
{
#if defined(__powerpc__)
	u32 head = u32(-reinterpret_cast<uintptr_t>(d)) & (ALIGN_BYTES - 1);
	if (n >= head + 2 * ALIGN_BYTES && !((reinterpret_cast<uintptr_t>(s) + head) & 3)) {
		memcpy(d, s, head);
		d += head, s += head, n -= head;
		u32 lines = n / ALIGN_BYTES;
		copy_lines(d, s, lines);
		d += lines * ALIGN_BYTES, s += lines * ALIGN_BYTES, n -= lines * ALIGN_BYTES;
	}
#endif
	memcpy(d, s, n);
}

/* Between a flat bounce buffer and a scatter list, entry by entry (all memory is mapped). */
void bounce_copy_sg(scatterlist *sgl, int nents, u8 *flat, u32 n, bool to_flat)
{
	int i = 0;
	for (scatterlist *sg = sgl; sg && i < nents && n; sg = sg_next_entry(sg), i++) {
		u8 *at = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
		u32 k = sg->length < n ? sg->length : n;
		if (to_flat)
			bounce_copy(flat, at, k);
		else
			bounce_copy(at, flat, k);
		flat += k;
		n -= k;
	}
}

bounce_record *record_of_urb(urb *u)
{
	return reinterpret_cast<bounce_record *>(static_cast<u8 *>(u->buffer) - RECORD_BYTES -
						 SETUP_BYTES);
}
} // namespace

extern "C" void hlwd_bounce_pool_set(const device *dev, gen_pool *pool)
{
	for (bounce_pool_slot &s : bounce_pools) {
		if (s.dev == dev || (!s.dev && pool)) {
			s.dev = pool ? dev : nullptr;
			s.pool = pool;
			return;
		}
	}
}

extern "C" gen_pool *hlwd_bounce_pool_of(const device *dev)
{
	for (const bounce_pool_slot &s : bounce_pools)
		if (s.dev == dev)
			return s.pool;
	return nullptr;
}

extern "C" int hlwd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	if (!needs_bounce(u))
		return usb_hcd_map_urb_for_dma(hcd, u, gfp);
	gen_pool *pool = hlwd_bounce_pool_of(hcd->bus.controller);
	if (!pool)
		return -ENOMEM;
	u32 size =
	    RECORD_BYTES + SETUP_BYTES + ((u->length + ALIGN_BYTES - 1) & ~(ALIGN_BYTES - 1));
	dma_addr_t dma;
	auto *block =
	    reinterpret_cast<u8 *>(gen_pool_dma_alloc_align(pool, size, &dma, ALIGN_BYTES));
	if (!block)
		return -ENOMEM;
	auto *rec = reinterpret_cast<bounce_record *>(block);
	*rec = {u->buffer,  u->buffer_dma, u->setup, u->setup_dma, u->length, u->sg,
		u->num_sgs, u->mapped_sgs, u->flags, size,         dma};
	u8 *setup = block + RECORD_BYTES;
	u8 *data = setup + SETUP_BYTES;
	bool in = usb_pipe_is_in(u->pipe);
	if (u->setup) {
		memcpy(setup, u->setup, 8);
		u->setup = setup;
		u->setup_dma = dma + RECORD_BYTES;
	}
	if (!in && u->length) {
		if (u->num_sgs)
			bounce_copy_sg(u->sg, u->num_sgs, data, u->length, true);
		else
			bounce_copy(data, static_cast<const u8 *>(u->buffer), u->length);
	}
	u->buffer = data;
	u->buffer_dma = dma + RECORD_BYTES + SETUP_BYTES;
	u->sg = nullptr;
	u->num_sgs = 0;
	u->mapped_sgs = 0;
	u->flags = (u->flags & ~xf_premapped) | HLWD_XF_BOUNCED;
	/*
	 * Only this hook writes the pool, and each write is cleaned to memory
	 * here before its transfer: an IN buffer's lines are never dirty, so
	 * it is left alone until its data has arrived. The controller reads
	 * the setup packet and OUT data.
	 */
	__dma_sync_single_for_device(hcd->bus.controller, dma,
				     in ? RECORD_BYTES + SETUP_BYTES : size, DMA_DIR_TO_DEVICE);
	return 0;
}

extern "C" void hlwd_unmap_urb_for_dma(usb_hcd *hcd, urb *u)
{
	if (!(u->flags & HLWD_XF_BOUNCED)) {
		usb_hcd_unmap_urb_for_dma(hcd, u);
		return;
	}
	bounce_record *rec = record_of_urb(u);
	bounce_record saved = *rec;
	constexpr u32 head = RECORD_BYTES + SETUP_BYTES;
	if (usb_pipe_is_in(u->pipe))
		__dma_sync_single_for_cpu(hcd->bus.controller, saved.dma + head, saved.size - head,
					  DMA_DIR_FROM_DEVICE);
	if (usb_pipe_is_in(u->pipe) && u->actual_length) {
		u32 n = u->actual_length < saved.length ? u->actual_length : saved.length;
		auto *flat = static_cast<u8 *>(u->buffer);
		if (saved.num_sgs)
			bounce_copy_sg(saved.sg, saved.num_sgs, flat, n, false);
		else
			bounce_copy(static_cast<u8 *>(saved.buffer), flat, n);
	}
	u->buffer = saved.buffer;
	u->buffer_dma = saved.buffer_dma;
	u->setup = saved.setup;
	u->setup_dma = saved.setup_dma;
	u->length = saved.length;
	u->sg = saved.sg;
	u->num_sgs = saved.num_sgs;
	u->mapped_sgs = saved.mapped_sgs;
	u->flags = saved.flags;
	gen_pool_free(hlwd_bounce_pool_of(hcd->bus.controller),
		      reinterpret_cast<unsigned long>(rec), saved.size);
}
