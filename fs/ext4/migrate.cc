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
#include <norva/sched.h>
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
};

/*
 * Credits for the next step: the handle grows, or its transaction commits what was done
 * and the handle starts again (the data-map lock held, if any, is dropped meanwhile).
 */
int migrate_ensure_credits(jbd2_journal_handle *h, inode *locked, int credits, int revokes)
{
	if (locked) {
		int ret = ext4_ext_credits_or_restart(h, locked, credits, credits, revokes);
		return ret < 0 ? ret : 0;
	}
	int ret = ext4_journal_ensure_credits_at(h, credits, credits, revokes);
	if (ret <= 0)
		return ret;
	return jbd2_handle_restart(h, credits, revokes, GFP_NOFS);
}

/* Inserts the open run into the temporary inode and closes it. */
int migrate_finish_range(migrate_walk *w)
{
	migrate_range &r = w->r;
	if (!r.first_pblock)
		return 0;
	inode *tmp = w->tmp;
	ext4_incore_inode *te = EXT4_I(tmp);
	u32 len = r.last_block - r.first_block + 1;
	down_write(&te->i_data_sem);
	int err = ext4_ext_insert_credits(tmp, r.first_block, len);
	if (err >= 0)
		err = migrate_ensure_credits(w->h, tmp, err, 0);
	if (!err)
		err = ext4_ext_insert_range(w->h, tmp, r.first_block, r.first_pblock, len);
	up_write(&te->i_data_sem);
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

/* Frees one metadata block of i, with the credits and the revoke it needs first. */
int migrate_free_block(jbd2_journal_handle *h, inode *i, u64 block)
{
	TRY(migrate_ensure_credits(h, nullptr, 12, int(EXT4_SB(i->sb)->cluster_ratio)));
	return ext4_free_blocks(h, i, nullptr, block, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
}

/* Frees an indirect block and, above level 1, the indirect blocks under it first. */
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
	return migrate_free_block(h, i, block);
}

/*
 * The converted file takes the temporary inode's extent tree, unless an allocation
 * changed its block map since the walk began (-EAGAIN, the file stays block-mapped). Then
 * its indirect blocks are freed: the data blocks stay, now named by the tree, whose
 * blocks are the file's from here.
 */
int ext4_ext_swap_inode_data(jbd2_journal_handle *h, inode *i, inode *tmp)
{
	ext4_incore_inode *ei = EXT4_I(i), *te = EXT4_I(tmp);
	TRY(migrate_ensure_credits(h, nullptr, 1, 0));
	down_write(&ei->i_data_sem);
	if (!(ei->i_state_flags & EXT4_STATE_MIGRATING)) {
		up_write(&ei->i_data_sem);
		return -EAGAIN;
	}
	ei->i_state_flags &= ~EXT4_STATE_MIGRATING;
	u32 single = le32_to_cpu(ei->i_data[12]), dbl = le32_to_cpu(ei->i_data[13]),
	    triple = le32_to_cpu(ei->i_data[14]);
	memcpy(ei->i_data, te->i_data, sizeof(ei->i_data));
	ei->i_flags |= EXT4_EXTENTS_FL;
	i->blocks += tmp->blocks;
	tmp->blocks = 0;
	i->data.ops = ext4_choose_mapping_ops(i);
	up_write(&ei->i_data_sem);
	/* The new root is logged before any old indirect block is freed: a restart below
	 * commits it first. */
	TRY(ext4_mark_inode_dirty(h, i));
	TRY(free_indirect(h, i, single, 1));
	TRY(free_indirect(h, i, dbl, 2));
	TRY(free_indirect(h, i, triple, 3));
	return ext4_mark_inode_dirty(h, i);
}

u64 index_block(const ext4_disk_extent_index *ix)
{
	return u64(le32_to_cpu(ix->ei_leaf_lo)) | (u64(le16_to_cpu(ix->ei_leaf_hi)) << 32);
}

/* Frees the subtree under an index entry of the temporary inode, children first. */
int free_subtree(jbd2_journal_handle *h, inode *tmp, u64 block, int depth)
{
	if (depth > 0) {
		buffer_head *bh = ext4_sb_bread(tmp->sb, block, 0);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		auto *eh = reinterpret_cast<ext4_disk_extent_header *>(bh->b_addr);
		auto *ix = reinterpret_cast<ext4_disk_extent_index *>(eh + 1);
		u32 n = le16_to_cpu(eh->eh_entries);
		int err = 0;
		for (u32 k = 0; !err && k < n; k++)
			err = free_subtree(h, tmp, index_block(&ix[k]), depth - 1);
		brelse(bh);
		TRY(err);
	}
	return migrate_free_block(h, tmp, block);
}

/* Building or swapping failed: the temporary inode's tree blocks go back; the data blocks
 * stay the file's. */
void migrate_free_tree(jbd2_journal_handle *h, inode *tmp)
{
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(EXT4_I(tmp)->i_data);
	u32 depth = le16_to_cpu(eh->eh_depth);
	if (!depth)
		return;
	auto *ix = reinterpret_cast<ext4_disk_extent_index *>(eh + 1);
	u32 n = le16_to_cpu(eh->eh_entries);
	for (u32 k = 0; k < n; k++)
		(void)free_subtree(h, tmp, index_block(&ix[k]), int(depth) - 1);
}

/* Gives back a temporary inode that never got a name: its eviction frees it (once). */
void release_temporary(jbd2_journal_handle *h, inode *tmp)
{
	clear_nlink(tmp);
	(void)ext4_mark_inode_dirty(h, tmp);
	unlock_new_inode(tmp);
	iput(tmp);
}

/* Credits of the first handle: a new inode as a file creation needs them, without a name. */
int migrate_start_credits(inode *dir)
{
	return int(ext4_credits_for_write_chunk(dir, 1)) + 8;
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
	/* Delayed data reaches its blocks first: what was reserved for a block map is not
	 * carried over to the tree. Write-back then stays away while the map changes hands;
	 * nothing here recurses into the file system for memory. */
	TRY(filemap_write_and_wait_range(&i->data, 0, S64_MAX));
	down_write(&s->writepages_lock);
	task_struct *t = get_current();
	u32 saved = t->flags & TASK_FLAG_NOFS_RECLAIM;
	t->flags |= TASK_FLAG_NOFS_RECLAIM;
	int err = 0;
	jbd2_journal_handle *h =
	    ext4_journal_start(i, EXT4_HT_MIGRATE, migrate_start_credits(sb->root->d_inode));
	if (is_error_ptr(h)) {
		err = int(ptr_error(h));
		goto out;
	}
	ext4_fc_set_ineligible(sb, EXT4_FC_REASON_MIGRATE, h);
	{
		u32 per_group = s->inodes_per_group;
		u32 goal = u32((i->ino - 1) / per_group) * per_group + 1;
		ext4_owner owner = {i->uid, i->gid};
		inode *tmp =
		    ext4_new_inode(&h, sb->root->d_inode, MODE_REG, nullptr, goal, &owner, 0);
		if (is_error_ptr(tmp)) {
			(void)ext4_journal_stop(h);
			err = int(ptr_error(tmp));
			goto out;
		}
		ext4_incore_inode *te = EXT4_I(tmp);
		u32 own_seed = te->i_csum_seed;
		/* Tree blocks built for the temporary inode carry the converted inode's
		 * checksums. */
		te->i_csum_seed = ei->i_csum_seed;
		tmp->size = i->size;
		te->i_disksize = ei->i_disksize;
		clear_nlink(tmp);
		err = ext4_ext_tree_init(h, tmp);
		int stop = ext4_journal_stop(h);
		err = err ? err : stop;
		if (!err) {
			/* From here an allocation into the file clears the state: the walk
			 * below then no longer describes its map. */
			down_write(&ei->i_data_sem);
			ei->i_state_flags |= EXT4_STATE_MIGRATING;
			up_write(&ei->i_data_sem);
			h = ext4_journal_start(i, EXT4_HT_MIGRATE, 1);
			if (is_error_ptr(h)) {
				err = int(ptr_error(h));
				h = nullptr;
			}
		} else {
			h = nullptr;
		}
		if (h) {
			migrate_walk w = {.h = h, .tmp = tmp, .r = {}};
			for (u32 k = 0; !err && k < 12; k++)
				err = visit_pointer(&w, le32_to_cpu(ei->i_data[k]));
			for (u32 k = 12; !err && k < 15; k++)
				err =
				    walk_indirect(&w, sb, le32_to_cpu(ei->i_data[k]), int(k) - 11);
			if (!err)
				err = migrate_finish_range(&w);
			if (!err)
				err = ext4_ext_swap_inode_data(h, i, tmp);
			if (err)
				migrate_free_tree(h, tmp);
			int ret = migrate_ensure_credits(h, nullptr, 1, 0);
			err = err ? err : ret;
		} else {
			h = ext4_journal_start(i, EXT4_HT_MIGRATE, 1);
		}
		down_write(&ei->i_data_sem);
		ei->i_state_flags &= ~EXT4_STATE_MIGRATING;
		up_write(&ei->i_data_sem);
		/* The temporary inode leaves empty, with its own seed, so that its eviction
		 * frees nothing of the file's. */
		memset(te->i_data, 0, sizeof(te->i_data));
		auto *eh = reinterpret_cast<ext4_disk_extent_header *>(te->i_data);
		eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
		eh->eh_max = cpu_to_le16(4);
		tmp->size = 0;
		te->i_disksize = 0;
		tmp->blocks = 0;
		te->i_csum_seed = own_seed;
		if (is_error_ptr(h)) {
			/* No handle for the last step: the inode is still freed at eviction. */
			err = err ? err : int(ptr_error(h));
			h = nullptr;
		}
		release_temporary(h, tmp);
		if (h) {
			stop = ext4_journal_stop(h);
			err = err ? err : stop;
		}
	}
out:
	t->flags = (t->flags & ~TASK_FLAG_NOFS_RECLAIM) | saved;
	up_write(&s->writepages_lock);
	return err;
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
	down_write(&s->writepages_lock);
	task_struct *t = get_current();
	u32 saved = t->flags & TASK_FLAG_NOFS_RECLAIM;
	t->flags |= TASK_FLAG_NOFS_RECLAIM;
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MIGRATE, 1);
	if (is_error_ptr(h)) {
		t->flags = (t->flags & ~TASK_FLAG_NOFS_RECLAIM) | saved;
		up_write(&s->writepages_lock);
		return int(ptr_error(h));
	}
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
	int stop = ext4_journal_stop(h);
	up_write(&ei->i_data_sem);
	t->flags = (t->flags & ~TASK_FLAG_NOFS_RECLAIM) | saved;
	up_write(&s->writepages_lock);
	return err ? err : stop;
}
}
