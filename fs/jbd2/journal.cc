/*
 * One journal from creation to destruction: the record over a journal
 * inode or a block device with its super block checked, load (recovery,
 * reset, the commit thread "jbd2/NAME"), the commit thread itself, commit
 * requests and waits, log-block allocation, the writes of runs of
 * neighbouring buffers (log and home blocks), and destroy.
 */
#include <asm/io_copy.h>
#include "../buffer_internal.h"
#include "jbd2_internal.h"

#include <asm/current.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/errseq.h>
#include <norva/freezer.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/shrinker.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/wait.h>

namespace
{

/* The buffers of one bio of jbd2_write_run; the first `plain` end as plain buffer writes. */
struct write_run {
	u32 count;
	u32 plain;
	buffer_head *bhs[];
};

/*
 * One buffer of a run has ended. A plain buffer ends as a synchronous
 * buffer write; a log copy also frees its metadata buffer's shadow.
 */
void run_buffer_end(buffer_head *bh, bool ok, bool plain)
{
	if (ok) {
		jbd2_buffer_ensure_bit(bh, BH_uptodate);
	} else {
		if (plain) {
			buffer_io_error_report(bh, ", lost sync page write");
			buffer_mark_write_error(bh);
		}
		// For a log copy this cleared bit is the only sign of failure set here, so whoever waits
		// for the buffer lock must test it afterwards.
		buffer_clear(bh, BH_uptodate);
	}
	auto *orig = plain ? nullptr : static_cast<buffer_head *>(bh->b_owner_data);
	if (orig) {
		buffer_clear(orig, BH_shadow);
		// The full fence orders the cleared bit before wake_up_bit looks for sleepers. Without it,
		// a task that still saw BH_shadow set could go to sleep and miss the wake-up.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(&orig->b_state, BH_shadow);
	}
	// The unlock comes last because another task may take the buffer as soon as the lock is free.
	unlock_buffer(bh);
}

// Completion handler of the bios that jbd2_write_run sends. It copies the run and the status out
// before dropping the bio. One status covers the whole bio, so a failed write marks each of its
// buffers as failed.
void write_run_done(bio *b)
{
	auto *run = static_cast<write_run *>(b->owner_data);
	bool ok = b->status == BLK_STATUS_OK;
	bio_put(b);
	for (u32 i = 0; i < run->count; i++)
		run_buffer_end(run->bhs[i], ok, i < run->plain);
	kfree(run);
}

constexpr unsigned long COMMIT_INTERVAL = 5 * HZ;
constexpr u32 MAX_BATCH_US = 15000;
constexpr u32 REVOKE_BUCKETS = 256;

/* Reads the super block and checks it: 0 or the error (with its message). */
int super_load(jbd2_journal *j)
{
	buffer_head *bh = bdev_getblk(j->dev, j->start_block, j->block_size, GFP_KERNEL);
	if (bh && !buffer_uptodate(bh)) {
		// The state is tested again under the lock because another reader may have filled the
		// buffer while this task waited.
		buffer_lock(bh);
		if (!buffer_uptodate(bh) && __bh_read(bh, 0, true) < 0) {
			__brelse(bh);
			bh = nullptr;
		} else if (buffer_locked(bh)) {
			unlock_buffer(bh);
		}
	}
	if (!bh) {
		pr_err("%s: Cannot read journal superblock\n", "journal_load_superblock");
		return -EIO;
	}
	buffer_set(bh, BH_meta);
	// The record owns the buffer from here on, so the failed checks below just return and leave
	// the release to journal_free.
	j->sb_buffer = bh;
	j->sb = reinterpret_cast<jbd2_disk_super *>(bh->b_addr);
	jbd2_disk_super *sb = j->sb;
	if (be32_to_cpu(sb->header.magic) != JBD2_DISK_MAGIC ||
	    be32_to_cpu(sb->block_size) != j->block_size) {
		pr_warn("JBD2: no valid journal superblock found\n");
		return -EINVAL;
	}
	u32 type = be32_to_cpu(sb->header.block_type);
	if (type != JBD2_BLOCK_SUPER_V1 && type != JBD2_BLOCK_SUPER_V2) {
		pr_warn("JBD2: unrecognised superblock format ID\n");
		return -EINVAL;
	}
	u32 maxlen = be32_to_cpu(sb->maxlen);
	// The recorded length may be shorter than the area, in which case total_len shrinks to it
	// below, but it may not reach past the end of the area.
	if (maxlen > j->total_len) {
		pr_warn("JBD2: journal file too short\n");
		return -EINVAL;
	}
	u32 first = be32_to_cpu(sb->first);
	// Block 0 of the journal holds the super block, so the log can't start there.
	if (!first || first >= j->total_len) {
		pr_warn("JBD2: Invalid start block of journal: %u\n", first);
		return -EINVAL;
	}
	// The feature words are only consulted in a version-2 super block.
	if (jbd2_sb_v2(j) &&
	    (be32_to_cpu(sb->ro_compat) || (be32_to_cpu(sb->incompat) & ~JBD2_INCOMPAT_KNOWN))) {
		pr_warn("JBD2: Unrecognised features on journal\n");
		return -EINVAL;
	}
	bool fc = jbd2_has_incompat(j, JBD2_INCOMPAT_FAST_COMMIT);
	u32 fc_blocks = jbd2_fc_block_count(j);
	// The minimum is tested first, so the unsigned subtraction after it can't wrap below zero.
	if (maxlen < JBD2_MIN_LOG_BLOCKS || (fc && maxlen - JBD2_MIN_LOG_BLOCKS < fc_blocks)) {
		pr_err("JBD2: journal file too short %u,%d\n", maxlen, fc ? int(fc_blocks) : 0);
		return -EINVAL;
	}
	if (jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V2) &&
	    jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V3)) {
		pr_err("JBD2: Can't enable checksumming v2 and v3 at the same time!\n");
		return -EINVAL;
	}
	if (jbd2_has_csum_v2v3(j)) {
		if (jbd2_has_compat(j, JBD2_COMPAT_CSUM_V1)) {
			pr_err("JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n");
			return -EINVAL;
		}
		if (sb->checksum_type != JBD2_SUM_CRC32C) {
			pr_err("JBD2: Unknown checksum type\n");
			return -EINVAL;
		}
		if (jbd2_sb_csum(sb) != be32_to_cpu(sb->checksum)) {
			pr_err("JBD2: journal checksum error\n");
			return -EFSBADCRC;
		}
	}
	j->tail_seq = be32_to_cpu(sb->sequence);
	j->tail = be32_to_cpu(sb->start);
	j->first = first;
	// The error is stored as a big-endian 32-bit word and the cast restores its sign: 0xFFFFFFFB
	// becomes -5.
	j->error = int(be32_to_cpu(sb->error));
	j->last = maxlen;
	if (j->total_len > maxlen)
		j->total_len = maxlen;
	if (jbd2_has_csum_v2v3(j))
		j->csum_seed = jbd2_seed_compute(sb);
	jbd2_limits_compute(j);
	if (fc) {
		j->fc_last = maxlen;
		// The fast-commit area is cut from the end of the log. With maxlen 1024 and 256
		// fast-commit blocks, `last` is 768 (exclusive), and the area runs from 769 up to but not
		// including 1024.
		j->last = maxlen - fc_blocks;
		j->fc_first = j->last + 1;
		j->fc_offset = 0;
	}
	return 0;
}

// Wakes the commit thread, which then compares jiffies with the expiry of the running transaction
// itself. The task pointer is null before the thread starts and after it ends, and then there is
// nobody to wake.
void commit_timer_expired(timer_list *t)
{
	jbd2_journal *j = record_of(t, jbd2_journal, commit_timer);
	task_struct *task = load_once(j->task);
	if (task)
		wake_up_process(task);
}

long shrinker_count(shrinker *s, shrink_request *)
{
	auto *j = static_cast<jbd2_journal *>(s->private_data);
	s64 n = generic_atomic64_read(&j->checkpoint_heads);
	// Zero is turned into the shrinker's own "nothing here" value, since a plain 0 would tell
	// reclaim something different.
	return n ? long(n) : SHRINK_RESULT_EMPTY;
}

long shrinker_scan(shrinker *s, shrink_request *req)
{
	auto *j = static_cast<jbd2_journal *>(s->private_data);
	unsigned long to_scan = req->nr_to_scan;
	unsigned long freed = jbd2_shrink_checkpoint_list(j, &to_scan);
	// The list walk counts to_scan down, so the difference is what it looked at: 128 requested
	// with 28 left over reports 100.
	req->nr_scanned = req->nr_to_scan - to_scan;
	return long(freed);
}

// Frees a complete record as well as one whose creation failed halfway, relying on the zeroed
// allocation for members not set yet. The timer and the shrinker go first, because their callbacks
// use the record.
void journal_free(jbd2_journal *j)
{
	timer_delete_sync(&j->commit_timer);
	if (j->checkpoint_shrinker)
		shrinker_free(j->checkpoint_shrinker);
	jbd2_revoke_destroy(j);
	jbd2_spare_copies_free(j);
	kfree(j->wbuf);
	kfree(j->fc_wbuf);
	brelse(j->sb_buffer);
	kfree(j);
}

// Builds the record that both public constructors share. The super block is checked before the
// larger allocations, and each failure goes through journal_free and comes back as an error
// pointer. The caller still has to fill in the name and register with /proc.
jbd2_journal *journal_create(blk_device *dev, blk_device *fs_dev, u64 start, u32 len, u32 bs)
{
	auto *j = static_cast<jbd2_journal *>(kzalloc(sizeof(jbd2_journal), GFP_KERNEL));
	if (!j)
		return error_ptr<jbd2_journal>(-ENOMEM);
	j->dev = dev;
	j->fs_dev = fs_dev;
	j->start_block = start;
	j->total_len = len;
	j->block_size = bs;
	// Remembers the current point in the device's write-error sequence, so that jbd2_fs_dev_error
	// reports only errors that come after it.
	j->fs_wb_err = errseq_sample(&fs_dev->bd_inode->mapping->wb_err);
	INIT_LIST_HEAD(&j->checkpoint_ring);
	INIT_LIST_HEAD(&j->spare_copies);
	init_waitqueue_head(&j->wait_locked);
	init_waitqueue_head(&j->wait_done);
	init_waitqueue_head(&j->wait_commit);
	init_waitqueue_head(&j->wait_updates);
	init_waitqueue_head(&j->wait_reserved);
	init_waitqueue_head(&j->wait_fc);
	mutex_init_generic(&j->abort_mutex);
	mutex_init_generic(&j->barrier_mutex);
	mutex_init_generic(&j->checkpoint_mutex);
	spin_lock_init(&j->state_lock);
	spin_lock_init(&j->list_lock);
	// The timer must be set up before super_load, because journal_free deletes it even when that
	// first check fails.
	timer_setup(&j->commit_timer, commit_timer_expired, 0);
	int err = super_load(j);
	if (err) {
		journal_free(j);
		return error_ptr<jbd2_journal>(err);
	}
	j->commit_interval = COMMIT_INTERVAL;
	j->min_batch_us = 0;
	j->max_batch_us = MAX_BATCH_US;
	atomic_set(&j->reserved_credits, 0);
	// A new journal counts as aborted until jbd2_load_log has recovered it and clears the flag.
	j->flags = JBD2_JF_ABORTED;
	err = jbd2_revoke_init(j, REVOKE_BUCKETS);
	// One pointer for every 8 bytes of a block: 512 entries for 4096-byte blocks.
	j->wbuf_size = bs / 8;
	if (!err) {
		j->wbuf = static_cast<buffer_head **>(
		    kzalloc(sizeof(buffer_head *) * j->wbuf_size, GFP_KERNEL));
		if (!j->wbuf)
			err = -ENOMEM;
	}
	if (!err) {
		j->checkpoint_shrinker = shrinker_alloc(
		    0, "jbd2-journal:(%u:%u)", dev_major(dev->devnum), dev_minor(dev->devnum));
		if (!j->checkpoint_shrinker) {
			err = -ENOMEM;
		} else {
			j->checkpoint_shrinker->count = shrinker_count;
			j->checkpoint_shrinker->scan = shrinker_scan;
			j->checkpoint_shrinker->private_data = j;
			// Registration comes last, since reclaim may call the two callbacks as soon as it is
			// done.
			shrinker_register(j->checkpoint_shrinker);
		}
	}
	if (err) {
		journal_free(j);
		return error_ptr<jbd2_journal>(err);
	}
	return j;
}

/* The device name used in messages, the thread name and /proc: '/' becomes '!'. */
void name_fix(jbd2_journal *j)
{
	for (char *p = j->name; *p; p++)
		if (*p == '/')
			*p = '!';
}

// Body of the commit thread. It commits while commit_request differs from commit_seq and otherwise
// sleeps until a request, the timer or the unmount flag wakes it. state_lock is held at each test
// of the loop condition and dropped around anything that may sleep.
int commit_thread(void *arg)
{
	auto *j = static_cast<jbd2_journal *>(arg);
	(void)set_freezable();
	// Memory reclaim started by this thread must not enter the file system, which could wait for
	// the very commit the thread is running.
	current->flags |= TASK_FLAG_NOFS_RECLAIM;
	store_once(j->task, current);
	wake_up_all(&j->wait_done);
	spin_lock(&j->state_lock);
	while (!(j->flags & JBD2_JF_UNMOUNTING)) {
		if (j->commit_seq != j->commit_request) {
			spin_unlock(&j->state_lock);
			timer_delete_sync(&j->commit_timer);
			jbd2_commit_transaction(j);
			spin_lock(&j->state_lock);
			continue;
		}
		wake_up_all(&j->wait_done);
		if (task_freeze_requested(current)) {
			spin_unlock(&j->state_lock);
			(void)freezer_point();
			spin_lock(&j->state_lock);
		} else {
			wait_entry w;
			init_wait_entry(&w, 0);
			// The thread queues itself before testing the conditions again. A wake-up arriving
			// between the test and schedule() then makes it runnable instead of being lost.
			prepare_to_wait(&j->wait_commit, &w, TASK_INTERRUPTIBLE);
			jbd2_transaction_s *t = j->running;
			bool expired = t && time_after_eq(jiffies, t->expires);
			if (j->commit_seq == j->commit_request && !expired &&
			    !(j->flags & JBD2_JF_UNMOUNTING)) {
				spin_unlock(&j->state_lock);
				schedule();
				spin_lock(&j->state_lock);
			}
			finish_wait(&j->wait_commit, &w);
		}
		jbd2_transaction_s *t = j->running;
		if (t && time_after_eq(jiffies, t->expires))
			j->commit_request = t->id;
	}
	spin_unlock(&j->state_lock);
	timer_delete_sync(&j->commit_timer);
	// Clearing the pointer tells thread_stop that the thread is finished with the record, so it
	// comes after the timer has been deleted.
	store_once(j->task, static_cast<task_struct *>(nullptr));
	wake_up_all(&j->wait_done);
	return 0;
}

// Asks the commit thread to end and waits until it has cleared j->task. If no thread was started,
// the loop is skipped at once. The flag also ends the thread when a transaction is still running,
// which is why jbd2_destroy commits that one itself.
void thread_stop(jbd2_journal *j)
{
	spin_lock(&j->state_lock);
	j->flags |= JBD2_JF_UNMOUNTING;
	while (j->task) {
		spin_unlock(&j->state_lock);
		wake_up(&j->wait_commit);
		wait_event(j->wait_done, load_once(j->task) == nullptr);
		spin_lock(&j->state_lock);
	}
	spin_unlock(&j->state_lock);
}

/* The inner force: 1 after waiting, 0 with nothing to commit, or the wait's error. */
int force_commit_inner(jbd2_journal *j)
{
	bool start = false;
	spin_lock(&j->state_lock);
	jbd2_transaction_s *t = nullptr;
	// A task that holds a handle can't wait for the running transaction, because that commit would
	// wait for the task's own handle. It falls back to the transaction already committing, if
	// there is one.
	if (j->running && !current->journal_handle) {
		t = j->running;
		start = jbd2_tid_after(t->id, j->commit_request);
	} else if (j->committing) {
		t = j->committing;
	}
	if (!t) {
		spin_unlock(&j->state_lock);
		return 0;
	}
	u32 tid = t->id;
	spin_unlock(&j->state_lock);
	if (start)
		(void)jbd2_commit_request(j, tid);
	int err = jbd2_commit_wait(j, tid);
	return err ? err : 1;
}

} // namespace

extern "C" {

// Builds a journal stored in an inode of the file system. On success the record takes over the
// caller's inode reference, which jbd2_destroy drops; on failure the reference stays with the
// caller.
jbd2_journal *jbd2_journal_init_inode(inode *ji)
{
	u64 block = 0;
	int err = inode_map_block(ji, &block);
	// A mapping to block 0 means a hole, so it is refused even when the lookup reports no error.
	if (err || !block) {
		pr_err("%s: Cannot locate journal superblock\n", "jbd2_journal_init_inode");
		return error_ptr<jbd2_journal>(err ? err : -EINVAL);
	}
	blk_device *dev = ji->sb->bdev;
	u32 bs = 1u << ji->sb->blocksize_bits;
	u32 len = u32(ji->size >> ji->blkbits);
	jbd2_journal *j = journal_create(dev, dev, block, len, bs);
	if (is_error_ptr(j))
		return j;
	j->journal_inode = ji;
	snprintf(j->name, sizeof(j->name), "%pg-%llu", dev, (unsigned long long)ji->ino);
	name_fix(j);
	// The name must be final before this call, because the /proc entry is made from it.
	jbd2_proc_register(j);
	return j;
}

jbd2_journal *jbd2_create_on_device(blk_device *dev, blk_device *fs_dev, u64 start, u32 len,
				    u32 block_size)
{
	jbd2_journal *j = journal_create(dev, fs_dev, start, len, block_size);
	if (is_error_ptr(j))
		return j;
	snprintf(j->name, sizeof(j->name), "%pg", dev);
	name_fix(j);
	jbd2_proc_register(j);
	return j;
}

// Translates a log block number to a device block. The journal's own callback has priority;
// without a callback or an inode the number is used unchanged; otherwise the inode's mapping
// decides. A hole or a failed lookup aborts the journal, and the caller sees -EIO whatever the
// cause was.
int jbd2_journal_bmap(jbd2_journal *j, u32 block, u64 *device_block)
{
	if (j->block_map)
		return j->block_map(j, block, device_block);
	if (!j->journal_inode) {
		*device_block = block;
		return 0;
	}
	u64 b = block;
	int err = inode_map_block(j->journal_inode, &b);
	if (err || !b) {
		pr_alert("%s: journal block not found at offset %lu on %s\n", "jbd2_journal_bmap",
			 (unsigned long)block, j->name);
		jbd2_abort(j, err ? err : -EUCLEAN);
		return -EIO;
	}
	*device_block = b;
	return 0;
}

// Recovers the log and then resets the record to an empty log that continues after the recovered
// transactions. It must finish before the commit thread starts, which is why jbd2_load calls it
// first.
int jbd2_load_log(jbd2_journal *j)
{
	int err = jbd2_recover(j);
	if (err) {
		pr_warn("JBD2: journal recovery failed\n");
		return err;
	}
	if (j->failed_commit) {
		pr_err("JBD2: journal transaction %u on %s is corrupt.\n", j->failed_commit,
		       j->name);
		return -EFSCORRUPTED;
	}
	spin_lock(&j->state_lock);
	j->flags &= ~JBD2_JF_ABORTED;
	spin_unlock(&j->state_lock);
	u32 first = be32_to_cpu(j->sb->first);
	u32 last = be32_to_cpu(j->sb->maxlen);
	// The sum is made in 64 bits so that a huge `first` from disk can't wrap around and pass the
	// test.
	if (u64(first) + JBD2_MIN_LOG_BLOCKS > u64(last) + 1) {
		pr_err("JBD2: Journal too short (blocks %llu-%llu).\n", (unsigned long long)first,
		       (unsigned long long)last);
		/* Nothing may be written to this journal: destroy finds no super block. */
		brelse(j->sb_buffer);
		j->sb_buffer = nullptr;
		pr_warn("JBD2: journal reset failed\n");
		return -EINVAL;
	}
	spin_lock(&j->state_lock);
	j->first = first;
	j->last = last;
	u32 head = j->head;
	// A recorded head is used only in cycle-record mode and only when it lies inside the log; in
	// the other cases writing restarts at the first block.
	if (head && (j->flags & JBD2_JF_CYCLE_RECORD)) {
		if (head < first || head >= last) {
			pr_warn("JBD2: Incorrect Journal head block %lu, disable "
				"journal_cycle_record\n",
				(unsigned long)head);
			head = first;
		}
	} else {
		head = first;
	}
	j->head = head;
	j->tail = head;
	j->free = last - first;
	j->tail_seq = j->next_seq;
	// Nothing is pending at the start: with next_seq 50, the tail is 50 while commit_seq and
	// commit_request are both 49, so the thread finds no work.
	j->commit_seq = j->next_seq - 1;
	j->commit_request = j->commit_seq;
	spin_unlock(&j->state_lock);
	// `last` now covers the whole journal, including any former fast-commit area, so the feature
	// bit must not stay set.
	j->sb->incompat = cpu_to_be32(be32_to_cpu(j->sb->incompat) & ~JBD2_INCOMPAT_FAST_COMMIT);
	if (!be32_to_cpu(j->sb->start)) {
		spin_lock(&j->state_lock);
		j->flags |= JBD2_JF_LOG_EMPTY;
		spin_unlock(&j->state_lock);
	} else {
		mutex_lock(&j->checkpoint_mutex);
		(void)jbd2_write_log_tail(j, j->tail_seq, j->tail, IOF_FUA);
		mutex_unlock(&j->checkpoint_mutex);
	}
	return 0;
}

// Loads the log, starts the commit thread and returns only once the thread has announced itself in
// j->task. A later thread_stop therefore can't mistake a thread that is still starting for one
// that doesn't exist.
int jbd2_load(jbd2_journal *j)
{
	int err = jbd2_load_log(j);
	if (err)
		return err;
	task_struct *t = kthread_create_on_node(commit_thread, j, -1, "jbd2/%s", j->name);
	if (is_error_ptr(t)) {
		pr_warn("JBD2: journal reset failed\n");
		return int(ptr_error(t));
	}
	wake_up_process(t);
	wait_event(j->wait_done, load_once(j->task) != nullptr);
	task_put(t);
	spin_lock(&j->state_lock);
	j->flags |= JBD2_JF_LOADED;
	spin_unlock(&j->state_lock);
	return 0;
}

// Shuts the journal down in a fixed order: stop the thread, commit what is still running, write
// checkpoints home, mark the log empty, free the record. The result is the checkpoint error, or
// -EIO for an aborted journal.
int jbd2_destroy(jbd2_journal *j)
{
	int ret = 0;
	thread_stop(j);
	if (j->running)
		jbd2_commit_transaction(j);
	spin_lock(&j->list_lock);
	while (!list_empty(&j->checkpoint_ring)) {
		// The spinlock is dropped because the mutex and the checkpoint may sleep; the list is
		// looked at afresh on each turn.
		spin_unlock(&j->list_lock);
		mutex_lock(&j->checkpoint_mutex);
		int err = jbd2_checkpoint_run(j);
		mutex_unlock(&j->checkpoint_mutex);
		if (err) {
			ret = err;
			jbd2_destroy_checkpoint(j);
			spin_lock(&j->list_lock);
			break;
		}
		spin_lock(&j->list_lock);
	}
	spin_unlock(&j->list_lock);
	WARN_ON(j->running || j->committing || !list_empty(&j->checkpoint_ring));
	if (!jbd2_aborted(j)) {
		// A failed write to the file-system device means some home blocks may be stale. Aborting
		// here keeps the log from being marked empty, so its copies stay available for recovery.
		int err = jbd2_fs_dev_error(j);
		if (err)
			jbd2_abort(j, err);
	}
	if (j->sb_buffer) {
		if (jbd2_aborted(j)) {
			ret = -EIO;
		} else {
			mutex_lock(&j->checkpoint_mutex);
			spin_lock(&j->state_lock);
			j->tail_seq = ++j->next_seq;
			spin_unlock(&j->state_lock);
			jbd2_mark_log_empty(j, IOF_FLUSH_BEFORE | IOF_FUA);
			mutex_unlock(&j->checkpoint_mutex);
		}
	}
	jbd2_proc_unregister(j);
	if (j->journal_inode)
		iput(j->journal_inode);
	journal_free(j);
	return ret;
}

// Takes the next block of the circular log and maps it. With first 1 and last 1024, the block
// after 1023 is 1 again. The caller must have made sure that space is left.
int jbd2_next_log_block(jbd2_journal *j, u64 *device_block)
{
	spin_lock(&j->state_lock);
	WARN_ON(j->free <= 1);
	j->free--;
	u32 block = j->head++;
	if (j->head == j->last)
		j->head = j->first;
	spin_unlock(&j->state_lock);
	return jbd2_journal_bmap(j, block, device_block);
}

// Sends n neighbouring buffers as one bio. Only the first buffer sets the sector, so the others
// must follow it on disk without gaps, and n must be at least 1. The buffers must be locked, since
// completion unlocks them.
void jbd2_write_run(blk_device *dev, u32 op, buffer_head **bhs, u32 n, u32 plain)
{
	auto *run = static_cast<write_run *>(
	    kmalloc(sizeof(write_run) + n * sizeof(buffer_head *), GFP_NOFS | __GFP_NOFAIL));
	run->count = n;
	run->plain = plain;
	bio *b = bio_alloc_bioset(dev, n, op, GFP_NOIO, &fs_bio_set);
	// Converts blocks to 512-byte sectors: block 100 of 4096 bytes starts at sector 800.
	b->pos.sector = bhs[0]->b_blocknr * (bhs[0]->b_size >> BLK_SECTOR_SHIFT);
	for (u32 i = 0; i < n; i++) {
		buffer_head *bh = bhs[i];
		// An old write error is cleared only if the buffer has been submitted before.
		if (buffer_test_set(bh, BH_submitted))
			buffer_clear(bh, BH_write_error);
		run->bhs[i] = bh;
		bio_add_folio_nofail(b, bh->b_cache_folio, bh->b_size, u32(bh_offset(bh)));
	}
	b->on_complete = write_run_done;
	b->owner_data = run;
	bio_trim_at_device_end(b);
	submit_bio(b);
}

// Takes a log block for the transaction and returns its buffer zeroed, with the common header
// filled in. The caller owns the reference. Null means that no block could be mapped or no buffer
// obtained.
buffer_head *jbd2_descriptor_buffer(jbd2_transaction_s *t, u32 type)
{
	jbd2_journal *j = t->journal;
	u64 block;
	if (jbd2_next_log_block(j, &block))
		return nullptr;
	buffer_head *bh = bdev_getblk(j->dev, block, j->block_size, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return nullptr;
	// The block is paid for from the credits the transaction reserved.
	atomic_dec(&t->outstanding_credits);
	buffer_lock(bh);
	/* A block of a whole page is zeroed a cache line at a time. */
	if (j->block_size == PAGE_SIZE)
		clear_page(bh->b_addr);
	else
		memset(bh->b_addr, 0, j->block_size);
	auto *hdr = reinterpret_cast<jbd2_disk_header *>(bh->b_addr);
	hdr->magic = cpu_to_be32(JBD2_DISK_MAGIC);
	hdr->block_type = cpu_to_be32(type);
	hdr->sequence = cpu_to_be32(t->id);
	buffer_set(bh, BH_uptodate);
	buffer_set(bh, BH_meta);
	unlock_buffer(bh);
	return bh;
}

// Log blocks free for new work, never negative. The committing transaction may still use its
// outstanding credits, so they are taken off: 500 free and 100 outstanding leave 400 less the
// slack.
int jbd2_log_space_left(jbd2_journal *j)
{
	int space = int(j->free) - JBD2_LOG_SLACK;
	if (j->committing)
		space -= atomic_read(&j->committing->outstanding_credits);
	return space > 0 ? space : 0;
}

int jbd2_fs_dev_error(jbd2_journal *j)
{
	// The check leaves the sample as it is, so an error found once is found again by later calls.
	return errseq_check(&j->fs_dev->bd_inode->mapping->wb_err, j->fs_wb_err);
}

// Requests a commit; the caller holds state_lock. True means that this call made the request. A
// transaction already requested or no longer running gives false.
bool jbd2_commit_request_locked(jbd2_journal *j, u32 tid)
{
	if (j->commit_request == tid)
		return false;
	if (j->running && j->running->id == tid) {
		j->commit_request = tid;
		j->running->request_ticks = jiffies;
		wake_up(&j->wait_commit);
		return true;
	}
	if (jbd2_tid_after(tid, j->commit_request))
		WARN_ONCE(true, "JBD2: bad log_start_commit: %u %u %u %u\n", j->commit_request,
			  j->commit_seq, tid, j->running ? j->running->id : 0);
	return false;
}

bool jbd2_commit_request(jbd2_journal *j, u32 tid)
{
	spin_lock(&j->state_lock);
	bool ret = jbd2_commit_request_locked(j, tid);
	spin_unlock(&j->state_lock);
	return ret;
}

// Requests a commit of the running transaction, or names the one already committing. True means
// there is a transaction to wait for, even if its commit had been requested before; on false, *tid
// is left untouched.
bool jbd2_start_commit(jbd2_journal *j, u32 *tid)
{
	bool ret = false;
	spin_lock(&j->state_lock);
	if (j->running) {
		u32 id = j->running->id;
		(void)jbd2_commit_request_locked(j, id);
		*tid = id;
		ret = true;
	} else if (j->committing) {
		*tid = j->committing->id;
		ret = true;
	}
	spin_unlock(&j->state_lock);
	return ret;
}

// Waits until commit_seq reaches tid but doesn't request the commit, so callers do that first. An
// aborted journal gives -EIO even if this transaction itself was committed.
int jbd2_commit_wait(jbd2_journal *j, u32 tid)
{
	spin_lock(&j->state_lock);
	while (jbd2_tid_after(tid, j->commit_seq)) {
		wake_up(&j->wait_commit);
		spin_unlock(&j->state_lock);
		wait_event(j->wait_done, !jbd2_tid_after(tid, load_once(j->commit_seq)));
		spin_lock(&j->state_lock);
	}
	spin_unlock(&j->state_lock);
	return jbd2_aborted(j) ? -EIO : 0;
}

int jbd2_force_commit(jbd2_journal *j)
{
	WARN_ON(current->journal_handle);
	int ret = force_commit_inner(j);
	return ret > 0 ? 0 : ret;
}

// True only after a wait that succeeded; an error and an idle journal both give false.
bool jbd2_force_commit_nested(jbd2_journal *j)
{
	return force_commit_inner(j) > 0;
}

int jbd2_commit_and_wait(jbd2_journal *j, u32 tid)
{
	spin_lock(&j->state_lock);
	if (j->running && j->running->id == tid) {
		bool requested = j->commit_request == tid;
		spin_unlock(&j->state_lock);
		if (!requested)
			(void)jbd2_commit_request(j, tid);
	} else if (j->committing && j->committing->id == tid) {
		spin_unlock(&j->state_lock);
	} else {
		// The transaction is neither running nor committing, so there is nothing left to wait for.
		spin_unlock(&j->state_lock);
		return 0;
	}
	return jbd2_commit_wait(j, tid);
}

bool jbd2_tid_committed(jbd2_journal *j, u32 tid)
{
	return !jbd2_tid_after(tid, load_once(j->commit_seq));
}

// Sets the no-FS reclaim flag and returns the bits that jbd2_nofs_leave must clear, not the old
// state. A nested call finds the flag set and returns 0, so the inner leave changes nothing and
// only the outermost one removes it.
u32 jbd2_nofs_enter(void)
{
	task_struct *t = current;
	u32 saved = t->flags & TASK_FLAG_NOFS_RECLAIM;
	t->flags |= TASK_FLAG_NOFS_RECLAIM;
	return saved ? 0 : TASK_FLAG_NOFS_RECLAIM;
}

void jbd2_nofs_leave(u32 saved)
{
	current->flags &= ~saved;
}
}
