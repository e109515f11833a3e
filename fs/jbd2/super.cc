/*
 * The journal super block once the journal exists: its writes (log tail,
 * error code, the empty mark), aborting with an error code, the feature
 * words, flushing the whole journal into the file system (optionally
 * discarding or zeroing the log area after it) and wiping a journal that
 * will not be recovered.
 */
#include "jbd2_internal.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/slab.h>

namespace
{

/* Writes the super block (locked by the caller, unlocked here) and waits. */
int super_write(jbd2_journal *j, u32 op_flags)
{
	buffer_head *bh = j->sb_buffer;
	// The caller has handed over the buffer lock, so this early return must drop it as well.
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	// Without barriers the write goes out as a plain one, whatever ordering the caller asked for.
	if (!jbd2_journal_flag(j, JBD2_JF_BARRIER))
		op_flags &= ~(IOF_FLUSH_BEFORE | IOF_FUA);
	// An error left by an earlier write is cleared first, so that the test after the wait reflects
	// this write alone. The copy in memory is the good one, hence uptodate.
	if (buffer_test(bh, BH_write_error)) {
		pr_err("JBD2: previous I/O error detected for journal superblock update for %s.\n",
		       j->name);
		buffer_clear(bh, BH_write_error);
		buffer_set(bh, BH_uptodate);
	}
	// Computed last, since it has to cover every field the caller changed under the lock.
	if (jbd2_has_csum_v2v3(j))
		j->sb->checksum = cpu_to_be32(jbd2_sb_csum(j->sb));
	buffer_get(bh);
	buffer_clear(bh, BH_dirty);
	buffer_submit_io(bh, IO_OP_WRITE | JBD2_WRITE_HINTS | op_flags, buffer_end_write_sync);
	buffer_wait(bh);
	__brelse(bh);
	if (!buffer_test(bh, BH_write_error))
		return 0;
	buffer_clear(bh, BH_write_error);
	buffer_set(bh, BH_uptodate);
	pr_err("JBD2: I/O error when updating journal superblock for %s.\n", j->name);
	// jbd2_abort() sets the aborted flag before it writes the super block. If that write fails,
	// this test keeps it from calling jbd2_abort() again, which would deadlock on abort_mutex.
	if (!jbd2_aborted(j))
		jbd2_abort(j, -EIO);
	return -EIO;
}

/* Sets up the fast-commit area at the end of the log: false when it does not fit. */
bool fast_commit_setup(jbd2_journal *j)
{
	u32 fc = jbd2_fc_block_count(j);
	// The first test guards the unsigned subtraction: with fc above last it would wrap to a huge
	// value and pass the second.
	if (fc > j->last || j->last - fc < JBD2_MIN_LOG_BLOCKS)
		return false;
	WARN_ON(j->fc_wbuf);
	auto **array = static_cast<buffer_head **>(kzalloc(sizeof(buffer_head *) * fc, GFP_KERNEL));
	if (!array)
		return false;
	kfree(j->fc_wbuf);
	j->fc_wbuf = array;
	j->fc_wbuf_size = fc;
	j->fc_last = j->last;
	// The area is cut from the end of the log: with last 1024 and fc 256, last becomes 768,
	// fc_first 769 and fc_last 1024.
	j->last = j->fc_last - fc;
	j->fc_first = j->last + 1;
	j->fc_offset = 0;
	// Counts the whole shortened log as free, which holds only while nothing is logged in it.
	j->free = j->last - j->first;
	return true;
}

/* Drops the cached pages of a run of device blocks, then discards or zeroes it. */
int erase_run(jbd2_journal *j, unsigned flags, u64 start, u64 count)
{
	page_cache_mapping *m = j->dev->bd_inode->mapping;
	// Cached pages go first, so stale contents are neither read back nor written over the erased
	// area. The end offset is inclusive: start 10, count 2 and 4096-byte blocks give bytes 40960
	// to 49151.
	truncate_inode_pages_range(m, s64(start * j->block_size),
				   s64((start + count) * j->block_size) - 1);
	// Block layer calls count in 512-byte sectors: a 4096-byte block is 8 of them, so start 10,
	// count 2 becomes sector 80, length 16.
	u32 per_block = j->block_size >> 9;
	int err =
	    (flags & JBD2_FLUSH_DISCARD)
		? blkdev_issue_discard(j->dev, start * per_block, count * per_block, GFP_NOFS)
		: blkdev_issue_zeroout(j->dev, start * per_block, count * per_block, GFP_NOFS, 0);
	if (err)
		pr_err("JBD2: (error %d) unable to wipe journal at physical blocks [%llu, %llu)\n",
		       err, (unsigned long long)start, (unsigned long long)(start + count));
	return err;
}

/* Discards or zeroes the log area in runs of consecutive device blocks. */
int log_area_erase(jbd2_journal *j, unsigned flags)
{
	if ((flags & JBD2_FLUSH_DISCARD) && !bdev_max_discard_sectors(j->dev))
		return -EOPNOTSUPP;
	// The journal may be flushed while the file system waits on it, so allocations made below must
	// not call back into it.
	u32 saved = jbd2_nofs_enter();
	int err = 0;
	u64 run_start = 0, run_len = 0;
	// Uses the super block's length and not j->last, so a fast-commit area at the end is erased
	// too.
	u32 end = be32_to_cpu(j->sb->maxlen);
	for (u32 block = be32_to_cpu(j->sb->first); block < end; block++) {
		u64 dev_block;
		err = jbd2_journal_bmap(j, block, &dev_block);
		if (err) {
			pr_err("JBD2: bad block at offset %lu\n", (unsigned long)block);
			break;
		}
		// Log blocks mapped to 100, 101, 102 and 200 grow one run of three; 200 breaks it, so
		// [100, 103) is erased and a new run starts. The last run is left for the call after the
		// loop.
		if (run_len && dev_block == run_start + run_len) {
			run_len++;
			continue;
		}
		if (run_len) {
			err = erase_run(j, flags, run_start, run_len);
			if (err)
				break;
		}
		run_start = dev_block;
		run_len = 1;
	}
	if (!err && run_len)
		err = erase_run(j, flags, run_start, run_len);
	jbd2_nofs_leave(saved);
	if (err)
		return err;
	return blkdev_issue_flush(j->dev);
}

} // namespace

extern "C" {

int jbd2_write_log_tail(jbd2_journal *j, u32 tail_tid, u32 tail_block, u32 op_flags)
{
	if (jbd2_aborted(j))
		return -EIO;
	// Blocks already checkpointed may not have reached the file system if its device reported an
	// error. Moving the tail would then give up their only good copies, so the journal is aborted
	// instead.
	int err = jbd2_fs_dev_error(j);
	if (err) {
		jbd2_abort(j, err);
		return -EIO;
	}
	WARN_ON(!mutex_is_locked(&j->checkpoint_mutex));
	buffer_lock(j->sb_buffer);
	j->sb->sequence = cpu_to_be32(tail_tid);
	j->sb->start = cpu_to_be32(tail_block);
	err = super_write(j, op_flags);
	if (err)
		return err;
	// The flag is dropped only once the new tail is on disk; a failed write leaves it as it was.
	spin_lock(&j->state_lock);
	j->flags &= ~JBD2_JF_LOG_EMPTY;
	spin_unlock(&j->state_lock);
	return 0;
}

void jbd2_mark_log_empty(jbd2_journal *j, u32 op_flags)
{
	WARN_ON(!mutex_is_locked(&j->checkpoint_mutex));
	buffer_lock(j->sb_buffer);
	// A start of 0 is the on-disk mark of an empty log, so there is nothing to write.
	if (!be32_to_cpu(j->sb->start)) {
		unlock_buffer(j->sb_buffer);
		return;
	}
	jbd2_disk_super *sb = j->sb;
	sb->sequence = cpu_to_be32(j->tail_seq);
	sb->start = cpu_to_be32(0);
	sb->head = cpu_to_be32(j->head);
	u32 incompat = be32_to_cpu(sb->incompat);
	bool fc = incompat & JBD2_INCOMPAT_FAST_COMMIT;
	// The feature bit is taken out for this write only and put back in memory afterwards, so an
	// empty log on disk does not claim fast commits.
	if (fc)
		sb->incompat = cpu_to_be32(incompat & ~JBD2_INCOMPAT_FAST_COMMIT);
	(void)super_write(j, op_flags);
	if (fc)
		sb->incompat = cpu_to_be32(be32_to_cpu(sb->incompat) | JBD2_INCOMPAT_FAST_COMMIT);
	spin_lock(&j->state_lock);
	j->flags |= JBD2_JF_LOG_EMPTY;
	spin_unlock(&j->state_lock);
}

void jbd2_update_sb_errno(jbd2_journal *j)
{
	buffer_lock(j->sb_buffer);
	int code = load_once(j->error);
	// A shutdown is not an error of the file system, so it is stored as 0. Other codes keep their
	// sign as two's complement: -5 becomes 0xFFFFFFFB.
	if (code == -ESHUTDOWN)
		code = 0;
	j->sb->error = cpu_to_be32(u32(code));
	(void)super_write(j, IOF_FUA);
}

void jbd2_abort(jbd2_journal *j, int error)
{
	mutex_lock(&j->abort_mutex);
	if (jbd2_aborted(j)) {
		// The first error is kept, except that a shutdown replaces any other. After an abort with
		// -EIO, -ESHUTDOWN therefore rewrites the super block's code to 0.
		bool rewrite = error == -ESHUTDOWN && j->error != -ESHUTDOWN;
		if (rewrite)
			store_once(j->error, error);
		mutex_unlock(&j->abort_mutex);
		if (rewrite && j->sb_buffer)
			jbd2_update_sb_errno(j);
		return;
	}
	pr_err("Aborting journal on device %s.\n", j->name);
	// The error and the flag change under one hold of state_lock, and the running transaction is
	// asked to commit in the same hold, so it cannot change in between.
	spin_lock(&j->state_lock);
	j->error = error;
	j->flags |= JBD2_JF_ABORTED;
	if (j->running)
		(void)jbd2_commit_request_locked(j, j->running->id);
	spin_unlock(&j->state_lock);
	if (j->sb_buffer)
		jbd2_update_sb_errno(j);
	mutex_unlock(&j->abort_mutex);
}

int jbd2_errno_get(jbd2_journal *j)
{
	// An aborted journal answers -EROFS whatever code the abort recorded; the recorded error is
	// returned only while it is not aborted.
	if (jbd2_aborted(j))
		return -EROFS;
	return load_once(j->error);
}

int jbd2_errno_clear(jbd2_journal *j)
{
	spin_lock(&j->state_lock);
	int ret = 0;
	// An abort cannot be undone here. Otherwise only the error in memory is reset; the super block
	// is not written.
	if (j->flags & JBD2_JF_ABORTED)
		ret = -EROFS;
	else
		j->error = 0;
	spin_unlock(&j->state_lock);
	return ret;
}

bool jbd2_features_in_use(jbd2_journal *j, u32 compat, u32 ro, u32 incompat)
{
	// Asking for nothing succeeds even on a version 1 super block, which has no feature words.
	if (!compat && !ro && !incompat)
		return true;
	if (!jbd2_sb_v2(j))
		return false;
	const jbd2_disk_super *sb = j->sb;
	return (be32_to_cpu(sb->compat) & compat) == compat &&
	       (be32_to_cpu(sb->ro_compat) & ro) == ro &&
	       (be32_to_cpu(sb->incompat) & incompat) == incompat;
}

bool jbd2_features_available(jbd2_journal *j, u32 compat, u32 ro, u32 incompat)
{
	if (!compat && !ro && !incompat)
		return true;
	if (!jbd2_sb_v2(j))
		return false;
	// No read-only compatible feature is supported, so any bit in ro refuses the whole request.
	return !(compat & ~JBD2_COMPAT_KNOWN) && !ro && !(incompat & ~JBD2_INCOMPAT_KNOWN);
}

bool jbd2_features_set(jbd2_journal *j, u32 compat, u32 ro, u32 incompat)
{
	if (jbd2_features_in_use(j, compat, ro, incompat))
		return true;
	if (!jbd2_features_available(j, compat, ro, incompat))
		return false;
	// A request for version 2 checksums enables version 3 instead, and either one overrides a
	// version 1 request made in the same call.
	if (incompat & JBD2_INCOMPAT_CSUM_V2)
		incompat = (incompat & ~JBD2_INCOMPAT_CSUM_V2) | JBD2_INCOMPAT_CSUM_V3;
	if (incompat & JBD2_INCOMPAT_CSUM_V3)
		compat &= ~JBD2_COMPAT_CSUM_V1;
	// Runs before any feature word is touched, so a log too small for the area leaves the super
	// block unchanged.
	if ((incompat & JBD2_INCOMPAT_FAST_COMMIT) && !fast_commit_setup(j)) {
		pr_err("JBD2: Cannot enable fast commits.\n");
		return false;
	}
	jbd2_disk_super *sb = j->sb;
	buffer_lock(j->sb_buffer);
	// Only when version 3 is newly enabled: the version 1 bit goes and the seed is computed, since
	// later checksums depend on it.
	if ((incompat & JBD2_INCOMPAT_CSUM_V3) &&
	    !jbd2_features_in_use(j, 0, 0, JBD2_INCOMPAT_CSUM_V3)) {
		sb->checksum_type = JBD2_SUM_CRC32C;
		sb->compat = cpu_to_be32(be32_to_cpu(sb->compat) & ~JBD2_COMPAT_CSUM_V1);
		j->csum_seed = jbd2_seed_compute(sb);
	}
	if ((compat & JBD2_COMPAT_CSUM_V1) && !jbd2_features_in_use(j, JBD2_COMPAT_CSUM_V1, 0, 0))
		sb->incompat = cpu_to_be32(be32_to_cpu(sb->incompat) &
					   ~(JBD2_INCOMPAT_CSUM_V2 | JBD2_INCOMPAT_CSUM_V3));
	sb->compat = cpu_to_be32(be32_to_cpu(sb->compat) | compat);
	sb->ro_compat = cpu_to_be32(be32_to_cpu(sb->ro_compat) | ro);
	sb->incompat = cpu_to_be32(be32_to_cpu(sb->incompat) | incompat);
	// The feature words are part of what the checksum covers. Only the copy in memory changes
	// here; a later super block write takes it to disk.
	if (jbd2_has_csum_v2v3(j))
		sb->checksum = cpu_to_be32(jbd2_sb_csum(sb));
	unlock_buffer(j->sb_buffer);
	jbd2_limits_compute(j);
	return true;
}

void jbd2_features_clear(jbd2_journal *j, u32 compat, u32 ro, u32 incompat)
{
	jbd2_disk_super *sb = j->sb;
	sb->compat = cpu_to_be32(be32_to_cpu(sb->compat) & ~compat);
	sb->ro_compat = cpu_to_be32(be32_to_cpu(sb->ro_compat) & ~ro);
	sb->incompat = cpu_to_be32(be32_to_cpu(sb->incompat) & ~incompat);
	if (jbd2_has_csum_v2v3(j))
		sb->checksum = cpu_to_be32(jbd2_sb_csum(sb));
	jbd2_limits_compute(j);
}

int jbd2_journal_flush_all(jbd2_journal *j, unsigned flags)
{
	spin_lock(&j->state_lock);
	jbd2_transaction_s *t = nullptr;
	if (j->running) {
		// Waiting for the running transaction also covers one still committing, as commits finish
		// in order. The ID is copied under the lock, because the transaction may be gone once it
		// is dropped.
		t = j->running;
		(void)jbd2_commit_request_locked(j, t->id);
	} else if (j->committing) {
		t = j->committing;
	}
	u32 tid = t ? t->id : 0;
	spin_unlock(&j->state_lock);
	if (t)
		(void)jbd2_commit_wait(j, tid);
	int err = 0;
	spin_lock(&j->list_lock);
	while (!err && !list_empty(&j->checkpoint_ring)) {
		// checkpoint_mutex may sleep, so the spinlock is released around each round and the ring
		// is tested afresh afterwards.
		spin_unlock(&j->list_lock);
		mutex_lock(&j->checkpoint_mutex);
		err = jbd2_checkpoint_run(j);
		mutex_unlock(&j->checkpoint_mutex);
		spin_lock(&j->list_lock);
	}
	spin_unlock(&j->list_lock);
	// An aborted journal must keep its log: marking it empty would throw away what recovery still
	// needs.
	if (jbd2_aborted(j))
		return -EIO;
	mutex_lock(&j->checkpoint_mutex);
	if (!err) {
		err = jbd2_tail_cleanup(j);
		if (err < 0) {
			mutex_unlock(&j->checkpoint_mutex);
			return err;
		}
		// jbd2_tail_cleanup() may return a positive value that is no error; it must not reach the
		// caller.
		err = 0;
	}
	// The empty mark goes to disk before the erase. In the other order, a crash midway would leave
	// a super block pointing into a half-erased log.
	jbd2_mark_log_empty(j, IOF_FUA);
	// Exactly one of the two flags is accepted. Both together, or an unknown one, give -EINVAL,
	// though the flush itself is done by then.
	if (flags == JBD2_FLUSH_DISCARD || flags == JBD2_FLUSH_ZEROOUT)
		err = log_area_erase(j, flags);
	else if (flags)
		err = -EINVAL;
	mutex_unlock(&j->checkpoint_mutex);
	spin_lock(&j->state_lock);
	// Holds only if the caller keeps new handles out during the flush.
	WARN_ON(j->running || j->committing || !list_empty(&j->checkpoint_ring));
	WARN_ON(j->head != j->tail || j->tail_seq != j->next_seq);
	spin_unlock(&j->state_lock);
	return err;
}

int jbd2_wipe(jbd2_journal *j, bool write)
{
	// Only for a journal not yet loaded; once it is in use, its log holds live transactions.
	if (WARN_ON(jbd2_journal_flag(j, JBD2_JF_LOADED)))
		return -EINVAL;
	// A tail of 0 means the log was empty, so there is nothing to wipe.
	if (!j->tail)
		return 0;
	pr_warn("JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
	int err = jbd2_recovery_skip(j);
	// Without write the super block on disk keeps its start, so the next load finds the same log
	// again. With it, the log is marked empty even if skipping recovery failed, and that error is
	// still returned.
	if (write) {
		mutex_lock(&j->checkpoint_mutex);
		jbd2_mark_log_empty(j, IOF_FUA);
		mutex_unlock(&j->checkpoint_mutex);
	}
	return err;
}
}
