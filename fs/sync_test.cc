/*
 * Syncing a mounted fake file system with its own writeback device, whose
 * flusher runs at the test task's sleeps: sync_inodes_sb returns only after
 * the writeback in flight when it started has ended; the emergency sync
 * makes two rounds before it reports; dropping the page cache keeps dirty
 * and mapped pages.
 */
#include <asm/host_rcu.h>
#include <norva/backing-dev.h>
#include <norva/fs_context.h>
#include <norva/fserror.h>
#include <norva/gfp.h>
#include <norva/interrupt.h>
#include <norva/lru.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/rmap.h>
#include <norva/sync.h>
#include <norva/sysctl.h>
#include <norva/task_work.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

#include "../kernel/cred_test_fixture.h"
#include "../kernel/workqueue_internal.h"
#include "../lib/printk_capture.h"
#include "../mm/backing-dev_fixture.h"
#include "../mm/fake_ram.h"
#include "fake_fs.h"
#include "writeback_test_fixture.h"

#include <vector>

namespace
{

int fs_syncs[2]; /* calls with wait 0 and with wait 1 */
std::vector<u32> written;

int count_fs_sync(super_block *, int wait)
{
	fs_syncs[wait ? 1 : 0]++;
	return 0;
}

super_block_ops syncing_ops()
{
	super_block_ops ops = empty_super_ops;
	ops.fs_sync = count_fs_sync;
	return ops;
}
const super_block_ops syncing_super_ops = syncing_ops();

int syncing_fill(super_block *sb, fs_context *fc)
{
	sb->ops = &syncing_super_ops;
	int err = fake_fs_fill_root(sb, fc);
	return err ? err : super_setup_bdi(sb);
}

int syncing_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, syncing_fill);
}

constexpr fs_context_callbacks syncing_context_ops = {.free = nullptr,
						      .dup = nullptr,
						      .parse_option = nullptr,
						      .parse_monolithic = nullptr,
						      .get_tree = syncing_get_tree,
						      .reconfigure = nullptr};

int syncing_context_init(fs_context *fc)
{
	fc->ops = &syncing_context_ops;
	return 0;
}

/* Writeback of each folio starts and ends at once. */
int folio_writepages(page_cache_mapping *m, writeback_request *req)
{
	int err = 0;
	folio *f = nullptr;
	while ((f = writeback_iter(m, req, f, &err))) {
		__folio_start_writeback(f, false);
		folio_unlock(f);
		written.push_back(u32(f->head.file_index));
		folio_end_writeback(f);
	}
	return err;
}

constexpr mapping_operations folio_ops = {
    .read_folio = nullptr, .writepages = folio_writepages, .dirty_folio = filemap_dirty_folio};

void ram_once()
{
	static fake_ram ram;
	if (ram.ram)
		return;
	ram.begin(4096);
	memory_core_set_up();
}

struct MountedSync : Capability {
	fs_type type{.name = "syncfs", .flags = 0, .context_init = syncing_context_init};
	vfsmount *m = nullptr;
	super_block *sb = nullptr;
	host_flusher flusher;
	std::vector<inode *> inodes;

	void SetUp() override
	{
		Capability::SetUp();
		ram_once();
		fake_fs_caches_init();
		bdi_class_ready();
		static bool once;
		if (!once) {
			mount_cache_init();
			once = true;
		}
		if (!bdi_wq) {
			softirq_start_early();
			workqueue_start_early();
			ASSERT_EQ(bdi_writeback_queue_start(), 0);
		}
		m = vfs_mount_type(&type, 0, "sync0", nullptr);
		ASSERT_FALSE(is_error_ptr(m));
		sb = m->sb;
		written.clear();
		fs_syncs[0] = fs_syncs[1] = 0;
	}
	void TearDown() override
	{
		for (inode *i : inodes) {
			truncate_inode_pages(i->mapping, 0);
			iput(i);
		}
		lru_drain_local_batches();
		flusher.drain();
		if (m && !is_error_ptr(m)) {
			/* The unmount's sync waits once for the flusher. */
			flusher.arm(sb->bdi, 1);
			mntput(m);
			task_work_run_pending();
			flusher.drain();
		}
		host_rcu_quiescent();
		Capability::TearDown();
	}
	inode *regular(u64 ino)
	{
		inode *i = table_fs_inode(sb, ino, MODE_REG | 0644);
		EXPECT_NE(i, nullptr);
		i->mapping->ops = &folio_ops;
		i->mapping->gfp = GFP_KERNEL;
		i->size = 64 * PAGE_SIZE;
		inodes.push_back(i);
		return i;
	}
	/* An up-to-date folio of i at index, unlocked, held by the cache alone. */
	folio *cached(inode *i, u32 index)
	{
		folio *f = page_folio(alloc_page(GFP_KERNEL));
		EXPECT_EQ(filemap_add_folio(i->mapping, f, index, GFP_KERNEL), 0);
		folio_end_read(f, true);
		folio_put(f);
		return f;
	}
};

struct ending {
	folio *f;
	bool ended;
};

void end_writeback(void *arg)
{
	auto *e = static_cast<ending *>(arg);
	folio_end_writeback(e->f);
	e->ended = true;
}

at_next_sleep end_later;

/* After the flusher's run, the writeback in flight ends only at the next sleep. */
void queue_end(void *arg)
{
	end_later.queue(end_writeback, arg);
}

TEST_F(MountedSync, SyncInodesSbWaitsForWritebackInFlight)
{
	inode *busy = regular(10), *dirty = regular(11);
	folio *in_flight = cached(busy, 0);
	folio_lock(in_flight);
	__folio_start_writeback(in_flight, false);
	folio_unlock(in_flight);
	folio *f = cached(dirty, 3);
	EXPECT_TRUE(folio_mark_dirty(f));
	ASSERT_TRUE(dirty->state & I_DIRTY_PAGES);

	ending e = {in_flight, false};
	flusher.after = queue_end;
	flusher.after_arg = &e;
	flusher.arm(sb->bdi, 1);
	down_read(&sb->umount);
	sync_inodes_sb(sb);
	up_read(&sb->umount);
	flusher.after = nullptr;

	EXPECT_EQ(flusher.runs, 1);
	EXPECT_EQ(written, std::vector<u32>{3}) << "the dirty inode was written";
	EXPECT_FALSE(dirty->state & I_DIRTY_ALL);
	EXPECT_TRUE(e.ended) << "returned before the writeback in flight ended";
	EXPECT_FALSE(folio_test_flag(in_flight, PG_writeback));
	EXPECT_EQ(host_rcu_pending(), 0u);
}

/* The items queued on the per-CPU pool since `before` (its last item then). */
std::vector<work_item *> queued_since(list_head *before) NO_THREAD_SAFETY_ANALYSIS
{
	std::vector<work_item *> items;
	list_head *list = &wq_percpu_pools[0].worklist;
	for (list_head *p = before->next; p != list; p = p->next)
		items.push_back(record_of(p, work_item, entry));
	return items;
}

TEST_F(MountedSync, EmergencySyncMakesTwoRoundsThenReports)
{
	inode *i = regular(12);
	EXPECT_TRUE(folio_mark_dirty(cached(i, 5)));
	list_head *before = wq_percpu_pools[0].worklist.prev;
	sync_emergency_start();
	std::vector<work_item *> items = queued_since(before);
	ASSERT_EQ(items.size(), 1u) << "one work item on the system queue";
	work_item *w = items[0];
	work_func fn = w->func;
	/* Run as its worker would: off the queue, then the function. */
	ASSERT_TRUE(cancel_work(w));
	flusher.arm(sb->bdi, 2);
	printk_capture cap;
	fn(w);
	EXPECT_EQ(flusher.runs, 2) << "each round waits for the inodes' writeback";
	EXPECT_EQ(fs_syncs[0], 2);
	EXPECT_EQ(fs_syncs[1], 0) << "no waiting pass";
	EXPECT_EQ(written, std::vector<u32>{5});
	EXPECT_NE(cap.text().find("Emergency Sync complete\n"), std::string::npos) << cap.text();
}

TEST_F(MountedSync, DirtyAndMappedPagesSurviveADrop)
{
	sysctl_table_header *settings = register_sysctl_sz("vm", drop_caches_sysctls, 1);
	ASSERT_NE(settings, nullptr);
	inode *i = regular(13);
	folio *clean = cached(i, 0), *dirty = cached(i, 1), *mapped = cached(i, 2);
	EXPECT_TRUE(folio_mark_dirty(dirty));
	/* Mapped once, with the reference a mapping holds. */
	folio_get(mapped);
	__atomic_fetch_add(&mapped->head._mapcount, 1, __ATOMIC_RELAXED);
	lru_drain_local_batches();
	ASSERT_EQ(i->mapping->nrpages, 3u);

	printk_capture cap;
	do_sysctl_args("sysctl.vm.drop_caches=1");
	EXPECT_NE(cap.text().find("drop_caches: 1"), std::string::npos) << cap.text();
	EXPECT_EQ(i->mapping->nrpages, 2u);
	EXPECT_EQ(clean->head.mapping, nullptr) << "the clean page is dropped";
	EXPECT_EQ(dirty->head.mapping, i->mapping);
	EXPECT_TRUE(folio_test_flag(dirty, PG_dirty));
	EXPECT_EQ(mapped->head.mapping, i->mapping);

	__atomic_fetch_sub(&mapped->head._mapcount, 1, __ATOMIC_RELAXED);
	folio_put(mapped);
	/* The dirty page is written before the teardown truncates. */
	flusher.arm(sb->bdi, 1);
	down_read(&sb->umount);
	sync_inodes_sb(sb);
	up_read(&sb->umount);
	unregister_sysctl_table(settings);
}

} // namespace
