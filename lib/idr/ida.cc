/*
 * The ID allocator without pointers: one bit per identifier over an xarray
 * that tracks free slots. Entry i covers identifiers 1024 i .. 1024 i + 1023:
 * the first 31 of them can live in a value entry, the whole 1024 in a
 * 128-byte block. Mark 0 of an entry means "has a clear bit".
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/idr.h>
#include <norva/kernel.h>
#include <norva/slab.h>

namespace
{

ida_bitmap *block_alloc(gfp_mask gfp)
{
	return static_cast<ida_bitmap *>(kzalloc(sizeof(ida_bitmap), gfp));
}

/* The spare block, or a new one allocated without sleeping or warning. */
ida_bitmap *take_block(ida_bitmap **spare)
{
	ida_bitmap *block = *spare;
	*spare = nullptr;
	return block ? block : block_alloc(GFP_NOWAIT | __GFP_NOWARN);
}

/* The identifier of a bit of an entry, or above INT_MAX when it cannot be one. */
inline u64 id_of(unsigned long entry, unsigned long bit)
{
	return u64(entry) * IDA_BITMAP_BITS + bit;
}

enum class step { done, next_entry, no_space, need_block };

/*
 * One attempt at the entry the cursor stands on (found by the free-mark
 * search): takes the first clear bit at or after *bit that does not pass max.
 */
step take_bit(xarray_cursor *xas, void *entry, unsigned *bit, unsigned max, ida_bitmap **spare)
{
	if (xa_is_value(entry)) {
		unsigned long bits = xa_to_value(entry);
		if (*bit < BITS_PER_XA_VALUE) {
			unsigned found =
			    unsigned(find_next_zero_bit(&bits, BITS_PER_XA_VALUE, *bit));
			if (id_of(xas->index, found) > max)
				return step::no_space;
			if (found < BITS_PER_XA_VALUE) {
				*bit = found;
				(void)xas_store_entry(xas, xa_mk_value(bits | (1UL << found)));
				return step::done;
			}
		}
		/* No room in the 31 bits: the entry becomes a block. */
		ida_bitmap *block = take_block(spare);
		if (!block)
			return step::need_block;
		block->bitmap[0] = bits;
		(void)xas_store_entry(xas, block);
		if (xas_error(xas)) {
			block->bitmap[0] = 0;
			*spare = block;
			return step::done;
		}
		entry = block;
	}
	if (entry) {
		ida_bitmap *block = static_cast<ida_bitmap *>(entry);
		unsigned found = unsigned(find_next_zero_bit(block->bitmap, IDA_BITMAP_BITS, *bit));
		if (id_of(xas->index, found) > max)
			return step::no_space;
		if (found == IDA_BITMAP_BITS)
			return step::next_entry;
		__set_bit(found, block->bitmap);
		*bit = found;
		if (bitmap_full(block->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(xas, XA_FREE_MARK);
		return step::done;
	}
	/* An empty entry. */
	if (*bit < BITS_PER_XA_VALUE) {
		(void)xas_store_entry(xas, xa_mk_value(1UL << *bit));
		return step::done;
	}
	ida_bitmap *block = take_block(spare);
	if (!block)
		return step::need_block;
	__set_bit(*bit, block->bitmap);
	(void)xas_store_entry(xas, block);
	if (xas_error(xas)) {
		__clear_bit(*bit, block->bitmap);
		*spare = block;
	}
	return step::done;
}

} // namespace

extern "C" {

int ida_alloc_range(ida *ida, unsigned min, unsigned max, gfp_mask gfp)
{
	XA_CURSOR(xas, &ida->xa, min / IDA_BITMAP_BITS);
	ida_bitmap *spare = nullptr;
	unsigned long flags;
	unsigned bit;
	step result;

	if (int(min) < 0)
		return -ENOSPC;
	if (int(max) < 0)
		max = INT_MAX;

	for (;;) {
		xas_set(&xas, min / IDA_BITMAP_BITS);
		bit = min % IDA_BITMAP_BITS;
		xas_lock_irqsave(&xas, flags);
		for (;;) {
			void *entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
			if (xas.node == XAS_RESTART) {
				result = step::no_space;
				break;
			}
			if (xas.index > min / IDA_BITMAP_BITS)
				bit = 0;
			if (id_of(xas.index, bit) > max) {
				result = step::no_space;
				break;
			}
			result = take_bit(&xas, entry, &bit, max, &spare);
			if (result != step::next_entry)
				break;
			bit = 0;
		}
		xas_unlock_irqrestore(&xas, flags);

		if (result == step::need_block) {
			spare = block_alloc(gfp);
			if (!spare)
				return -ENOMEM;
			continue;
		}
		if (result == step::done && xas_retry_alloc(&xas, gfp))
			continue;
		break;
	}
	xas_free_spare(&xas);
	kfree(spare);
	if (result == step::no_space)
		return -ENOSPC;
	if (xas_error(&xas))
		return xas_error(&xas);
	return int(id_of(xas.index, bit));
}

void ida_free(ida *ida, unsigned id)
{
	XA_CURSOR(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned bit = id % IDA_BITMAP_BITS;
	unsigned long flags;
	ida_bitmap *unused = nullptr;

	if (int(id) < 0)
		return;
	xas_lock_irqsave(&xas, flags);
	void *entry = xas_load(&xas);
	bool was_set;
	if (xa_is_value(entry)) {
		unsigned long bits = xa_to_value(entry);
		was_set = bit < BITS_PER_XA_VALUE && (bits & (1UL << bit));
		if (was_set) {
			bits &= ~(1UL << bit);
			(void)xas_store_entry(&xas, bits ? xa_mk_value(bits) : nullptr);
		}
	} else {
		ida_bitmap *block = static_cast<ida_bitmap *>(entry);
		was_set = block && test_bit(bit, block->bitmap);
		if (was_set) {
			__clear_bit(bit, block->bitmap);
			xas_set_mark(&xas, XA_FREE_MARK);
			if (bitmap_empty(block->bitmap, IDA_BITMAP_BITS)) {
				(void)xas_store_entry(&xas, nullptr);
				unused = block;
			}
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	kfree(unused);
	WARN(!was_set, "ida_free called for id=%d which is not allocated.\n", int(id));
}

/*
 * The lowest allocated identifier in [min, max]. An entry whose bits in the
 * range are all clear does not end the search: the entries after it are
 * looked at too.
 */
int ida_find_first_range(ida *ida, unsigned min, unsigned max)
{
	unsigned long index = min / IDA_BITMAP_BITS;
	unsigned offset = min % IDA_BITMAP_BITS;
	unsigned long flags;
	int ret = -ENOENT;

	if (int(min) < 0)
		return -EINVAL;
	if (int(max) < 0)
		max = INT_MAX;
	xa_lock_irqsave(&ida->xa, flags);
	void *entry = xa_find(&ida->xa, &index, max / IDA_BITMAP_BITS, XA_PRESENT);
	while (entry) {
		if (index > min / IDA_BITMAP_BITS)
			offset = 0;
		if (id_of(index, offset) > max)
			break;
		unsigned long value_bits;
		const unsigned long *bits;
		unsigned long size;
		if (xa_is_value(entry)) {
			value_bits = xa_to_value(entry);
			bits = &value_bits;
			size = BITS_PER_XA_VALUE;
		} else {
			bits = static_cast<ida_bitmap *>(entry)->bitmap;
			size = IDA_BITMAP_BITS;
		}
		unsigned long bit = find_next_bit(bits, size, offset);
		if (bit < size) {
			if (id_of(index, bit) <= max)
				ret = int(id_of(index, bit));
			break;
		}
		entry = xa_find_after(&ida->xa, &index, max / IDA_BITMAP_BITS, XA_PRESENT);
	}
	xa_unlock_irqrestore(&ida->xa, flags);
	return ret;
}

void ida_destroy(ida *ida)
{
	XA_CURSOR(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ~0UL)
	{
		if (!xa_is_value(entry))
			kfree(entry);
		(void)xas_store_entry(&xas, nullptr);
	}
	xas_unlock_irqrestore(&xas, flags);
}

} /* extern "C" */
