/*
 * Inode writeback over the fake file system with a registered writeback
 * device: where dirtying puts an inode and when it schedules the flusher,
 * what writing one inode calls, which inodes a periodic pass takes, the
 * rescuer's limited pass, the file sync helpers' refusals, and the error
 * reports' lost-report paths.
 */
#include <asm/host_rcu.h>
#include <norva/backing-dev.h>
#include <norva/file.h>
#include <norva/fserror.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/sync.h>
#include <norva/sysctl.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

#include "../kernel/workqueue_internal.h"
#include "../lib/printk_capture.h"
#include "../mm/backing-dev_fixture.h"
#include "fake_fs.h"

#include <algorithm>
#include <map>

namespace
{

// The stub operations below leave their only trace in these counters. SetUp zeroes them, so a
// Writeback test can compare against absolute counts. Within one test they accumulate, and
// dirtied_flags keeps just the latest call's flags.
int inode_writes, meta_syncs, page_writes, dirtied_calls, dirtied_flags;

int count_inode_write(inode *, void *)
{
	inode_writes++;
	return 0;
}

int count_meta_sync(inode *)
{
	meta_syncs++;
	return 0;
}

void count_dirtied(inode *, int flags)
{
	dirtied_calls++;
	dirtied_flags = flags;
}

int count_writepages(page_cache_mapping *, writeback_request *)
{
	page_writes++;
	return 0;
}

// Starts from a copy of empty_super_ops, so every operation other than the three replaced here
// stays as the fake file system has it.
super_block_ops counting_super_ops()
{
	super_block_ops ops = empty_super_ops;
	ops.inode_write = count_inode_write;
	ops.inode_sync_metadata = count_meta_sync;
	ops.inode_dirtied = count_dirtied;
	return ops;
}

const super_block_ops writeback_super_ops = counting_super_ops();
const mapping_operations counting_mapping_ops = {.writepages = count_writepages};

struct Writeback : ::testing::Test {
	fake_fs fs;
	backing_dev_info *bdi = nullptr;
	bdi_writeback_context *wb = nullptr;
	unsigned long saved_jiffies = 0;

	// The device is registered and attached to the super block before fs.init(), and wb points
	// inside bdi, so it is valid only as long as the device is.
	void SetUp() override
	{
		fake_fs_caches_init();
		bdi_class_ready();
		// The queue outlives a single test: TearDown leaves it in place, so the softirq and
		// workqueue start-up runs only when no earlier test has done it.
		if (!bdi_wq) {
			softirq_start_early();
			workqueue_start_early();
			ASSERT_EQ(bdi_writeback_queue_start(), 0);
		}
		saved_jiffies = jiffies;
		// A fixed clock lets tests use literal times, such as 100000 plus an age.
		jiffies = 100000;
		bdi = bdi_allocate(0);
		ASSERT_NE(bdi, nullptr);
		ASSERT_EQ(bdi_register_name(bdi, "wbtest"), 0);
		wb = &bdi->wb;
		fs.sb.bdi = bdi;
		fs.sb.ops = &writeback_super_ops;
		fs.init();
		inode_writes = meta_syncs = page_writes = dirtied_calls = dirtied_flags = 0;
	}
	// The order matters. Dirtying may have left the flusher's timer pending, and that timer lives
	// inside the device, so it is cancelled before the device is unregistered and its reference
	// dropped. The interval goes back to 500 because some tests change it, and the clock is
	// restored last.
	void TearDown() override
	{
		fs.destroy();
		(void)cancel_delayed_work(&wb->flusher);
		bdi_unregister_device(bdi);
		bdi_put(bdi);
		dirty_writeback_centisecs = 500;
		jiffies = saved_jiffies;
	}
	// The caller owns the returned reference and drops it with iput().
	inode *regular(u64 ino)
	{
		inode *i = fs.inode_of(ino, MODE_REG | 0644);
		i->mapping->ops = &counting_mapping_ops;
		return i;
	}
	// Compares link addresses rather than dereferencing entries, so it works for whichever of the
	// wb lists threads writeback_link. The list is circular: reaching the head again means the
	// inode is absent.
	bool on(list_head *list, inode *i)
	{
		for (list_head *p = list->next; p != list; p = p->next)
			if (p == &i->writeback_link)
				return true;
		return false;
	}
	/* One run of the flusher as its worker would make it. */
	void run_flusher() { flusher_workfn(&wb->flusher.work); }
};

TEST_F(Writeback, FirstDirtyingQueuesAtTheHeadAndSchedulesTheFlusher)
{
	inode *a = regular(10), *b = regular(11);
	__mark_inode_dirty(a, I_DIRTY_PAGES);
	EXPECT_EQ(wb->dirty_inodes.next, &a->writeback_link);
	EXPECT_EQ(a->dirtied_at, jiffies);
	EXPECT_TRUE(wb->state & WB_STATE_HAS_DIRTY_IO);
	ASSERT_TRUE(timer_pending(&wb->flusher.timer));
	// 500 centiseconds are 5 s, which is 5000 ticks here.
	EXPECT_EQ(wb->flusher.timer.expires, jiffies + 5000) << "the 5 s writeback interval";

	jiffies = jiffies + 700;
	__mark_inode_dirty(b, I_DIRTY_SYNC);
	EXPECT_EQ(wb->dirty_inodes.next, &b->writeback_link) << "the newest at the head";
	/* A second dirtying keeps the place and the time. */
	jiffies = jiffies + 700;
	__mark_inode_dirty(a, I_DIRTY_SYNC);
	// The clock now reads 101400, yet the stamp is still that of the first dirtying. An inode that
	// is dirtied over and over therefore still grows old enough to be written.
	EXPECT_EQ(a->dirtied_at, 100000u);
	// The head's prev is the tail, so the oldest inode sits there, behind b from 100700.
	EXPECT_EQ(wb->dirty_inodes.prev, &a->writeback_link);
	EXPECT_EQ(a->state & I_DIRTY_ALL, I_DIRTY_PAGES | I_DIRTY_SYNC);
	iput(a);
	iput(b);
}

TEST_F(Writeback, UnhashedInodesQueueOnlyForBlockDevices)
{
	struct {
		unsigned mode;
		bool queued;
	} rows[] = {{MODE_REG | 0644, false}, {MODE_BLOCK | 0600, true}};
	for (auto &row : rows) {
		// new_inode() gives an inode that is not in the hash, unlike regular(), which looks one up
		// by number.
		inode *i = new_inode(&fs.sb);
		ASSERT_NE(i, nullptr);
		i->mode = u16(row.mode);
		i->mapping->ops = &counting_mapping_ops;
		__mark_inode_dirty(i, I_DIRTY_PAGES);
		EXPECT_TRUE(i->state & I_DIRTY_PAGES) << row.mode;
		EXPECT_EQ(on(&wb->dirty_inodes, i), row.queued) << row.mode;
		// The row cleans up by hand: the inode leaves its list and loses its dirty bits, under its
		// lock, before the last reference is dropped.
		inode_writeback_list_remove(i);
		spin_lock(&i->lock);
		i->state &= ~I_DIRTY_ALL;
		spin_unlock(&i->lock);
		iput(i);
	}
}

TEST_F(Writeback, TimestampDirtyingThenMetadataDirtying)
{
	inode *i = regular(12);
	__mark_inode_dirty(i, I_DIRTY_TIME);
	EXPECT_TRUE(on(&wb->dirty_time_inodes, i));
	EXPECT_EQ(i->time_dirtied_at, jiffies);
	EXPECT_FALSE(wb->state & WB_STATE_HAS_DIRTY_IO) << "lazy timestamps are not dirty I/O";
	EXPECT_EQ(dirtied_calls, 0);

	// Moving the clock makes the new dirtied_at distinguishable from the earlier time_dirtied_at.
	jiffies = jiffies + 10;
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	EXPECT_FALSE(i->state & I_DIRTY_TIME);
	EXPECT_EQ(dirtied_flags, int(I_DIRTY_SYNC | I_DIRTY_TIME)) << "told of both";
	EXPECT_TRUE(on(&wb->dirty_inodes, i));
	EXPECT_EQ(i->dirtied_at, jiffies);
	iput(i);
}

TEST_F(Writeback, TimestampBitsMixedWithPagesWarn)
{
	inode *i = regular(13);
	printk_capture cap;
	__mark_inode_dirty(i, int(I_DIRTY_TIME | I_DIRTY_PAGES));
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	iput(i);
}

TEST_F(Writeback, MetadataSyncOfMetaBuffersOnlyWritesNoPages)
{
	inode *i = regular(14);
	spin_lock(&i->lock);
	// The bit is set directly instead of through __mark_inode_dirty(), so it is the only dirty
	// state the sync finds.
	i->state |= I_DIRTY_META_BUFFERS;
	spin_unlock(&i->lock);
	EXPECT_EQ(sync_inode_metadata(i, 1), 0);
	EXPECT_EQ(meta_syncs, 1);
	EXPECT_EQ(page_writes, 0);
	EXPECT_FALSE(i->state & (I_DIRTY_META_BUFFERS | I_STATE_SYNCING));
	iput(i);
}

TEST_F(Writeback, WritingAnInodeOfADeviceWithoutWritebackSkipsItsPages)
{
	inode *i = regular(15);
	bdi->capabilities &= ~BDI_CAP_WRITEBACK;
	__mark_inode_dirty(i, int(I_DIRTY_SYNC | I_DIRTY_PAGES));
	EXPECT_EQ(write_inode_now(i, 1), 0);
	EXPECT_EQ(page_writes, 0);
	EXPECT_EQ(inode_writes, 1);
	// Only the inode's own dirty bit is checked here, since its pages were not written.
	EXPECT_FALSE(i->state & I_DIRTY_SYNC);
	bdi->capabilities |= BDI_CAP_WRITEBACK;
	/* With writeback the pages go first. */
	__mark_inode_dirty(i, int(I_DIRTY_SYNC | I_DIRTY_PAGES));
	EXPECT_EQ(write_inode_now(i, 1), 0);
	EXPECT_EQ(page_writes, 1);
	EXPECT_EQ(inode_writes, 2);
	EXPECT_FALSE(on(&wb->dirty_inodes, i)) << "clean: off the lists";
	iput(i);
}

TEST_F(Writeback, NoIntervalNoScheduledFlusher)
{
	// Set before the dirtying, because that is when the flusher would be scheduled. The inode is
	// still queued; only the timer is missing.
	dirty_writeback_centisecs = 0;
	inode *i = regular(16);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	EXPECT_TRUE(on(&wb->dirty_inodes, i));
	EXPECT_FALSE(timer_pending(&wb->flusher.timer));
	iput(i);
}

TEST_F(Writeback, PeriodicPassTakesOnlyExpiredInodes)
{
	inode *i = regular(17);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	// The two ages, 20 s and 31 s, lie on either side of the expiry limit. The write counts are
	// cumulative for the same inode: none after the first pass, one after the second.
	struct {
		unsigned long age;
		int writes;
	} rows[] = {{20000, 0}, {31000, 1}};
	for (auto &row : rows) {
		jiffies = 100000 + row.age;
		// Puts the last periodic pass exactly one interval (5000 ticks) back, so that another is
		// due. Without this the flusher could skip the age check altogether.
		wb->last_old_flush = jiffies - 5000;
		run_flusher();
		EXPECT_EQ(inode_writes, row.writes) << row.age;
	}
	EXPECT_FALSE(i->state & I_DIRTY_ALL);
	EXPECT_FALSE(on(&wb->dirty_inodes, i));
	EXPECT_FALSE(wb->state & WB_STATE_HAS_DIRTY_IO);
	iput(i);
}

TEST_F(Writeback, ARedirtiedInodeInTheFutureCountsAsOld)
{
	// If a stamp ahead of the clock were taken as recent, the inode would wait until the clock
	// caught up: 0x40000000 ticks, about 12 days at 1000 a second.
	inode *i = regular(18);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	/* Dirtied "after" now, as a wrapped clock would leave it. */
	i->dirtied_at = jiffies + 0x40000000u;
	wb->last_old_flush = jiffies - 5000;
	run_flusher();
	EXPECT_EQ(inode_writes, 1);
	iput(i);
}

TEST_F(Writeback, ANewNonZeroIntervalWakesTheFlushers)
{
	sysctl_table_header *settings = register_sysctl_sz("vm", vm_page_writeback_sysctls, 7);
	ASSERT_NE(settings, nullptr);
	inode *i = regular(19);
	// With the interval at zero, the dirtying that follows schedules nothing, and the change
	// itself requests no pass. The later change to 700 is what sets WB_STATE_START_ALL.
	do_sysctl_args("sysctl.vm.dirty_writeback_centisecs=0");
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	EXPECT_FALSE(wb->state & WB_STATE_START_ALL);
	do_sysctl_args("sysctl.vm.dirty_writeback_centisecs=700");
	EXPECT_TRUE(wb->state & WB_STATE_START_ALL);
	EXPECT_EQ(wb->start_all_reason, int(WB_REASON_PERIODIC));
	/* The requested pass writes the inode whatever its age. */
	run_flusher();
	// The clock has not moved since the dirtying, so the inode's age is zero and a periodic pass
	// would have left it. The run also consumes the request bit.
	EXPECT_EQ(inode_writes, 1);
	EXPECT_FALSE(wb->state & WB_STATE_START_ALL);
	unregister_sysctl_table(settings);
	iput(i);
}

TEST_F(Writeback, LazyTimestampsAreWrittenAfterTwelveHours)
{
	inode *i = regular(21);
	__mark_inode_dirty(i, I_DIRTY_TIME);
	// One second short of twelve hours, then one second past it, both counted from the dirtying at
	// 100000.
	struct {
		unsigned long at;
		int writes;
	} rows[] = {{12ul * 3600 * HZ - HZ, 0}, {12ul * 3600 * HZ + HZ, 1}};
	for (auto &row : rows) {
		jiffies = 100000 + row.at;
		wb->last_old_flush = jiffies - 5000;
		run_flusher();
		EXPECT_EQ(inode_writes, row.writes) << row.at;
	}
	EXPECT_FALSE(i->state & (I_DIRTY_TIME | I_DIRTY_ALL));
	iput(i);
}

TEST_F(Writeback, TryingToWriteASuperBlockQueuesNothingWhenBusy)
{
	inode *i = regular(22);
	__mark_inode_dirty(i, I_DIRTY_PAGES);
	// Without dirty I/O the work list would be empty anyway and the checks below would prove
	// nothing.
	ASSERT_TRUE(wb->state & WB_STATE_HAS_DIRTY_IO);
	/* Held exclusively by someone else: nothing happens. */
	down_write(&fs.sb.umount);
	try_to_writeback_inodes_sb(&fs.sb, WB_REASON_FS_FREE_SPACE);
	up_write(&fs.sb.umount);
	EXPECT_TRUE(list_empty(&wb->work_list));
	/* The flusher running: no work is queued behind it. */
	__atomic_fetch_or(&wb->state, WB_STATE_RUNNING, __ATOMIC_RELAXED);
	try_to_writeback_inodes_sb(&fs.sb, WB_REASON_FS_FREE_SPACE);
	__atomic_fetch_and(&wb->state, ~WB_STATE_RUNNING, __ATOMIC_RELAXED);
	EXPECT_TRUE(list_empty(&wb->work_list));
	EXPECT_EQ(page_writes, 0);
	iput(i);
}

/* Pages each mapping still has to write; its writer takes what the budget allows. */
std::map<page_cache_mapping *, long> pages_left;
long pages_written;

// Writes the smaller of the budget and what is left, and lowers both. With a budget of 1024 and
// 5000 pages left, 3976 remain and the budget reaches 0. A mapping not in the map counts as having
// no pages.
int budget_writepages(page_cache_mapping *m, writeback_request *req)
{
	long n = std::min<long>(req->write_budget, pages_left[m]);
	pages_left[m] -= n;
	req->write_budget -= s32(n);
	pages_written += n;
	return 0;
}

const mapping_operations budget_mapping_ops = {.read_folio = nullptr,
					       .writepages = budget_writepages};

/* The thread record begins with the thread's function and its data. */
struct thread_start {
	int (*fn)(void *);
	void *data;
};

/* The running task made the writeback queue's rescuer thread, for one scope. */
struct as_rescuer {
	workqueue_worker worker{};
	task_struct *t = get_current();
	u32 saved_flags = t->flags;
	kthread_record *saved_record = t->kthread;
	completion *saved_vfork_done = t->vfork_done;

	as_rescuer()
	{
		EXPECT_EQ(kthread_record_attach(t), 0);
		reinterpret_cast<thread_start *>(t->kthread)->data = &worker;
		worker.rescue_wq = bdi_wq;
		t->flags |= TASK_FLAG_KERNEL_THREAD | TASK_FLAG_WORKER;
	}
	~as_rescuer()
	{
		t->flags = saved_flags;
		kthread_record_free(t);
		t->kthread = saved_record;
		t->vfork_done = saved_vfork_done;
	}
};

TEST_F(Writeback, TheRescuerWritesOneThousandTwentyFourPagesARun)
{
	/* Slow enough that an inode's budget is one chunk. */
	wb->avg_write_bandwidth = 200;
	inode *a = regular(23), *b = regular(24);
	a->mapping->ops = b->mapping->ops = &budget_mapping_ops;
	// Assigning the whole map also drops entries keyed by mappings of earlier tests.
	pages_left = {{a->mapping, 5000}, {b->mapping, 5000}};
	pages_written = 0;
	__mark_inode_dirty(a, I_DIRTY_PAGES);
	__mark_inode_dirty(b, I_DIRTY_PAGES);
	{
		// The inner scope limits the disguise to the flusher run, so the checks and iput() calls
		// happen as the ordinary task again.
		as_rescuer rescuer;
		ASSERT_EQ(kthread_thread_data(get_current()), &rescuer.worker);
		ASSERT_TRUE(workqueue_current_is_rescuer());
		run_flusher();
	}
	EXPECT_EQ(pages_written, 1024);
	// 8976 pages stay behind across both inodes; how the run divides its 1024 between them is left
	// open.
	EXPECT_EQ(pages_left[a->mapping] + pages_left[b->mapping], 10000 - 1024);
	iput(a);
	iput(b);
}

TEST(FileSync, WithoutTheOperationIsInvalid)
{
	static const file_ops no_sync = {};
	file f{};
	f.ops = &no_sync;
	EXPECT_EQ(vfs_fsync_range(&f, 0, 100, 0), -EINVAL);
	EXPECT_EQ(vfs_fsync(&f, 1), -EINVAL);
}

TEST(FileSync, RangeRefusals)
{
	inode pipe_inode{};
	// A FIFO cannot be range-synced, which gives the last row its -ESPIPE. The other rows use the
	// same inode and get different results, so their flags and ranges are judged before the file
	// type. In the third row offset plus count overflows a signed 64-bit value.
	pipe_inode.mode = MODE_FIFO | 0600;
	file f{};
	f.f_inode = &pipe_inode;
	struct {
		unsigned flags;
		s64 offset, count;
		int result;
	} rows[] = {
	    {0x8, 0, 4096, -EINVAL},
	    {0x2, -1, 4096, -EINVAL},
	    {0x2, 0x7ffffffffffff000ll, 0x2000, -EINVAL},
	    {0x2, s64(1) << 44, 4096, 0},
	    {0x2, 0, 4096, -ESPIPE},
	};
	for (auto &row : rows)
		EXPECT_EQ(file_sync_range(&f, row.offset, row.count, row.flags), row.result)
		    << row.flags << " " << row.offset;
}

struct ErrorReports : ::testing::Test {
	fake_fs fs;
	void SetUp() override { fs.init(); }
	void TearDown() override { fs.destroy(); }
};

TEST_F(ErrorReports, LostAfterTheDrainWithTheirMessages)
{
	inode *i = fs.inode_of(20, MODE_REG | 0644);
	// After the drain the super block accepts no more reports, so both calls below end in the log.
	// The one with an inode gets the file I/O wording with position and length, the one without
	// gets the shorter form.
	fserror_sb_drain(&fs.sb);
	printk_capture cap;
	fserror_report(&fs.sb, i, FSERR_BUFFERED_WRITE, 0x1000, 0x200, -EIO, GFP_KERNEL);
	fserror_report(&fs.sb, nullptr, FSERR_METADATA, 0, 0, -EUCLEAN, GFP_KERNEL);
	std::string text = cap.text();
	EXPECT_NE(text.find("fakefs: lost file I/O error report for ino 20 type 1 pos 0x1000 len "
			    "0x200 error -5"),
		  std::string::npos)
	    << text;
	EXPECT_NE(text.find("fakefs: lost filesystem error report for type 5 error -117"),
		  std::string::npos)
	    << text;
	EXPECT_EQ(atomic_read(&fs.sb.pending_error_reports), 0);
	// Undoes the drain before TearDown destroys the file system.
	fserror_sb_init(&fs.sb);
	iput(i);
}

TEST_F(ErrorReports, APositiveErrorWarnsAndTheEleventhLostMessageIsSuppressed)
{
	/* An inactive super block queues nothing: every report is lost. */
	fs.sb.flags &= ~SB_F_ACTIVE;
	unsigned long saved = jiffies;
	jiffies = jiffies + 60 * HZ; /* a fresh rate-limit interval */
	printk_capture cap;
	// Only the first call passes a positive error, which causes the warning. All eleven reports
	// are lost, but the rate limit lets ten messages through.
	for (int n = 0; n < 11; n++)
		fserror_report(&fs.sb, nullptr, FSERR_METADATA, 0, 0, n ? -EIO : EIO, GFP_KERNEL);
	std::string text = cap.text();
	EXPECT_NE(text.find("WARNING"), std::string::npos);
	size_t lost = 0;
	for (size_t at = 0;
	     (at = text.find("lost filesystem error report", at)) != std::string::npos; at++)
		lost++;
	EXPECT_EQ(lost, 10u);
	// One is the resting count of an undrained super block, so a leaked reference would show as a
	// higher number.
	EXPECT_EQ(atomic_read(&fs.sb.pending_error_reports), 1) << "every reference dropped";
	fs.sb.flags |= SB_F_ACTIVE;
	jiffies = saved;
}

} // namespace
