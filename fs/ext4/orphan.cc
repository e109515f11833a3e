/*
 * ext4 orphans, the classic chain: an inode whose last name went while it
 * is still open joins a chain that starts at the super block's last-orphan
 * field and goes on through each inode's deletion-time field, so that the
 * next mount frees it if the eviction never came. The chain is kept in
 * memory too (newest first, as on disk), so removal finds the inode before
 * the one removed. At mount the chain is walked and each inode deleted (no
 * names) or truncated to its size. With the orphan file an orphan takes a
 * slot in one of its blocks instead (one block changes, no chain); a full
 * orphan file falls back to the chain.
 */
#include "ext4.h"

#include <norva/atomic.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/crc32c.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/slab.h>
#include <norva/mutex.h>
#include <norva/page_cache.h>
#include <norva/printk.h>

/* One block of the orphan file: its free slots and its buffer. */
struct ext4_orphan_block_info {
	atomic_t free_slots;
	buffer_head *bh;
};

namespace
{

/*
 * Orphan records change under the inode lock (held shared or exclusive), unless the inode is
 * new or being freed, when nobody else can reach it; a caller breaking this is reported once.
 */
void check_orphan_locking(inode *i)
{
	bool held = __atomic_load_n(&i->i_rwsem.count_word, __ATOMIC_RELAXED) & RWSEM_HELD_MASK;
	u32 state = __atomic_load_n(&i->state, __ATOMIC_RELAXED);
	WARN_ONCE(!held && !(state & (I_STATE_NEW | I_STATE_WILL_FREE | I_STATE_FREEING)),
		  "EXT4-fs: orphan record of inode %llu changed without the inode lock\n",
		  (unsigned long long)i->ino);
}

int dirty_super(jbd2_journal_handle *h, super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ext4_has_metadata_csum(s))
		s->es->checksum = cpu_to_le32(ext4_superblock_csum(s->es));
	return ext4_handle_dirty_metadata(h, nullptr, s->sbh);
}

constexpr u32 ORPHAN_BLOCK_MAGIC = 0x0B10CA04;
constexpr u32 ORPHAN_FILE_MAX_BLOCKS = 512;

u32 slots_per_block(const super_block *sb)
{
	return (u32(1) << sb->blocksize_bits) / 4 - 2;
}

u32 orphan_block_csum(const ext4_fs_info *s, u64 blocknr, const void *data, u32 size)
{
	le64 where = cpu_to_le64(blocknr);
	u32 crc = crc32c(s->orphan_csum_seed, &where, 8);
	return crc32c(crc, data, size - 8);
}

/* One free slot of a block's count, if it has any. */
bool take_free_slot(atomic_t *free)
{
	int n = atomic_read(free);
	while (n > 0)
		if (atomic_try_cmpxchg(free, &n, n - 1))
			return true;
	return false;
}

/* A slot in the orphan file; -ENOSPC when every block is full (the chain serves then). */
int orphan_file_add(jbd2_journal_handle *h, inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	u32 n = slots_per_block(sb);
	for (u32 b = 0; b < s->orphan_blocks; b++) {
		ext4_orphan_block_info *ob = &s->orphan_info[b];
		if (!take_free_slot(&ob->free_slots))
			continue;
		int err = ext4_journal_get_write_access(h, sb, ob->bh, EXT4_TRIGGER_ORPHAN);
		if (err) {
			atomic_inc(&ob->free_slots);
			return err;
		}
		/* A zero slot is claimed by compare-and-exchange, cyclically from slot 0; a claim
		 * lost to another adder goes on scanning, for at most three passes more. */
		auto *slots = reinterpret_cast<volatile u32 *>(ob->bh->b_addr);
		u32 want = cpu_to_le32(u32(i->ino)).raw;
		for (u32 tries = 0; tries < 4 * n; tries++) {
			u32 k = tries % n;
			if (slots[k] || arch_cmpxchg32(&slots[k], 0, want) != 0)
				continue;
			EXT4_I(i)->i_orphan_slot = b * n + k;
			EXT4_I(i)->i_state_flags |= EXT4_STATE_ORPHAN_FILE;
			return ext4_handle_dirty_metadata(h, nullptr, ob->bh);
		}
		/* The count said free, the block did not: leave it to the chain. */
		atomic_inc(&ob->free_slots);
		return -ENOSPC;
	}
	return -ENOSPC;
}

int orphan_file_del(jbd2_journal_handle *h, inode *i, bool on_disk)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	u32 n = slots_per_block(sb);
	u32 b = ei->i_orphan_slot / n, k = ei->i_orphan_slot % n;
	ei->i_state_flags &= ~EXT4_STATE_ORPHAN_FILE;
	ei->i_orphan_slot = 0;
	if (!on_disk)
		return 0;
	if (b >= s->orphan_blocks) {
		WARN_ON_ONCE(true);
		return 0;
	}
	ext4_orphan_block_info *ob = &s->orphan_info[b];
	TRY(ext4_journal_get_write_access(h, sb, ob->bh, EXT4_TRIGGER_ORPHAN));
	reinterpret_cast<le32 *>(ob->bh->b_addr)[k] = {};
	atomic_inc(&ob->free_slots);
	return ext4_handle_dirty_metadata(h, nullptr, ob->bh);
}

/* Finishes one orphan the mount found: truncated to its size, or deleted by its eviction. */
void ext4_process_orphan(inode *i, u32 *truncated, u32 *deleted)
{
	bool debug = EXT4_SB(i->sb)->mount_opt & EXT4_OPT_DEBUG;
	if (i->nlink) {
		if (debug)
			ext4_msg(i->sb, KERN_DEBUG, "%s: truncating inode %llu to %lld bytes",
				 __func__, (unsigned long long)i->ino, (long long)i->size);
		down_write(&i->i_rwsem);
		truncate_inode_pages(i->mapping, i->size);
		int err = ext4_truncate(i);
		if (err) {
			/* The record stays on disk for the checker; only memory lets go. */
			(void)ext4_orphan_del(nullptr, i);
			ext4_std_error(i->sb, err);
		} else {
			jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_TRUNCATE, 4);
			if (!is_error_ptr(h)) {
				(void)ext4_orphan_del(h, i);
				(void)ext4_journal_stop(h);
			}
		}
		up_write(&i->i_rwsem);
		(*truncated)++;
	} else {
		if (debug)
			ext4_msg(i->sb, KERN_DEBUG, "%s: deleting unreferenced inode %llu",
				 __func__, (unsigned long long)i->ino);
		(*deleted)++;
	}
	/* An unnamed inode is deleted by its eviction, which gives up its record. */
	iput(i);
}

} // namespace

extern "C" {

void ext4_orphan_setup(ext4_fs_info *s)
{
	INIT_LIST_HEAD(&s->orphans);
	mutex_init_generic(&s->orphan_lock);
	s->orphan_blocks = 0;
	s->orphan_info = nullptr;
}

int ext4_init_orphan_info(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!ext4_has_compat(s, EXT4_COMPAT_ORPHAN_FILE) || s->orphan_info)
		return 0;
	u32 ino = le32_to_cpu(s->es->orphan_file_inum);
	inode *oi = __ext4_iget(sb, ino, EXT4_IGET_SPECIAL, __func__, __LINE__);
	if (is_error_ptr(oi)) {
		ext4_msg(sb, KERN_ERR, "get orphan inode failed");
		return int(ptr_error(oi));
	}
	u32 bits = sb->blocksize_bits;
	int err = 0;
	u64 blocks = u64(oi->size) >> bits;
	if (blocks > ORPHAN_FILE_MAX_BLOCKS) {
		ext4_msg(sb, KERN_ERR, "orphan file too big: %llu", (unsigned long long)blocks);
		iput(oi);
		return -EFSCORRUPTED;
	}
	auto *info = static_cast<ext4_orphan_block_info *>(
	    kcalloc(blocks ? blocks : 1, sizeof(ext4_orphan_block_info), GFP_KERNEL));
	if (!info) {
		iput(oi);
		return -ENOMEM;
	}
	s->orphan_csum_seed = EXT4_I(oi)->i_csum_seed;
	u32 n = slots_per_block(sb), size = u32(1) << bits;
	u32 b = 0;
	for (; b < blocks; b++) {
		buffer_head *bh = ext4_read_block_buffer(nullptr, oi, b, 0);
		if (is_error_or_null(bh)) {
			err = bh ? int(ptr_error(bh)) : -EIO;
			break;
		}
		auto *slots = reinterpret_cast<const le32 *>(bh->b_addr);
		if (le32_to_cpu(slots[n]) != ORPHAN_BLOCK_MAGIC) {
			ext4_error(sb, "orphan file block %d: bad magic", int(b));
			brelse(bh);
			err = -EIO;
			break;
		}
		if (ext4_has_metadata_csum(s) &&
		    le32_to_cpu(slots[n + 1]) != orphan_block_csum(s, bh->b_blocknr, slots, size)) {
			ext4_error(sb, "orphan file block %d: bad checksum", int(b));
			brelse(bh);
			err = -EIO;
			break;
		}
		int free = 0;
		for (u32 k = 0; k < n; k++)
			free += !slots[k].raw;
		atomic_set(&info[b].free_slots, free);
		info[b].bh = bh;
	}
	iput(oi);
	if (err) {
		while (b--)
			brelse(info[b].bh);
		kfree(info);
		return err;
	}
	s->orphan_info = info;
	s->orphan_blocks = u32(blocks);
	s->orphan_trigger.frozen = ext4_orphan_file_block_trigger;
	s->triggers[EXT4_TRIGGER_ORPHAN] = &s->orphan_trigger;
	return 0;
}

void ext4_orphan_info_release(ext4_fs_info *s)
{
	for (u32 b = 0; b < s->orphan_blocks; b++)
		brelse(s->orphan_info[b].bh);
	kfree(s->orphan_info);
	s->orphan_info = nullptr;
	s->orphan_blocks = 0;
}

bool ext4_orphan_file_is_empty(ext4_fs_info *s)
{
	u32 n = s->sb ? slots_per_block(s->sb) : 0;
	for (u32 b = 0; b < s->orphan_blocks; b++)
		if (u32(atomic_read(&s->orphan_info[b].free_slots)) != n)
			return false;
	return true;
}

/* The orphan-file blocks' checksum, computed over the copy each commit logs. */
void ext4_orphan_file_block_trigger(jbd2_buffer_triggers *t, buffer_head *bh, void *data,
				    size_t size)
{
	ext4_fs_info *s = record_of(t, ext4_fs_info, orphan_trigger);
	auto *slots = static_cast<le32 *>(data);
	slots[size / 4 - 1] = cpu_to_le32(orphan_block_csum(s, bh->b_blocknr, data, u32(size)));
}

int ext4_orphan_add(jbd2_journal_handle *h, inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	if (!s->journal || is_bad_inode(i))
		return 0;
	check_orphan_locking(i);
	if (ei->i_state_flags & (EXT4_STATE_ORPHAN_FILE | EXT4_STATE_ORPHAN))
		return 0;
	/* The callers rule other kinds out: a violation is a fault of this code. */
	if (!(mode_is_reg(i->mode) || mode_is_dir(i->mode) || mode_is_lnk(i->mode)) && i->nlink) {
		pr_crit("Assertion failure in %s() at %s:%d: '%s'\n", "ext4_orphan_add", __FILE__,
			__LINE__,
			"(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || "
			"S_ISLNK(inode->i_mode)) || inode->i_nlink == 0");
		BUG();
	}
	if (s->orphan_blocks) {
		int ret = orphan_file_add(h, i);
		if (ret != -ENOSPC) {
			if (ret)
				ext4_std_error(sb, ret);
			return ret;
		}
	}
	mutex_lock(&s->orphan_lock);
	int err = 0;
	if (ei->i_state_flags & EXT4_STATE_ORPHAN) {
		mutex_unlock(&s->orphan_lock);
		return 0;
	}
	err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
	ext4_iloc iloc = {};
	if (!err)
		err = ext4_reserve_inode_write(h, i, &iloc);
	if (!err) {
		ei->i_dtime = le32_to_cpu(s->es->last_orphan);
		s->es->last_orphan = cpu_to_le32(u32(i->ino));
		err = dirty_super(h, sb);
		int err2 = ext4_do_update_inode(h, i, &iloc);
		if (!err)
			err = err2;
		/* No member stays listed in memory whose on-disk insertion failed. */
		if (!err) {
			list_add(&ei->i_orphan, &s->orphans);
			ei->i_state_flags |= EXT4_STATE_ORPHAN;
		}
	}
	mutex_unlock(&s->orphan_lock);
	if (err)
		ext4_std_error(sb, err);
	return err;
}

int ext4_orphan_del(jbd2_journal_handle *h, inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	/* The records on disk change only with a handle, and on a volume without a journal
	 * only while the mount finishes what a crash left (nothing else adds to them). */
	bool on_disk = h && (s->journal || (s->mount_state & EXT4_STATE_ORPHAN_FS));
	if (ei->i_state_flags & (EXT4_STATE_ORPHAN_FILE | EXT4_STATE_ORPHAN))
		check_orphan_locking(i);
	if (ei->i_state_flags & EXT4_STATE_ORPHAN_FILE) {
		int ret = orphan_file_del(h, i, on_disk);
		if (ret)
			ext4_std_error(sb, ret);
		return ret;
	}
	mutex_lock(&s->orphan_lock);
	if (!(ei->i_state_flags & EXT4_STATE_ORPHAN)) {
		mutex_unlock(&s->orphan_lock);
		return 0;
	}
	u32 next = ei->i_dtime;
	list_head *prev_link = ei->i_orphan.prev;
	list_del_init(&ei->i_orphan);
	ei->i_state_flags &= ~EXT4_STATE_ORPHAN;
	ei->i_dtime = 0;
	int err = 0;
	if (on_disk) {
		if (prev_link == &s->orphans) {
			/* The head of the chain: the super block points past it. */
			err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
			if (!err) {
				s->es->last_orphan = cpu_to_le32(next);
				err = dirty_super(h, sb);
			}
		} else {
			ext4_incore_inode *prev = record_of(prev_link, ext4_incore_inode, i_orphan);
			prev->i_dtime = next;
			err = ext4_mark_inode_dirty(h, &prev->vfs_inode);
		}
		int err2 = ext4_mark_inode_dirty(h, i);
		if (!err)
			err = err2;
	}
	mutex_unlock(&s->orphan_lock);
	if (err)
		ext4_std_error(sb, err);
	return err;
}

/*
 * The mount's walk of the chain a crash left: each inode is read, put on the
 * in-memory chain as it stands on disk, and deleted (no names) or truncated
 * to its size. An inode whose processing leaves the super block's
 * last-orphan field where it was would be read again for ever: the walk
 * stops there with a volume error and the rest of the chain stays on disk.
 */
void ext4_orphan_list_cleanup(super_block *sb, ext4_disk_super *es)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!es->last_orphan.raw && ext4_orphan_file_is_empty(s))
		return;
	if (bdev_read_only(sb->bdev)) {
		ext4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
		return;
	}
	if (le32_to_cpu(es->feature_ro_compat) & ~EXT4_RO_COMPAT_SUPPORTED) {
		ext4_msg(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
		return;
	}
	if (s->mount_state & EXT4_STATE_ERROR) {
		if (es->last_orphan.raw && !(sb->flags & SB_F_RDONLY)) {
			ext4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
			es->last_orphan = {};
		}
		return;
	}
	/* A read-only mount finishes the orphans too, writable for the walk only. */
	bool was_rdonly = sb->flags & SB_F_RDONLY;
	if (was_rdonly) {
		ext4_msg(sb, KERN_INFO, "orphan cleanup on readonly fs");
		sb->flags &= ~SB_F_RDONLY;
	}
	s->mount_state |= EXT4_STATE_ORPHAN_FS;
	u32 deleted = 0, truncated = 0;
	while (u32 ino = le32_to_cpu(es->last_orphan)) {
		if (s->mount_state & EXT4_STATE_ERROR) {
			/* Errors recorded meanwhile: the checker takes the rest. */
			es->last_orphan = {};
			break;
		}
		inode *i = ext4_orphan_get(sb, ino);
		if (is_error_ptr(i)) {
			es->last_orphan = {};
			break;
		}
		ext4_incore_inode *ei = EXT4_I(i);
		mutex_lock(&s->orphan_lock);
		if (!(ei->i_state_flags & EXT4_STATE_ORPHAN)) {
			list_add(&ei->i_orphan, &s->orphans);
			ei->i_state_flags |= EXT4_STATE_ORPHAN;
		}
		mutex_unlock(&s->orphan_lock);
		u32 was_truncated = truncated, was_deleted = deleted;
		ext4_process_orphan(i, &truncated, &deleted);
		if (le32_to_cpu(es->last_orphan) == ino) {
			ext4_error(sb,
				   "orphan inode %u still first on the orphan list after "
				   "processing",
				   ino);
			truncated = was_truncated;
			deleted = was_deleted;
			break;
		}
	}
	/* The orphan file's slots, block by block. */
	u32 n = slots_per_block(sb);
	for (u32 b = 0; b < s->orphan_blocks; b++) {
		for (u32 k = 0; k < n; k++) {
			u32 ino =
			    le32_to_cpu(reinterpret_cast<le32 *>(s->orphan_info[b].bh->b_addr)[k]);
			if (!ino)
				continue;
			inode *i = __ext4_iget(sb, ino, EXT4_IGET_ORPHAN, __func__, __LINE__);
			if (is_error_ptr(i))
				continue;
			EXT4_I(i)->i_state_flags |= EXT4_STATE_ORPHAN_FILE;
			EXT4_I(i)->i_orphan_slot = b * n + k;
			ext4_process_orphan(i, &truncated, &deleted);
		}
	}
	if (deleted)
		ext4_msg(sb, KERN_INFO, "%u orphan inode%s deleted", deleted,
			 deleted == 1 ? "" : "s");
	if (truncated)
		ext4_msg(sb, KERN_INFO, "%u truncate%s cleaned up", truncated,
			 truncated == 1 ? "" : "s");
	s->mount_state &= ~EXT4_STATE_ORPHAN_FS;
	if (was_rdonly) {
		/* Nothing more will be written: what the walk changed goes to the log now. */
		if (s->journal)
			(void)jbd2_force_commit(s->journal);
		else
			(void)sync_blockdev(sb->bdev);
		sb->flags |= SB_F_RDONLY;
	}
}

} // extern "C"
