/*
 * The block-tree cache: disjoint blocks of consecutive registers (values of
 * the cache word size and a presence bitmap) in a red-black tree ordered by
 * base register. A write next to a block within reach grows that block, so
 * neighbouring registers share one block and sync as one raw write.
 */
#include "internal.h"

#include <norva/bitmap.h>
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Finds the block whose span covers a register and reads or sets one slot in it; a slot counts as
// held when its presence bit is set. A write that no block covers extends the nearest block in
// reach or adds a new one, keeping spans disjoint, which the lookup depends on. Drops clear
// presence bits and leave the blocks in place, so blocks live until the cache is torn down. Sync
// hands the overlapping part of each block to regcache_sync_block.
struct regcache_tree_block {
	void *block;
	unsigned long *cache_present;
	u32 base_reg;
	u32 blklen;
	rbtree_node node;
};

// cached remembers the last block found, grown or added. It cannot dangle while the cache is in
// use, because blocks in the tree are freed by tree_exit alone.
struct tree_ctx {
	rbtree_root root;
	regcache_tree_block *cached;
};

/* The size of a block record, by which the reach of a write is measured. */
constexpr u32 block_record_bytes = 28;

tree_ctx *ctx_of(regmap *map)
{
	return static_cast<tree_ctx *>(map->cache);
}

// The last register of the span, inclusive: base 0x10 with 4 slots and stride 4 gives 0x1c. blklen
// must be at least 1.
u32 block_top(regmap *map, const regcache_tree_block *b)
{
	return b->base_reg + (b->blklen - 1) * u32(map->reg_stride);
}

// A result means that the span covers reg, not that a value is held; readers must still test the
// presence bit.
regcache_tree_block *lookup(regmap *map, u32 reg)
{
	tree_ctx *ctx = ctx_of(map);
	regcache_tree_block *b = ctx->cached;
	if (b && reg >= b->base_reg && reg <= block_top(map, b))
		return b;
	rbtree_node *n = ctx->root.node;
	while (n) {
		b = record_of(n, regcache_tree_block, node);
		if (reg < b->base_reg)
			n = n->left;
		else if (reg > block_top(map, b))
			n = n->right;
		else {
			ctx->cached = b;
			return b;
		}
	}
	return nullptr;
}

// The caller must have made sure that the new span overlaps no block, since this compares base
// registers alone.
void insert(regmap *map, regcache_tree_block *b)
{
	rbtree_node **link = &ctx_of(map)->root.node, *parent = nullptr;
	while (*link) {
		auto *o = record_of(*link, regcache_tree_block, node);
		parent = *link;
		link = b->base_reg < o->base_reg ? &(*link)->left : &(*link)->right;
	}
	rb_link_node(&b->node, parent, link);
	rb_insert_color(&b->node, &ctx_of(map)->root);
}

void set_value(regmap *map, regcache_tree_block *b, u32 idx, u32 value)
{
	regcache_value_set(map, b->block, idx, value);
	__set_bit(idx, b->cache_present);
}

/* Grows a block to take reg in, below or above its span. */
int grow(regmap *map, regcache_tree_block *b, u32 reg, u32 value)
{
	u32 stride = u32(map->reg_stride);
	u32 word = map->cache_word_size;
	// For a block 0x10-0x1c with stride 4 and reg 0x8, new_base is 0x8, len is 6 and offset is 2,
	// so the old values move up two slots.
	u32 new_base = reg < b->base_reg ? reg : b->base_reg;
	u32 top = reg > block_top(map, b) ? reg : block_top(map, b);
	u32 len = (top - new_base) / stride + 1;
	u32 offset = (b->base_reg - new_base) / stride;

	// Slots between the old span and reg stay uninitialised; their clear presence bits keep them
	// from being read.
	void *values = kmalloc(len * word, map->alloc_flags);
	if (!values)
		return -ENOMEM;
	memcpy(static_cast<u8 *>(values) + offset * word, b->block, b->blklen * word);
	kfree(b->block);
	b->block = values;

	if (BITS_TO_LONGS(len) > BITS_TO_LONGS(b->blklen) || offset) {
		unsigned long *present = bitmap_zalloc(len, map->alloc_flags);
		if (!present)
			return -ENOMEM; /* the grown value array is kept */
		bitmap_shift_left(present, b->cache_present, offset, len);
		bitmap_free(b->cache_present);
		b->cache_present = present;
	}
	// Changing the base does not disturb the tree order: tree_write grows the nearest block, so no
	// other block lies between it and reg.
	b->base_reg = new_base;
	b->blklen = len;
	set_value(map, b, (reg - new_base) / stride, value);
	ctx_of(map)->cached = b;
	return 0;
}

regcache_tree_block *new_block(regmap *map, u32 reg)
{
	// The fallback is a block of one slot, used when no readable span contains reg or the span is
	// partly taken.
	u32 base = reg, len = 1;
	/* A block for a whole readable span, unless another block already holds part of it. */
	if (map->rd_table) {
		for (u32 i = 0; i < map->rd_table->n_yes_ranges; i++) {
			const regmap_reg_range *r = &map->rd_table->yes_ranges[i];
			if (reg < r->first || reg > r->last)
				continue;
			bool free = true;
			for (rbtree_node *n = rb_first(&ctx_of(map)->root); n && free;
			     n = rb_next(n)) {
				auto *o = record_of(n, regcache_tree_block, node);
				if (!(block_top(map, o) < r->first || o->base_reg > r->last))
					free = false;
			}
			if (free) {
				base = r->first;
				// A readable span 0x00-0x3c with stride 4 makes 16 slots, so later writes in that
				// span find this block without growing it.
				len = (r->last - r->first) / u32(map->reg_stride) + 1;
			}
			break;
		}
	}
	auto *b = static_cast<regcache_tree_block *>(
	    kzalloc(sizeof(regcache_tree_block), map->alloc_flags));
	if (!b)
		return nullptr;
	b->block = kmalloc(len * map->cache_word_size, map->alloc_flags);
	b->cache_present = bitmap_zalloc(len, map->alloc_flags);
	if (!b->block || !b->cache_present) {
		kfree(b->block);
		bitmap_free(b->cache_present);
		kfree(b);
		return nullptr;
	}
	// The block is returned outside the tree with no bit set; tree_write stores the value and then
	// inserts it.
	b->base_reg = base;
	b->blklen = len;
	return b;
}

int tree_init(regmap *map)
{
	auto *ctx = static_cast<tree_ctx *>(kzalloc(sizeof(tree_ctx), map->alloc_flags));
	if (!ctx)
		return -ENOMEM;
	map->cache = ctx;
	return 0;
}

// A null ctx is normal when set-up found nothing to cache and did not run tree_init.
int tree_exit(regmap *map)
{
	tree_ctx *ctx = ctx_of(map);
	if (!ctx)
		return 0;
	rbtree_node *n;
	while ((n = ctx->root.node)) {
		auto *b = record_of(n, regcache_tree_block, node);
		rb_erase(n, &ctx->root);
		kfree(b->block);
		bitmap_free(b->cache_present);
		kfree(b);
	}
	kfree(ctx);
	map->cache = nullptr;
	return 0;
}

int tree_read(regmap *map, u32 reg, u32 *value)
{
	regcache_tree_block *b = lookup(map, reg);
	if (!b)
		return -ENOENT;
	u32 idx = (reg - b->base_reg) / u32(map->reg_stride);
	// Inside a block a register can still be missing, as a gap left by growing, an unwritten part
	// of a readable span, or a dropped value.
	if (!test_bit(idx, b->cache_present))
		return -ENOENT;
	*value = regcache_value_get(map, b->block, idx);
	return 0;
}

int tree_write(regmap *map, u32 reg, u32 value)
{
	regcache_tree_block *b = lookup(map, reg);
	if (b) {
		set_value(map, b, (reg - b->base_reg) / u32(map->reg_stride), value);
		return 0;
	}
	// The reach is the number of registers whose values fill as many bytes as a block record: with
	// 2-byte words and stride 1 it is 14 registers, with 4-byte words and stride 4 it is 28, or 7
	// registers.
	u32 limit = u32(map->reg_stride) * block_record_bytes / map->cache_word_size;
	// Both ends are clamped, so a register near 0 or 0xffffffff does not wrap to the far side.
	u32 lo = reg > limit ? reg - limit : 0;
	u32 hi = reg + limit < reg ? ~0u : reg + limit;
	regcache_tree_block *best = nullptr;
	u32 best_dist = ~0u;
	for (rbtree_node *n = rb_first(&ctx_of(map)->root); n; n = rb_next(n)) {
		auto *o = record_of(n, regcache_tree_block, node);
		u32 top = block_top(map, o);
		if (top < lo || o->base_reg > hi)
			continue;
		u32 dist = reg < o->base_reg ? o->base_reg - reg : reg - top;
		// The strict test lets the lower block win a tie, since the walk goes upwards.
		if (dist < best_dist) {
			best = o;
			best_dist = dist;
		}
	}
	if (best)
		return grow(map, best, reg, value);
	b = new_block(map, reg);
	if (!b)
		return -ENOMEM;
	set_value(map, b, (reg - b->base_reg) / u32(map->reg_stride), value);
	insert(map, b);
	ctx_of(map)->cached = b;
	return 0;
}

int tree_populate(regmap *map)
{
	for (u32 i = 0; i < map->num_reg_defaults; i++)
		TRY(tree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].value));
	return 0;
}

/* The part [start, end) of a block's indexes that [min, max] covers; false when none. */
bool overlap(regmap *map, const regcache_tree_block *b, u32 min, u32 max, u32 *start, u32 *end)
{
	u32 top = block_top(map, b);
	if (top < min || b->base_reg > max)
		return false;
	// The start rounds up and the end rounds down to whole registers. For base 0x10, 4 slots and
	// stride 4, the range 0x12-0x18 gives [1, 3), which is 0x14 and 0x18; 0x11-0x13 gives [1, 1)
	// and so false.
	u32 stride = u32(map->reg_stride);
	*start = min > b->base_reg ? (min - b->base_reg + stride - 1) / stride : 0;
	*end = max < top ? (max - b->base_reg) / stride + 1 : b->blklen;
	return *start < *end;
}

int tree_sync(regmap *map, u32 min, u32 max)
{
	map->async = true;
	int ret = 0;
	for (rbtree_node *n = rb_first(&ctx_of(map)->root); n && !ret; n = rb_next(n)) {
		auto *b = record_of(n, regcache_tree_block, node);
		u32 start, end;
		if (overlap(map, b, min, max, &start, &end))
			ret = regcache_sync_block(map, b->block, b->cache_present, b->base_reg,
						  start, end);
	}
	// The flag is cleared and regmap_async_done is called even after a failed block; the block's
	// error takes precedence over the one returned there.
	map->async = false;
	int aret = regmap_async_done(map);
	return ret ? ret : aret;
}

int tree_drop(regmap *map, u32 min, u32 max)
{
	for (rbtree_node *n = rb_first(&ctx_of(map)->root); n; n = rb_next(n)) {
		auto *b = record_of(n, regcache_tree_block, node);
		u32 start, end;
		// Clears bits alone, so the span and its memory stay and a later write to the register
		// reuses its slot.
		if (overlap(map, b, min, max, &start, &end))
			bitmap_clear(b->cache_present, start, end - start);
	}
	return 0;
}

} // namespace

/* For tests: the span of the block holding a register (false: none). */
bool regcache_tree_block_span(regmap *map, u32 reg, u32 *base, u32 *len)
{
	regcache_tree_block *b = lookup(map, reg);
	if (!b)
		return false;
	*base = b->base_reg;
	*len = b->blklen;
	return true;
}

const regcache_backend regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = tree_init,
    .exit = tree_exit,
    .populate = tree_populate,
    .read = tree_read,
    .write = tree_write,
    .sync = tree_sync,
    .drop = tree_drop,
};
