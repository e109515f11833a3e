/*
 * ext4's journal handles: starting and stopping them with a type, a line and
 * credits, the per-task handle of volumes without a journal, the buffer
 * operations with ext4's error reports and checksum triggers, each inode's
 * data mode, and the credit estimates callers start and extend handles with.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/errseq.h>
#include <norva/jbd2.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>

namespace
{

// While this bit is set, starts give out no-journal handles even on a volume that has a journal,
// and dirtied metadata is left to ordinary buffer write-back.
bool fast_commit_replaying(const ext4_fs_info *s)
{
	return s->mount_state & EXT4_STATE_FC_REPLAY;
}

/* The task's no-journal handle, made on the first start and shared by nested ones. */
jbd2_journal_handle *ext4_nojournal_handle_get(void)
{
	jbd2_journal_handle *h = current->journal_handle;
	if (h) {
		// A handle of a real transaction must not be counted as a no-journal one, so such nesting
		// is refused.
		if (WARN_ON(!ext4_handle_is_nojournal(h)))
			return error_ptr<jbd2_journal_handle>(-EINVAL);
		h->refs++;
		return h;
	}
	h = jbd2_handle_record_alloc(GFP_NOFS);
	if (!h)
		return error_ptr<jbd2_journal_handle>(-ENOMEM);
	h->flags = EXT4_HANDLE_NOJOURNAL;
	h->refs = 1;
	task_struct *t = current;
	// Holds the bit only if this start sets it. If the task already had it, this is 0 and the last
	// put leaves the task's flag alone.
	h->saved_nofs = (t->flags & TASK_FLAG_NOFS_RECLAIM) ? 0 : TASK_FLAG_NOFS_RECLAIM;
	t->flags |= TASK_FLAG_NOFS_RECLAIM;
	t->journal_handle = h;
	return h;
}

void nojournal_handle_put(jbd2_journal_handle *h)
{
	if (WARN_ON(h->refs <= 0))
		return;
	// Two nested starts need two stops; only the last restores the task's flags and frees the
	// record.
	if (--h->refs)
		return;
	task_struct *t = current;
	t->flags &= ~h->saved_nofs;
	if (t->journal_handle == h)
		t->journal_handle = nullptr;
	jbd2_handle_record_free(h);
}

/* A device write-back error the volume has not seen yet, reported once. */
void check_bdev_write_error(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!sb->bdev || !sb->bdev->bd_inode)
		return;
	errseq_t *seq = &sb->bdev->bd_inode->mapping->wb_err;
	// This look without the lock keeps the usual case cheap. The call under the lock checks again
	// and moves bdev_wb_err forward, so tasks racing on one error do not each report it.
	if (!errseq_check(seq, __atomic_load_n(&s->bdev_wb_err, __ATOMIC_RELAXED)))
		return;
	spin_lock(&s->bdev_wb_err_lock);
	int err = errseq_check_and_mark_seen(seq, &s->bdev_wb_err);
	spin_unlock(&s->bdev_wb_err_lock);
	if (err)
		__ext4_error(sb, "ext4_check_bdev_write_error", __LINE__, false, err, 0,
			     "Error while async write back metadata");
}

/* The checksum triggers of a trigger type, on checksummed volumes. */
void attach_triggers(super_block *sb, buffer_head *bh, unsigned trigger)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// The buffer keeps no new triggers when the type has no entry in the table.
	if (trigger != EXT4_TRIGGER_NONE && ext4_has_metadata_csum(s) && s->triggers[trigger])
		jbd2_buffer_set_triggers(bh, s->triggers[trigger]);
}

} // namespace

extern "C" {

int ext4_journal_check_start(super_block *sb)
{
	int err = ext4_emergency_check(sb);
	if (err)
		return err;
	if (WARN_ON_ONCE(sb->flags & SB_F_RDONLY))
		return -EROFS;
	// Only warns: a start on a frozen volume still goes on.
	WARN_ON(sb->freeze.frozen == SB_FROZEN);
	jbd2_journal *j = EXT4_SB(sb)->journal;
	if (j && jbd2_aborted(j)) {
		__ext4_error(sb, __func__, __LINE__, true, jbd2_errno_get(j), 0,
			     "Detected aborted journal");
		return -EROFS;
	}
	return 0;
}

// Refusals and failed allocations come back as error pointers, to be tested with is_error_ptr. A
// no-journal handle ignores the credits, the reservation and the revokes.
jbd2_journal_handle *ext4_journal_start_at(inode *i, super_block *sb, unsigned line, unsigned type,
					   int credits, int reserved, int revokes)
{
	(void)i;
	int err = ext4_journal_check_start(sb);
	if (err < 0)
		return error_ptr<jbd2_journal_handle>(err);
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s->journal || fast_commit_replaying(s))
		return ext4_nojournal_handle_get();
	return jbd2_handle_start(s->journal, credits, reserved, revokes, GFP_NOFS, type, line);
}

int ext4_journal_start_reserved_at(jbd2_journal_handle *h, unsigned line, unsigned type)
{
	if (!ext4_handle_valid(h))
		return 0;
	// A reserved handle has not joined a transaction yet, so the super block is reached through
	// its journal.
	super_block *sb = static_cast<super_block *>(h->journal->fs_private);
	int err = ext4_journal_check_start(sb);
	if (err < 0) {
		// The reservation is given up here, so the caller must not use h after this error.
		jbd2_reserved_handle_free(h);
		return err;
	}
	return jbd2_handle_start_reserved(h, type, line);
}

int ext4_journal_stop_at(const char *where, unsigned line, jbd2_journal_handle *h)
{
	if (!h)
		return 0;
	if (!ext4_handle_valid(h)) {
		nojournal_handle_put(h);
		return 0;
	}
	// The error, and below it the super block, are read before the stop, which may free the
	// handle.
	int err = h->error;
	// Without a transaction there is no path to the super block here, so the error is returned
	// without a report.
	if (!h->transaction) {
		int rc = jbd2_handle_stop(h);
		return err ? err : rc;
	}
	super_block *sb = static_cast<super_block *>(h->transaction->journal->fs_private);
	int rc = jbd2_handle_stop(h);
	// An error recorded during the handle's life wins over one from stopping it.
	if (!err)
		err = rc;
	if (err)
		__ext4_std_error(sb, where, line, err);
	return err;
}

// Credits left for buffers: the total less the blocks set aside for revoke records, rounded up.
// With 20 credits, 600 revokes and 500 to a block, (600 + 499) / 500 = 2, which leaves 18.
int ext4_handle_buffer_credits(const jbd2_journal_handle *h)
{
	jbd2_journal *j = jbd2_handle_journal(h);
	return h->total_credits -
	       (h->revoke_credits + j->revoke_per_block - 1) / j->revoke_per_block;
}

// Returns 0 when both kinds of credit suffice; otherwise the handle is extended up to the target,
// not by it. With check 8, extend 20 and 5 left, 15 more are asked for. A result of 1 means the
// running transaction has no room.
int ext4_journal_ensure_credits_at(jbd2_journal_handle *h, int check, int extend, int revokes)
{
	if (!ext4_handle_valid(h))
		return 0;
	if (jbd2_handle_aborted(h))
		return -EROFS;
	int left = ext4_handle_buffer_credits(h);
	if (left >= check && h->revoke_credits >= revokes)
		return 0;
	int more = extend - left;
	int more_revokes = revokes - h->revoke_credits;
	// Either shortage alone leads here, so the other difference may be negative and is raised to
	// 0.
	return jbd2_handle_extend(h, more > 0 ? more : 0, more_revokes > 0 ? more_revokes : 0);
}

void ext4_abort_handle_report(const char *where, unsigned line, const char *op, buffer_head *bh,
			      jbd2_journal_handle *h, int err)
{
	(void)bh;
	if (WARN_ON(!ext4_handle_valid(h)))
		return;
	// The first error is kept, since ext4_journal_stop_at returns it.
	if (!h->error)
		h->error = err;
	if (jbd2_handle_aborted(h))
		return;
	char buf[16];
	pr_err("EXT4-fs: %s:%d: aborting transaction: %s in %s\n", where, line,
	       ext4_decode_error(nullptr, err, buf), op);
	h->flags |= JBD2_HANDLE_ABORTED;
}

// Call this before changing the buffer: the journal may have to preserve the contents an earlier
// transaction still needs.
int __ext4_journal_get_write_access(const char *where, unsigned line, jbd2_journal_handle *h,
				    super_block *sb, buffer_head *bh, unsigned trigger)
{
	if (ext4_handle_valid(h)) {
		int err = jbd2_buffer_get_write_access(h, bh);
		if (err) {
			ext4_abort_handle_report(where, line, __func__, bh, h, err);
			return err;
		}
	} else {
		check_bdev_write_error(sb);
	}
	attach_triggers(sb, bh, trigger);
	return 0;
}

// For a newly allocated block, whose old contents need not be preserved.
int __ext4_journal_get_create_access(const char *where, unsigned line, jbd2_journal_handle *h,
				     super_block *sb, buffer_head *bh, unsigned trigger)
{
	if (ext4_handle_valid(h)) {
		int err = jbd2_buffer_get_create_access(h, bh);
		if (err) {
			ext4_abort_handle_report(where, line, __func__, bh, h, err);
			return err;
		}
	}
	attach_triggers(sb, bh, trigger);
	return 0;
}

int __ext4_handle_dirty_metadata(const char *where, unsigned line, jbd2_journal_handle *h, inode *i,
				 buffer_head *bh)
{
	// The caller has just filled or changed the buffer, so memory holds the current contents.
	buffer_state_update(bh, (1ul << BH_meta) | (1ul << BH_prio) | (1ul << BH_uptodate), 0);
	if (ext4_handle_valid(h)) {
		int err = jbd2_journal_dirty_metadata(h, bh);
		// An aborted handle has had its report already; only the errno goes back.
		if (err && !jbd2_handle_aborted(h)) {
			WARN_ON_ONCE(1);
			ext4_abort_handle_report(where, line, __func__, bh, h, err);
			if (!i)
				pr_err("EXT4: jbd2_journal_dirty_metadata failed: handle type %u "
				       "started at line %u, credits %u/%u, errcode %d\n",
				       h->type, h->line, h->requested_credits,
				       ext4_handle_buffer_credits(h), err);
			else
				__ext4_error_inode(i, where, line, bh->b_blocknr, err,
						   "journal_dirty_metadata failed: handle type %u "
						   "started at line %u, credits %u/%u, errcode %d",
						   h->type, h->line, h->requested_credits,
						   ext4_handle_buffer_credits(h), err);
		}
		return err;
	}
	super_block *sb = i ? i->sb : nullptr;
	if (!i || (sb && fast_commit_replaying(EXT4_SB(sb)))) {
		mark_buffer_dirty(bh);
		return 0;
	}
	// The list lets ext4_sync_file find and write this inode's metadata buffers when there is no
	// journal.
	metadata_buffer_list *list = ext4_inode_meta_list(i);
	if (!list) {
		mark_buffer_dirty(bh);
	} else {
		mmb_mark_buffer_dirty(bh, list);
	}
	if (inode_needs_sync(i)) {
		// Read before the write, which clears the dirty bit; a buffer no longer up to date
		// afterwards then means that this write failed.
		bool submitted = buffer_dirty(bh);
		(void)sync_dirty_buffer(bh);
		if (submitted && !buffer_uptodate(bh)) {
			__ext4_error_inode(i, where, line, bh->b_blocknr, -EIO,
					   "IO error syncing itable block");
			return -EIO;
		}
	}
	return 0;
}

int __ext4_forget(const char *where, unsigned line, jbd2_journal_handle *h, bool is_metadata,
		  inode *i, buffer_head *bh, u64 block)
{
	if (!ext4_handle_valid(h)) {
		if (bh) {
			// A freed block may get a new owner, so its old contents must not be written later,
			// and a write under way is waited for.
			buffer_clear(bh, BH_dirty);
			if (buffer_locked(bh))
				__wait_on_buffer(bh);
			__bforget(bh);
		}
		return 0;
	}
	super_block *sb = i->sb;
	bool journal_all = (EXT4_SB(sb)->mount_opt & EXT4_OPT_DATA_MASK) == EXT4_OPT_JOURNAL_DATA;
	// Unjournalled data needs no revoke record. Nor does anything when all data is journalled, as
	// a reused block's new contents are then logged after the old ones.
	if (journal_all || (!is_metadata && ext4_data_mode_of(i) != EXT4_DATA_JOURNAL)) {
		if (!bh)
			return 0;
		int err = jbd2_journal_forget(h, bh);
		if (err)
			ext4_abort_handle_report(where, line, __func__, bh, h, err);
		return err;
	}
	// The revoke keeps recovery from replaying an old copy over the block's next use. The number
	// is passed separately because bh may be null.
	int err = jbd2_journal_revoke(h, block, bh);
	if (err) {
		ext4_abort_handle_report(where, line, __func__, bh, h, err);
		__ext4_error(sb, where, line, true, err, block, "error %d when attempting revoke",
			     err);
	}
	return err;
}

unsigned ext4_data_mode_of(inode *i)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (!s->journal)
		return EXT4_DATA_WRITEBACK;
	u32 fl = EXT4_I(i)->i_flags;
	u32 mode = s->mount_opt & EXT4_OPT_DATA_MASK;
	// The order matters: the inode's own journal flag counts only without delayed allocation, so
	// on a delalloc volume such a file takes the mount's mode. An encrypted regular file that
	// lands here gets ordered mode instead.
	if (!mode_is_reg(i->mode) || (fl & EXT4_EA_INODE_FL) || mode == EXT4_OPT_JOURNAL_DATA ||
	    ((fl & EXT4_JOURNAL_DATA_FL) && !(s->mount_opt & EXT4_OPT_DELALLOC)))
		return (mode_is_reg(i->mode) && (fl & EXT4_ENCRYPT_FL)) ? EXT4_DATA_ORDERED
									: EXT4_DATA_JOURNAL;
	if (mode == EXT4_OPT_ORDERED_DATA)
		return EXT4_DATA_ORDERED;
	if (mode == EXT4_OPT_WRITEBACK_DATA)
		return EXT4_DATA_WRITEBACK;
	WARN_ON(1);
	return EXT4_DATA_ORDERED;
}

// Made on first use without a lock; null means the allocation failed.
metadata_buffer_list *ext4_inode_meta_list(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	metadata_buffer_list *list = __atomic_load_n(&ei->i_meta_list, __ATOMIC_ACQUIRE);
	if (list)
		return list;
	list = static_cast<metadata_buffer_list *>(kmalloc(sizeof(*list), GFP_NOFS));
	if (!list)
		return nullptr;
	mmb_init(list, i->sb->bdev->bd_inode->mapping);
	metadata_buffer_list *expected = nullptr;
	// If another task installed its list first, the exchange puts that pointer in expected; ours
	// is freed and theirs returned.
	if (!__atomic_compare_exchange_n(&ei->i_meta_list, &expected, list, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE)) {
		kfree(list);
		return expected;
	}
	return list;
}

/* ---- Credit estimates ---- */

u32 ext4_ext_index_credits(inode *i, u32 extents)
{
	if (ext4_has_inline_data(i))
		return 1;
	if (extents <= 1)
		return 10 + extents;
	// Entries per tree block, after a 12-byte header: (4096 - 12) / 12 = 340. For 1000 extents the
	// result is 15 + 1678 / 340 = 19.
	u32 b = (ext4_block_size(i->sb) - 12) / 12;
	return 15 + (extents + 2 * b - 2) / b;
}

// Block pointers take 4 bytes, 1024 to a 4096-byte block; 2000 blocks need 2 pointer blocks, plus
// 4, so 6.
u32 ext4_ind_write_credits(inode *i, u32 blocks)
{
	u32 per_block = ext4_block_size(i->sb) / 4;
	return (blocks + per_block - 1) / per_block + 4;
}

u32 ext4_credits_for_mapping(inode *i, u32 blocks, u32 index_extents, u32 data_extents)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	u32 index = (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL)
			? ext4_ext_index_credits(i, index_extents)
			: ext4_ind_write_credits(i, blocks);
	// Each index or data block may come from a different group and so touch another bitmap and
	// descriptor block. With index 11, one data extent, 100 groups and one descriptor block: 11 +
	// 12 + 1 + 6 = 30.
	u32 groups = index + data_extents;
	u32 touched = groups < s->groups_count ? groups : s->groups_count;
	u32 desc = s->gdb_count < touched ? s->gdb_count : groups;
	return index + touched + desc + 6;
}

u32 ext4_credits_for_chunk(inode *i, u32 blocks)
{
	return ext4_credits_for_mapping(i, blocks, 1, 1);
}

u32 ext4_credits_for_write_chunk(inode *i, u32 blocks)
{
	u32 c = ext4_credits_for_mapping(i, blocks, 1, 1);
	// Journalled data blocks pass through the transaction too, one credit each.
	if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL)
		c += blocks;
	return c;
}

u32 ext4_journal_blocks_per_folio(inode *i)
{
	return EXT4_SB(i->sb)->journal ? 4096u >> i->sb->blocksize_bits : 0;
}

int ext4_credits_ensure_one_block(jbd2_journal_handle *h, inode *i)
{
	int c = int(ext4_credits_for_chunk(i, 1));
	int err = ext4_journal_ensure_credits_at(h, c, c, 0);
	// Turns "no room" into an errno, so that callers can stop the handle and retry with a new one.
	return err == 1 ? -EAGAIN : err;
}

} // extern "C"
