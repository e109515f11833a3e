/*
 * Recovery after an unclean stop: three passes over the log from the tail
 * the super block records. The scan finds the end of the valid log (the
 * last transaction whose commit block checks out) and counts revoke
 * records, the revoke pass builds the revoke table, the replay pass copies
 * every logged block that is not revoked to its home block. A logged block
 * whose home lies beyond the file-system device or inside the journal's
 * own blocks is not written: the log is corrupt, and recovery says so.
 */
#include "jbd2_internal.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/crc32.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

namespace
{

// The values are also passed to the fast-commit callback and printed in messages.
enum pass_kind { PASS_SCAN = 0, PASS_REVOKE = 1, PASS_REPLAY = 2 };

constexpr u32 READAHEAD_BYTES = 128 * 1024;
constexpr int READ_BATCH = 8;
/* The part of a commit block that a torn write may have left in place. */
constexpr u32 COMMIT_HEAD_BYTES = 64;

/* A run of device blocks holding journal blocks. */
struct device_run {
	u64 first, count;
};

// State carried from one pass to the next. end_tid is exclusive: it names the first transaction
// not to be replayed. Separate flags say whether the end and the head are known, because any
// number, 0 included, can be a valid transaction id.
struct recovery_info {
	u32 start_tid;
	u32 end_tid;
	bool end_set;
	u32 head_block;
	bool head_set;
	u32 replayed;
	u32 revokes;
	u32 revoke_hits;
	/* The journal's own device blocks when it shares the file-system device. */
	device_run *runs;
	u32 run_count;
	u64 fs_blocks;
};

// Brings a block number that ran past the end back into the circular log. With first 1 and last
// 100, block 100 becomes 1 and 103 becomes 4.
u32 wrap(const jbd2_journal *j, u32 block)
{
	return block >= j->last ? block - (j->last - j->first) : block;
}

// Starts reads for up to 128 KiB of log from `start`, which is 32 blocks of 4096 bytes, in batches
// of eight. Buffers already valid or locked are skipped. It is only a hint: errors end it early,
// and log_read finds them again when it needs the block.
void readahead(jbd2_journal *j, u32 start)
{
	u32 max = start + READAHEAD_BYTES / j->block_size;
	if (max > j->total_len)
		max = j->total_len;
	buffer_head *batch[READ_BATCH];
	int n = 0;
	for (u32 next = start; next < max; next++) {
		u64 block;
		if (jbd2_journal_bmap(j, next, &block)) {
			pr_err("JBD2: bad block at offset %u\n", next);
			break;
		}
		buffer_head *bh = bdev_getblk(j->dev, block, j->block_size, GFP_NOFS);
		if (!bh)
			break;
		if (buffer_uptodate(bh) || buffer_locked(bh)) {
			__brelse(bh);
			continue;
		}
		batch[n++] = bh;
		if (n == READ_BATCH) {
			__bh_read_batch(n, batch, IOF_READAHEAD, false);
			for (int i = 0; i < n; i++)
				__brelse(batch[i]);
			n = 0;
		}
	}
	if (n) {
		__bh_read_batch(n, batch, IOF_READAHEAD, false);
		for (int i = 0; i < n; i++)
			__brelse(batch[i]);
	}
}

/* Reads one log block: 0 with the buffer, or an error (with its message). */
int log_read(jbd2_journal *j, u32 offset, buffer_head **out)
{
	*out = nullptr;
	if (offset >= j->total_len) {
		pr_err("JBD2: corrupted journal superblock\n");
		return -EFSCORRUPTED;
	}
	u64 block;
	int err = jbd2_journal_bmap(j, offset, &block);
	if (err) {
		pr_err("JBD2: bad block at offset %u\n", offset);
		return err;
	}
	buffer_head *bh = bdev_getblk(j->dev, block, j->block_size, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh)) {
		// A buffer never submitted before suggests that the scan has reached new ground, so this
		// is when read-ahead is worth starting.
		bool fresh = !buffer_test(bh, BH_submitted);
		// If another task holds the lock, its read is already under way and the wait below is
		// enough.
		if (buffer_trylock(bh)) {
			if (buffer_uptodate(bh))
				unlock_buffer(bh);
			else
				(void)__bh_read(bh, 0, false);
		}
		if (fresh)
			readahead(j, offset);
		buffer_wait(bh);
	}
	if (!buffer_uptodate(bh)) {
		pr_err("JBD2: Failed to read block at offset %u\n", offset);
		__brelse(bh);
		return -EIO;
	}
	*out = bh;
	return 0;
}

/* Walks a descriptor's tags: calls fn(tag, flags) for each; the number of tags. */
template <typename F>
u32 tags_walk(const jbd2_journal *j, const buffer_head *bh, F fn)
{
	u32 tag_bytes = jbd2_tag_size(j);
	// The checksum tail at the end of the block is not available for tags.
	u32 limit = j->block_size - jbd2_tail_size(j);
	const u8 *base = reinterpret_cast<const u8 *>(bh->b_addr);
	u32 at = sizeof(jbd2_disk_header);
	u32 n = 0;
	while (at + tag_bytes <= limit) {
		const u8 *tag = base + at;
		u32 flags = jbd2_tag_flags(j, tag);
		n++;
		if (!fn(tag, flags))
			break;
		at += tag_bytes;
		// A tag without the same-ID flag is followed by an ID, which has to be stepped over to
		// reach the next tag.
		if (!(flags & JBD2_TAG_SAME_ID))
			at += JBD2_ID_BYTES;
		if (flags & JBD2_TAG_LAST)
			break;
	}
	return n;
}

// Checks a logged block against the checksum in its tag. The v3 layout holds all 32 bits at byte
// 12, while v2 has room for only the low 16 bits at byte 4. Without either feature there is
// nothing to compare.
bool logged_block_csum_ok(const jbd2_journal *j, const u8 *tag, const void *data, u32 tid)
{
	if (!jbd2_has_csum_v2v3(j))
		return true;
	u32 csum = jbd2_logged_block_csum(j, tid, data);
	if (jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V3))
		return get_unaligned_be32(tag + 12) == csum;
	return get_unaligned_be16(tag + 4) == u16(csum);
}

bool commit_block_ok(const jbd2_journal *j, const void *block)
{
	return be32_to_cpu(static_cast<const jbd2_disk_commit_header *>(block)->checksum[0]) ==
	       jbd2_commit_csum(j, block);
}

/* A commit block of which only the first 64 bytes reached the disk still checks out. */
bool torn_commit_block_ok(const jbd2_journal *j, const void *block)
{
	// The buffer starts zeroed and gets only the head of the block, so the checksum is computed as
	// if the rest had been zero.
	char *tmp = static_cast<char *>(kzalloc(j->block_size, GFP_NOFS));
	if (!tmp)
		return false;
	memcpy(tmp, block, COMMIT_HEAD_BYTES);
	bool ok = commit_block_ok(j, tmp);
	kfree(tmp);
	return ok;
}

/* Collects the device blocks of the journal when it shares the file-system device. */
void journal_runs_collect(jbd2_journal *j, recovery_info *info)
{
	// Size of the file-system device in journal blocks: 8000 sectors of 512 bytes make 1000 blocks
	// of 4096.
	info->fs_blocks = (bdev_nr_sectors(j->fs_dev) << 9) / j->block_size;
	if (j->fs_dev != j->dev || info->runs)
		return;
	u32 capacity = 8;
	auto *runs = static_cast<device_run *>(kvmalloc(sizeof(device_run) * capacity, GFP_NOFS));
	if (!runs)
		return;
	u32 n = 0;
	u32 end = be32_to_cpu(j->sb->maxlen);
	for (u32 b = 0; b < end; b++) {
		u64 dev_block;
		if (jbd2_journal_bmap(j, b, &dev_block))
			break;
		// A block that directly follows the last run extends it: device blocks 50, 51, 52, 90
		// become the runs {50, 3} and {90, 1}. A journal laid out in few pieces therefore needs
		// few entries.
		if (n && runs[n - 1].first + runs[n - 1].count == dev_block) {
			runs[n - 1].count++;
			continue;
		}
		if (n == capacity) {
			auto *bigger = static_cast<device_run *>(
			    kvmalloc(sizeof(device_run) * capacity * 2, GFP_NOFS));
			if (!bigger)
				break;
			memcpy(bigger, runs, sizeof(device_run) * n);
			kvfree(runs);
			runs = bigger;
			capacity *= 2;
		}
		runs[n++] = {dev_block, 1};
	}
	info->runs = runs;
	info->run_count = n;
}

/* Whether a logged block may be written home: inside the device, outside the journal. */
bool home_block_valid(const recovery_info *info, u64 block)
{
	if (info->fs_blocks && block >= info->fs_blocks)
		return false;
	// With the journal on a separate device there are no runs, and only the size check above
	// applies.
	for (u32 i = 0; i < info->run_count; i++)
		if (block >= info->runs[i].first &&
		    block - info->runs[i].first < info->runs[i].count)
			return false;
	return true;
}

/* Copies one descriptor's logged blocks home: the pass result so far, or -ENOMEM. */
int replay_descriptor(jbd2_journal *j, recovery_info *info, buffer_head *desc, u32 *next_block,
		      u32 tid, int *result)
{
	// There are two kinds of failure. An unreadable, misplaced or corrupt block is noted in
	// *result and the walk goes on, so the remaining blocks still get home; running out of memory
	// sets `fatal` and stops it.
	int fatal = 0;
	(void)tags_walk(j, desc, [&](const u8 *tag, u32 flags) {
		u32 io_block = *next_block;
		*next_block = wrap(j, *next_block + 1);
		buffer_head *obh;
		int err = log_read(j, io_block, &obh);
		if (err) {
			*result = err;
			pr_err("JBD2: IO error %d recovering block %lu in log\n", err,
			       (unsigned long)io_block);
			return true;
		}
		u64 home = jbd2_tag_block(j, tag);
		if (!home_block_valid(info, home)) {
			pr_err("JBD2: Invalid home block %llu in journal block %lu: not replayed\n",
			       (unsigned long long)home, (unsigned long)io_block);
			*result = -EFSCORRUPTED;
			__brelse(obh);
			return true;
		}
		// Revocation is tested before the checksum, so a damaged copy that would not be written
		// anyway is no error.
		if (jbd2_test_revoke(j, home, tid)) {
			__brelse(obh);
			info->revoke_hits++;
			return true;
		}
		if (!logged_block_csum_ok(j, tag, obh->b_addr, tid)) {
			__brelse(obh);
			*result = -EFSBADCRC;
			pr_err("JBD2: Invalid checksum recovering data block %llu in journal block "
			       "%lu\n",
			       (unsigned long long)home, (unsigned long)io_block);
			return true;
		}
		buffer_head *nbh = bdev_getblk(j->fs_dev, home, j->block_size, GFP_NOFS);
		if (!nbh) {
			pr_err("JBD2: Out of memory during recovery.\n");
			__brelse(obh);
			fatal = -ENOMEM;
			return false;
		}
		buffer_lock(nbh);
		memcpy(nbh->b_addr, obh->b_addr, j->block_size);
		// A block that happened to begin with the journal's magic number was logged with those
		// four bytes changed, so that it could not pass for a journal block. They are put back
		// here.
		if (flags & JBD2_TAG_ESCAPED)
			put_unaligned_be32(JBD2_DISK_MAGIC, nbh->b_addr);
		buffer_set(nbh, BH_uptodate);
		mark_buffer_dirty(nbh);
		info->replayed++;
		unlock_buffer(nbh);
		__brelse(obh);
		__brelse(nbh);
		return true;
	});
	return fatal;
}

/* Adds a version-1 descriptor and the blocks it describes to the running CRC-32. */
void csum_v1_descriptor(jbd2_journal *j, buffer_head *desc, u32 *next_block, u32 *crc)
{
	// The walk is used just to count the tags, since each one stands for one log block after the
	// descriptor.
	u32 n = tags_walk(j, desc, [](const u8 *, u32) { return true; });
	*crc = crc32_be(*crc, desc->b_addr, desc->b_size);
	for (u32 i = 0; i < n; i++) {
		u32 io_block = *next_block;
		*next_block = wrap(j, *next_block + 1);
		buffer_head *obh;
		int err = log_read(j, io_block, &obh);
		if (err) {
			pr_err("JBD2: IO error %d recovering block %lu in log\n", err,
			       (unsigned long)io_block);
			return;
		}
		*crc = crc32_be(*crc, obh->b_addr, obh->b_size);
		__brelse(obh);
	}
}

// Handles one revoke block. The scan pass only counts its records, so that the next pass can size
// the table; the revoke pass enters each block with its transaction id.
int revoke_records_scan(jbd2_journal *j, int pass, buffer_head *bh, u32 tid, recovery_info *info)
{
	// The count is in bytes and includes the header: with a 16-byte header and 8-byte records, a
	// count of 56 means 5 records. A count reaching into the checksum tail is refused.
	u32 count = be32_to_cpu(reinterpret_cast<jbd2_disk_revoke_header *>(bh->b_addr)->count);
	if (count > j->block_size - jbd2_tail_size(j))
		return -EINVAL;
	u32 record = jbd2_record_size(j);
	u32 at = sizeof(jbd2_disk_revoke_header);
	if (pass == PASS_SCAN) {
		if (count > at)
			info->revokes += (count - at) / record;
		return 0;
	}
	const u8 *base = reinterpret_cast<const u8 *>(bh->b_addr);
	for (; at + record <= count; at += record) {
		u64 block =
		    record == 8 ? get_unaligned_be64(base + at) : get_unaligned_be32(base + at);
		int err = jbd2_set_revoke(j, block, tid);
		if (err)
			return err;
	}
	return 0;
}

// Hands the fast-commit blocks to the file system's callback one at a time. A negative answer is
// an error, zero ends the pass early without one, and a positive answer asks for the next block.
int fast_commit_pass(jbd2_journal *j, recovery_info *info, int pass)
{
	for (u32 block = j->fc_first; block < j->fc_last; block++) {
		buffer_head *bh;
		int err = log_read(j, block, &bh);
		if (err)
			return err;
		int ret = j->fc_replay(j, bh, pass, int(block - j->fc_first), info->end_tid);
		__brelse(bh);
		if (ret < 0)
			return ret;
		if (ret == 0)
			break;
	}
	return 0;
}

// Walks the log once, from the tail in the super block. Each block must carry the magic number and
// the expected transaction id, and only a commit block moves that id on. The scan ends where this
// breaks; the other two passes end at the end_tid the scan found, so the scan must run first.
int one_pass(jbd2_journal *j, recovery_info *info, int pass)
{
	jbd2_disk_super *sb = j->sb;
	u32 expected = be32_to_cpu(sb->sequence);
	u32 next_block = be32_to_cpu(sb->start);
	u32 head = next_block;
	int result = 0;
	bool compare_times = false;
	u64 last_commit_time = 0;
	u32 crc = 0xFFFFFFFFu;
	bool csum_v1 = jbd2_has_compat(j, JBD2_COMPAT_CSUM_V1);
	if (pass == PASS_SCAN)
		info->start_tid = expected;
	if (pass == PASS_REPLAY)
		journal_runs_collect(j, info);
	if (pass == PASS_REVOKE && info->revokes > JBD2_REPLAY_REVOKE_THRESHOLD) {
		u32 size = 1;
		// Aims at about eight records per bucket: 40000 records give 5000, which the doubling
		// rounds up to 8192 unless the bucket limit stops it sooner. If the allocation fails, the
		// existing table is kept, and it is slower but still correct.
		while (size < info->revokes / 8 && size < JBD2_REPLAY_REVOKE_MAX_BUCKETS)
			size <<= 1;
		jbd2_revoke_table *t = jbd2_revoke_table_create(size);
		if (!t)
			pr_err("JBD2: failed to allocate revoke table for replay with %u entries. "
			       "Journal "
			       "replay may be slow.\n",
			       size);
		else
			j->revoke_current = t;
	}
	for (;;) {
		// end_tid itself is not processed: with an end of 12, transaction 11 is the last one
		// handled.
		if (pass != PASS_SCAN && !jbd2_tid_after(info->end_tid, expected))
			break;
		buffer_head *bh;
		int err = log_read(j, next_block, &bh);
		if (err)
			return err;
		next_block = wrap(j, next_block + 1);
		auto *hdr = reinterpret_cast<jbd2_disk_header *>(bh->b_addr);
		u32 type = be32_to_cpu(hdr->block_type);
		// A wrong magic number or id is the normal end of the log: the block is left over from
		// earlier use or was never written.
		if (be32_to_cpu(hdr->magic) != JBD2_DISK_MAGIC ||
		    be32_to_cpu(hdr->sequence) != expected) {
			__brelse(bh);
			break;
		}
		if (type == JBD2_BLOCK_DESCRIPTOR) {
			if (!jbd2_block_tail_verify(j, bh->b_addr)) {
				if (pass != PASS_SCAN) {
					pr_err(
					    "JBD2: Invalid checksum recovering block %lu in log\n",
					    (unsigned long)next_block);
					__brelse(bh);
					return -EFSBADCRC;
				}
				// A bad checksum in the scan may mean damage or just an old block from an earlier
				// trip around the log. The decision waits for the commit block, whose time tells
				// the two apart.
				compare_times = true;
			}
			if (pass == PASS_REPLAY) {
				err =
				    replay_descriptor(j, info, bh, &next_block, expected, &result);
				__brelse(bh);
				if (err)
					return err;
			} else if (pass == PASS_SCAN && csum_v1 && !info->end_set) {
				// Version-1 checksums cover the contents of the logged blocks, so the scan has to
				// read them all here instead of stepping over them.
				csum_v1_descriptor(j, bh, &next_block, &crc);
				__brelse(bh);
			} else {
				u32 n = tags_walk(j, bh, [](const u8 *, u32) { return true; });
				next_block = wrap(j, next_block + n);
				__brelse(bh);
			}
			continue;
		}
		if (type == JBD2_BLOCK_COMMIT) {
			if (pass != PASS_SCAN) {
				__brelse(bh);
				expected++;
				continue;
			}
			auto *c = reinterpret_cast<jbd2_disk_commit_header *>(bh->b_addr);
			u64 commit_time = be64_to_cpu(c->commit_sec);
			if (compare_times) {
				__brelse(bh);
				// A commit time not older than the previous one means the transaction is recent
				// and really damaged. An older time marks a leftover, so the log simply ends
				// before it. For the first transaction the previous time is 0, so damage there is
				// always an error.
				if (commit_time >= last_commit_time) {
					pr_err("JBD2: Invalid checksum found in transaction %u\n",
					       expected);
					return -EFSBADCRC;
				}
				break;
			}
			bool good = true;
			if (csum_v1) {
				if (info->end_set) {
					j->failed_commit = info->end_tid;
					__brelse(bh);
					continue;
				}
				u32 word = be32_to_cpu(c->checksum[0]);
				// Accepts a matching CRC-32, or a commit block whose checksum fields are all zero
				// because none was recorded.
				good = (word == crc && c->checksum_type == JBD2_SUM_CRC32 &&
					c->checksum_size == 4) ||
				       (!c->checksum_type && !c->checksum_size && !word);
				if (good)
					crc = 0xFFFFFFFFu;
			} else if (jbd2_has_csum_v2v3(j) && !commit_block_ok(j, bh->b_addr)) {
				good = torn_commit_block_ok(j, bh->b_addr);
				if (good)
					pr_notice("JBD2: Find incomplete commit block in "
						  "transaction %u block %lu\n",
						  expected, (unsigned long)next_block);
			}
			__brelse(bh);
			if (!good) {
				// A bad commit block older than the one before it is also a leftover and ends the
				// log without an error.
				if (commit_time < last_commit_time)
					break;
				info->end_tid = expected;
				info->end_set = true;
				info->head_block = head;
				info->head_set = true;
				if (!jbd2_has_incompat(j, JBD2_INCOMPAT_ASYNC)) {
					// Without asynchronous commit, a bad commit block can't be put down to writes
					// still in flight, so the failure is recorded and jbd2_load_log refuses the
					// journal.
					j->failed_commit = expected;
					continue;
				}
			}
			expected++;
			last_commit_time = commit_time;
			// `head` is the block after the last good commit, so an unfinished transaction behind
			// it doesn't count as used log.
			head = next_block;
			continue;
		}
		if (type == JBD2_BLOCK_REVOKE) {
			if (pass == PASS_REPLAY) {
				// The revoke pass has already put these records in the table.
				__brelse(bh);
				continue;
			}
			if (pass == PASS_SCAN && !jbd2_block_tail_verify(j, bh->b_addr))
				compare_times = true;
			err = revoke_records_scan(j, pass, bh, expected, info);
			__brelse(bh);
			if (err)
				return err;
			continue;
		}
		__brelse(bh);
		break;
	}
	if (pass == PASS_SCAN) {
		if (!info->end_set) {
			info->end_tid = expected;
			info->end_set = true;
		}
		if (!info->head_set) {
			info->head_block = head;
			info->head_set = true;
		}
	} else if (expected != info->end_tid) {
		pr_err("JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass,
		       expected, info->end_tid);
		// An earlier error from the replay is kept, as it says more about the cause.
		if (!result)
			result = -EIO;
	}
	if (pass != PASS_REVOKE && j->fc_replay &&
	    jbd2_has_incompat(j, JBD2_INCOMPAT_FAST_COMMIT)) {
		int err = fast_commit_pass(j, info, pass);
		if (err)
			return err;
	}
	return result;
}

} // namespace

extern "C" {

// Runs the three passes and makes their result durable. Later steps still run after an error, but
// the first error is the one returned.
int jbd2_recover(jbd2_journal *j)
{
	jbd2_disk_super *sb = j->sb;
	// A start of zero means a clean log: nothing is replayed, and only the sequence and the head
	// are taken over.
	if (!be32_to_cpu(sb->start)) {
		j->next_seq = be32_to_cpu(sb->sequence) + 1;
		j->head = be32_to_cpu(sb->head);
		return 0;
	}
	recovery_info info = {};
	jbd2_revoke_table *own = j->revoke_current;
	int err = one_pass(j, &info, PASS_SCAN);
	if (!err)
		err = one_pass(j, &info, PASS_REVOKE);
	if (!err)
		err = one_pass(j, &info, PASS_REPLAY);
	// One id is skipped so that blocks left behind in the log can't match the next transaction. If
	// the scan ended at 12, new work starts with 13.
	j->next_seq = info.end_tid + 1;
	j->head = info.head_block;
	if (!err && j->fc_replay && jbd2_has_incompat(j, JBD2_INCOMPAT_FAST_COMMIT))
		jbd2_fc_area_forget(j);
	jbd2_clear_revoke(j);
	// The larger table made for the replay is freed and the journal's own one put back for normal
	// running.
	if (j->revoke_current != own) {
		jbd2_revoke_table_free(j->revoke_current);
		j->revoke_current = own;
	}
	kvfree(info.runs);
	// The replayed blocks are only dirty in memory until now. They must reach the device before
	// jbd2_load_log moves the tail, since the log copies are given up after that.
	int err2 = sync_blockdev(j->fs_dev);
	if (!err)
		err = err2;
	err2 = jbd2_fs_dev_error(j);
	if (!err)
		err = err2;
	if (jbd2_journal_flag(j, JBD2_JF_BARRIER)) {
		err2 = blkdev_issue_flush(j->fs_dev);
		if (!err)
			err = err2;
	}
	return err;
}

// Runs only the scan, to learn where sequence and head should continue, and replays nothing. If
// the scan fails, the sequence still moves on by one and the head returns to the first log block.
int jbd2_recovery_skip(jbd2_journal *j)
{
	recovery_info info = {};
	int err = one_pass(j, &info, PASS_SCAN);
	if (err) {
		pr_err("JBD2: error %d scanning journal\n", err);
		++j->next_seq;
		j->head = j->first;
	} else {
		j->next_seq = info.end_tid + 1;
		j->head = info.head_block;
	}
	j->tail = 0;
	return err;
}
}
