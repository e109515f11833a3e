/*
 * The system zone: the block ranges that hold the volume's own metadata
 * (super-block copies and descriptors, bitmaps, inode tables) and the
 * journal inode's blocks, kept in a tree ordered by first block, with
 * touching ranges of one owner merged. Block numbers found in files are
 * checked against it (and against the volume's bounds) before they are
 * used, so that a corrupt pointer never reaches metadata.
 */
#include "ext4.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/printk.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>

// Fills a set in private from the group descriptors and the journal inode's mappings, then
// publishes it whole through s->system_blks. Lookups read that pointer under the RCU read lock,
// test the volume's bounds first and then descend the tree. Release clears the pointer and leaves
// the freeing to an RCU callback, so a lookup under way keeps its tree. The zone cache has to
// exist before the first zone is added and outlive the last callback.
struct ext4_system_zone {
	rbtree_node node;
	u64 start_blk;
	u32 count;
	// 0 for group metadata, else the inode that owns these blocks and may refer to them.
	u32 ino;
};

struct ext4_system_zone_set {
	rbtree_root root;
	rcu_callback rcu;
};

namespace
{

kmem_cache *ext4_system_zone_cachep;

ext4_system_zone *zone_of(rbtree_node *n)
{
	return n ? record_of(n, ext4_system_zone, node) : nullptr;
}

// Frees the zones and the set itself. The successor is fetched before a node is freed, since
// finding it reads the node.
void free_zones(ext4_system_zone_set *set)
{
	rbtree_node *n = rb_first_postorder(&set->root);
	while (n) {
		rbtree_node *next = rb_next_postorder(n);
		kmem_cache_free(ext4_system_zone_cachep, zone_of(n));
		n = next;
	}
	kfree(set);
}

void free_set_rcu(rcu_callback *head)
{
	free_zones(record_of(head, ext4_system_zone_set, rcu));
}

void remove_zone(ext4_system_zone_set *set, ext4_system_zone *z)
{
	rb_erase(&z->node, &set->root);
	kmem_cache_free(ext4_system_zone_cachep, z);
}

// Adds the blocks mapped by inode ino, run by run. On failure the set stays partly filled, for the
// caller to free.
int ext4_protect_reserved_inode(super_block *sb, ext4_system_zone_set *set, u32 ino)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ino < EXT4_ROOT_INO || ino > le32_to_cpu(s->es->inodes_count))
		return -EINVAL;
	inode *i = __ext4_iget(sb, ino, EXT4_IGET_SPECIAL, __func__, __LINE__);
	if (is_error_ptr(i))
		return int(ptr_error(i));
	u32 bits = sb->blocksize_bits;
	// Size in blocks, rounded up: 10000 bytes in 4096-byte blocks give (10000 + 4095) >> 12 = 3.
	u64 num = (u64(i->size) + (1u << bits) - 1) >> bits;
	int err = 0;
	for (u64 k = 0; k < num;) {
		ext4_map_request map = {};
		map.m_lblk = u32(k);
		map.m_len = u32(min<u64>(num - k, 0xFFFFFFFFu));
		// With no handle and no flags this only looks up. The run found may be shorter than asked,
		// so k advances by n.
		int n = ext4_map_blocks(nullptr, i, &map, 0);
		if (n < 0) {
			err = n;
			break;
		}
		if (n == 0) {
			k++;
			continue;
		}
		err = ext4_system_zone_add(set, map.m_pblk, u32(n), ino);
		if (err == -EUCLEAN)
			__ext4_error_inode(i, __func__, __LINE__, 0, -EUCLEAN,
					   "blocks %llu-%llu from inode overlap system zone",
					   (unsigned long long)map.m_pblk,
					   (unsigned long long)(map.m_pblk + n - 1));
		if (err)
			break;
		k += u32(n);
	}
	iput(i);
	return err;
}

} // namespace

extern "C" {

// Descends to the free link for start, giving -EUCLEAN when start lies inside a zone already
// there, then merges touching neighbours of the same ino into the new node. Zone 100 of 1 block
// and a new 101 of 1 block become 100 of 2.
int ext4_system_zone_add(ext4_system_zone_set *set, u64 start, u32 count, u32 ino)
{
	rbtree_node **link = &set->root.node, *parent = nullptr;
	while (*link) {
		parent = *link;
		ext4_system_zone *z = zone_of(parent);
		if (start < z->start_blk)
			link = &parent->left;
		else if (start >= z->start_blk + z->count)
			link = &parent->right;
		else
			return -EUCLEAN;
	}
	auto *fresh =
	    static_cast<ext4_system_zone *>(kmem_cache_alloc(ext4_system_zone_cachep, GFP_KERNEL));
	if (!fresh)
		return -ENOMEM;
	fresh->start_blk = start;
	fresh->count = count;
	fresh->ino = ino;
	rb_link_node(&fresh->node, parent, link);
	rb_insert_color(&fresh->node, &set->root);
	ext4_system_zone *prev = zone_of(rb_prev(&fresh->node));
	if (prev && prev->start_blk + prev->count == fresh->start_blk && prev->ino == ino) {
		// Changing the key in place keeps the tree's order, because nothing lies between the two
		// nodes and prev is removed at once.
		fresh->start_blk = prev->start_blk;
		fresh->count += prev->count;
		remove_zone(set, prev);
	}
	ext4_system_zone *next = zone_of(rb_next(&fresh->node));
	if (next && fresh->start_blk + fresh->count == next->start_blk && next->ino == ino) {
		fresh->count += next->count;
		remove_zone(set, next);
	}
	return 0;
}

ext4_system_zone_set *ext4_system_zone_set_alloc(void)
{
	return static_cast<ext4_system_zone_set *>(
	    kzalloc(sizeof(ext4_system_zone_set), GFP_KERNEL));
}

// Frees with no grace period, so it is only for a set that readers cannot reach. Null is accepted.
void ext4_system_zone_set_free(ext4_system_zone_set *set)
{
	if (set)
		free_zones(set);
}

int ext4_system_zone_build(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_system_zone_set *set = ext4_system_zone_set_alloc();
	if (!set)
		return -ENOMEM;
	int err = 0;
	for (u32 g = 0; g < s->groups_count && !err; g++) {
		u32 base = ext4_group_base_meta_blocks(s, g);
		if (base)
			err = ext4_system_zone_add(set, ext4_group_first_block(s, g), base, 0);
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (!err && !d)
			err = -EIO;
		if (!err)
			err = ext4_system_zone_add(set, ext4_block_bitmap(s, d), 1, 0);
		if (!err)
			err = ext4_system_zone_add(set, ext4_inode_bitmap(s, d), 1, 0);
		if (!err)
			err =
			    ext4_system_zone_add(set, ext4_inode_table(s, d), s->itb_per_group, 0);
	}
	u32 journal = le32_to_cpu(s->es->journal_inum);
	if (!err && ext4_has_compat(s, EXT4_COMPAT_HAS_JOURNAL) && journal)
		err = ext4_protect_reserved_inode(sb, set, journal);
	if (err) {
		free_zones(set);
		return err;
	}
	// Published only when complete. The old pointer is overwritten, not freed, so an earlier set
	// must be released beforehand.
	rcu_assign_pointer(s->system_blks, set);
	if (s->mount_opt & EXT4_OPT_DEBUG) {
		printk(KERN_INFO "System zones: ");
		const char *sep = "";
		for (rbtree_node *n = rb_first(&set->root); n; n = rb_next(n)) {
			ext4_system_zone *z = zone_of(n);
			pr_cont("%s%llu-%llu", sep, (unsigned long long)z->start_blk,
				(unsigned long long)(z->start_blk + z->count - 1));
			sep = ", ";
		}
		pr_cont("\n");
	}
	return 0;
}

void ext4_system_zone_release(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_system_zone_set *set = s->system_blks;
	rcu_assign_pointer(s->system_blks, nullptr);
	if (set)
		call_rcu(&set->rcu, free_set_rcu);
}

bool ext4_zone_range_valid(const ext4_fs_info *s, const ext4_system_zone_set *set, u32 ino,
			   u64 start, u32 count)
{
	u64 end;
	// end is exclusive: with 1000 blocks, start 998 and count 2 give 1000 and pass, while count 3
	// gives 1001 and fails.
	if (start <= s->first_data_block || __builtin_add_overflow(start, u64(count), &end) ||
	    end > s->blocks_count)
		return false;
	// An empty range must leave here, as end - 1 would fall before start.
	if (!set || !count)
		return true;
	const rbtree_node *n = set->root.node;
	while (n) {
		const ext4_system_zone *z = record_of(n, ext4_system_zone, node);
		// The first overlapping zone met decides. Requiring a non-zero ino keeps a caller without
		// an inode from matching group metadata, whose ino is also 0.
		if (end - 1 < z->start_blk)
			n = n->left;
		else if (start >= z->start_blk + z->count)
			n = n->right;
		else
			return ino && ino == z->ino;
	}
	return true;
}

bool ext4_block_range_valid(super_block *sb, inode *i, u64 start, u32 count)
{
	ext4_fs_info *s = EXT4_SB(sb);
	rcu_read_lock();
	bool ok = ext4_zone_range_valid(s, rcu_dereference(s->system_blks), i ? u32(i->ino) : 0,
					start, count);
	rcu_read_unlock();
	return ok;
}

bool ext4_inode_block_range_valid(inode *i, u64 start, u32 count)
{
	return ext4_block_range_valid(i->sb, i, start, count);
}

int ext4_block_array_check(const char *function, unsigned line, inode *i, const le32 *blocks,
			   u32 count)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (s->journal && s->journal->journal_inode == i)
		return 0;
	for (u32 k = 0; k < count; k++) {
		u32 b = le32_to_cpu(blocks[k]);
		if (b && !ext4_inode_block_range_valid(i, b, 1)) {
			__ext4_error_inode(i, function, line, b, -EUCLEAN, "invalid block");
			return -EUCLEAN;
		}
	}
	return 0;
}

int ext4_system_zone_init_cache(void)
{
	ext4_system_zone_cachep =
	    __kmem_cache_create_args("ext4_system_zone", sizeof(ext4_system_zone), nullptr, 0);
	return ext4_system_zone_cachep ? 0 : -ENOMEM;
}

void ext4_system_zone_cache_destroy(void)
{
	// Waits for queued free_set_rcu callbacks, which still hand zones back to the cache destroyed
	// next.
	rcu_barrier();
	kmem_cache_destroy(ext4_system_zone_cachep);
	ext4_system_zone_cachep = nullptr;
}

} // extern "C"
