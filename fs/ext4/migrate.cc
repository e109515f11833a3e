/*
 * Migration between block maps and extent trees. Forward: the block map is
 * walked in logical order and every physically contiguous run becomes one
 * extent of a temporary inode, whose root then replaces the block map; the
 * old indirect blocks are freed and no data block moves. Backward: an
 * extent root holding one written extent within the 12 direct pointers
 * becomes those pointers again.
 */
#include "ext4.h"

#include <norva/err.h>
#include <norva/page_cache.h>
#include <norva/string.h>

namespace
{

/* The run being collected while the block map is walked. */
struct migrate_range {
	u32 first_block;
	u32 last_block;
	u32 current_block;
	u64 first_pblock;
	u64 last_pblock;
};

struct migrate_walk {
	jbd2_journal_handle *h;
	inode *tmp;
	migrate_range r;
	int err;
};

/* Inserts the open run into the temporary inode and closes it. */
int migrate_finish_range(migrate_walk *w)
{
	migrate_range &r = w->r;
	if (!r.first_pblock)
		return 0;
	int err = ext4_ext_insert_range(w->h, w->tmp, r.first_block, r.first_pblock,
					r.last_block - r.first_block + 1);
	r.first_pblock = 0;
	return err;
}

/* One pointer slot: a hole advances, a block extends the open run or starts a new one. */
int visit_pointer(migrate_walk *w, u32 p)
{
	migrate_range &r = w->r;
	if (p) {
		if (r.first_pblock && p == r.last_pblock + 1 &&
		    r.current_block == r.last_block + 1) {
			r.last_pblock = p;
			r.last_block = r.current_block;
		} else {
			TRY(migrate_finish_range(w));
			r.first_pblock = r.last_pblock = p;
			r.first_block = r.last_block = r.current_block;
		}
	}
	r.current_block++;
	return 0;
}

/* The blocks one pointer at this level maps (level 0: a data block). */
u64 span(u32 per_block, int level)
{
	u64 n = 1;
	for (int k = 0; k < level; k++)
		n *= per_block;
	return n;
}

/* Walks the tree of an indirect block at level 1 (single) to 3 (triple). */
int walk_indirect(migrate_walk *w, super_block *sb, u32 block, int level)
{
	u32 per = ext4_block_size(sb) / 4;
	if (!block) {
		w->r.current_block += u32(span(per, level));
		return 0;
	}
	buffer_head *bh = ext4_sb_bread(sb, block, 0);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	const le32 *slots = reinterpret_cast<const le32 *>(bh->b_addr);
	int err = 0;
	for (u32 k = 0; !err && k < per; k++)
		err = level == 1 ? visit_pointer(w, le32_to_cpu(slots[k]))
				 : walk_indirect(w, sb, le32_to_cpu(slots[k]), level - 1);
	brelse(bh);
	return err;
}

/* Frees an indirect block and, above level 1, the indirect blocks under it. */
int free_indirect(jbd2_journal_handle *h, inode *i, u32 block, int level)
{
	if (!block)
		return 0;
	super_block *sb = i->sb;
	if (level > 1) {
		buffer_head *bh = ext4_sb_bread(sb, block, 0);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		const le32 *slots = reinterpret_cast<const le32 *>(bh->b_addr);
		u32 per = ext4_block_size(sb) / 4;
		int err = 0;
		for (u32 k = 0; !err && k < per; k++)
			err = free_indirect(h, i, le32_to_cpu(slots[k]), level - 1);
		brelse(bh);
		TRY(err);
	}
	TRY(ext4_free_blocks(h, i, nullptr, block, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET));
	return 0;
}

/* The tree blocks of the temporary inode, gathered before they are freed. */
struct tree_blocks {
	u64 block[64];
	u32 count;
	bool overflow;
};

void collect_tree_block(void *arg, u64 pblk, u32, bool meta)
{
	auto *t = static_cast<tree_blocks *>(arg);
	if (!meta)
		return;
	if (t->count < 64)
		t->block[t->count++] = pblk;
	else
		t->overflow = true;
}

/*
 * The converted file takes the temporary inode's extent tree; its indirect blocks are freed
 * (the data blocks stay, now named by the tree). The tree's blocks are the file's from here.
 */
int ext4_ext_swap_inode_data(jbd2_journal_handle *h, inode *i, inode *tmp)
{
	ext4_incore_inode *ei = EXT4_I(i), *te = EXT4_I(tmp);
	u32 single = le32_to_cpu(ei->i_data[12]), dbl = le32_to_cpu(ei->i_data[13]),
	    triple = le32_to_cpu(ei->i_data[14]);
	memcpy(ei->i_data, te->i_data, sizeof(ei->i_data));
	ei->i_flags |= EXT4_EXTENTS_FL;
	i->blocks += tmp->blocks;
	i->data.ops = ext4_choose_mapping_ops(i);
	int err = free_indirect(h, i, single, 1);
	if (!err)
		err = free_indirect(h, i, dbl, 2);
	if (!err)
		err = free_indirect(h, i, triple, 3);
	int derr = ext4_mark_inode_dirty(h, i);
	tmp->blocks = 0;
	return err ? err : derr;
}

/* Building failed: the temporary inode's tree blocks go back; the data blocks stay the file's. */
void migrate_free_tree(jbd2_journal_handle *h, inode *tmp)
{
	tree_blocks t = {};
	if (!ext4_ext_walk_blocks(tmp, collect_tree_block, &t) && !t.overflow)
		for (u32 k = 0; k < t.count; k++)
			(void)ext4_free_blocks(h, tmp, nullptr, t.block[k], 1,
					       EXT4_FREE_METADATA | EXT4_FREE_FORGET);
}

/* Credits for the whole conversion in one handle: the tree of the temporary inode, the
 * indirect blocks freed, the inodes, bitmaps, descriptors and super block. */
int migrate_credits(inode *i, u32 runs, u32 indirect)
{
	return int(ext4_ext_index_credits(i, runs) + 3 * indirect + 16);
}

/* Counts the runs and the indirect blocks of the block map. */
struct run_counter {
	u32 runs;
	u32 indirect;
	u64 last_pblock;
	u32 last_block;
	u32 current_block;
};

int count_runs(run_counter *c, super_block *sb, u32 block, int level)
{
	u32 per = ext4_block_size(sb) / 4;
	if (level == 0) {
		if (block && !(c->runs && block == c->last_pblock + 1 &&
			       c->current_block == c->last_block + 1))
			c->runs++;
		if (block) {
			c->last_pblock = block;
			c->last_block = c->current_block;
		}
		c->current_block++;
		return 0;
	}
	if (!block) {
		c->current_block += u32(span(per, level));
		return 0;
	}
	c->indirect++;
	buffer_head *bh = ext4_sb_bread(sb, block, 0);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	const le32 *slots = reinterpret_cast<const le32 *>(bh->b_addr);
	int err = 0;
	for (u32 k = 0; !err && k < per; k++)
		err = count_runs(c, sb, le32_to_cpu(slots[k]), level - 1);
	brelse(bh);
	return err;
}

/* Gives back a temporary inode that never got a name: its eviction frees it (once). */
void release_temporary(jbd2_journal_handle *h, inode *tmp)
{
	clear_nlink(tmp);
	(void)ext4_mark_inode_dirty(h, tmp);
	unlock_new_inode(tmp);
	iput(tmp);
}

} // namespace

extern "C" {

int ext4_ext_migrate(inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_EXTENTS) || (ei->i_flags & EXT4_EXTENTS_FL) ||
	    (ei->i_flags & EXT4_INLINE_DATA_FL))
		return -EINVAL;
	if (mode_is_lnk(i->mode) && !i->blocks)
		return 0;
	/* Delayed data reaches its blocks first, so that the map no longer changes. */
	TRY(filemap_write_and_wait_range(&i->data, 0, S64_MAX));
	run_counter c = {};
	down_read(&ei->i_data_sem);
	int err = 0;
	for (u32 k = 0; !err && k < 15; k++)
		err = count_runs(&c, sb, le32_to_cpu(ei->i_data[k]), k < 12 ? 0 : int(k) - 11);
	up_read(&ei->i_data_sem);
	TRY(err);
	jbd2_journal_handle *h =
	    ext4_journal_start(i, EXT4_HT_MIGRATE, migrate_credits(i, c.runs, c.indirect));
	if (is_error_ptr(h))
		return int(ptr_error(h));
	ext4_fc_set_ineligible(sb, EXT4_FC_REASON_MIGRATE, h);
	inode *tmp = __ext4_new_inode(h, sb->root->d_inode, MODE_REG, nullptr);
	if (is_error_ptr(tmp)) {
		(void)ext4_journal_stop(h);
		return int(ptr_error(tmp));
	}
	ext4_incore_inode *te = EXT4_I(tmp);
	u32 own_seed = te->i_csum_seed;
	/* Tree blocks built for the temporary inode carry the converted inode's checksums. */
	te->i_csum_seed = ei->i_csum_seed;
	tmp->size = i->size;
	te->i_disksize = ei->i_disksize;
	/* The whole walk, the swap and the frees under the exclusive map lock: no block
	 * allocation of the file can change the map meanwhile. */
	down_write(&ei->i_data_sem);
	migrate_walk w = {.h = h, .tmp = tmp, .r = {}, .err = 0};
	for (u32 k = 0; !err && k < 12; k++)
		err = visit_pointer(&w, le32_to_cpu(ei->i_data[k]));
	for (u32 k = 12; !err && k < 15; k++)
		err = walk_indirect(&w, sb, le32_to_cpu(ei->i_data[k]), int(k) - 11);
	if (!err)
		err = migrate_finish_range(&w);
	if (!err)
		err = ext4_ext_swap_inode_data(h, i, tmp);
	else
		migrate_free_tree(h, tmp);
	up_write(&ei->i_data_sem);
	memset(te->i_data, 0, sizeof(te->i_data));
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(te->i_data);
	eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
	eh->eh_max = cpu_to_le16(4);
	tmp->size = 0;
	te->i_disksize = 0;
	tmp->blocks = 0;
	te->i_csum_seed = own_seed;
	release_temporary(h, tmp);
	int stop = ext4_journal_stop(h);
	return err ? err : stop;
}

int ext4_ind_migrate(inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_EXTENTS) || !(ei->i_flags & EXT4_EXTENTS_FL))
		return -EINVAL;
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC))
		return -EOPNOTSUPP;
	if (s->mount_opt & EXT4_OPT_DELALLOC)
		TRY(filemap_write_and_wait_range(&i->data, 0, S64_MAX));
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MIGRATE, 1);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	ext4_fc_set_ineligible(sb, EXT4_FC_REASON_MIGRATE, h);
	down_write(&ei->i_data_sem);
	int err = ext4_ext_check_inode(i);
	if (!err) {
		auto *eh = reinterpret_cast<ext4_disk_extent_header *>(ei->i_data);
		auto *ex = reinterpret_cast<ext4_disk_extent *>(eh + 1);
		u32 entries = le16_to_cpu(eh->eh_entries);
		bool wide = ext4_has_incompat(s, EXT4_INCOMPAT_64BIT) && (s->blocks_count >> 32);
		u32 first = entries ? le32_to_cpu(ex->ee_block) : 0;
		/* The raw length: an unwritten extent's is above the largest written one. */
		u32 len = entries ? le16_to_cpu(ex->ee_len) : 0;
		if (wide || eh->eh_depth.raw || entries > 1 ||
		    (entries == 1 && (len > EXT4_EXT_INIT_MAX_LEN || first + len - 1 > 11))) {
			err = -EOPNOTSUPP;
		} else {
			u64 start = entries ? (u64(le16_to_cpu(ex->ee_start_hi)) << 32) |
						  le32_to_cpu(ex->ee_start_lo)
					    : 0;
			ei->i_flags &= ~EXT4_EXTENTS_FL;
			memset(ei->i_data, 0, sizeof(ei->i_data));
			for (u32 k = 0; k < len; k++)
				ei->i_data[first + k] = cpu_to_le32(u32(start + k));
			i->data.ops = ext4_choose_mapping_ops(i);
			err = ext4_mark_inode_dirty(h, i);
		}
	}
	up_write(&ei->i_data_sem);
	int stop = ext4_journal_stop(h);
	return err ? err : stop;
}
}
