/*
 * ID allocators. An `idr` maps small non-negative identifiers to pointers
 * over a radix tree in ID-tree mode (tag 0 marks free slots); callers
 * serialise changes, lookups may run under the RCU read lock. An `ida` only
 * records which identifiers are taken, one bit each, over an xarray with
 * free-slot tracking: entry i covers identifiers 1024 i .. 1024 i + 1023,
 * as a value entry holding bits 0-30 or as a 128-byte bitmap block; mark 0
 * stays set on an entry while it has a clear bit.
 */
#pragma once

#include <norva/radix-tree.h>

#define IDR_FREE 0u
/* The flag word of an ID tree's root: ID-tree mode, everything free. */
#define IDR_RT_MARKER (RADIX_ROOT_ID_TREE | RADIX_ROOT_TAG(IDR_FREE))

struct idr {
	xarray idr_rt;
	unsigned idr_base; /* identifier of slot 0 */
	unsigned idr_next; /* where the next cyclic allocation starts */
};
static_assert(sizeof(idr) == 16);

#define IDR_INIT_BASE(name, base)                                                             \
	{                                                                                     \
		.idr_rt = XARRAY_INIT(name, IDR_RT_MARKER), .idr_base = (base), .idr_next = 0 \
	}
#define IDR_INIT(name)   IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) idr name = IDR_INIT(name)

static inline void idr_init_base(idr *idr, unsigned base)
{
	xa_init_flags(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = base;
	idr->idr_next = 0;
}

static inline void idr_init(idr *idr)
{
	idr_init_base(idr, 0);
}

static inline bool idr_is_empty(const idr *idr)
{
	return radix_tree_empty(&idr->idr_rt) && (idr->idr_rt.xa_flags & RADIX_ROOT_TAG(IDR_FREE));
}

#define IDA_CHUNK_SIZE    128
#define IDA_BITMAP_LONGS  (IDA_CHUNK_SIZE / sizeof(unsigned long))
#define IDA_BITMAP_BITS   (IDA_BITMAP_LONGS * 32)
#define BITS_PER_XA_VALUE 31

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == 128 && IDA_BITMAP_BITS == 1024);

struct ida {
	xarray xa;
};

#define IDA_INIT_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT(name)                                  \
	{                                               \
		.xa = XARRAY_INIT(name, IDA_INIT_FLAGS) \
	}
#define DEFINE_IDA(name) ida name = IDA_INIT(name)

static inline void ida_init(ida *ida)
{
	xa_init_flags(&ida->xa, IDA_INIT_FLAGS);
}

static inline bool ida_is_empty(const ida *ida)
{
	return xa_empty(&ida->xa);
}

extern "C" {
[[nodiscard]] int idr_alloc_at(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_mask gfp);
[[nodiscard]] int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_mask gfp);
[[nodiscard]] int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_mask gfp);
void *idr_remove(idr *idr, unsigned long id);
void *idr_find(const idr *idr, unsigned long id);
void *idr_replace(idr *idr, void *ptr, unsigned long id);
[[nodiscard]] int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_from(idr *idr, unsigned long *nextid);
void *idr_get_next(idr *idr, int *nextid);
void idr_destroy(idr *idr);

[[nodiscard]] int ida_alloc_range(ida *ida, unsigned min, unsigned max, gfp_mask gfp);
void ida_free(ida *ida, unsigned id);
[[nodiscard]] int ida_find_first_range(ida *ida, unsigned min, unsigned max);
void ida_destroy(ida *ida);
}

[[nodiscard]] static inline int ida_alloc(ida *ida, gfp_mask gfp)
{
	return ida_alloc_range(ida, 0, ~0u, gfp);
}

[[nodiscard]] static inline int ida_alloc_min(ida *ida, unsigned min, gfp_mask gfp)
{
	return ida_alloc_range(ida, min, ~0u, gfp);
}

[[nodiscard]] static inline int ida_alloc_max(ida *ida, unsigned max, gfp_mask gfp)
{
	return ida_alloc_range(ida, 0, max, gfp);
}
