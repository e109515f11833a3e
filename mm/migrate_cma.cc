/*
 * Contiguous-memory areas. Their pageblocks are of the CMA type, so only
 * movable allocations borrow their pages; an allocation marks bits of the
 * area's bitmap and then empties and takes the pages through the
 * contiguous-range allocator, retrying further on when that range is busy.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/cma.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/vmstat.h>

#include "internal.h"

namespace
{

// Keeps a fixed table of areas, each made of page ranges that are registered early and activated
// once at start-up. Registration only fills a slot; activation gives each range its bitmap and
// hands its pages to the page allocator, after which allocation and release can work on them. A
// set bit is a claim on a block of pages, and the area's available count, kept in pages, changes
// in the same interrupts-off section as the bits. The pages themselves are taken and returned
// outside that section, while the bits are still set.
cma cma_areas[CMA_MAX_AREAS];
unsigned cma_area_count;

// Rounds down, so no bit stands for pages beyond the range: 10 pages at order_per_bit 2 give 2
// bits, and the last 2 pages have none.
unsigned long range_bits(const cma *c, const cma_range *r)
{
	return r->count >> c->order_per_bit;
}

// Rounds up, so a request claims whole bits: 5 pages at order_per_bit 2 give (5 + 3) >> 2 = 2
// bits, which cover 8 pages.
unsigned long pages_to_bits(const cma *c, unsigned long pages)
{
	return (pages + (1ul << c->order_per_bit) - 1) >> c->order_per_bit;
}

/*
 * Gives a range's pages to the page allocator. Pages reserved at start-up
 * join the zone's managed pages and the RAM total here; pages taken from
 * the allocator for the area were counted already. The pages go back as
 * the largest aligned blocks within one pageblock that the range holds, so
 * the buddy merges a block once rather than a page at a time.
 */
void range_release(const cma_range *r)
{
	unsigned long end = r->base_pfn + r->count;
	for (unsigned long pfn = r->base_pfn; pfn < end;) {
		// The lowest set bit of the frame number bounds the block's alignment, and frame 0 needs
		// its own case because __builtin_ctzl(0) is undefined. With pageblocks of at least 8
		// pages, frames 6 to 11 go back as order 1 at 6, then order 2 at 8, since order 3 would
		// run past the end.
		unsigned order = pfn ? min(unsigned(__builtin_ctzl(pfn)), unsigned(PAGEBLOCK_ORDER))
				     : unsigned(PAGEBLOCK_ORDER);
		while (pfn + (1UL << order) > end)
			order--;
		page *first = pfn_to_page(pfn);
		for (unsigned long i = 0; i < (1UL << order); i++) {
			page *p = first + i;
			if (p->flags & (1ul << PG_reserved)) {
				p->flags &= ~(1ul << PG_reserved);
				page_zone(p)->managed_pages++;
				ram_pages_total++;
			}
			set_page_count(p, 0);
		}
		page_block_free_frozen(first, order);
		pfn += 1UL << order;
	}
}

/* The free runs of every range, as the failure report lists them. */
void report_free_runs(cma *c)
{
	printk(KERN_ERR "cma: number of available pages: ");
	for (unsigned i = 0; i < c->nr_ranges; i++) {
		cma_range *r = &c->ranges[i];
		unsigned long bits = range_bits(c, r);
		printk(KERN_CONT "cma: range %d: ", int(i));
		const char *sep = "";
		// Each run prints as its length in pages, then the index of its first bit within the
		// range. At order_per_bit 1, clear bits 4 to 6 print as 6@4.
		for (unsigned long b = 0; b < bits;) {
			if (test_bit(b, r->bitmap)) {
				b++;
				continue;
			}
			unsigned long e = b;
			while (e < bits && !test_bit(e, r->bitmap))
				e++;
			printk(KERN_CONT "%s%lu@%lu", sep, (e - b) << c->order_per_bit, b);
			sep = "+";
			b = e;
		}
	}
	printk(KERN_CONT "cma: \n");
	printk(KERN_ERR "=> %lu free of %lu total pages\n", c->available, c->count);
}

} // namespace

extern "C" {

int cma_area_register_ranges(const cma_range *ranges, unsigned nr_ranges, unsigned order_per_bit,
			     const char *name, cma **out)
{
	if (!nr_ranges || nr_ranges > CMA_MAX_RANGES)
		return -EINVAL;
	if (cma_area_count >= CMA_MAX_AREAS) {
		pr_err("cma: Not enough slots for CMA reserved regions!\n");
		return -ENOSPC;
	}
	// The slot counts as used only once cma_area_count is raised below. Clearing it leaves the
	// flags empty and the bitmaps null until activation.
	cma *c = &cma_areas[cma_area_count];
	*c = {};
	if (name)
		(void)strscpy(c->name, name, sizeof(c->name));
	else
		snprintf(c->name, sizeof(c->name), "cma%d", int(cma_area_count));
	mutex_init_generic(&c->alloc_mutex);
	c->order_per_bit = order_per_bit;
	c->nid = -1;
	c->nr_ranges = nr_ranges;
	for (unsigned i = 0; i < nr_ranges; i++) {
		c->ranges[i].base_pfn = ranges[i].base_pfn;
		c->ranges[i].count = ranges[i].count;
		c->count += ranges[i].count;
	}
	c->available = c->count;
	cma_area_count++;
	cma_pages_total += c->count;
	*out = c;
	return 0;
}

int cma_area_register(unsigned long base_pfn, unsigned long count, unsigned order_per_bit,
		      const char *name, cma **out)
{
	cma_range one = {base_pfn, count, nullptr};
	return cma_area_register_ranges(&one, 1, order_per_bit, name, out);
}

int cma_area_declare(phys_addr_t base, phys_addr_t size, phys_addr_t limit, phys_addr_t align,
		     unsigned order_per_bit, bool fixed, const char *name, cma **out, int nid)
{
	(void)nid;
	/* Whole pageblocks, since activation makes each of them CMA. */
	unsigned min_order = order_per_bit > PAGEBLOCK_ORDER ? order_per_bit : PAGEBLOCK_ORDER;
	// A bitmap bit may cover more than a pageblock, so the larger of the two orders sets the
	// smallest alignment.
	phys_addr_t min_align = phys_addr_t(PAGE_SIZE) << min_order;
	if (!size)
		return -EINVAL;
	// Checked before any memory is reserved, so a full table leaves nothing to undo.
	if (cma_area_count >= CMA_MAX_AREAS) {
		pr_err("cma: Not enough slots for CMA reserved regions!\n");
		return -ENOSPC;
	}
	if (align && (align & (align - 1)))
		return -EINVAL;
	if (align < min_align)
		align = min_align;
	// A fixed base must already be aligned, because the rounding below would otherwise move it.
	if (fixed && (base & (align - 1)))
		return -EINVAL;
	// Base and size round up and the limit rounds down: with 4 MB alignment, a base of 5 MB and a
	// size of 5 MB both become 8 MB.
	base = ALIGN(base, align);
	size = ALIGN(size, align);
	limit &= ~(align - 1);
	if (!limit)
		limit = memblock_memory_end();
	// The second test catches a sum that wraps past the top of the address type and would pass the
	// first.
	if (base + size > limit || base + size < base)
		return -EINVAL;
	if (fixed) {
		if (!memblock_range_in_memory(base, size) ||
		    memblock_range_overlaps_reserved(base, size) ||
		    memblock_reserve(base, size) < 0)
			return -EBUSY;
	} else {
		// Here base is only the lower bound of the search; the address found replaces it.
		phys_addr_t got = memblock_phys_alloc_range(size, align, base, limit);
		if (!got)
			return -ENOMEM;
		base = got;
	}
	int err =
	    cma_area_register(base >> PAGE_SHIFT, size >> PAGE_SHIFT, order_per_bit, name, out);
	if (err) {
		(void)memblock_phys_free(base, size);
		return err;
	}
	return 0;
}

// Zones and bitmaps are settled for every range before any page is handed over, so a failure can
// still treat the area as a whole.
int cma_area_activate(cma *c)
{
	bool ok = cma_zones_valid(c);
	for (unsigned i = 0; ok && i < c->nr_ranges; i++) {
		cma_range *r = &c->ranges[i];
		r->bitmap = bitmap_zalloc(unsigned(range_bits(c, r)), GFP_KERNEL);
		ok = r->bitmap != nullptr;
	}
	if (!ok) {
		pr_err("cma: CMA area %s could not be activated\n", c->name);
		for (unsigned i = 0; i < c->nr_ranges; i++) {
			cma_range *r = &c->ranges[i];
			bitmap_free(r->bitmap);
			r->bitmap = nullptr;
			if (c->flags & CMA_KEEP_RESERVED)
				continue;
			/* The pages become ordinary memory. */
			range_release(r);
		}
		// The total must drop before the count is cleared. The zero count then makes cma_allocate
		// refuse this area at once.
		cma_pages_total -= c->count;
		c->count = c->available = 0;
		return -EINVAL;
	}
	for (unsigned i = 0; i < c->nr_ranges; i++) {
		cma_range *r = &c->ranges[i];
		// The type is set before the pages are released, because the buddy allocator files a free
		// block by the type of its pageblock.
		for (unsigned long pfn = r->base_pfn; pfn < r->base_pfn + r->count;
		     pfn += PAGEBLOCK_NR_PAGES)
			pageblock_migratetype_set(pfn_to_page(pfn), MIGRATE_CMA);
		/* The pages were held back from the allocator: they join the CMA free lists. */
		range_release(r);
	}
	c->flags |= CMA_ACTIVATED;
	return 0;
}

int cma_areas_activate(void)
{
	// Activated areas are skipped, since a second release would free pages the allocator already
	// has. A failing area does not stop the ones after it.
	for (unsigned i = 0; i < cma_area_count; i++)
		if (!(cma_areas[i].flags & CMA_ACTIVATED))
			(void)cma_area_activate(&cma_areas[i]);
	return 0;
}

// The verdict is kept in the flags, so the ranges are compared once. Each range must begin and end
// in the same zone, but different ranges may lie in different zones.
bool cma_zones_valid(cma *c)
{
	if (c->flags & CMA_ZONES_VALID)
		return true;
	if (c->flags & CMA_ZONES_INVALID)
		return false;
	for (unsigned i = 0; i < c->nr_ranges; i++) {
		cma_range *r = &c->ranges[i];
		if (page_zone(pfn_to_page(r->base_pfn)) !=
		    page_zone(pfn_to_page(r->base_pfn + r->count - 1))) {
			c->flags |= CMA_ZONES_INVALID;
			return false;
		}
	}
	c->flags |= CMA_ZONES_VALID;
	return true;
}

unsigned long cma_area_base(const cma *c)
{
	// This is the first range's address only; with several ranges, base plus size does not
	// describe where the area ends.
	return c->nr_ranges ? c->ranges[0].base_pfn << PAGE_SHIFT : 0;
}

unsigned long cma_area_size(const cma *c)
{
	return c->count << PAGE_SHIFT;
}

// Tries the ranges in order and returns the first run obtained, each page with a count of one, or
// null.
page *cma_allocate(cma *c, unsigned long count, unsigned align, bool no_warn)
{
	if (!c || !c->count || !count)
		return nullptr;
	int err = c->nr_ranges ? -EBUSY : -ENOMEM;
	page *got = nullptr;
	for (unsigned i = 0; i < c->nr_ranges && !got; i++) {
		cma_range *r = &c->ranges[i];
		unsigned long bits = range_bits(c, r);
		unsigned long need = pages_to_bits(c, count);
		// The alignment is a page order, turned here into a mask over bits: align 4 with
		// order_per_bit 2 gives 3. An alignment no coarser than one bit needs no mask.
		unsigned long mask =
		    align > c->order_per_bit ? (1ul << (align - c->order_per_bit)) - 1 : 0;
		unsigned long offset = (r->base_pfn >> c->order_per_bit) & mask;
		offset = offset ? mask + 1 - offset : 0;
		if (need > bits)
			continue;
		unsigned long start = 0;
		for (;;) {
			unsigned long flags = arch_local_irq_save();
			if (c->available < count) {
				arch_local_irq_restore(flags);
				err = -EBUSY;
				break;
			}
			unsigned long bit = bitmap_find_zero_area(r->bitmap, bits, start,
								  unsigned(need), mask, offset);
			// A result running past the last bit means no free run is left in this range, so the
			// next one is tried.
			if (bit + need > bits) {
				arch_local_irq_restore(flags);
				err = -EBUSY;
				break;
			}
			bitmap_set(r->bitmap, unsigned(bit), unsigned(need));
			// Whole bits are charged, so available may fall by more than count.
			c->available -= need << c->order_per_bit;
			arch_local_irq_restore(flags);
			unsigned long pfn = r->base_pfn + (bit << c->order_per_bit);
			// Interrupts are back on here because taking the mutex may sleep. The bits already set
			// keep other callers of this area off these pages meanwhile.
			mutex_lock(&c->alloc_mutex);
			err = contig_range_alloc(pfn, pfn + count, 1,
						 GFP_KERNEL | (no_warn ? __GFP_NOWARN : 0));
			mutex_unlock(&c->alloc_mutex);
			if (!err) {
				got = pfn_to_page(pfn);
				break;
			}
			// The claim is undone in full, bits and count together, before another place or range
			// is tried.
			flags = arch_local_irq_save();
			bitmap_clear(r->bitmap, unsigned(bit), unsigned(need));
			c->available += need << c->order_per_bit;
			arch_local_irq_restore(flags);
			if (err != -EBUSY)
				break;
			// Moves one alignment step past the failed position: bit 8 with mask 3 restarts at 12.
			// Without this the search would find the same busy run again.
			start = bit + mask + 1;
		}
	}
	if (got) {
		// cma_release relies on this count of one to tell that nobody else still holds a page.
		for (unsigned long i = 0; i < count; i++)
			set_page_count(got + i, 1);
		vm_event_count(VE_CMA_ALLOC_SUCCESS, 1);
		return got;
	}
	vm_event_count(VE_CMA_ALLOC_FAIL, 1);
	if (!no_warn && printk_ratelimit()) {
		pr_err("cma: %s: %s: alloc failed, req-size: %lu pages, ret: %d\n",
		       "__cma_alloc_frozen", c->name, count, err);
		report_free_runs(c);
	}
	return nullptr;
}

// False means the pages do not lie wholly within one range of this area. True means they do, even
// when pages still in use kept them from being freed.
bool cma_release(cma *c, const page *pages, unsigned long count)
{
	if (!c || !pages)
		return false;
	unsigned long pfn = page_to_pfn(pages);
	cma_range *r = nullptr;
	for (unsigned i = 0; i < c->nr_ranges; i++)
		if (pfn >= c->ranges[i].base_pfn &&
		    pfn + count <= c->ranges[i].base_pfn + c->ranges[i].count)
			r = &c->ranges[i];
	if (!r)
		return false;
	unsigned long busy = 0;
	for (unsigned long i = 0; i < count; i++) {
		int one = 1;
		// Swapping one for zero in a single atomic step leaves no gap in which another reference
		// could appear between test and freeze.
		if (!__atomic_compare_exchange_n(&pfn_to_page(pfn + i)->_refcount, &one, 0, false,
						 __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
			busy++;
	}
	if (busy) {
		/* Those frozen here get their reference back: the region stays as it was. */
		for (unsigned long i = 0; i < count; i++) {
			page *p = pfn_to_page(pfn + i);
			if (!page_count(p))
				set_page_count(p, 1);
		}
		if (printk_ratelimit())
			pr_warn("cma: %lu pages are still in use, not freeing CMA region!\n", busy);
		return true;
	}
	// The pages go back before their bits are cleared; otherwise a new allocation could claim the
	// run while it is still held.
	contig_range_free(pfn, count);
	unsigned long bit = (pfn - r->base_pfn) >> c->order_per_bit;
	unsigned long flags = arch_local_irq_save();
	// Rounds up as the allocation did, so the same start and count clear exactly the bits that
	// were set. Releasing part of a bit's pages would clear the claim on the rest.
	bitmap_clear(r->bitmap, unsigned(bit), unsigned(pages_to_bits(c, count)));
	c->available += pages_to_bits(c, count) << c->order_per_bit;
	arch_local_irq_restore(flags);
	return true;
}
}

core_initcall(cma_areas_activate);
