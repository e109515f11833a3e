/*
 * Multiple-mount protection: a volume with the feature carries one block
 * that a mounting node claims with a random sequence number and that the
 * mounted node rewrites from the "kmmpd" thread every update interval, so
 * that a second node (or a checker, which marks the block) sees the device
 * in use and refuses to mount it writable.
 */
#include "ext4.h"

#include <norva/bio.h>
#include <norva/crc32c.h>
#include <norva/err.h>
#include <norva/kthread.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/string.h>
#include <norva/super_freeze.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>
#include <norva/uts_namespace.h>

namespace
{

/* Sleeps interruptibly for up to timeout jiffies; whether a signal ended it. */
bool mmp_sleep(long timeout)
{
	// A timeout of zero skips the sleep, so a wait of 0 after a clean block only tests for a
	// pending signal.
	if (timeout > 0)
		(void)schedule_timeout_interruptible(timeout);
	return signal_pending_check(current);
}

ext4_disk_mmp *mmp_of(buffer_head *bh)
{
	return reinterpret_cast<ext4_disk_mmp *>(bh->b_addr);
}

bool mmp_csum_verify(const ext4_fs_info *s, const ext4_disk_mmp *m)
{
	return !ext4_has_metadata_csum(s) || le32_to_cpu(m->checksum) == ext4_mmp_csum(s, m);
}

/*
 * Writes the block synchronously as high-priority metadata; the thread's
 * writes wait for a frozen volume to thaw first.
 */
int write_mmp_block(super_block *sb, buffer_head *bh, bool frozen_aware)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_disk_mmp *m = mmp_of(bh);
	if (frozen_aware)
		sb_start_write(sb);
	// The checksum goes in last, since it covers the sequence, time and names that the caller has
	// already set in the buffer.
	if (ext4_has_metadata_csum(s))
		m->checksum = cpu_to_le32(ext4_mmp_csum(s, m));
	buffer_lock(bh);
	buffer_clear(bh, BH_dirty);
	buffer_submit_io(bh, IO_OP_WRITE | IOF_SYNC, buffer_end_write_sync);
	buffer_wait(bh);
	if (frozen_aware)
		sb_end_write(sb);
	// A failed write is seen here as a buffer that is no longer up to date.
	return buffer_uptodate(bh) ? 0 : -EIO;
}

/* The block as last read, with the given text and who last wrote it. */
void dump_mmp(super_block *sb, const char *function, unsigned line, const ext4_disk_mmp *m,
	      const char *text)
{
	__ext4_warning(sb, function, line, "%s", text);
	// The precision bounds both names, because a name that fills its field has no terminating NUL.
	__ext4_warning(sb, function, line,
		       "MMP failure info: last update time: %llu, last update node: %.*s, "
		       "last update device: %.*s",
		       (unsigned long long)le64_to_cpu(m->time), int(sizeof(m->nodename)),
		       reinterpret_cast<const char *>(m->nodename), int(sizeof(m->bdevname)),
		       reinterpret_cast<const char *>(m->bdevname));
}

#define mmp_dump(sb, m, text) dump_mmp(sb, __func__, __LINE__, m, text)

/* Sleeps until asked to stop. */
void wait_for_stop()
{
	for (;;) {
		// The state is set before the stop test, so a stop request arriving between the test and
		// schedule() makes the thread runnable again instead of being lost.
		store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
		if (kthread_should_stop())
			break;
		schedule();
	}
	store_once(current->run_state, u32(TASK_RUNNING));
}

int kmmpd(void *data)
{
	super_block *sb = static_cast<super_block *>(data);
	ext4_fs_info *s = EXT4_SB(sb);
	buffer_head *bh = s->mmp_bh;
	ext4_disk_mmp *m = mmp_of(bh);
	u64 block = le64_to_cpu(s->es->mmp_block);
	/* A zero interval would rewrite the block without pause: take the usual 5 s. */
	u32 update = le16_to_cpu(s->es->mmp_interval);
	if (!update)
		update = EXT4_MMP_MIN_CHECK_INTERVAL;
	// The check interval is the silence a mounting node must allow for: an update of 5 s publishes
	// 10 s. Each round below computes it again.
	u32 check = max<u32>(2 * update, EXT4_MMP_MIN_CHECK_INTERVAL);
	m->check_interval = cpu_to_le16(u16(check));
	char node[sizeof(m->nodename)];
	down_read(&init_uts_ns.sem);
	(void)strscpy(node, init_uts_ns.name.nodename, sizeof(node));
	up_read(&init_uts_ns.sem);
	// Clearing the whole field first leaves no tail of a longer name that another node wrote
	// earlier.
	memset(m->nodename, 0, sizeof(m->nodename));
	memcpy(m->nodename, node, strnlen(node, sizeof(m->nodename)));
	u32 seq = 0, failures = 0;
	int result = 0;
	buffer_head *peek = nullptr;
	// Each break below clears this, so the clean mark is written only when the loop ends through
	// its own condition.
	bool clean = true;
	while (!kthread_should_stop() && !ext4_emergency_check(sb)) {
		if (!ext4_has_incompat(s, EXT4_INCOMPAT_MMP)) {
			ext4_warning(sb,
				     "kmmpd being stopped since MMP feature has been disabled.");
			clean = false;
			break;
		}
		seq = ext4_mmp_next_seq(seq);
		m->seq = cpu_to_le32(seq);
		m->time = cpu_to_le64(u64(ktime_get_real_seconds()));
		unsigned long start = jiffies;
		if (write_mmp_block(sb, bh, true)) {
			// A failed write does not end the loop. The log gets failures 1, 61, 121 and so on,
			// not one message per interval.
			if (failures++ % 60 == 0)
				__ext4_error(sb, "kmmpd", __LINE__, false, -EIO, 0,
					     "Error writing to MMP block");
		}
		// The sleep is only the rest of the interval: with 5 s and a write of 1 s it lasts 4 s.
		// The unsigned difference stays right when jiffies wraps.
		unsigned long spent = jiffies - start;
		if (spent < update * HZ)
			(void)mmp_sleep(long(update * HZ - spent));
		unsigned long round = jiffies - start;
		// The block went without an update for longer than the published interval, so another node
		// may have claimed it meanwhile. It is read back before the next write could cover that
		// claim.
		if (round > check * HZ) {
			int err = ext4_read_mmp_block(sb, &peek, block);
			if (err) {
				ext4_error(sb, "error reading MMP data: %d", err);
				result = err;
				clean = false;
				break;
			}
			ext4_disk_mmp *seen = mmp_of(peek);
			if (le32_to_cpu(seen->seq) != seq ||
			    memcmp(seen->nodename, m->nodename, sizeof(m->nodename))) {
				mmp_dump(sb, seen,
					 "Error while updating MMP info. The filesystem seems to "
					 "have been multiply mounted.");
				ext4_abort(sb, -EBUSY, "abort");
				result = -EBUSY;
				clean = false;
				break;
			}
		}
		u32 took = u32(round / HZ);
		// A slow device widens the interval: a round of 12 s gives 24 s, unless the maximum caps
		// it. The new value reaches the disk with the next write.
		check = min<u32>(max<u32>(2 * took, EXT4_MMP_MIN_CHECK_INTERVAL),
				 EXT4_MMP_MAX_CHECK_INTERVAL);
		m->check_interval = cpu_to_le16(u16(check));
	}
	if (clean) {
		m->seq = cpu_to_le32(EXT4_MMP_SEQ_CLEAN);
		m->time = cpu_to_le64(u64(ktime_get_real_seconds()));
		(void)write_mmp_block(sb, bh, false);
	}
	brelse(peek);
	// The thread stays until it is told to stop, even after an error, because s->mmp_thread still
	// names it and ext4_stop_mmpd will use that pointer.
	wait_for_stop();
	return result;
}

} // namespace

extern "C" {

u32 ext4_mmp_csum(const ext4_fs_info *s, const ext4_disk_mmp *m)
{
	return crc32c(s->csum_seed, m, __builtin_offsetof(ext4_disk_mmp, checksum));
}

u32 ext4_mmp_next_seq(u32 seq)
{
	// Both marks lie above the maximum, so the comparison sends them to 1 as well.
	return seq >= EXT4_MMP_SEQ_MAX ? 1 : seq + 1;
}

u32 ext4_mmp_wait_seconds(u32 block_check, u32 sb_interval)
{
	u32 check = max<u32>(max<u32>(block_check, sb_interval), EXT4_MMP_MIN_CHECK_INTERVAL);
	// The two terms meet at a check of 59 s: 30 gives 61 s, while 100 gives 160 s instead of 201.
	return min<u32>(2 * check + 1, check + 60);
}

// A null *bhp gets a buffer, which the caller owns on success; a buffer passed in is used again.
// On failure it is released and *bhp is null, so the caller must not release it.
int ext4_read_mmp_block(super_block *sb, buffer_head **bhp, u64 block)
{
	ext4_fs_info *s = EXT4_SB(sb);
	int err;
	if (*bhp) {
		// Without this the cached copy would count as current, and a change made by another node
		// would go unseen.
		buffer_clear(*bhp, BH_uptodate);
	} else {
		*bhp = bdev_getblk(sb->bdev, block, ext4_block_size(sb), GFP_NOFS);
		if (!*bhp) {
			err = -ENOMEM;
			goto fail;
		}
	}
	buffer_lock(*bhp);
	err = ext4_read_bh(*bhp, IOF_SYNC, nullptr, true);
	if (err)
		goto fail;
	{
		// The inner scope keeps the jumps to fail from crossing the initialisation of m, which C++
		// does not allow.
		ext4_disk_mmp *m = mmp_of(*bhp);
		if (le32_to_cpu(m->magic) != EXT4_MMP_MAGIC)
			err = -EUCLEAN;
		else if (!mmp_csum_verify(s, m))
			err = -EBADMSG;
	}
	if (!err)
		return 0;
fail:
	brelse(*bhp);
	*bhp = nullptr;
	__ext4_warning(sb, "read_mmp_block", __LINE__, "Error %d while reading MMP block %llu", err,
		       (unsigned long long)block);
	return err;
}

int ext4_multi_mount_protect(super_block *sb, u64 block)
{
	ext4_fs_info *s = EXT4_SB(sb);
	buffer_head *bh = nullptr;
	u32 wait = 0, seq;
	int err;
	if (block < s->first_data_block || block >= s->blocks_count) {
		ext4_warning(sb, "Invalid MMP block in superblock");
		return -EINVAL;
	}
	err = ext4_read_mmp_block(sb, &bh, block);
	if (err)
		return err;
	seq = le32_to_cpu(mmp_of(bh)->seq);
	if (seq == EXT4_MMP_SEQ_FSCK) {
		mmp_dump(sb, mmp_of(bh), "fsck is running on the filesystem");
		err = -EBUSY;
		goto fail;
	}
	if (seq != EXT4_MMP_SEQ_CLEAN) {
		u32 interval = le16_to_cpu(s->es->mmp_interval);
		u32 block_check = le16_to_cpu(mmp_of(bh)->check_interval);
		// The wait stays 0 for a clean block; otherwise it is used both before and after the
		// claim.
		wait = ext4_mmp_wait_seconds(block_check, interval);
		if (wait > 20)
			ext4_warning(
			    sb, "MMP interval %u higher than expected, please wait.\n",
			    max<u32>(max<u32>(block_check, interval), EXT4_MMP_MIN_CHECK_INTERVAL));
		if (mmp_sleep(long(wait) * HZ)) {
			ext4_warning(sb, "MMP startup interrupted, failing mount\n");
			err = -ETIMEDOUT;
			goto fail;
		}
		err = ext4_read_mmp_block(sb, &bh, block);
		// A plain return, not fail: the failed read has already released the buffer.
		if (err)
			return err;
		// A changed sequence shows a live writer. An unchanged one is left from a node that
		// stopped without the clean mark, and the block may be claimed.
		if (le32_to_cpu(mmp_of(bh)->seq) != seq) {
			mmp_dump(sb, mmp_of(bh), "Device is already active on another node.");
			err = -EBUSY;
			goto fail;
		}
	}
	/* A fresh claim: any value a mounted node may write, never the two marks. */
	seq = get_random_u32() % (EXT4_MMP_SEQ_MAX + 1);
	mmp_of(bh)->seq = cpu_to_le32(seq);
	err = write_mmp_block(sb, bh, false);
	if (err)
		goto fail;
	if (mmp_sleep(long(wait) * HZ)) {
		ext4_warning(sb, "MMP startup interrupted, failing mount");
		err = -ETIMEDOUT;
		goto fail;
	}
	err = ext4_read_mmp_block(sb, &bh, block);
	if (err)
		return err;
	// When two nodes claim at once the later write stays, and the node whose number was
	// overwritten gives up here.
	if (le32_to_cpu(mmp_of(bh)->seq) != seq) {
		mmp_dump(sb, mmp_of(bh), "Device is already active on another node.");
		err = -EBUSY;
		goto fail;
	}
	{
		ext4_disk_mmp *m = mmp_of(bh);
		memset(m->bdevname, 0, sizeof(m->bdevname));
		memcpy(m->bdevname, sb->id, strnlen(sb->id, sizeof(m->bdevname)));
		// The buffer passes to the volume before the thread exists, because kmmpd reads it from
		// there. If creation fails the field is cleared, leaving the release at fail as the only
		// one.
		s->mmp_bh = bh;
		task_struct *t = kthread_create_on_node(kmmpd, sb, -1, "kmmpd-%.*s",
							int(sizeof(m->bdevname)), sb->id);
		if (is_error_ptr(t)) {
			s->mmp_bh = nullptr;
			ext4_warning(sb, "Unable to create kmmpd thread for %s.", sb->id);
			err = -ENOMEM;
			goto fail;
		}
		s->mmp_thread = t;
		wake_up_process(t);
	}
	return 0;
fail:
	brelse(bh);
	return err;
}

void ext4_stop_mmpd(ext4_fs_info *s)
{
	// The thread must end before its buffer is released, since its last act may be to write the
	// clean mark through it. The cleared fields let a remount and a later unmount both call this.
	if (s->mmp_thread) {
		(void)kthread_stop_put(s->mmp_thread);
		s->mmp_thread = nullptr;
	}
	brelse(s->mmp_bh);
	s->mmp_bh = nullptr;
}
}
