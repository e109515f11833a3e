/*
 * Memory for URB buffers and the DMA mapping of URBs. A controller with
 * coherent DMA memory gets four fixed-size pools; a controller that sets
 * HCD_NO_COHERENT_MEM (both of the console's) gets ordinary cache-line
 * aligned allocations kept mapped for streaming DMA and synchronised at
 * every transfer. Mapping prepares an URB's setup packet and data before
 * the driver sees them; unmapping gives them back to the processor.
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/dmapool.h>
#include <norva/errno.h>
#include <norva/genalloc.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>
#include <norva/vmalloc.h>

#include "usb_internal.h"

namespace
{

// Ascending order matters: hcd_buf_alloc and hcd_buf_free both take the first entry that holds the
// size, so a block goes back to the pool it came from. 100 bytes use the 128-byte pool, 2048 the
// last one, and 2049 none.
constexpr size_t pool_sizes[4] = {32, 128, 512, 2048};
constexpr size_t kernel_stack_bytes = 8192;
// Without coherent memory, buffers must start on this boundary and are mapped and synchronised in
// whole multiples of it, so 33 bytes count as 64.
constexpr size_t dma_line = 32;

bool no_coherent_mem(const usb_hcd *hcd)
{
	return hcd->driver->flags & HCD_NO_COHERENT_MEM;
}

bool has_dma(const usb_hcd *hcd)
{
	return hcd->driver->flags & cap_dma;
}

/* Whether the address lies in the current task's kernel stack. */
bool on_stack(const void *p)
{
	auto *base = static_cast<const char *>(current->stack);
	auto *c = static_cast<const char *>(p);
	return base && c >= base && c < base + kernel_stack_bytes;
}

bool skips_sync(device *dev)
{
	return dev_flag_test(dev, DEV_FLAG_DMA_SKIP_SYNC);
}

/* A kernel buffer mapped for streaming DMA; virtually mapped memory is refused. */
dma_addr_t map_single(device *dev, void *buf, size_t size, dma_direction dir)
{
	// The mapping below works on one physical address and a length. Vmalloc memory is contiguous
	// only virtually, and __pa is not valid for it.
	if (is_vmalloc_addr(buf)) {
		USB_WARN_ONCE(vmalloc_map, "%s %s: rejecting DMA map of vmalloc memory\n",
			      dev_driver_string(dev), dev_name(dev));
		return DMA_MAPPING_FAILED;
	}
	return dma_map_phys_attrs(dev, __pa(buf), size, dir, 0);
}

void unmap_single(device *dev, dma_addr_t dma, size_t size, dma_direction dir)
{
	dma_unmap_phys_attrs(dev, dma, size, dir, 0);
}

/*
 * Copies a buffer into controller-local memory: the caller's pointer is kept
 * in the word behind the copy, the data copied for a transfer to the device.
 */
int copy_to_local_mem(usb_hcd *hcd, void **buf, dma_addr_t *dma, size_t size, dma_direction dir,
		      gfp_mask gfp)
{
	// The caller's pointer is read from *buf and replaced only on success, so after either error
	// it still names the original buffer.
	if (!*buf) {
		USB_WARN_ONCE(local_mem_missing, "no buffer to copy to controller memory\n");
		return -EFAULT;
	}
	// The extra word lies behind the data, at offset size. free_local_copy must therefore get the
	// same size, or it reads the wrong word as the original pointer and frees the wrong length.
	auto *copy = static_cast<u8 *>(hcd_buf_alloc(&hcd->bus, size + sizeof(void *), gfp, dma));
	if (!copy)
		return -ENOMEM;
	memcpy(copy + size, buf, sizeof(void *));
	if (dir == DMA_DIR_TO_DEVICE)
		memcpy(copy, *buf, size);
	*buf = copy;
	return 0;
}

void free_local_copy(usb_hcd *hcd, void **buf, dma_addr_t *dma, size_t size, dma_direction dir)
{
	auto *copy = static_cast<u8 *>(*buf);
	void *original;
	// Copied bytewise because the word follows size bytes of data and need not be aligned for a
	// pointer.
	memcpy(&original, copy + size, sizeof(void *));
	// All size bytes go back, however many the device really sent. For the other direction the
	// original still holds its data and no copy is needed.
	if (dir == DMA_DIR_FROM_DEVICE)
		memcpy(original, copy, size);
	hcd_buf_free(&hcd->bus, size + sizeof(void *), copy, *dma);
	*buf = original;
	*dma = 0;
}

dma_direction data_direction(const urb *u)
{
	return (u->flags & xf_in) ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE;
}

/* The pre-mapped data of an URB: synchronised for the device, or refused. */
int map_premapped(usb_hcd *hcd, urb *u, dma_direction dir)
{
	device *dev = hcd->bus.dma_dev;
	// These checks cover only a plain buffer with data. Scatter-gather lists and URBs with an
	// nc_table do not depend on buffer_dma here, and a zero-length transfer touches no memory.
	if (no_coherent_mem(hcd) && !u->nc_table && !u->num_sgs && u->length) {
		/*
		 * The controller would read or write the buffer at its bus address:
		 * address 0 is the kernel's first page, and a buffer that does not
		 * start on a cache line shares it with other data.
		 */
		if (!u->buffer_dma) {
			USB_WARN_ONCE(premapped_zero, "premapped URB %p has bus address 0\n", u);
			return -EINVAL;
		}
		// For example 0x1010 leaves a remainder of 16 and is refused, while 0x1020 is a multiple
		// of 32 and passes.
		if (u->buffer_dma % dma_line) {
			USB_WARN_ONCE(
			    premapped_misaligned,
			    "premapped URB %p at bus address %#x is not cache-line aligned\n", u,
			    unsigned(u->buffer_dma));
			return -EINVAL;
		}
	}
	if (no_coherent_mem(hcd) && u->buffer_dma) {
		// The length is rounded up to whole lines, so the tail of the last line is synchronised
		// too: 100 bytes are handled as 128.
		if (u->length && !skips_sync(dev))
			__dma_sync_single_for_device(dev, u->buffer_dma,
						     ALIGN(size_t(u->length), dma_line), dir);
		return 0;
	}
	if (u->nc_table && !skips_sync(dev))
		__dma_sync_sg_for_device(dev, u->nc_table->sgl, int(u->nc_table->orig_nents), dir);
	return 0;
}

// Prepares the 8-byte setup packet and records in u->flags how it was done.
// usb_hcd_unmap_urb_for_dma reads only that flag to choose the release, so a flag is set only
// after its mapping succeeded.
int map_setup(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	if (hcd->local_mem) {
		// The copy helper takes a void pointer by address, and u->setup has another pointer type,
		// so a local variable carries it in and out.
		void *setup = u->setup;
		TRY(copy_to_local_mem(hcd, &setup, &u->setup_dma, sizeof(usb_setup_packet),
				      DMA_DIR_TO_DEVICE, gfp));
		u->setup = static_cast<u8 *>(setup);
		u->flags |= xf_setup_map_local;
		return 0;
	}
	if (!has_dma(hcd))
		return 0;
	// A packet on the stack shares cache lines with live variables, and cache maintenance for the
	// transfer would affect those as well.
	if (on_stack(u->setup)) {
		USB_WARN_ONCE(setup_on_stack, "setup packet is on stack\n");
		return -EAGAIN;
	}
	u->setup_dma =
	    map_single(hcd->bus.dma_dev, u->setup, sizeof(usb_setup_packet), DMA_DIR_TO_DEVICE);
	if (u->setup_dma == DMA_MAPPING_FAILED)
		return -EAGAIN;
	u->flags |= xf_setup_map_single;
	return 0;
}

// Picks one way to make the data reachable, testing in this order: mapped by the caller, no data,
// controller-local memory, no DMA, scatter-gather list, single page, plain buffer. Each error
// return leaves the data mapping flags unset, so there is no data mapping to undo.
int map_data(usb_hcd *hcd, urb *u, dma_direction dir, gfp_mask gfp)
{
	device *dev = hcd->bus.dma_dev;
	if (u->flags & xf_premapped)
		return map_premapped(hcd, u, dir);
	if (!u->length)
		return 0;
	if (hcd->local_mem) {
		TRY(copy_to_local_mem(hcd, &u->buffer, &u->buffer_dma, u->length, dir, gfp));
		u->flags |= xf_map_local;
		return 0;
	}
	if (!has_dma(hcd))
		return 0;
	if (u->num_sgs) {
		if (usb_ep_type(&u->ep->desc) == USB_EP_ISOC) {
			USB_WARN_ONCE(isoc_sg, "scatter-gather list on an isochronous endpoint\n");
			return -EINVAL;
		}
		// The mapping may merge neighbouring entries, so n can be below num_sgs: eight entries may
		// become five. The driver has to walk mapped_sgs entries, while unmapping still takes the
		// original num_sgs.
		unsigned n = dma_map_sg_count(dev, u->sg, u->num_sgs, dir, 0);
		if (!n)
			return -EAGAIN;
		u->flags |= xf_map_sg;
		u->mapped_sgs = int(n);
		if (int(n) != u->num_sgs)
			u->flags |= xf_map_sg_shrunk;
		return 0;
	}
	// A list pointer with num_sgs of 0 means that the data is described by the first entry alone,
	// as a page and an offset, so no kernel address is needed.
	if (u->sg) {
		u->buffer_dma =
		    dma_map_page_attrs(dev, sg_page(u->sg), u->sg->offset, u->length, dir, 0);
		if (u->buffer_dma == DMA_MAPPING_FAILED)
			return -EAGAIN;
		u->flags |= xf_map_page;
		return 0;
	}
	if (on_stack(u->buffer)) {
		USB_WARN_ONCE(buffer_on_stack, "transfer buffer is on stack\n");
		return -EAGAIN;
	}
	u->buffer_dma = map_single(dev, u->buffer, u->length, dir);
	if (u->buffer_dma == DMA_MAPPING_FAILED)
		return -EAGAIN;
	u->flags |= xf_map_single;
	return 0;
}

/* Page-granular allocations of a controller without DMA: the order holding size. */
unsigned page_order_of(size_t size)
{
	unsigned order = 0;
	// The block doubles until it holds size: one full page gives order 0, one byte more gives
	// order 1, and three pages give order 2.
	while ((size_t(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

} // namespace

extern "C" {

// The memory comes from whichever source hcd_buf_alloc picks for the controller, and *dma is its
// bus address. It must go back through usb_free_coherent with the same size.
void *usb_alloc_coherent(usb_device *udev, size_t size, gfp_mask gfp, dma_addr_t *dma)
{
	if (!udev || !udev->bus)
		return nullptr;
	return hcd_buf_alloc(udev->bus, size, gfp, dma);
}

void usb_free_coherent(usb_device *udev, size_t size, void *buf, dma_addr_t dma)
{
	if (!udev || !udev->bus || !buf)
		return;
	hcd_buf_free(udev->bus, size, buf, dma);
}

// Creates the small-block pools only for controllers that hcd_buf_alloc serves from them; the
// three excluded kinds return from that method before it looks at a pool.
int hcd_pools_create(usb_hcd *hcd)
{
	if (no_coherent_mem(hcd) || hcd->local_mem || !has_dma(hcd))
		return 0;
	for (unsigned i = 0; i < ARRAY_SIZE(pool_sizes); i++) {
		// The longest name, "buffer-2048", takes 12 bytes with its terminator.
		char name[16];
		(void)snprintf(name, sizeof(name), "buffer-%d", int(pool_sizes[i]));
		// The size is passed a second time as the alignment, so a 512-byte block starts on a
		// 512-byte boundary.
		hcd->pools[i] =
		    dma_pool_create(name, hcd->bus.dma_dev, pool_sizes[i], pool_sizes[i], 0);
		if (!hcd->pools[i]) {
			hcd_pools_destroy(hcd);
			return -ENOMEM;
		}
	}
	return 0;
}

void hcd_pools_destroy(usb_hcd *hcd)
{
	if (no_coherent_mem(hcd))
		return;
	for (dma_pool *&pool : hcd->pools) {
		dma_pool_destroy(pool);
		pool = nullptr;
	}
}

// Returns nullptr for size 0 and on failure. The source depends on the controller's kind and on
// size, and hcd_buf_free repeats the same tests in the same order, so a change to one method needs
// the same change in the other.
void *hcd_buf_alloc(usb_bus_part *bus, size_t size, gfp_mask gfp, dma_addr_t *dma)
{
	usb_hcd *hcd = bus_to_hcd(bus);
	if (!size)
		return nullptr;
	if (no_coherent_mem(hcd)) {
		// Rounding comes before the allocation so that the whole last cache line belongs to this
		// buffer and no other allocation shares it.
		size = ALIGN(size, dma_line);
		void *buf = kzalloc(size, gfp);
		if (!buf)
			return nullptr;
		// Mapping and synchronising work on whole lines, so a block that starts inside one is
		// given back and the call fails.
		if (reinterpret_cast<uintptr_t>(buf) % dma_line) {
			kfree(buf);
			return nullptr;
		}
		*dma = map_single(bus->dma_dev, buf, size, DMA_DIR_BOTH);
		if (*dma == DMA_MAPPING_FAILED) {
			kfree(buf);
			return nullptr;
		}
		return buf;
	}
	if (hcd->local_mem)
		return reinterpret_cast<void *>(gen_pool_dma_alloc(hcd->local_mem, size, dma));
	if (!has_dma(hcd)) {
		*dma = DMA_MAPPING_FAILED;
		// There is no bus address to hand out, so *dma carries the failure value and the processor
		// moves the data itself.
		return kmalloc(size, gfp);
	}
	for (unsigned i = 0; i < ARRAY_SIZE(pool_sizes); i++)
		if (size <= pool_sizes[i])
			return dma_pool_get_block(hcd->pools[i], gfp, dma);
	// Sizes above 2048 bypass the pools. A caller that asked for no allocation warning gets the
	// quiet attribute here too.
	return dma_alloc_attrs(bus->dma_dev, size, dma, gfp,
			       (gfp & __GFP_NOWARN) ? DMA_ATTR_QUIET : 0);
}

void hcd_buf_free(usb_bus_part *bus, size_t size, void *buf, dma_addr_t dma)
{
	usb_hcd *hcd = bus_to_hcd(bus);
	if (!buf)
		return;
	if (no_coherent_mem(hcd)) {
		// The length must equal the one mapped, so the rounding of hcd_buf_alloc is repeated; the
		// mapping is ended before the memory is freed.
		unmap_single(bus->dma_dev, dma, ALIGN(size, dma_line), DMA_DIR_BOTH);
		kfree(buf);
		return;
	}
	if (hcd->local_mem) {
		gen_pool_free(hcd->local_mem, reinterpret_cast<unsigned long>(buf), size);
		return;
	}
	if (!has_dma(hcd)) {
		kfree(buf);
		return;
	}
	for (unsigned i = 0; i < ARRAY_SIZE(pool_sizes); i++) {
		if (size <= pool_sizes[i]) {
			dma_pool_put_block(hcd->pools[i], buf, dma);
			return;
		}
	}
	dma_free_attrs(bus->dma_dev, size, buf, dma, 0);
}

// The variant for whole pages: it bypasses the pools even for small sizes. Its blocks must be
// released with hcd_buf_free_pages, because hcd_buf_free would look for a small one in a pool.
void *hcd_buf_alloc_pages(usb_hcd *hcd, size_t size, gfp_mask gfp, dma_addr_t *dma)
{
	if (!size)
		return nullptr;
	// This path guarantees only the 32-byte alignment that hcd_buf_alloc checks, not page
	// alignment.
	if (no_coherent_mem(hcd))
		return hcd_buf_alloc(&hcd->bus, size, gfp, dma);
	if (hcd->local_mem)
		return reinterpret_cast<void *>(
		    gen_pool_dma_alloc_align(hcd->local_mem, size, dma, int(PAGE_SIZE)));
	if (!has_dma(hcd)) {
		*dma = DMA_MAPPING_FAILED;
		return reinterpret_cast<void *>(get_free_pages_noprof(gfp, page_order_of(size)));
	}
	return dma_alloc_attrs(hcd->bus.dma_dev, size, dma, gfp, 0);
}

void hcd_buf_free_pages(usb_hcd *hcd, size_t size, void *buf, dma_addr_t dma)
{
	if (!buf)
		return;
	if (no_coherent_mem(hcd)) {
		hcd_buf_free(&hcd->bus, size, buf, dma);
		return;
	}
	if (hcd->local_mem) {
		gen_pool_free(hcd->local_mem, reinterpret_cast<unsigned long>(buf), size);
		return;
	}
	if (!has_dma(hcd)) {
		// The order is not stored with the block but computed again, so size must be the one given
		// at allocation.
		free_pages(reinterpret_cast<unsigned long>(buf), page_order_of(size));
		return;
	}
	dma_free_attrs(hcd->bus.dma_dev, size, buf, dma, 0);
}

int usb_hcd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	// Only control endpoints have a setup packet. If the controller does control transfers by PIO,
	// the data stage is left unmapped as well.
	if (usb_ep_is_control(&u->ep->desc)) {
		if (hcd->bus.control_uses_pio)
			return 0;
		TRY(map_setup(hcd, u, gfp));
	}
	int err = map_data(hcd, u, data_direction(u), gfp);
	// A failed data mapping has set no data mapping flag, so this call releases the setup packet,
	// which would otherwise stay mapped.
	if (err && (u->flags & (xf_setup_map_single | xf_setup_map_local)))
		usb_hcd_unmap_urb_for_dma(hcd, u);
	return err;
}

// Undoes what the flags say was done, first for the setup packet and then for the data. For
// incoming data, this is the point after which the processor may read the buffer.
void usb_hcd_unmap_urb_for_dma(usb_hcd *hcd, urb *u)
{
	device *dev = hcd->bus.dma_dev;
	if (u->flags & xf_setup_map_single) {
		unmap_single(dev, u->setup_dma, sizeof(usb_setup_packet), DMA_DIR_TO_DEVICE);
		u->setup_dma = 0;
	} else if (u->flags & xf_setup_map_local) {
		void *setup = u->setup;
		free_local_copy(hcd, &setup, &u->setup_dma, sizeof(usb_setup_packet),
				DMA_DIR_TO_DEVICE);
		u->setup = static_cast<u8 *>(setup);
	}

	dma_direction dir = data_direction(u);
	if (u->flags & xf_map_sg) {
		dma_unmap_sg_list(dev, u->sg, u->num_sgs, dir, 0);
	} else if (u->flags & (xf_map_page | xf_map_single)) {
		// Page and single mappings both ended up as one bus address and a length, so one release
		// serves both.
		unmap_single(dev, u->buffer_dma, u->length, dir);
	} else if (u->flags & xf_map_local) {
		free_local_copy(hcd, &u->buffer, &u->buffer_dma, u->length, dir);
	} else if ((u->flags & xf_premapped) && u->nc_table) {
		if (!skips_sync(dev))
			__dma_sync_sg_for_cpu(dev, u->nc_table->sgl, int(u->nc_table->orig_nents),
					      dir);
	} else if ((u->flags & xf_premapped) && u->length && no_coherent_mem(hcd) &&
		   u->buffer_dma && !(u->buffer_dma % dma_line)) {
		// The condition above repeats the tests of map_premapped, so an URB refused there for
		// address 0 or misalignment is not synchronised here either.
		if (!skips_sync(dev))
			__dma_sync_single_for_cpu(dev, u->buffer_dma,
						  ALIGN(size_t(u->length), dma_line), dir);
	}
	// Cleared last, because the branches above read these bits to choose the release.
	u->flags &= ~xf_core_mapping_bits;
}

} // extern "C"
