/*
 * The journal's test kernel (kimage-jbd2): the real kernel with the test
 * disk's driver. After the start-up calls it runs the case that
 * "jbd2-test=CASE" names over an ext4 image on the first test disk, whose
 * journal occupies the device blocks "jbd2-test-journal=FIRST,BLOCKS" and
 * whose file /data the blocks "jbd2-test-data=FIRST,BLOCKS"; the journal
 * is driven as the file system would drive it, over the device with a
 * block map that adds FIRST:
 *   replay    loads the journal (recovering it when the volume needs it),
 *             clears the volume's needs-recovery flag and destroys it;
 *   commit    marks the volume as needing recovery, rewrites /data's blocks
 *             in handles (a transaction larger than a descriptor block,
 *             blocks beginning with the journal's magic, nested and
 *             reserved handles, a block revoked then reused, the update
 *             barrier, a synchronous stop), flushes, reads /proc/fs/jbd2,
 *             destroys the journal, clears the mark and checks /data;
 *   crash:N   the same workload, the power cut right after the Nth commit (a
 *             reset without shutdown: the disk's volatile cache is lost);
 *   bench     200 transactions of 16 blocks committed and checkpointed,
 *             beside the same blocks written twice through the block layer.
 * "jbd2-test-format=none|v1|v3|async" picks the journal features of the
 * commit cases. It prints "jbd2-test: CASE" first and "N passed, N failed"
 * last, then powers the console off.
 */
#include <asm/current.h>
#include <asm/traps.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/boot_options.h>
#include <norva/buffer_head.h>
#include <norva/byteorder.h>
#include <norva/completion.h>
#include <norva/crc32c.h>
#include <norva/dev_number.h>
#include <norva/do_mounts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/file.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/vmalloc.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"jbd2-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* The test disk: the first of the driver's major. */
constexpr u32 TEST_DISK_MAJOR = 254;
/* The ext4 super block: at byte 1024, its fields little-endian. */
constexpr u32 EXT4_SB_AT = 1024;
constexpr u32 EXT4_MAGIC_AT = 0x38, EXT4_LOG_BLOCK_AT = 0x18, EXT4_INCOMPAT_AT = 0x60,
	      EXT4_RO_COMPAT_AT = 0x64, EXT4_CSUM_AT = 0x3fc;
constexpr u32 EXT4_INCOMPAT_RECOVER = 0x4, EXT4_RO_COMPAT_METADATA_CSUM = 0x400;

struct volume {
	blk_device *bdev;
	u32 bs;
	u64 journal_first;
	u32 journal_blocks;
	u64 data_first;
	u32 data_blocks;
	bool metadata_csum;
	jbd2_journal *j;
	u32 *stamps; /* the last stamp written to each block of /data (0: untouched) */
	unsigned commits;
	unsigned crash_after; /* power off after this commit (0: never) */
} vol;

/* "WORD=A,B" of the command line. */
bool cmdline_pair(const char *word, u64 *a, u32 *b)
{
	const char *p = strstr(boot_command_line, word);
	if (!p)
		return false;
	p += strlen(word);
	u64 first = 0;
	while (*p >= '0' && *p <= '9')
		first = first * 10 + u64(*p++ - '0');
	if (*p++ != ',')
		return false;
	u32 count = 0;
	while (*p >= '0' && *p <= '9')
		count = count * 10 + u32(*p++ - '0');
	*a = first;
	*b = count;
	return count > 0;
}

const char *cmdline_word(const char *word)
{
	const char *p = strstr(boot_command_line, word);
	return p ? p + strlen(word) : "";
}

bool word_is(const char *value, const char *name)
{
	size_t n = strlen(name);
	return !strncmp(value, name, n) && (value[n] == ' ' || value[n] == '\0');
}

/* One page of the device by a bio, around any cache. */
bool device_page_io(u64 sector, page *p, u32 op)
{
	bio b;
	bio_segment seg;
	bio_init(&b, vol.bdev, &seg, 1, op);
	b.pos.sector = sector;
	bio_add_folio_nofail(&b, page_folio(p), PAGE_SIZE, 0);
	return submit_bio_wait(&b) == 0;
}

bool volume_open()
{
	vol.bdev = blk_device_by_number(dev_make(TEST_DISK_MAJOR, 0));
	if (!vol.bdev)
		return false;
	if (!cmdline_pair("jbd2-test-journal=", &vol.journal_first, &vol.journal_blocks) ||
	    !cmdline_pair("jbd2-test-data=", &vol.data_first, &vol.data_blocks))
		return false;
	page *p = alloc_page(GFP_KERNEL);
	if (!p)
		return false;
	bool ok = device_page_io(0, p, IO_OP_READ);
	const u8 *sb = static_cast<const u8 *>(page_address(p)) + EXT4_SB_AT;
	ok = ok && get_unaligned_le16(sb + EXT4_MAGIC_AT) == 0xEF53;
	vol.bs = 1024u << get_unaligned_le32(sb + EXT4_LOG_BLOCK_AT);
	vol.metadata_csum =
	    get_unaligned_le32(sb + EXT4_RO_COMPAT_AT) & EXT4_RO_COMPAT_METADATA_CSUM;
	__free_page(p);
	if (!ok)
		return false;
	/* Buffers cached at the old block size (the partition scan's) go first. */
	bdev_invalidate_cache(vol.bdev);
	bdev_set_blocksize_bits(vol.bdev, unsigned(__builtin_ctz(vol.bs)));
	vol.stamps = static_cast<u32 *>(vzalloc(sizeof(u32) * vol.data_blocks));
	return vol.stamps;
}

/* The volume's needs-recovery flag, written (and flushed) when it changes. */
bool recovery_flag(bool *was, const bool *set)
{
	buffer_head *bh = __bread(vol.bdev, EXT4_SB_AT / vol.bs, vol.bs);
	if (!bh)
		return false;
	u8 *sb = reinterpret_cast<u8 *>(bh->b_addr) + EXT4_SB_AT % vol.bs;
	u32 incompat = get_unaligned_le32(sb + EXT4_INCOMPAT_AT);
	if (was)
		*was = incompat & EXT4_INCOMPAT_RECOVER;
	bool ok = true;
	if (set && bool(incompat & EXT4_INCOMPAT_RECOVER) != *set) {
		buffer_lock(bh);
		incompat ^= EXT4_INCOMPAT_RECOVER;
		put_unaligned_le32(incompat, sb + EXT4_INCOMPAT_AT);
		if (vol.metadata_csum)
			put_unaligned_le32(crc32c(0xFFFFFFFFu, sb, EXT4_CSUM_AT),
					   sb + EXT4_CSUM_AT);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		ok = sync_dirty_buffer(bh) == 0 && blkdev_issue_flush(vol.bdev) == 0;
	}
	__brelse(bh);
	return ok;
}

int test_block_map(jbd2_journal *, u32 block, u64 *device_block)
{
	if (block >= vol.journal_blocks)
		return -EIO;
	*device_block = vol.journal_first + block;
	return 0;
}

jbd2_journal *journal_open()
{
	jbd2_journal *j = jbd2_create_on_device(vol.bdev, vol.bdev, vol.journal_first,
						vol.journal_blocks, vol.bs);
	if (is_error_ptr(j))
		return nullptr;
	j->block_map = test_block_map;
	spin_lock(&j->state_lock);
	j->flags |= JBD2_JF_BARRIER;
	spin_unlock(&j->state_lock);
	return j;
}

/* A block's contents for a stamp: words that differ by block, stamp and place. */
void block_fill(u8 *data, u32 index, u32 stamp)
{
	for (u32 w = 0; w < vol.bs / 4; w++)
		put_unaligned_be32(stamp * 0x9E3779B1u + index * 0x85EBCA77u + w, data + 4 * w);
	/* Every seventh block begins with the journal's magic: it is logged escaped. */
	if (index % 7 == 3)
		put_unaligned_be32(JBD2_DISK_MAGIC, data);
}

/* Rewrites /data block index in the handle with a new stamp. */
bool block_rewrite(jbd2_journal_handle *h, u32 index, u32 stamp)
{
	buffer_head *bh = __bread(vol.bdev, vol.data_first + index, vol.bs);
	if (!bh)
		return false;
	bool ok = jbd2_buffer_get_write_access(h, bh) == 0;
	if (ok) {
		block_fill(reinterpret_cast<u8 *>(bh->b_addr), index, stamp);
		ok = jbd2_journal_dirty_metadata(h, bh) == 0;
	}
	__brelse(bh);
	if (ok)
		vol.stamps[index] = stamp;
	return ok;
}

/* Commits the running transaction and waits; cuts the power after the crash case's commit. */
bool commit_now()
{
	u32 tid;
	if (!jbd2_start_commit(vol.j, &tid))
		return false;
	bool ok = jbd2_commit_wait(vol.j, tid) == 0;
	vol.commits++;
	if (vol.crash_after && vol.commits == vol.crash_after) {
		_printk(KERN_INFO "jbd2-test: cutting the power after commit %u\n", vol.commits);
		check("the transactions up to the crash commit", ok);
		test_checks_report(checks);
		reboot_emergency_restart();
	}
	return ok;
}

/* A handle rewriting count blocks from first: whether every step worked. */
bool transaction_rewrite(u32 first, u32 count, u32 stamp)
{
	jbd2_journal_handle *h = jbd2_handle_start_simple(vol.j, int(count));
	if (is_error_ptr(h))
		return false;
	bool ok = true;
	for (u32 i = 0; i < count && ok; i++)
		ok = block_rewrite(h, (first + i) % vol.data_blocks, stamp);
	return jbd2_handle_stop(h) == 0 && ok;
}

/* The barrier workers: one starts a reserved handle, one an ordinary handle. */
struct barrier_worker {
	jbd2_journal_handle *reserved;
	bool started;
	bool ok;
	completion done;
};
barrier_worker reserved_worker, plain_worker;

int reserved_work(void *)
{
	msleep(10);
	barrier_worker &w = reserved_worker;
	w.ok = jbd2_handle_start_reserved(w.reserved, 0, __LINE__) == 0;
	w.started = true;
	if (w.ok) {
		w.ok = block_rewrite(w.reserved, 5, 50);
		w.ok = jbd2_handle_stop(w.reserved) == 0 && w.ok;
	}
	complete(&w.done);
	return 0;
}

int plain_work(void *)
{
	barrier_worker &w = plain_worker;
	jbd2_journal_handle *h = jbd2_handle_start_simple(vol.j, 1);
	w.started = true;
	w.ok = !is_error_ptr(h);
	if (w.ok) {
		w.ok = block_rewrite(h, 6, 51);
		w.ok = jbd2_handle_stop(h) == 0 && w.ok;
	}
	complete(&w.done);
	return 0;
}

bool worker_start(int (*fn)(void *), barrier_worker &w, const char *name)
{
	completion_init(&w.done);
	task_struct *t = kthread_create_on_node(fn, nullptr, -1, "%s", name);
	if (is_error_ptr(t))
		return false;
	wake_up_process(t);
	return true;
}

void workload()
{
	jbd2_journal *j = vol.j;
	u32 big = min(vol.data_blocks, u32(j->max_tx_buffers - j->tx_overhead - 4));
	check("a transaction larger than a descriptor block",
	      transaction_rewrite(0, big, 1) && commit_now());

	/* Nested starts share the handle; the reserved part starts after its parent stopped. */
	jbd2_journal_handle *h = jbd2_handle_start(j, 4, 2, 0, GFP_NOFS, 0, __LINE__);
	bool ok = !is_error_ptr(h);
	if (ok) {
		jbd2_journal_handle *inner = jbd2_handle_start(j, 4, 0, 0, GFP_NOFS, 0, __LINE__);
		ok = inner == h && block_rewrite(inner, 1, 2) && block_rewrite(inner, 2, 2);
		ok = jbd2_handle_stop(inner) == 0 && current->journal_handle == h && ok;
		ok = block_rewrite(h, 3, 2) && ok;
		jbd2_journal_handle *r = h->reserved;
		h->reserved = nullptr;
		ok = jbd2_handle_stop(h) == 0 && !current->journal_handle && ok;
		ok = r && jbd2_handle_start_reserved(r, 0, __LINE__) == 0 && ok;
		if (r && ok) {
			ok = block_rewrite(r, 4, 2);
			ok = jbd2_handle_stop(r) == 0 && ok;
		}
	}
	check("nested and reserved handles", ok && commit_now());

	/* Block 0 was logged by the first transaction: revoked now, reused after. */
	h = jbd2_handle_start(j, 1, 0, 2, GFP_NOFS, 0, __LINE__);
	ok = !is_error_ptr(h) && jbd2_journal_revoke(h, vol.data_first, nullptr) == 0;
	if (!is_error_ptr(h))
		ok = jbd2_handle_stop(h) == 0 && ok;
	check("a revoke", ok && commit_now());
	check("the revoked block reused", transaction_rewrite(0, 1, 4) && commit_now());

	/* The barrier lets the reserved start through and holds the ordinary one back. */
	h = jbd2_handle_start(j, 1, 2, 0, GFP_NOFS, 0, __LINE__);
	ok = !is_error_ptr(h);
	if (ok) {
		reserved_worker.reserved = h->reserved;
		h->reserved = nullptr;
		ok = jbd2_handle_stop(h) == 0;
	}
	ok = ok && worker_start(reserved_work, reserved_worker, "jbd2-test-rsv");
	if (ok) {
		jbd2_block_updates(j);
		ok = worker_start(plain_work, plain_worker, "jbd2-test-plain");
		msleep(30);
		bool held_back = !plain_worker.started;
		wait_for_completion(&reserved_worker.done);
		check("a reserved start passes the update barrier", reserved_worker.ok);
		check("an ordinary start waits for the update barrier", held_back);
		jbd2_unblock_updates(j);
		if (ok)
			wait_for_completion(&plain_worker.done);
		check("the ordinary start after the barrier", ok && plain_worker.ok);
	}
	check("the barrier's transaction", ok && commit_now());

	/* A synchronous stop returns once its transaction is committed. */
	h = jbd2_handle_start_simple(j, 2);
	ok = !is_error_ptr(h);
	if (ok) {
		h->flags |= JBD2_HANDLE_SYNC;
		ok = block_rewrite(h, 7, 6) && block_rewrite(h, 8, 6);
		u32 tid = h->transaction->id;
		ok = jbd2_handle_stop(h) == 0 && jbd2_tid_committed(j, tid) && ok;
	}
	check("a synchronous stop", ok);
	vol.commits++;

	/* A checkpoint that meets a buffer re-dirtied by the running transaction commits it first.
	 */
	ok = jbd2_journal_flush_all(j, 0) == 0 && transaction_rewrite(9, 1, 7) && commit_now();
	h = jbd2_handle_start_simple(j, 1);
	ok = ok && !is_error_ptr(h) && block_rewrite(h, 9, 8);
	u32 redirtied = is_error_ptr(h) ? 0 : h->transaction->id;
	if (!is_error_ptr(h))
		ok = jbd2_handle_stop(h) == 0 && ok;
	ok = ok && !jbd2_tid_committed(j, redirtied);
	mutex_lock(&j->checkpoint_mutex);
	ok = jbd2_checkpoint_run(j) == 0 && ok;
	mutex_unlock(&j->checkpoint_mutex);
	check("a checkpoint forces the commit of a re-dirtied buffer",
	      ok && jbd2_tid_committed(j, redirtied));
	vol.commits++;

	/* More transactions than the log holds at once: log space comes from checkpoints. */
	ok = true;
	for (u32 t = 0; t < 8 && ok; t++)
		ok = transaction_rewrite(t * 37, 100, 10 + t) && commit_now();
	check("transactions that wrap the log", ok);
}

/* /proc/fs/jbd2/NAME/info of the journal through the process file system. */
void status_file()
{
	char path[80];
	snprintf(path, sizeof(path), "/proc/fs/jbd2/%s/info", vol.j->name);
	/* The root holds no archive here: the process file system gets a directory of its own. */
	pathname *dir = pathname_from_kernel("/proc");
	if (!is_error_ptr(dir))
		(void)mkdir_at(WALK_AT_CWD, dir, 0555);
	int mounted = boot_mount("proc", "/proc", "proc", 0, nullptr);
	if (mounted)
		_printk(KERN_INFO "jbd2-test: mounting proc: %d\n", mounted);
	char *text = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	file *f = file_open_kernel_path(path, 0, 0);
	bool ok = text && !is_error_ptr(f);
	if (is_error_ptr(f))
		_printk(KERN_INFO "jbd2-test: %s: error %ld\n", path, ptr_error(f));
	if (ok) {
		s64 pos = 0;
		ssize_t n, total = 0;
		while ((n = kernel_read_checked(f, text + total, size_t(4095 - total), &pos)) > 0)
			total += n;
		(void)filp_close(f, nullptr);
		char first[80];
		snprintf(first, sizeof(first),
			 "%lu transactions (%lu requested), each up to %u blocks\n",
			 vol.j->tx_committed, vol.j->tx_requested, unsigned(vol.j->max_tx_buffers));
		ok = n == 0 && !strncmp(text, first, strlen(first)) &&
		     strstr(text, "average: \n") && strstr(text, " handles per transaction\n") &&
		     strstr(text, " logged blocks per transaction\n");
		_printk(KERN_INFO "jbd2-test: %s reads (%ld):\n%s", path, long(n), text);
	}
	kfree(text);
	check("/proc/fs/jbd2 shows the journal's statistics", ok);
}

/* After destroy: the journal's directory is gone from /proc/fs/jbd2. */
bool status_file_gone(const char *name)
{
	char path[80];
	snprintf(path, sizeof(path), "/proc/fs/jbd2/%s/info", name);
	file *f = file_open_kernel_path(path, 0, 0);
	if (!is_error_ptr(f)) {
		(void)filp_close(f, nullptr);
		return false;
	}
	return ptr_error(f) == -ENOENT;
}

/* /data as the device holds it: every rewritten block carries its last stamp. */
bool data_verify()
{
	page *p = alloc_page(GFP_KERNEL);
	u8 *want = static_cast<u8 *>(kmalloc(vol.bs, GFP_KERNEL));
	bool ok = p && want;
	for (u32 i = 0; ok && i < vol.data_blocks; i++) {
		if (!vol.stamps[i])
			continue;
		u64 byte = (vol.data_first + i) * vol.bs;
		ok = device_page_io((byte & ~u64(PAGE_SIZE - 1)) >> 9, p, IO_OP_READ);
		block_fill(want, i, vol.stamps[i]);
		ok = ok &&
		     !memcmp(static_cast<u8 *>(page_address(p)) + byte % PAGE_SIZE, want, vol.bs);
	}
	kfree(want);
	if (p)
		__free_page(p);
	return ok;
}

void journal_features(const char *format)
{
	jbd2_journal *j = vol.j;
	bool ok = true;
	if (word_is(format, "v1"))
		ok = jbd2_features_set(j, JBD2_COMPAT_CSUM_V1, 0, 0);
	else if (word_is(format, "v3"))
		ok = jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_CSUM_V3 | JBD2_INCOMPAT_64BIT);
	else if (word_is(format, "async"))
		ok = jbd2_features_set(
		    j, 0, 0, JBD2_INCOMPAT_CSUM_V3 | JBD2_INCOMPAT_64BIT | JBD2_INCOMPAT_ASYNC);
	check("the journal's features", ok);
}

bool journal_up()
{
	vol.j = journal_open();
	check("the journal is created", vol.j);
	if (!vol.j)
		return false;
	int err = jbd2_load(vol.j);
	check("the journal loads", err == 0);
	return err == 0;
}

void case_replay()
{
	bool marked = false;
	if (!recovery_flag(&marked, nullptr) || !journal_up())
		return;
	bool off = false;
	if (marked)
		check("the volume's needs-recovery flag cleared", recovery_flag(nullptr, &off));
	check("the journal is destroyed", jbd2_destroy(vol.j) == 0);
}

void case_commit()
{
	if (!journal_up())
		return;
	journal_features(cmdline_word("jbd2-test-format="));
	bool on = true, off = false;
	check("the volume is marked as needing recovery", recovery_flag(nullptr, &on));
	workload();
	check("flushing the journal without discarding (flags 0)",
	      jbd2_journal_flush_all(vol.j, 0) == 0);
	check("the log is empty on disk after the flush", !be32_to_cpu(vol.j->sb->start));
	status_file();
	char name[sizeof(vol.j->name)];
	(void)strscpy(name, vol.j->name);
	check("the journal is destroyed", jbd2_destroy(vol.j) == 0);
	check("its /proc/fs/jbd2 directory is removed", status_file_gone(name));
	check("the volume's needs-recovery flag cleared", recovery_flag(nullptr, &off));
	check("/data holds every block's last contents", data_verify());
}

void case_crash()
{
	const char *n = cmdline_word("jbd2-test=crash:");
	vol.crash_after = unsigned(n[0] - '0');
	case_commit();
}

/* The writes of one raw batch: how many are left, whether one failed. */
struct raw_batch {
	atomic_t left;
	bool failed;
	completion done;
};

void raw_done(bio *b)
{
	auto *rb = static_cast<raw_batch *>(b->owner_data);
	if (b->status != BLK_STATUS_OK)
		rb->failed = true;
	bio_put(b);
	if (atomic_dec_and_test(&rb->left))
		complete(&rb->done);
}

/* 200 transactions of 16 blocks, committed and checkpointed, beside the blocks written twice raw.
 */
void case_bench()
{
	constexpr u32 ROUNDS = 200, BLOCKS = 16;
	if (!journal_up())
		return;
	jbd2_journal *j = vol.j;
	/*
	 * /data's buffers are read and held before the clock starts, as the raw
	 * side's pages are allocated before its clock: both time the writes only.
	 */
	auto **held = static_cast<buffer_head **>(
	    kcalloc(vol.data_blocks, sizeof(buffer_head *), GFP_KERNEL));
	bool ok = held != nullptr;
	for (u32 k = 0; ok && k < vol.data_blocks; k++)
		ok = (held[k] = __bread(vol.bdev, vol.data_first + k, vol.bs)) != nullptr;
	check("/data's blocks are read", ok);
	u64 t0 = ppc_read_time_base();
	for (u32 r = 0; r < ROUNDS && ok; r++) {
		jbd2_journal_handle *h = jbd2_handle_start_simple(j, BLOCKS);
		ok = !is_error_ptr(h);
		for (u32 k = 0; k < BLOCKS && ok; k++) {
			buffer_head *bh = held[(r * BLOCKS + k) % vol.data_blocks];
			ok = jbd2_buffer_get_write_access(h, bh) == 0;
			if (ok) {
				put_unaligned_be32(r, bh->b_addr);
				ok = jbd2_journal_dirty_metadata(h, bh) == 0;
			}
		}
		if (!is_error_ptr(h))
			ok = jbd2_handle_stop(h) == 0 && ok;
		ok = ok && jbd2_force_commit(j) == 0;
	}
	ok = ok && jbd2_journal_flush_all(j, 0) == 0;
	u64 t1 = ppc_read_time_base();
	check("the journal's rounds", ok);
	for (u32 k = 0; held && k < vol.data_blocks; k++)
		brelse(held[k]);
	kfree(held);

	/* The same blocks through the block layer: a log position first, then home. */
	page *pages[BLOCKS] = {};
	for (u32 k = 0; ok && k < BLOCKS; k++)
		ok = (pages[k] = alloc_page(GFP_KERNEL)) != nullptr;
	u64 t2 = ppc_read_time_base();
	u32 log_at = 1;
	for (u32 r = 0; r < ROUNDS && ok; r++) {
		for (int pass = 0; pass < 2 && ok; pass++) {
			raw_batch rb;
			atomic_set(&rb.left, int(BLOCKS));
			rb.failed = false;
			completion_init(&rb.done);
			blk_submit_plug plug;
			blk_start_plug(&plug);
			for (u32 k = 0; k < BLOCKS; k++) {
				u32 index = (r * BLOCKS + k) % vol.data_blocks;
				u64 block = pass ? vol.data_first + index
						 : vol.journal_first + 1 +
						       (log_at + k) % (vol.journal_blocks - 1);
				put_unaligned_be32(r, page_address(pages[k]));
				bio *b = bio_alloc_bioset(vol.bdev, 1, IO_OP_WRITE | IOF_SYNC,
							  GFP_NOIO, &fs_bio_set);
				b->pos.sector = block * (vol.bs >> 9);
				bio_add_folio_nofail(b, page_folio(pages[k]), vol.bs, 0);
				b->on_complete = raw_done;
				b->owner_data = &rb;
				submit_bio(b);
			}
			blk_finish_plug(&plug);
			wait_for_completion(&rb.done);
			ok = !rb.failed;
		}
		log_at += BLOCKS;
	}
	u64 t3 = ppc_read_time_base();
	check("the raw rounds", ok);
	for (page *p : pages)
		if (p)
			__free_page(p);
	_printk(KERN_INFO "jbd2-bench: %u blocks, journal %llu time-base ticks, raw %llu\n",
		ROUNDS * BLOCKS, (unsigned long long)(t1 - t0), (unsigned long long)(t3 - t2));
	check("the journal is destroyed", jbd2_destroy(j) == 0);
}

constexpr test_case cases[] = {
    {"replay", case_replay}, {"commit", case_commit}, {"crash:1", case_crash},
    {"crash:3", case_crash}, {"bench", case_bench},
};

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	const test_case *c = test_case_selected(boot_command_line, "jbd2-test=", cases);
	if (!c)
		return;
	_printk(KERN_INFO "jbd2-test: %s\n", c->name);
	bool ready = volume_open();
	check("the test disk and its volume", ready);
	if (ready)
		c->run();
	test_checks_report(checks);
	reboot_power_off();
}
