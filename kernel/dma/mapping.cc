/*
 * Streaming DMA mappings over the one direct mapping of this console (bus
 * address = physical address + the device's DMA offset), the address-mask
 * rules and the queries drivers ask. Mapping allocates nothing and looks
 * nothing up; the work is the cache maintenance the transfer direction
 * calls for, skipped for a device whose accesses are coherent.
 */
#include <asm/dma_noncoherent.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>

namespace
{

// Turns physical ranges into bus addresses by adding the device's offset, and back by subtracting
// it, with cache maintenance on the way for non-coherent devices. Single and scatter-list maps
// both end in map_range, which checks reach first and touches the cache only for a range it
// accepts; unmaps and syncs recover the physical address from the bus address, so no record of a
// mapping is kept. Callers must therefore pass back the same address, size and direction. The one
// state shared by all devices is this flag, which limits the overflow report to the first failure.
bool overflow_reported;

// A direction outside these three is a programming error and stops the kernel, since the cache
// operation could not be chosen.
void check_direction(dma_direction dir)
{
	BUG_ON(dir != DMA_DIR_BOTH && dir != DMA_DIR_TO_DEVICE && dir != DMA_DIR_FROM_DEVICE);
}

// Zero means no limit, so a bus limit of 0 leaves the mask alone to decide.
u64 min_not_zero(u64 a, u64 b)
{
	if (a && b)
		return a < b ? a : b;
	return a ? a : b;
}

/* Whether [bus, bus + size) is reachable by the device. */
bool dma_capable(const device *dev, dma_addr_t bus, size_t size, bool is_ram)
{
	/* In 64 bits: a range running past the top of the bus space is not reachable. */
	u64 end = u64(bus) + size - 1;
	// This value is how a failed map is reported, so it can never be given out as a real address.
	if (bus == DMA_MAPPING_FAILED)
		return false;
	/* Memory starts at page frame 0: its lowest bus address is the offset. */
	if (is_ram && (u64(bus) < end ? u64(bus) : end) < dev->dma_offset)
		return false;
	// The last byte may lie on the limit: with mask 0x00ffffff, bus 0x00ffffc0 takes 0x40 bytes
	// but not 0x41. The mask pointer is read unchecked, so callers test it for null first.
	return end <= min_not_zero(*dev->dma_mask, dev->bus_dma_limit);
}

/* Steps 4 to 8 of a map: the bus address, or DMA_MAPPING_FAILED. */
dma_addr_t map_range(device *dev, phys_addr_t pa, size_t size, dma_direction dir,
		     unsigned long attrs)
{
	dma_addr_t bus = dma_addr_t(pa + dev->dma_offset);
	if (!dma_capable(dev, bus, size, !(attrs & DMA_ATTR_NOT_RAM))) {
		if (!overflow_reported) {
			overflow_reported = true;
			pr_warn("%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n",
				dev_driver_string(dev), dev_name(dev), &bus, size,
				(unsigned long long)*dev->dma_mask,
				(unsigned long long)dev->bus_dma_limit);
			WARN_ON(true);
		}
		return DMA_MAPPING_FAILED;
	}
	// Done before the address is returned, because the device may start its transfer as soon as it
	// has it. Memory that is not RAM has no cached copy to maintain.
	if (!dev_dma_coherent(dev) && !(attrs & (DMA_ATTR_NO_CPU_SYNC | DMA_ATTR_NOT_RAM)))
		ppc_dma_sync_for_device(pa, size, dir);
	return bus;
}

// The coherent-only attribute belongs here because a map carrying it fails for a non-coherent
// device, so there is no transfer to finish.
bool skip_unmap_sync(const device *dev, unsigned long attrs)
{
	return dev_dma_coherent(dev) ||
	       (attrs & (DMA_ATTR_NO_CPU_SYNC | DMA_ATTR_NOT_RAM | DMA_ATTR_COHERENT_ONLY));
}

phys_addr_t bus_to_phys(const device *dev, dma_addr_t bus)
{
	return phys_addr_t(bus - dev->dma_offset);
}

phys_addr_t sg_phys_of(const scatterlist *sg)
{
	return (phys_addr_t(page_to_pfn(sg_page(sg))) << PAGE_SHIFT) + sg->offset;
}

// Maps entry by entry and never merges. A failure leaves i at the number of entries done, which is
// exactly how many are unmapped: failing at the third entry undoes two.
int map_sg(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs)
{
	check_direction(dir);
	if (!dev_dma_coherent(dev) && (attrs & DMA_ATTR_COHERENT_ONLY))
		return -EOPNOTSUPP;
	if (WARN_ON_ONCE(!dev->dma_mask))
		return 0;
	int i = 0;
	for (scatterlist *sg = sgl; sg && i < nents; sg = sg_next_entry(sg), i++) {
		sg->dma_address = map_range(dev, sg_phys_of(sg), sg->length, dir, attrs);
		if (sg->dma_address == DMA_MAPPING_FAILED) {
			/* The earlier entries go back without maintenance. */
			dma_unmap_sg_list(dev, sgl, i, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
			return -EIO;
		}
		// Set only once the entry is mapped; unmapping works from this length, the sync calls from
		// the original one.
		sg->dma_length = sg->length;
	}
	return nents;
}

} // namespace

extern "C" {

bool dev_dma_coherent(const device *dev)
{
	return dev_flag_test(dev, DEV_FLAG_DMA_COHERENT);
}

dma_addr_t dma_map_phys_attrs(device *dev, phys_addr_t pa, size_t size, dma_direction dir,
			      unsigned long attrs)
{
	check_direction(dir);
	if (WARN_ON_ONCE(!dev->dma_mask))
		return DMA_MAPPING_FAILED;
	if (!dev_dma_coherent(dev) && (attrs & DMA_ATTR_COHERENT_ONLY))
		return DMA_MAPPING_FAILED;
	return map_range(dev, pa, size, dir, attrs);
}

dma_addr_t dma_map_page_attrs(device *dev, page *pg, size_t offset, size_t size, dma_direction dir,
			      unsigned long attrs)
{
	// A page record describes RAM, so the attribute contradicts the argument. The matching unmap
	// returns at once because no such mapping can exist.
	if (attrs & DMA_ATTR_NOT_RAM)
		return DMA_MAPPING_FAILED;
	phys_addr_t pa = (phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT) + phys_addr_t(offset);
	return dma_map_phys_attrs(dev, pa, size, dir, attrs);
}

void dma_unmap_phys_attrs(device *dev, dma_addr_t bus, size_t size, dma_direction dir,
			  unsigned long attrs)
{
	check_direction(dir);
	if (!skip_unmap_sync(dev, attrs))
		ppc_dma_sync_for_cpu(bus_to_phys(dev, bus), size, dir);
}

void dma_unmap_page_attrs(device *dev, dma_addr_t bus, size_t size, dma_direction dir,
			  unsigned long attrs)
{
	if (attrs & DMA_ATTR_NOT_RAM)
		return;
	dma_unmap_phys_attrs(dev, bus, size, dir, attrs);
}

// Takes no attributes, so a buffer mapped without CPU sync is still maintained when the driver
// asks for it here.
void __dma_sync_single_for_cpu(device *dev, dma_addr_t bus, size_t size, dma_direction dir)
{
	check_direction(dir);
	if (!dev_dma_coherent(dev))
		ppc_dma_sync_for_cpu(bus_to_phys(dev, bus), size, dir);
}

void __dma_sync_single_for_device(device *dev, dma_addr_t bus, size_t size, dma_direction dir)
{
	check_direction(dir);
	if (!dev_dma_coherent(dev))
		ppc_dma_sync_for_device(bus_to_phys(dev, bus), size, dir);
}

// Narrows the errors callers can see. Both the 0 for a missing mask and -EOPNOTSUPP fall outside
// the list, so they warn once and become -EIO.
int dma_map_sg_checked(device *dev, scatterlist *sgl, int nents, dma_direction dir,
		       unsigned long attrs)
{
	int n = map_sg(dev, sgl, nents, dir, attrs);
	if (n > 0 || n == -EINVAL || n == -ENOMEM || n == -EIO || n == -EREMOTEIO)
		return n;
	WARN_ON_ONCE(true);
	return -EIO;
}

// For callers that expect a count: each error becomes 0, and the reason is lost.
unsigned dma_map_sg_count(device *dev, scatterlist *sgl, int nents, dma_direction dir,
			  unsigned long attrs)
{
	int n = dma_map_sg_checked(dev, sgl, nents, dir, attrs);
	return n < 0 ? 0 : unsigned(n);
}

// Maps all the original entries, and changes nents only on success.
int dma_map_sg_table(device *dev, sg_table *table, dma_direction dir, unsigned long attrs)
{
	int n = dma_map_sg_checked(dev, table->sgl, int(table->orig_nents), dir, attrs);
	if (n < 0)
		return n;
	table->nents = unsigned(n);
	return 0;
}

void dma_unmap_sg_list(device *dev, scatterlist *sgl, int nents, dma_direction dir,
		       unsigned long attrs)
{
	check_direction(dir);
	// Leaving early here is what makes the clean-up in map_sg free of cache work.
	if (skip_unmap_sync(dev, attrs))
		return;
	int i = 0;
	for (scatterlist *sg = sgl; sg && i < nents; sg = sg_next_entry(sg), i++)
		ppc_dma_sync_for_cpu(bus_to_phys(dev, sg->dma_address), sg->dma_length, dir);
}

void __dma_sync_sg_for_cpu(device *dev, scatterlist *sgl, int nents, dma_direction dir)
{
	check_direction(dir);
	if (dev_dma_coherent(dev))
		return;
	int i = 0;
	for (scatterlist *sg = sgl; sg && i < nents; sg = sg_next_entry(sg), i++)
		ppc_dma_sync_for_cpu(bus_to_phys(dev, sg->dma_address), sg->length, dir);
}

void __dma_sync_sg_for_device(device *dev, scatterlist *sgl, int nents, dma_direction dir)
{
	check_direction(dir);
	if (dev_dma_coherent(dev))
		return;
	int i = 0;
	for (scatterlist *sg = sgl; sg && i < nents; sg = sg_next_entry(sg), i++)
		ppc_dma_sync_for_device(bus_to_phys(dev, sg->dma_address), sg->length, dir);
}

// A mask reaching 32 bits or more covers the whole bus space. A smaller one must reach the last
// byte of memory as the device sees it: with max_pfn 0x14000 and no offset that is 0x13ffffff, so
// 0x13fffffe is refused.
bool dma_mask_supported(device *dev, u64 mask)
{
	if ((mask >> 32) || mask == 0xffffffffull)
		return true;
	u64 last = (u64(max_pfn) << PAGE_SHIFT) - 1 + dev->dma_offset;
	return mask >= last;
}

int dma_set_mask(device *dev, u64 mask)
{
	if (!dev->dma_mask || !dma_mask_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask & 0xffffffffull;
	// The skip flag is a copy of the coherence flag taken at this moment. Changing coherence later
	// leaves it stale until the mask is set again.
	if (dev_dma_coherent(dev))
		dev_flag_set(dev, DEV_FLAG_DMA_SKIP_SYNC);
	else
		dev_flag_clear(dev, DEV_FLAG_DMA_SKIP_SYNC);
	return 0;
}

// Needs no mask pointer, since this mask is stored in the device itself; a refused mask leaves the
// old one in place.
int dma_set_coherent_mask(device *dev, u64 mask)
{
	if (!dma_mask_supported(dev, mask))
		return -EIO;
	dev->coherent_dma_mask = mask & 0xffffffffull;
	return 0;
}

bool __dma_need_sync(device *dev, dma_addr_t)
{
	return !dev_dma_coherent(dev);
}

bool dma_can_mmap(device *)
{
	return true;
}

// Nothing is copied through a buffer of limited size, so any length may be tried; without a mask
// every map fails, hence 0.
size_t dma_max_mapping_size_get(device *dev)
{
	return dev->dma_mask ? ~size_t(0) : 0;
}

// Zero tells callers that entries are not merged, as map_sg keeps one bus range for each.
unsigned long dma_merge_boundary_get(device *)
{
	return 0;
}

} // extern "C"
