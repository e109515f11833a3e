/*
 * Buffered reads, file faults, buffered writes and truncation's size
 * helpers over a small RAM-backed file whose reads fill each page with
 * its index (or fail on demand).
 */
/* The kernel's signal records before the host's headers. */
#include <norva/libfs.h>
#include <norva/signal.h>
#include <norva/signal_types.h>

#include "area_test_fixture.h"

#include <norva/backing-dev.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/fs_attr.h>
#include <norva/lru.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/mmap_prepare.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/radix-tree.h>
#include <norva/readahead.h>
#include <norva/pipe.h>
#include <norva/splice.h>
#include <norva/writeback.h>

#include <asm/current.h>
#include <norva/sched.h>

#include <cstring>

namespace
{

struct read_world;
// The read callback is handed a file and a folio but no pointer to the test's state, so it reaches
// the counters and switches through this global. SetUp must point it at the running fixture before
// the first read.
read_world *world;

struct read_world {
	super_block sb = {};
	inode host = {};
	// The mapping is the one embedded in the inode, so changes made through m are changes to host.
	// Because m is a reference initialised from host, host has to stay declared before it.
	page_cache_mapping &m = host.data;
	file f = {};
	mount mnt = {};
	unsigned reads = 0;
	// When set, the page is still filled, but its read is completed as failed. Readers then see a
	// folio that is not up to date and report -EIO.
	bool fail = false;
	s64 shrink_to = -1; /* a size the first read sets, as a racing truncation would */
};

// Completes the read before returning. The return value is 0 even for a failed read: the failure
// travels in the folio's state, which the reading code checks after the folio is unlocked.
int fill_read_folio(file *, folio *fo)
{
	world->reads++;
	// The new size is applied once and then reset to -1, so a later folio of the same read does
	// not set it again. Zero is a valid size to shrink to, hence the negative idle value.
	if (world->shrink_to >= 0) {
		world->host.size = world->shrink_to;
		world->shrink_to = -1;
	}
	u8 *bytes = static_cast<u8 *>(page_address(&fo->head));
	// One byte holds the low 8 bits of the index, so page 256 would look like page 0. The 64-page
	// file set up below stays well under that.
	memset(bytes, int(fo->head.file_index & 0xff), PAGE_SIZE);
	// This unlocks the folio, so it has to follow the fill: a reader woken here may copy the bytes
	// at once.
	folio_end_read(fo, !world->fail);
	return 0;
}

// This table has no writepages. Tests that need dirty pages to be written back install disk_ops
// instead.
constexpr mapping_operations fill_ops = {
    .read_folio = fill_read_folio, .write_begin = ram_write_begin, .write_end = ram_write_end};

// Links a super block, inode, mapping, mount and open file by hand, without a mounted file system.
// Derived fixtures add areas, faults or writeback on top, and must call this SetUp first and this
// TearDown last because they use the same w.
struct FileReads : AddressSpace {
	read_world w;
	backing_dev_info *bdi = nullptr;

	void SetUp() override
	{
		AddressSpace::SetUp();
		// The base SetUp leaves the address space write-locked. File tests start without the lock,
		// and those that map an area take it again themselves.
		write_unlock();
		// The node cache outlives a single test, so it is created by the first test that finds it
		// missing and not a second time.
		if (!radix_tree_node_cachep)
			radix_tree_boot_init();
		world = &w;
		bdi = bdi_allocate(0);
		ASSERT_NE(bdi, nullptr);
		w.sb.bdi = bdi;
		// The largest signed 64-bit value, so the file system's size limit does not cut any
		// position used here.
		w.sb.maxbytes = 0x7fffffffffffffffll;
		/* Writeback tracks the inode on its super block's list. */
		INIT_LIST_HEAD(&w.sb.writeback_busy);
		inode_init_once(&w.host);
		w.host.sb = &w.sb;
		w.host.size = 64 * PAGE_SIZE;
		w.host.blkbits = 12;
		mapping_init_index(&w.m);
		w.host.mapping = &w.m;
		w.m.host = &w.host;
		w.m.gfp = GFP_HIGHUSER_MOVABLE;
		w.m.ops = &fill_ops;
		w.f.mapping = &w.m;
		w.f.f_inode = &w.host;
		w.f.mode = FM_READ | FM_WRITE | FM_CAN_READ | FM_CAN_WRITE;
		w.f.refs = 0x1000;          /* the test's own file, never released */
		w.f.flags = OPEN_F_NOATIME; /* it has no dentry whose access time could change */
		w.sb.time_gran = 1;
		w.mnt.mnt.sb = &w.sb;
		w.mnt.mnt.idmap = &nop_mnt_idmap;
		w.f.f_path.mnt = &w.mnt.mnt;
		// The window size is taken from the backing device reached through the mapping, so this
		// must follow the links above. A test that switches the device later has to call it again,
		// or the old window stays in force.
		file_ra_state_init(&w.f.ra, &w.m);
	}
	void TearDown() override
	{
		// Truncation takes the folios out of the mapping, and the drain then drops the references
		// that the LRU add batches may still hold. Both come before the device goes, since the
		// inode's super block points at it.
		truncate_inode_pages(&w.m, 0);
		lru_drain_local_batches();
		bdi_put(bdi);
		AddressSpace::TearDown();
	}

	// Reads count bytes at pos into a kernel buffer and gives the byte count or a negative error.
	// The request is local, so a call does not continue from where the previous one stopped.
	ssize_t read_at(s64 pos, void *buf, size_t count)
	{
		kiocb req = {};
		req.f = &w.f;
		req.pos = pos;
		kvec v = {buf, count};
		iov_iter it;
		// iter_dest marks the buffer as the side that receives data; the write helpers use
		// iter_source for the opposite direction.
		iov_iter_kvec(&it, iter_dest, &v, 1, count);
		return filemap_read(&req, &it, 0);
	}
};

TEST_F(FileReads, AtAndPastTheEnd)
{
	w.host.size = 10000;
	static char buf[2 * PAGE_SIZE];
	// At size 10000, a read of 4096 bytes from 9000 is cut to the 1000 that remain. The 200 bytes
	// from 4000 cross a page border: 96 come from page 0 and 104 from page 1.
	const struct {
		s64 pos;
		size_t count;
		ssize_t result;
	} cases[] = {{10000, 100, 0}, {20000, 100, 0}, {9000, 4096, 1000}, {4000, 200, 200}};
	// The rows share one buffer, and the byte checks after the loop look at what the last row left
	// there, so that row must stay last.
	for (const auto &c : cases)
		EXPECT_EQ(read_at(c.pos, buf, c.count), c.result) << c.pos;
	EXPECT_EQ(buf[0], 0) << "byte 4000 lies in page 0";
	EXPECT_EQ(buf[199], 1) << "byte 4199 lies in page 1";
	EXPECT_EQ(read_at(-1, buf, 1), -EINVAL);
}

/* Splicing hands out the cached pages themselves, up to the free slots and the end of file. */
TEST_F(FileReads, SpliceReadPassesCachedPagesIntoThePipe)
{
	pipe_buf slots[8] = {};
	pipe_info p = {};
	p.slots = slots;
	p.slot_count = 8;
	// The ring has eight slots but may use three, so the first case stops for lack of slots while
	// plenty of its length is left.
	p.slot_limit = 3;
	p.reader_count = 1;
	w.host.size = 10000;
	// From 5000, page 1 gives 3192 bytes and page 2 gives 1808. That is 5000 bytes in two buffers,
	// with the end of file stopping the splice before the third slot is needed.
	const struct {
		s64 pos;
		size_t len;
		ssize_t result;
		u32 buffers;
	} cases[] = {
	    {100, 100000, 9900, 3}, {5000, 100000, 5000, 2}, {10000, 10, 0, 0}, {0, 0, 0, 0}};
	for (const auto &c : cases) {
		s64 pos = c.pos;
		ssize_t r = filemap_splice_read(&w.f, &pos, &p, c.len, 0);
		/* From 100 the three slots cover 100-4095, 4096-8191 and 8192-9999. */
		EXPECT_EQ(r, c.result) << c.pos;
		EXPECT_EQ(pos, c.pos + c.result);
		u32 ht = splice_ring_word(&p);
		EXPECT_EQ(pipe_occupancy(ht), c.buffers) << c.pos;
		// The ring positions are 16-bit counters that may wrap, so the loop uses the same width
		// and compares with != instead of an ordering.
		for (u16 k = pipe_tail(ht); k != pipe_head(ht); k++) {
			pipe_buf *b = splice_slot(&p, k);
			folio *fo = page_folio(b->pg);
			EXPECT_EQ(fo->head.mapping, &w.m) << "a page of the cache, not a copy";
			EXPECT_EQ(static_cast<u8 *>(page_address(b->pg))[b->offset],
				  u8(fo->head.file_index));
			EXPECT_EQ(b->ops, &pagecache_buf_callbacks);
			// The buffer holds a reference on its cached page. Releasing it by hand does what a
			// pipe reader would, and lets TearDown free the page.
			b->ops->release(&p, b);
		}
		// Head and tail go back to 0 so that the next case starts with an empty pipe and its
		// occupancy is the number of buffers it added itself.
		splice_ring_set(&p, 0, 0);
	}
}

TEST_F(FileReads, ASizeThatShrinksDuringTheReadEndsIt)
{
	static char buf[4 * PAGE_SIZE];
	// The callback shrinks the file from 262144 to 5000 bytes while page 0 is being read. The read
	// must therefore look at the size again after the folio is ready: 4096 bytes come from page 0
	// and 904 from page 1.
	w.shrink_to = 5000;
	EXPECT_EQ(read_at(0, buf, sizeof(buf)), 5000);
}

TEST_F(FileReads, AFailingReadGivesEioAndCutsTheWindow)
{
	static char buf[PAGE_SIZE];
	w.fail = true;
	u32 before = w.f.ra.readahead_pages;
	// A window of more than four pages makes the quarter checked at the end at least 1, so a
	// window simply cleared to 0 would not pass.
	ASSERT_GT(before, 4u);
	// The read-ahead state is deliberately not initialised again here, since the test needs the
	// window taken from the real device. With 32 pages the failed read would leave 8.
	w.sb.bdi = &noop_backing_dev_info; /* no read-ahead: the read path reads the folio */
	EXPECT_EQ(read_at(0, buf, 100), -EIO);
	EXPECT_EQ(w.f.ra.readahead_pages, before / 4);
}

TEST_F(FileReads, TheNoopDeviceReadsEachFolioItself)
{
	w.sb.bdi = &noop_backing_dev_info;
	// SetUp gave this state the real device's window, so it has to be computed again after the
	// switch to see the no-op device's zero.
	file_ra_state_init(&w.f.ra, &w.m);
	EXPECT_EQ(w.f.ra.readahead_pages, 0u);
	static char buf[3 * PAGE_SIZE];
	EXPECT_EQ(read_at(0, buf, sizeof(buf)), ssize_t(sizeof(buf)));
	EXPECT_EQ(w.reads, 3u) << "one folio made and read per page";
	EXPECT_EQ(buf[2 * PAGE_SIZE], 2);
	EXPECT_EQ(w.m.nrpages, 3u);
	EXPECT_EQ(read_at(0, buf, sizeof(buf)), ssize_t(sizeof(buf)));
	EXPECT_EQ(w.reads, 3u) << "cached the second time";
}

TEST_F(FileReads, ReadAheadFillsTheCacheAhead)
{
	static char buf[PAGE_SIZE];
	EXPECT_EQ(read_at(0, buf, 100), 100);
	EXPECT_GT(w.m.nrpages, 1u) << "the synchronous window reads beyond the page asked for";
}

TEST_F(FileReads, HolesAndDataFollowTheCachedPages)
{
	// The cache is laid out with pages 2 and 3 up to date, page 5 present but not up to date, and
	// the other pages absent. Data means up to date, not merely cached.
	static char buf[2 * PAGE_SIZE];
	w.sb.bdi = &noop_backing_dev_info; /* no read-ahead: exactly pages 2 and 3 are cached */
	file_ra_state_init(&w.f.ra, &w.m);
	ASSERT_EQ(read_at(2 * PAGE_SIZE, buf, sizeof(buf)), ssize_t(sizeof(buf)));
	/* Page 5 cached but never read: a hole. */
	folio *stale = __filemap_get_folio_mpol(&w.m, 5, GETF_LOCK | GETF_CREATE, w.m.gfp, nullptr);
	ASSERT_FALSE(is_error_or_null(stale));
	// The lookup returned the new folio locked and with a reference. Both are given back, and the
	// cache's own reference keeps page 5 in place.
	folio_unlock(stale);
	folio_put(stale);
	constexpr s64 P = PAGE_SIZE, END = 8 * P;
	// A position already inside data or a hole is its own answer, as in 2P+9 and 5P+1. When the
	// range holds no hole, the end serves as one, so 2P to 4P gives 4P. Data has no such fallback:
	// from 4P the search passes page 5 and ends with -ENXIO, as does the empty range at 3P.
	const struct {
		s64 start, end;
		int whence;
		s64 result;
	} cases[] = {
	    {0, END, SEEK_DATA, 2 * P},       {2 * P + 9, END, SEEK_DATA, 2 * P + 9},
	    {0, END, SEEK_HOLE, 0},           {2 * P, END, SEEK_HOLE, 4 * P},
	    {4 * P, END, SEEK_DATA, -ENXIO},  {5 * P + 1, END, SEEK_HOLE, 5 * P + 1},
	    {2 * P, 4 * P, SEEK_HOLE, 4 * P}, {3 * P, 3 * P, SEEK_DATA, -ENXIO},
	};
	for (const auto &c : cases)
		EXPECT_EQ(filemap_seek_hole_data(&w.m, c.start, c.end, c.whence), c.result)
		    << c.start << " " << c.end << " " << c.whence;
}

// Calls the file fault handler directly on a hand-made area that belongs to no address space. No
// page table is filled in, so the result flags and the returned page are what can be checked.
struct FileFaults : FileReads {
	vm_area_struct area = {};
	void SetUp() override
	{
		FileReads::SetUp();
		area.file = &w.f;
		area.start = 0x10000000;
		area.end = area.start + 64 * PAGE_SIZE;
		area.flags = VM_READ | VM_MAYREAD;
	}
	// Faults one file page and returns the handler's flags. The index is given directly, so the
	// area's addresses play no part in choosing the page.
	u32 fault(u32 index)
	{
		page_fault_request req = {};
		req.area = &area;
		req.file_index = index;
		req.alloc_flags = GFP_HIGHUSER_MOVABLE;
		u32 res = filemap_fault(&req);
		// With this flag the page comes back locked and referenced, and both are the caller's to
		// give up. Other results, such as SIGBUS, carry no page to check or release.
		if (res & FAULT_RES_LOCKED) {
			folio *fo = page_folio(req.result_page);
			EXPECT_EQ(*static_cast<u8 *>(page_address(req.result_page)), index & 0xff);
			folio_unlock(fo);
			folio_put(fo);
		}
		return res;
	}
};

TEST_F(FileFaults, BeyondTheEndIsSigbus)
{
	// One byte past five pages makes page 5 the last one that exists, so 6 is the first index
	// outside the file.
	w.host.size = 5 * PAGE_SIZE + 1;
	EXPECT_EQ(fault(6), FAULT_RES_SIGBUS);
	// The major flag only says that the page had to be read, which does not matter here, so it is
	// masked out.
	EXPECT_EQ(fault(5) & ~FAULT_RES_MAJOR, FAULT_RES_LOCKED);
}

TEST_F(FileFaults, ReadAroundStopsAfterAHundredMisses)
{
	// The count is raised before it is compared with the limit of 100. Starting at 99, the first
	// fault reaches 100 and still reads around, and the next one exceeds the limit.
	w.f.ra.map_miss_count = 99;
	EXPECT_EQ(fault(20), FAULT_RES_LOCKED | FAULT_RES_MAJOR);
	EXPECT_EQ(w.f.ra.map_miss_count, 100u);
	EXPECT_GT(w.m.nrpages, 1u) << "the 100th miss still reads around";
	// Emptying the cache makes the page count after the next fault the number of pages that this
	// fault alone brought in.
	truncate_inode_pages(&w.m, 0);
	EXPECT_EQ(fault(40), FAULT_RES_LOCKED | FAULT_RES_MAJOR);
	EXPECT_EQ(w.f.ra.map_miss_count, 101u);
	EXPECT_EQ(w.m.nrpages, 1u) << "the 101st reads the faulting page alone";
	EXPECT_EQ(fault(40), FAULT_RES_LOCKED) << "a hit";
	EXPECT_EQ(w.f.ra.map_miss_count, 100u) << "hits lower the count again";
}

/*
 * The retry protocol of a fault: the map lock is given up for the read or
 * for a busy folio only when the request allows a retry (and not the
 * no-wait kind), the file stays pinned meanwhile, and the retry finds the
 * page that the first attempt read.
 */
struct FaultRetries : FileFaults {
	void SetUp() override
	{
		FileFaults::SetUp();
		// Giving up the map lock goes through the area's address space, so the area needs one
		// here, unlike in the base fixture.
		area.mm = &mm;
		w.sb.bdi = &noop_backing_dev_info; /* no read-around: one page per fault */
		file_ra_state_init(&w.f.ra, &w.m);
	}
	// Tells whether anybody holds the lock, not whether this task does. That is enough here
	// because a single thread takes it.
	bool map_lock_held() { return load_once(mm.map_lock.count_word) & RWSEM_HELD_MASK; }
	/* The result of one fault with the map lock held for reading at the start. */
	u32 fault_held(u32 index, u32 flags) NO_THREAD_SAFETY_ANALYSIS
	{
		down_read(&mm.map_lock);
		page_fault_request req = {};
		req.area = &area;
		req.file_index = index;
		req.alloc_flags = GFP_HIGHUSER_MOVABLE;
		req.req_flags = flags;
		req.dir_entry = &dir_entry;
		u32 res = filemap_fault(&req);
		if (res & FAULT_RES_LOCKED) {
			folio *fo = page_folio(req.result_page);
			folio_unlock(fo);
			folio_put(fo);
		}
		// The lock state is sampled before any release. A fault that gave the lock up must not be
		// followed by up_read, which would release a lock no longer held and unbalance the
		// semaphore.
		held_after = map_lock_held();
		if (held_after)
			up_read(&mm.map_lock);
		return res;
	}
	// A fatal signal needs both parts: the thread flag says that some signal is pending, and the
	// signal set says that it is SIGKILL. It must be cleared afterwards, or later killable waits
	// of this thread would fail too.
	void fatal_signal(bool on)
	{
		task_struct *self = get_current();
		if (on) {
			signal_set_add(&self->pending.signal, SIGKILL);
			thread_flags_set(&self->thread_info, THREAD_SIGNAL_PENDING);
		} else {
			signal_set_del(&self->pending.signal, SIGKILL);
			thread_flags_clear(&self->thread_info, THREAD_SIGNAL_PENDING);
		}
	}
	u32 dir_entry = 0;
	bool held_after = false;
};

TEST_F(FaultRetries, TheMapLockGoesOnlyWhenARetryIsAllowed)
{
	constexpr u32 RETRY = PF_REQ_ALLOW_RETRY, KILL = PF_REQ_KILLABLE,
		      NOWAIT = PF_REQ_RETRY_NOWAIT, TRIED = PF_REQ_TRIED;
	const s32 refs = w.f.refs;
	/* A missing page: read with the lock given up, then found by the retry. */
	EXPECT_EQ(fault_held(3, RETRY | KILL), FAULT_RES_RETRY | FAULT_RES_MAJOR);
	EXPECT_FALSE(held_after);
	EXPECT_EQ(w.reads, 1u);
	EXPECT_EQ(fault_held(3, RETRY | KILL | TRIED), FAULT_RES_LOCKED);
	EXPECT_TRUE(held_after);
	EXPECT_EQ(w.reads, 1u) << "the retry maps the page the first attempt read";
	/* No retry allowed: the whole fault under the lock. */
	EXPECT_EQ(fault_held(4, KILL), FAULT_RES_LOCKED | FAULT_RES_MAJOR);
	EXPECT_TRUE(held_after);

	/* A folio locked by someone else. */
	folio *busy = filemap_get_folio(&w.m, 3);
	ASSERT_FALSE(is_error_or_null(busy));
	// The test itself becomes the lock's owner, so a fault that waited uninterruptibly for this
	// folio would never return.
	ASSERT_TRUE(folio_trylock(busy));
	struct {
		const char *what;
		u32 flags;
		bool held_after;
	} rows[] = {
	    /* Without sleeping, and the lock kept for the caller. */
	    {"no-wait", RETRY | NOWAIT, true},
	    /* The killable lock wait gives up on the fatal signal, after the lock went. */
	    {"killable", RETRY | KILL, false},
	    /* Already retried: no pin, the lock is released at the retry exit. */
	    {"killable, tried", RETRY | KILL | TRIED, false},
	    {"killable, no retry", KILL, false},
	};
	// The signal is pending for all rows so that a killable wait on the held folio ends at once
	// instead of blocking this thread.
	fatal_signal(true);
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(fault_held(3, r.flags), FAULT_RES_RETRY);
		EXPECT_EQ(held_after, r.held_after);
		EXPECT_EQ(w.f.refs, refs) << "a pinned file is let go";
	}
	fatal_signal(false);
	EXPECT_TRUE(folio_test_flag(busy, PG_locked)) << "still the other owner's";
	folio_unlock(busy);
	folio_put(busy);
	EXPECT_EQ(fault_held(3, RETRY | KILL), FAULT_RES_LOCKED);
	EXPECT_EQ(w.f.refs, refs);
}

TEST_F(FileFaults, TheReadOnlyMapPreparationRefusesSharedWritableAreas)
{
	vm_area_descriptor desc = {};
	desc.file = &w.f;
	// The area is not writable yet, but VM_MAYWRITE on a shared area would allow a later
	// protection change to make it so. That is why this combination is refused already when
	// mapping.
	desc.flags = VM_SHARED | VM_MAYWRITE | VM_READ;
	EXPECT_EQ(generic_file_readonly_mmap_prepare(&desc), -EINVAL);
	desc.flags = VM_SHARED | VM_READ;
	EXPECT_EQ(generic_file_readonly_mmap_prepare(&desc), 0);
	EXPECT_EQ(desc.ops, &page_cache_file_vm_ops);
	// Cleared so that the next check shows the second call setting the operations, not a leftover
	// from the first.
	desc.ops = nullptr;
	desc.flags = VM_MAYWRITE | VM_READ; /* private: written pages are copies */
	EXPECT_EQ(generic_file_mmap_prepare(&desc), 0);
	EXPECT_EQ(desc.ops, &page_cache_file_vm_ops);
	// Without a read_folio callback a fault could not fill a page, so the mapping is refused with
	// -ENOEXEC.
	constexpr mapping_operations unreadable = {};
	w.m.ops = &unreadable;
	EXPECT_EQ(generic_file_mmap_prepare(&desc), -ENOEXEC);
	// The empty table is a local of this test, and TearDown still uses the mapping after it is
	// gone, so the pointer is put back.
	w.m.ops = &fill_ops;
}

TEST_F(FileReads, CachePagesComeUpToDateFromTheirFolio)
{
	page *p = read_cache_page_gfp(&w.m, 7, GFP_KERNEL);
	ASSERT_FALSE(is_error_ptr(p));
	EXPECT_EQ(*static_cast<u8 *>(page_address(p)), 7);
	EXPECT_TRUE(folio_test_flag(page_folio(p), PG_uptodate));
	EXPECT_EQ(w.reads, 1u);
	page *again = read_cache_page(&w.m, 7, nullptr, &w.f);
	EXPECT_EQ(again, p) << "cached: no second read";
	EXPECT_EQ(w.reads, 1u);
	// Both calls returned the same page, but each took its own reference, so there are two to
	// drop.
	folio_put(page_folio(p));
	folio_put(page_folio(again));
	// The failing read uses index 8 because page 7 is already cached and would be returned without
	// calling the read callback.
	w.fail = true;
	EXPECT_EQ(read_cache_page_gfp(&w.m, 8, GFP_KERNEL), error_ptr<page>(-EIO));
}

TEST_F(FileReads, TruncationZeroesTheTailOfThePartialPage)
{
	static char buf[2 * PAGE_SIZE];
	ASSERT_EQ(read_at(0, buf, sizeof(buf)), ssize_t(sizeof(buf)));
	// The reference keeps page 1 readable for the checks below, whatever the truncation does to
	// the cache.
	folio *one = filemap_get_folio(&w.m, 1);
	ASSERT_FALSE(is_error_or_null(one));
	// 5000 - 4096 = 904, so bytes 0-903 of page 1 still belong to the file and the rest must be
	// zeroed. Otherwise old data would reappear if the file grew again.
	truncate_setsize(&w.host, 5000);
	EXPECT_EQ(w.host.size, 5000);
	const u8 *bytes = static_cast<const u8 *>(page_address(&one->head));
	EXPECT_EQ(bytes[903], 1);
	for (size_t i = 904; i < PAGE_SIZE; i++)
		ASSERT_EQ(bytes[i], 0) << i;
	folio_put(one);
	EXPECT_EQ(filemap_get_folio(&w.m, 2), error_ptr<folio>(-ENOENT))
	    << "whole pages past the end are gone";
	EXPECT_EQ(read_at(4000, buf, PAGE_SIZE), 1000);
}

TEST_F(FileReads, BufferedWritesGoThroughWriteBeginAndEnd)
{
	w.host.size = 0;
	static char data[PAGE_SIZE + 100];
	// A varying pattern shows misplaced bytes that a constant fill would hide. Of the 4196 bytes
	// written from 50, 4046 land in page 0 and 150 in page 1.
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = char(i * 7);
	kiocb req = {};
	req.f = &w.f;
	req.pos = 50;
	kvec v = {data, sizeof(data)};
	iov_iter it;
	iov_iter_kvec(&it, iter_source, &v, 1, sizeof(data));
	EXPECT_EQ(generic_perform_write(&req, &it), ssize_t(sizeof(data)));
	EXPECT_EQ(req.pos, s64(50 + sizeof(data)));
	EXPECT_EQ(w.host.size, s64(50 + sizeof(data)));
	static char back[sizeof(data)];
	EXPECT_EQ(read_at(50, back, sizeof(back)), ssize_t(sizeof(back)));
	EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
	EXPECT_EQ(w.reads, 0u) << "written pages are up to date without a read";

	/* A page known clean for the instruction cache loses that mark when written again. */
	auto *first = static_cast<folio *>(mapping_lookup_entry(&w.m, 0));
	ASSERT_NE(first, nullptr);
	folio_set_flag(first, PG_arch_1);
	// The first write advanced the position and used up the iterator, so both are set up again
	// before page 0 is rewritten.
	req.pos = 0;
	iov_iter_kvec(&it, iter_source, &v, 1, 10);
	EXPECT_EQ(generic_perform_write(&req, &it), 10);
	EXPECT_FALSE(folio_test_flag(first, PG_arch_1));
}

TEST_F(FileReads, LinkBodiesLiveInPageZero)
{
	w.host.size = 0;
	// The length of 10 counts the terminating zero, while the file size becomes 9, the length of
	// the text alone.
	ASSERT_EQ(page_symlink_write(&w.host, "../target", 10), 0);
	EXPECT_EQ(w.host.size, 9);
	// Receives what must be undone once the body is no longer needed. The string lies in the
	// cached page itself, so it may be used only until link_release_run is called.
	link_release cached = {};
	const char *body = page_get_link(nullptr, &w.host, &cached);
	ASSERT_FALSE(is_error_ptr(body)) << "a lock-free walk finds the cached body";
	EXPECT_STREQ(body, "../target");
	link_release_run(&cached);

	truncate_inode_pages(&w.m, 0);
	link_release none = {};
	// A null dentry means that the walk holds no reference and may not sleep. With the page gone
	// the body would have to be read, so the walk is told with -ECHILD to try again the slower
	// way.
	EXPECT_EQ(page_get_link(nullptr, &w.host, &none), error_ptr<const char>(-ECHILD));
	alignas(8) static char fake_dentry[256];
	auto *d = reinterpret_cast<dentry *>(fake_dentry);
	link_release counted = {};
	// The read callback fills page 0 with zeros, so this body is an empty string. The test checks
	// that it was read, not what it says.
	body = page_get_link(d, &w.host, &counted);
	ASSERT_FALSE(is_error_ptr(body)) << "with a reference the body is read";
	EXPECT_EQ(w.reads, 1u);
	link_release_run(&counted);

	static char longest[4096];
	memset(longest, 'x', 4095);
	ASSERT_EQ(page_symlink_write(&w.host, longest, 4096), 0);
	// The size is raised beyond one page so that the 4095-byte limit, and not the file's size,
	// decides where the body ends.
	w.host.size = 5000;
	body = page_get_link(d, &w.host, &counted);
	ASSERT_FALSE(is_error_ptr(body));
	EXPECT_EQ(strlen(body), 4095u) << "a body is cut at 4095 bytes";
	link_release_run(&counted);
}

// Whether a file can be mapped depends on its map callback: the empty table next to this one leads
// to -ENODEV.
constexpr file_ops mappable_ops = {.map = generic_file_mmap};
constexpr file_ops unmappable_ops = {};

TEST_F(FileReads, MappingAFileAttachesItAndFaultsReadItsPages) NO_THREAD_SAFETY_ANALYSIS
{
	w.f.ops = &mappable_ops;
	// Open for reading only, which is why the first refused row, a shared writable mapping, gives
	// -EACCES.
	w.f.mode = FM_READ;
	unsigned long populate;
	const unsigned long fixed = MAP_FIXED | MAP_PRIVATE, at = 0x20000000;
	write_lock();
	const struct {
		const file_ops *ops;
		unsigned long prot, flags;
		long result;
	} refused[] = {
	    {&mappable_ops, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, -EACCES},
	    {&unmappable_ops, PROT_READ, fixed, -ENODEV},
	    {&mappable_ops, PROT_READ, MAP_FIXED | 0x0f, -EINVAL},
	};
	for (const auto &r : refused) {
		w.f.ops = r.ops;
		EXPECT_EQ(
		    mmap_create_mapping(&mm, &w.f, at, PAGE_SIZE, r.prot, r.flags, 0, 0, &populate),
		    r.result);
	}
	w.f.ops = &mappable_ops;
	s32 refs = w.f.refs;
	ASSERT_EQ(
	    mmap_create_mapping(&mm, &w.f, at, 4 * PAGE_SIZE, PROT_READ, fixed, 0, 3, &populate),
	    long(at));
	vm_area_struct *a = mm_find_vma_intersecting(&mm, at, at + 1);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->file, &w.f);
	EXPECT_EQ(a->ops, &page_cache_file_vm_ops);
	EXPECT_EQ(a->pgoff, 3u) << "a file area keeps its page offset";
	EXPECT_EQ(w.f.refs, refs + 1) << "the area holds the file";
	// Creating the area needed the write lock, while resolving a fault needs just the read lock.
	// Downgrading avoids a moment without any lock in which the area could change.
	write_to_read();
	EXPECT_EQ(mm_fault_resolve(a, at + PAGE_SIZE + 8, PF_REQ_USER) & FAULT_RES_ERROR, 0u);
	folio *fo = filemap_get_folio(&w.m, 4);
	ASSERT_FALSE(is_error_or_null(fo)) << "page 1 of the area is page 4 of the file";
	folio_put(fo);
	read_unlock();
}

// Maps an eight-page file privately and writably over its full length and keeps the map lock for
// reading during the test. Page n of the area is page n of the file, so the tests use one number
// for both.
struct MappedTruncation : FileReads {
	static constexpr unsigned long at = 0x20000000;
	vm_area_struct *a = nullptr;

	void SetUp() override NO_THREAD_SAFETY_ANALYSIS
	{
		FileReads::SetUp();
		w.f.ops = &mappable_ops;
		w.f.mode = FM_READ;
		w.host.size = 8 * PAGE_SIZE;
		unsigned long populate;
		write_lock();
		ASSERT_EQ(mmap_create_mapping(&mm, &w.f, at, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE,
					      MAP_FIXED | MAP_PRIVATE, 0, 0, &populate),
			  long(at));
		a = mm_find_vma_intersecting(&mm, at, at + 1);
		write_to_read();
	}
	// Resolves a fault on one page of the area as a user access would. A write makes a private
	// copy, since the area is private, while a read maps the cached page itself.
	u32 touch(unsigned page, bool write) NO_THREAD_SAFETY_ANALYSIS
	{
		return mm_fault_resolve(a, at + page * PAGE_SIZE,
					PF_REQ_USER | (write ? PF_REQ_WRITE : 0));
	}
	// An entry holding nothing but ppc_pte(0x2) counts as unmapped, so that bit is masked out
	// before the test for zero.
	bool mapped(unsigned page) { return entry_at(at + page * PAGE_SIZE) & ~ppc_pte(0x2); }
	void TearDown() override NO_THREAD_SAFETY_ANALYSIS
	{
		read_unlock();
		FileReads::TearDown();
	}
};

TEST_F(MappedTruncation, APageBeyondTheNewEndFaultsWithSigbus)
{
	ASSERT_EQ(touch(1, false) & FAULT_RES_ERROR, 0u);
	ASSERT_EQ(touch(5, false) & FAULT_RES_ERROR, 0u);
	ASSERT_EQ(touch(6, true) & FAULT_RES_ERROR, 0u) << "a private copy of page 6";
	ASSERT_TRUE(mapped(5));
	ASSERT_TRUE(mapped(6));
	// The new size is 4196 bytes, so page 1 keeps 100 of them and page 2 is the first page to be
	// cut. Private copies go as well, because their addresses now lie past the end of file.
	truncate_setsize(&w.host, PAGE_SIZE + 100);
	EXPECT_TRUE(mapped(1)) << "the page holding the new end stays mapped";
	for (unsigned page : {2u, 5u, 6u})
		EXPECT_FALSE(mapped(page)) << page << ": cut pages and private copies go";
	EXPECT_EQ(touch(5, false) & FAULT_RES_ERROR, FAULT_RES_SIGBUS);
	EXPECT_EQ(touch(2, false) & FAULT_RES_ERROR, FAULT_RES_SIGBUS);
	EXPECT_EQ(touch(1, false) & FAULT_RES_ERROR, 0u);
}

TEST_F(MappedTruncation, APunchedHoleKeepsPrivateCopies)
{
	ASSERT_EQ(touch(3, true) & FAULT_RES_ERROR, 0u);
	ASSERT_EQ(touch(4, false) & FAULT_RES_ERROR, 0u);
	ASSERT_EQ(touch(7, false) & FAULT_RES_ERROR, 0u);
	// The last byte is inclusive, so the hole is exactly pages 3 and 4. Unlike a truncation it
	// leaves the file's size alone, and private copies stay valid.
	truncate_pagecache_range(&w.host, 3 * PAGE_SIZE, 5 * PAGE_SIZE - 1);
	EXPECT_TRUE(mapped(3)) << "the private copy of page 3 survives";
	EXPECT_FALSE(mapped(4));
	EXPECT_TRUE(mapped(7)) << "outside the hole";
	EXPECT_EQ(filemap_get_folio(&w.m, 4), error_ptr<folio>(-ENOENT));
}

TEST_F(FileReads, ASharedWriteWithoutPageMkwriteDirtiesAndTouchesTheFile) NO_THREAD_SAFETY_ANALYSIS
{
	w.f.ops = &mappable_ops;
	unsigned long populate;
	const unsigned long at = 0x20000000;
	write_lock();
	// A shared writable mapping needs a file open for writing, so the mode from SetUp is kept
	// here.
	ASSERT_EQ(mmap_create_mapping(&mm, &w.f, at, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
				      MAP_FIXED | MAP_SHARED, 0, 0, &populate),
		  long(at));
	vm_area_struct *a = mm_find_vma_intersecting(&mm, at, at + 1);
	ASSERT_NE(a, nullptr);
	// With no page_mkwrite callback, the fault code itself has to mark the page dirty and update
	// the times. The table is static because the area still points at it when the fixture is torn
	// down.
	static const vm_area_operations no_mkwrite = {.fault = filemap_fault};
	a->ops = &no_mkwrite;
	write_to_read();
	long dirty0 = node_stat[NS_NR_DIRTY];
	// One second after the epoch cannot be the current time, so any update shows as a difference.
	const timespec64 long_ago = {1, 0};
	inode_set_mtime_to_ts(&w.host, long_ago);
	EXPECT_EQ(mm_fault_resolve(a, at, PF_REQ_USER | PF_REQ_WRITE) & FAULT_RES_ERROR, 0u);
	EXPECT_TRUE(xa_marked(&w.m.index, PC_TAG_DIRTY)) << "writeback finds the page";
	EXPECT_EQ(node_stat[NS_NR_DIRTY], dirty0 + 1);
	EXPECT_FALSE(timespec64_equal(inode_get_mtime(&w.host), long_ago))
	    << "the write updated the file's times";
	read_unlock();
}

/* Writeback that completes at once (or leaves the folios dirty), and a recorded direct path. */
struct disk_log {
	unsigned written = 0;
	bool refuse = false;
	// Negative until direct I/O happens, since 0 is a valid position. The sync fields below follow
	// the same rule.
	s64 direct_pos = -1;
	size_t direct_bytes = 0;
	s64 sync_start = -1, sync_end = -1;
	int sync_datasync = -1;
} disk;

// writeback_iter hands out one locked folio at a time and takes the previous one back on the next
// call, so the loop must run until it returns null. Refused folios are marked dirty again and do
// not set an error, so the pass still reports success.
int disk_writepages(page_cache_mapping *m, writeback_request *req)
{
	int err = 0;
	folio *fo = nullptr;
	while ((fo = writeback_iter(m, req, fo, &err))) {
		if (disk.refuse) {
			(void)folio_redirty_for_writepage(req, fo);
			folio_unlock(fo);
			continue;
		}
		// Writeback is started before the folio is unlocked. In the other order somebody could
		// lock the folio in between and find it neither dirty nor under writeback.
		__folio_start_writeback(fo, false);
		folio_unlock(fo);
		disk.written++;
		folio_end_writeback(fo);
	}
	return err;
}

// Accepts the full request without moving any data and records where it was. The count is taken
// before the iterator is advanced, because afterwards nothing is left in it.
long disk_direct_io(kiocb *req, iov_iter *iter)
{
	disk.direct_pos = req->pos;
	disk.direct_bytes = iov_iter_count(iter);
	iov_iter_advance(iter, disk.direct_bytes);
	return long(disk.direct_bytes);
}

int disk_sync(file *, s64 start, s64 end, int datasync)
{
	disk.sync_start = start;
	disk.sync_end = end;
	disk.sync_datasync = datasync;
	return 0;
}

constexpr mapping_operations disk_ops = {.read_folio = fill_read_folio,
					 .writepages = disk_writepages,
					 .dirty_folio = filemap_dirty_folio,
					 .write_begin = ram_write_begin,
					 .write_end = ram_write_end,
					 .direct_IO = disk_direct_io};
constexpr file_ops disk_file_ops = {.sync = disk_sync};

// Adds what the write path needs beyond the read fixture: a dentry leading to the inode, resource
// limits, and operations that can write back, go direct and sync. The file starts out empty.
struct FileWrites : FileReads {
	alignas(8) unsigned char dentry_space[512] = {};
	signal_state limits = {}; /* no file-size limit */
	signal_state *saved = nullptr;
	void SetUp() override
	{
		FileReads::SetUp();
		// The zeroed structure would mean a file-size limit of 0 and stop the writes, so the
		// limits are opened explicitly.
		for (resource_limit &l : limits.rlim)
			l = {RLIM_INFINITY, RLIM_INFINITY};
		saved = get_current()->signal;
		get_current()->signal = &limits;
		// The log is a global shared by the tests, so what an earlier test recorded is dropped
		// here.
		disk = {};
		w.m.ops = &disk_ops;
		w.f.ops = &disk_file_ops;
		w.host.size = 0;
		w.host.mode = MODE_REG | 0644;
		/* No set-ID bits to strip and no times to update: attribute code stays out. */
		w.host.flags |= INODE_F_NOSEC | INODE_F_NOCMTIME;
		static_assert(sizeof(dentry) <= sizeof(dentry_space));
		auto *d = reinterpret_cast<dentry *>(dentry_space);
		d->d_inode = &w.host;
		w.f.f_path.dentry = d;
	}
	ssize_t write_at(s64 pos, const void *buf, size_t count, u32 flags = 0)
	{
		kiocb req = {};
		req.f = &w.f;
		req.pos = pos;
		req.flags = flags;
		// A kvec has no const form. The cast does not lead to a write, since the iterator is a
		// source.
		kvec v = {const_cast<void *>(buf), count};
		iov_iter it;
		iov_iter_kvec(&it, iter_source, &v, 1, count);
		return page_cache_file_write_iter(&req, &it);
	}
	void TearDown() override
	{
		// The limits are a member of this fixture while the task outlives it, so the task gets its
		// own signal state back before the fixture is destroyed.
		get_current()->signal = saved;
		FileReads::TearDown();
	}
	bool dirty() { return xa_marked(&w.m.index, PC_TAG_DIRTY); }
};

TEST_F(FileWrites, WriteAndWaitWritesTheRangeAndReportsErrors)
{
	static char data[3 * PAGE_SIZE];
	ASSERT_EQ(write_at(0, data, sizeof(data)), ssize_t(sizeof(data)));
	ASSERT_TRUE(dirty());
	EXPECT_EQ(filemap_write_and_wait_range(&w.m, 100, 99), 0);
	EXPECT_EQ(disk.written, 0u) << "an end before the start does nothing";
	// Both ends are inclusive byte positions, so this range is page 1 alone. The call after it
	// finds pages 0 and 2 still dirty, which makes three in all.
	EXPECT_EQ(filemap_write_and_wait_range(&w.m, PAGE_SIZE, 2 * PAGE_SIZE - 1), 0);
	EXPECT_EQ(disk.written, 1u) << "only the page of the range";
	EXPECT_EQ(filemap_write_and_wait_range(&w.m, 0, 0x7fffffffffffffffll), 0);
	EXPECT_EQ(disk.written, 3u);
	EXPECT_FALSE(dirty());

	mapping_set_error(&w.m, -EIO);
	EXPECT_EQ(filemap_fdatawait_keep_errors(&w.m), -EIO);
	EXPECT_EQ(filemap_fdatawait_keep_errors(&w.m), -EIO) << "kept until cleared";
	EXPECT_EQ(filemap_fdatawait_range(&w.m, 0, 0x7fffffffffffffffll), -EIO);
	EXPECT_EQ(filemap_fdatawait_range(&w.m, 0, 0x7fffffffffffffffll), 0) << "cleared";
}

TEST_F(FileWrites, StrongInvalidationRefusesDirtyPagesItCannotClean)
{
	static char data[2 * PAGE_SIZE];
	ASSERT_EQ(write_at(0, data, sizeof(data)), ssize_t(sizeof(data)));
	// This call takes page indices, while filemap_invalidate_inode below takes byte positions and
	// a flag that asks for writeback first. The latter returns 0 even when the page had to stay.
	EXPECT_EQ(invalidate_inode_pages2_range(&w.m, 0, 1), -EBUSY);
	EXPECT_EQ(w.m.nrpages, 2u) << "dirty pages without a cleaning callback stay";
	EXPECT_EQ(filemap_invalidate_inode(&w.host, false, 0, PAGE_SIZE - 1), 0);
	EXPECT_EQ(w.m.nrpages, 2u) << "without writing back first nothing can go";
	EXPECT_EQ(filemap_invalidate_inode(&w.host, true, 0, PAGE_SIZE - 1), 0);
	EXPECT_EQ(w.m.nrpages, 1u) << "written back, page 0 goes";
	EXPECT_EQ(disk.written, 1u);
	EXPECT_EQ(filemap_invalidate_inode(&w.host, true, 0, 0x7fffffffffffffffll), 0);
	EXPECT_EQ(w.m.nrpages, 0u);
}

TEST_F(FileWrites, ADirectWriteWritesBackAndDropsTheCachedRangeFirst)
{
	static char data[2 * PAGE_SIZE];
	ASSERT_EQ(write_at(0, data, sizeof(data)), ssize_t(sizeof(data)));
	ASSERT_EQ(w.m.nrpages, 2u);
	// The write covers bytes 4096-12287. Page 1 is cached and dirty and must reach the disk before
	// it is dropped; page 2 was not cached at all.
	EXPECT_EQ(write_at(PAGE_SIZE, data, sizeof(data), IOCB_DIRECT), ssize_t(sizeof(data)));
	EXPECT_EQ(disk.written, 1u) << "the dirty page of the range went to the disk first";
	EXPECT_EQ(disk.direct_pos, s64(PAGE_SIZE));
	EXPECT_EQ(disk.direct_bytes, sizeof(data));
	EXPECT_EQ(filemap_get_folio(&w.m, 1), error_ptr<folio>(-ENOENT)) << "dropped";
	EXPECT_TRUE(dirty()) << "page 0 lies outside the range";
	EXPECT_EQ(w.host.size, s64(3 * PAGE_SIZE)) << "the size follows the direct write";
}

TEST_F(FileWrites, ADirectWriteOverAPageThatCannotGoIsWrittenBuffered)
{
	static char data[PAGE_SIZE];
	ASSERT_EQ(write_at(0, data, sizeof(data)), ssize_t(sizeof(data)));
	disk.refuse = true; /* the page stays dirty, so it cannot be dropped */
	// Writeback reports no error, but the page is dirty again and cannot be invalidated. Going
	// direct would leave old data in the cache, so the write falls back to the page cache.
	EXPECT_EQ(write_at(0, data, 100, IOCB_DIRECT), 100);
	EXPECT_EQ(disk.direct_pos, -1) << "no direct I/O";
	EXPECT_EQ(w.m.nrpages, 1u);
}

TEST_F(FileWrites, ANoWaitDirectReadOfDirtyPagesIsRefused)
{
	static char data[PAGE_SIZE];
	ASSERT_EQ(write_at(0, data, sizeof(data)), ssize_t(sizeof(data)));
	kiocb req = {};
	req.f = &w.f;
	req.flags = IOCB_DIRECT | IOCB_NOWAIT;
	kvec v = {data, sizeof(data)};
	iov_iter it;
	iov_iter_kvec(&it, iter_dest, &v, 1, sizeof(data));
	EXPECT_EQ(generic_file_read_iter(&req, &it), -EAGAIN);
	req.flags = IOCB_DIRECT;
	// The refused attempt consumed nothing, so the same request and iterator can be used again
	// without the no-wait flag.
	EXPECT_EQ(generic_file_read_iter(&req, &it), ssize_t(sizeof(data)));
	EXPECT_EQ(disk.written, 1u) << "a waiting direct read writes the range back first";
}

TEST_F(FileWrites, ASynchronousWriteSyncsExactlyItsBytes)
{
	static char data[300];
	EXPECT_EQ(write_at(100, data, sizeof(data)), ssize_t(sizeof(data)));
	EXPECT_EQ(disk.sync_start, -1) << "an ordinary write does not sync";
	// A sync can be asked for by the super block, the inode or the request. It is a data-only sync
	// in each case except the last, where IOCB_SYNC asks for the metadata too.
	const struct {
		u32 sb_flags, inode_flags, req_flags;
		int datasync;
	} cases[] = {
	    {SB_F_SYNC, 0, 0, 1},
	    {0, INODE_F_SYNC, 0, 1},
	    {0, 0, IOCB_DSYNC, 1},
	    {0, 0, IOCB_DSYNC | IOCB_SYNC, 0},
	};
	for (const auto &c : cases) {
		// Reset so that the values of an earlier row cannot pass for a sync made by this one.
		disk.sync_start = -1;
		w.sb.flags = c.sb_flags;
		// The flags are assigned whole, which removes the sync flag of an earlier row but keeps
		// the two flags set in SetUp.
		w.host.flags = INODE_F_NOSEC | INODE_F_NOCMTIME | c.inode_flags;
		EXPECT_EQ(write_at(100, data, sizeof(data), c.req_flags), ssize_t(sizeof(data)));
		EXPECT_EQ(disk.sync_start, 100);
		EXPECT_EQ(disk.sync_end, 399);
		EXPECT_EQ(disk.sync_datasync, c.datasync);
	}
}

TEST_F(MappedTruncation, FaultAroundMapsTheCachedPagesNearAFault)
{
	static char buf[4 * PAGE_SIZE];
	w.sb.bdi = &noop_backing_dev_info; /* no read-ahead: exactly pages 0-3 are cached */
	file_ra_state_init(&w.f.ra, &w.m);
	ASSERT_EQ(read_at(0, buf, sizeof(buf)), ssize_t(sizeof(buf)));
	u32 reads = w.reads;
	EXPECT_EQ(touch(2, false) & (FAULT_RES_ERROR | FAULT_RES_MAJOR), 0u)
	    << "no major fault: the page was mapped around";
	for (unsigned page = 0; page < 4; page++)
		EXPECT_TRUE(mapped(page)) << page;
	EXPECT_FALSE(mapped(4)) << "not cached";
	EXPECT_EQ(w.reads, reads);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 4);
	// Page 5 is not cached and has to be read. Mapping around it meets pages 0-3 again, and the
	// count of 5 shows that they were skipped.
	EXPECT_EQ(touch(5, false) & FAULT_RES_MAJOR, FAULT_RES_MAJOR);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 5) << "pages already mapped are not counted twice";
}

} // namespace
