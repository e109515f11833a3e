/*
 * Direct I/O over the block-mapping walk on the host, against a disk in
 * memory (512-byte sectors) and a file of 4096-byte blocks whose mappings
 * come from a table: reads at and across the end of file, holes and
 * unwritten extents read as zeroes, the two alignments, overwrite-only
 * writes, zero padding of new blocks, force-unit-access writes against a
 * flush at completion, asynchronous completion inline or in the work queue,
 * bounce pages, inline data, the mappings direct I/O refuses, and the
 * one-extent read path.
 */
#include "../buffer_test_fixture.h"
#include "extent_table.h"

#include "../../lib/printk_capture.h"

#include <norva/sched.h>
#include <norva/file.h>
#include <norva/gfp.h>
#include <norva/iomap_dio.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/workqueue.h>

#include <cstring>
#include <vector>

namespace
{

struct MappedDio;
// The callbacks are plain functions without a context argument, so they reach the running fixture
// through this pointer.
MappedDio *cur;

struct MappedDio : ::testing::Test {
	buffer_disk d;
	mapped_file file;
	::file f = {};
	file_ops fops = {};
	kiocb req = {};
	page *pages = nullptr;
	page *zero = nullptr;
	u8 *buf = nullptr; /* in the fake RAM, as I/O memory must be */
	std::vector<extent> table;
	unsigned syncs = 0;
	std::vector<u32> ops_seen;
	std::vector<bio *> held; /* bios the submit hook keeps back */
	bool hold_bios = false;
	long completed = 0;
	unsigned completions = 0;

	static constexpr u64 base = 64 * 1024; /* the file's first extent on the disk */

	// The first call finds an empty map and goes straight to the table. Later calls let
	// iomap_iter_continue account for the previous mapping, and it ends the walk with 0 or an
	// error. A position without a table entry fails with -EIO.
	static int iterate(iomap_iteration *it, iomap *map, iomap *src_map)
	{
		if (map->length) {
			int ret = iomap_iter_continue(it, map, src_map, 0);
			if (ret <= 0)
				return ret;
		}
		return map_from_table(cur->table, it->pos, cur->d.whole(), map) ? 1 : -EIO;
	}
	static constexpr iomap_callbacks ops = {.iterate = iterate};

	static void submit(const iomap_iteration *, bio *b, s64)
	{
		// Noted before the submission, which may complete and release the bio.
		cur->ops_seen.push_back(b->op_flags);
		if (cur->hold_bios)
			cur->held.push_back(b);
		else
			submit_bio(b);
	}
	static constexpr mapped_dio_callbacks hooks = {.submit = submit};

	static int count_sync(::file *, s64, s64, int)
	{
		cur->syncs++;
		return 0;
	}
	static void complete(kiocb *, long result)
	{
		cur->completed = result;
		cur->completions++;
	}

	void SetUp() override
	{
		cur = this;
		d.make(1 << 20, 12);
		// Order 1 gives two adjacent pages, 8192 bytes, as much as the largest request here needs.
		pages = alloc_pages(GFP_KERNEL, 1);
		zero = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
		ASSERT_NE(pages, nullptr);
		ASSERT_NE(zero, nullptr);
		// dio_write_zeroes takes its page through this global, so it has to be set before a test
		// writes into a new block.
		zero_page_pfn = page_to_pfn(zero);
		buf = static_cast<u8 *>(page_address(pages));
		// The size of 5000 ends inside the second block, so the end of file falls within the
		// mapped extent.
		file.make(d, 12, 5000, {});
		fops.sync = count_sync;
		f.ops = &fops;
		f.mapping = file.mapping();
		f.f_inode = file.i;
		req.f = &f;
		/* [0, 8 KiB) mapped, a hole, an unwritten block, a new block. */
		table = {{0, 8192, IOMAP_TYPE_MAPPED, 0, base},
			 {8192, 4096, IOMAP_TYPE_HOLE, 0, 0},
			 {12288, 4096, IOMAP_TYPE_UNWRITTEN, 0, base + 12288},
			 {16384, 4096, IOMAP_TYPE_MAPPED, IOMAP_MF_NEW, base + 16384}};
	}
	void TearDown() override
	{
		// Catches a path that forgets inode_dio_done or calls it twice.
		EXPECT_EQ(atomic_read(&file.i->dio_count), 0) << "every request ended its count";
		super_block *sb = file.i->sb;
		// Asynchronous requests create the queue on demand, so many tests have none to destroy.
		if (sb->dio_done_wq) {
			destroy_workqueue(sb->dio_done_wq);
			sb->dio_done_wq = nullptr;
		}
		__free_pages(pages, 1);
		__free_pages(zero, 0);
	}
	// Without async the complete pointer is null, which makes iomap_dio_rw wait and return the
	// byte count. What the iterator still holds afterwards is kept in left.
	ssize_t io(bool writing, s64 pos, size_t count, unsigned dio_flags = 0, u32 iocb_flags = 0,
		   bool async = false)
	{
		kvec v = {buf, count};
		iov_iter it;
		iov_iter_kvec(&it, writing ? iter_source : iter_dest, &v, 1, count);
		req.pos = pos;
		req.flags = iocb_flags;
		req.complete = async ? complete : nullptr;
		ssize_t ret = iomap_dio_rw(&req, &it, &ops, &hooks, dio_flags, nullptr, 0);
		left = iov_iter_count(&it);
		return ret;
	}
	size_t left = 0;
	const u8 *disk(u64 byte) const { return d.image.data() + byte; }
};

TEST_F(MappedDio, ReadsStopAtTheEndOfFile)
{
	memset(buf, 0x5a, 8192);
	// The mapping covers all 8192 bytes and the device reads them, but the result is cut to the
	// file size and the last 3192 bytes go back to the iterator.
	EXPECT_EQ(io(false, 0, 8192), 5000);
	EXPECT_EQ(left, 8192u - 5000) << "the iterator gives back what lay past the end";
	EXPECT_EQ(memcmp(buf, disk(base), 5000), 0);
	EXPECT_EQ(req.pos, 5000);

	unsigned reads = d.reads;
	// 5120 lies past 5000, so the request ends before the walk starts.
	EXPECT_EQ(io(false, 5120, 512), 0) << "at the end of file: nothing to read";
	EXPECT_EQ(io(false, 8192, 4096), 0);
	EXPECT_EQ(d.reads, reads) << "and no I/O";
}

TEST_F(MappedDio, HolesAndUnwrittenExtentsReadAsZeroes)
{
	// Without the larger size a read at 8192 would return 0 at once. The request crosses two
	// mappings, the hole up to 12288 and the unwritten block behind it.
	file.i->size = 20480;
	memset(buf, 0x5a, 8192);
	unsigned reads = d.reads;
	EXPECT_EQ(io(false, 8192, 8192), 8192);
	EXPECT_EQ(d.reads, reads) << "no device read for either";
	for (int k = 0; k < 8192; k++)
		ASSERT_EQ(buf[k], 0) << "at " << k;
}

TEST_F(MappedDio, AlignmentIsTheSectorOrTheFileSystemBlock)
{
	struct row {
		s64 pos;
		size_t count;
		unsigned flags;
		ssize_t want;
	} rows[] = {
	    {512, 512, 0, 512},
	    {512, 512, DIO_REQ_FS_BLOCK_ALIGNED, -EINVAL},
	    {0, 4096, DIO_REQ_FS_BLOCK_ALIGNED, 4096},
	    {100, 512, 0, -EINVAL},
	    {512, 100, 0, -EINVAL},
	};
	// The second row differs from the first only in its flag: 512 is a multiple of the sector but
	// not of the 4096-byte block. The last two rows each break the sector rule, one by position
	// and one by length.
	for (const row &r : rows)
		EXPECT_EQ(io(false, r.pos, r.count, r.flags), r.want)
		    << r.pos << "+" << r.count << " flags " << r.flags;
}

TEST_F(MappedDio, OverwriteOnlyWritesMustStayInsideTheFile)
{
	memset(buf, 0x33, 4096);
	// 4096 + 4096 is 8192, beyond the size of 5000, so the write is refused before any mapping is
	// looked up. The write at 0 ends at 4096 and passes.
	EXPECT_EQ(io(true, 4096, 4096, DIO_REQ_OVERWRITE_ONLY), -EAGAIN) << "past 5000";
	EXPECT_NE(*disk(base + 4096), 0x33) << "nothing was written";
	EXPECT_EQ(io(true, 0, 4096, DIO_REQ_OVERWRITE_ONLY), 4096);
	EXPECT_EQ(memcmp(disk(base), buf, 4096), 0);
}

TEST_F(MappedDio, WritesIntoNewBlocksPadTheRestWithZeroes)
{
	file.i->size = 20480;
	struct row {
		s64 pos;
		size_t count;
	} rows[] = {{16384, 512}, {16384 + 1024, 512}};
	u64 written = get_current()->write_bytes;
	for (const row &r : rows) {
		// The block is filled with a pattern first, so a byte that the padding misses shows up.
		// The first row needs 3584 zero bytes behind the data, the second 1024 in front and 2560
		// behind.
		memset(d.image.data() + base + 16384, 0x77, 4096);
		memset(buf, 0x44, r.count);
		ASSERT_EQ(io(true, r.pos, r.count), ssize_t(r.count));
		u64 in_block = u64(r.pos - 16384);
		for (u64 k = 0; k < 4096; k++) {
			u8 want = (k >= in_block && k < in_block + r.count) ? 0x44 : 0;
			ASSERT_EQ(*disk(base + 16384 + k), want)
			    << "byte " << k << " from " << r.pos;
		}
	}
	/* An overwrite of an existing block inside the file leaves its other bytes. */
	memset(d.image.data() + base, 0x77, 4096);
	// This extent is not new and the write ends at 1024, well below the size, so neither reason
	// for padding applies.
	ASSERT_EQ(io(true, 512, 512), 512);
	EXPECT_EQ(*disk(base), 0x77);
	EXPECT_EQ(*disk(base + 1024), 0x77);
	// Three writes of 512 bytes count; the zero padding around them does not.
	EXPECT_EQ(get_current()->write_bytes, written + 3 * 512)
	    << "writes are charged to the task";
}

TEST_F(MappedDio, DataSyncWritesGoThroughOrFlushAtCompletion)
{
	d.disk->queue->limits.features |= QFEAT_WRITE_CACHE | QFEAT_FUA;
	file.i->size = 20480;
	// The extent is mapped and not new, and the device can force unit access, so DIO_WRITE_THROUGH
	// survives the walk and cancels the sync.
	ASSERT_EQ(io(true, 0, 4096, 0, IOCB_DSYNC), 4096);
	ASSERT_EQ(ops_seen.size(), 1u);
	EXPECT_TRUE(ops_seen[0] & IOF_FUA) << "an overwrite is written through";
	EXPECT_EQ(syncs, 0u) << "and needs no flush";

	ops_seen.clear();
	// A whole block is written, so no padding bio is sent and the first recorded operation is the
	// data itself.
	ASSERT_EQ(io(true, 16384, 4096, 0, IOCB_DSYNC), 4096);
	ASSERT_FALSE(ops_seen.empty());
	EXPECT_FALSE(ops_seen[0] & IOF_FUA) << "a new block's allocation must become durable too";
	EXPECT_EQ(syncs, 1u);

	/* Without force-unit-access on a caching device: a flush. */
	d.disk->queue->limits.features &= ~QFEAT_FUA;
	// The device still has a write cache but can no longer bypass it, so even a plain overwrite
	// needs the sync at completion.
	ops_seen.clear();
	ASSERT_EQ(io(true, 0, 4096, 0, IOCB_DSYNC), 4096);
	EXPECT_FALSE(ops_seen[0] & IOF_FUA);
	EXPECT_EQ(syncs, 2u);
}

TEST_F(MappedDio, AsynchronousWritesCompleteInlineOrInTheWorkQueue)
{
	// A held bio keeps its reference, so the request stays in flight until the test submits the
	// bio itself.
	hold_bios = true;
	memset(buf, 0x21, 4096);
	/* Inside the file, with nothing cached: completed by the last bio itself. */
	ASSERT_EQ(io(true, 0, 4096, 0, 0, true), -EIOCBQUEUED);
	ASSERT_EQ(held.size(), 1u);
	EXPECT_EQ(completions, 0u);
	// This drops the last reference. The write stays inside the file and finds no cached pages, so
	// it needs no process context.
	submit_bio(held[0]);
	held.clear();
	EXPECT_EQ(completions, 1u);
	EXPECT_EQ(completed, 4096);

	/* Extending the file: always through the work queue. */
	ASSERT_EQ(io(true, 4096, 4096, 0, 0, true), -EIOCBQUEUED);
	ASSERT_EQ(held.size(), 1u);
	// Fetched while the bio still exists; its completion releases it.
	auto *dio = static_cast<mapped_dio_request *>(held[0]->owner_data);
	submit_bio(held[0]);
	held.clear();
	ASSERT_EQ(completions, 1u) << "not completed in the I/O completion";
	// A true result shows that the work was still pending. The test then runs the work function
	// itself, so the outcome does not depend on when a worker gets to it.
	ASSERT_TRUE(cancel_work(&dio->work)) << "queued on the super block's queue";
	dio->work.func(&dio->work);
	EXPECT_EQ(completions, 2u);
	EXPECT_EQ(completed, 4096);
	EXPECT_EQ(memcmp(disk(base + 4096), buf, 4096), 0);
}

TEST_F(MappedDio, BouncedRequestsMoveTheSameBytes)
{
	memset(buf, 0x3c, 4096);
	ASSERT_EQ(io(true, 0, 4096, DIO_REQ_BOUNCE), 4096);
	EXPECT_EQ(memcmp(disk(base), buf, 4096), 0);
	memset(d.image.data() + base + 4096, 0x4b, 512);
	memset(buf, 0, 8192);
	// The range ends at 4608, below the size of 5000, so the full 512 bytes count.
	ASSERT_EQ(io(false, 4096, 512, DIO_REQ_BOUNCE), 512);
	EXPECT_EQ(buf[0], 0x4b) << "copied back from the bounce pages";
	EXPECT_EQ(buf[511], 0x4b);
	// The byte right behind the request keeps its old value.
	EXPECT_EQ(buf[512], 0);
}

TEST_F(MappedDio, InlineDataIsCopiedAndAWriteExtendsTheFile)
{
	char inline_bytes[256];
	memset(inline_bytes, 0x61, sizeof(inline_bytes));
	// The mapping points straight at the local array, so the checks below can look at the file's
	// bytes without any I/O.
	table = {{0, 256, IOMAP_TYPE_INLINE, 0, 0, 0, inline_bytes}};
	file.i->size = 100;
	memset(buf, 0x7a, 512);
	/* A write at 120 zeroes the bytes between the size and the write first. */
	EXPECT_EQ(io(true, 120, 16), 16);
	EXPECT_EQ(file.i->size, 136);
	EXPECT_EQ(inline_bytes[99], 0x61);
	EXPECT_EQ(inline_bytes[100], 0);
	EXPECT_EQ(inline_bytes[119], 0);
	EXPECT_EQ(inline_bytes[120], 0x7a);
	EXPECT_EQ(inline_bytes[136], 0x61);
	memset(buf, 0, 512);
	// The read asks for bytes 112 to 175, but the file ends at 136, which leaves 24.
	EXPECT_EQ(io(false, 112, 64), 24) << "up to the new size";
	// buf[7] holds file byte 119, the last one zeroed, and buf[8] holds byte 120, the first one
	// written.
	EXPECT_EQ(buf[7], 0);
	EXPECT_EQ(buf[8], 0x7a);
}

TEST_F(MappedDio, UnsupportedMappingsFailWithEio)
{
	file.i->size = 20480;
	table[1].type = IOMAP_TYPE_DELAYED;
	printk_capture cap;
	EXPECT_EQ(io(false, 8192, 4096), -EIO);
	EXPECT_NE(cap.text().find("Direct I/O collision with buffered writes!"), std::string::npos)
	    << cap.text();
	table[1].type = IOMAP_TYPE_HOLE;
	// No space is allocated for a hole, and dio_step does not allocate any, so the file system
	// must not hand one to a direct write.
	EXPECT_EQ(io(true, 8192, 4096), -EIO) << "a write into a hole";
}

TEST_F(MappedDio, OneExtentReadsTakeOneBio)
{
	struct row {
		s64 pos;
		size_t count;
		ssize_t want;
	} rows[] = {
	    {0, 8192, 8192},
	    {4096, 8192, -ENOTBLK}, /* past the extent */
	    {512, 100, -EINVAL},
	};
	for (const row &r : rows) {
		memset(buf, 0x5a, 8192);
		kvec v = {buf, r.count};
		iov_iter iter;
		iov_iter_kvec(&iter, iter_dest, &v, 1, r.count);
		req.pos = r.pos;
		req.flags = 0;
		// A synchronous read returns its result directly and needs no work queue.
		req.complete = nullptr;
		iomap_iteration it = {};
		it.inode = file.i;
		it.pos = r.pos;
		it.len = r.count;
		it.flags = IOMAP_IF_DIRECT;
		// One step of the walk fills it.map, which the function expects to find ready.
		ASSERT_EQ(iomap_iterate(&it, &ops), 1);
		// Stands for the caller's half of the count. The refused rows must lower it too, which
		// TearDown checks.
		atomic_inc(&file.i->dio_count);
		unsigned reads = d.reads;
		EXPECT_EQ(__iomap_dio_read_simple(&req, &iter, &it), r.want) << r.pos;
		if (r.want > 0) {
			EXPECT_EQ(d.reads, reads + 1) << "one bio";
			EXPECT_EQ(memcmp(buf, disk(base + u64(r.pos)), size_t(r.want)), 0);
			EXPECT_EQ(req.pos, r.pos + s64(r.want));
		}
	}
}

} // namespace

/* A file system that carries its direct writes in ioends: their completion ends the request. */
void submit_in_ioend(const iomap_iteration *it, bio *b, s64 pos)
{
	(void)iomap_init_ioend(it->inode, b, pos, IOEND_DIRECT);
	b->on_complete = [](bio *done) {
		// The bio is a member of the ioend, so the ioend is found from the bio's address. This
		// holds only for bios from iomap_ioend_bioset.
		iomap_ioend *e = record_of(done, iomap_ioend, bio);
		iomap_finish_ioends(e, blk_status_to_errno(done->status));
	};
	cur->ops_seen.push_back(b->op_flags);
	submit_bio(b);
}

TEST_F(MappedDio, DirectIoendsEndTheRequest)
{
	// The set is global and may already have been made, so it is started only once.
	if (!iomap_ioend_bioset.slab)
		ASSERT_EQ(iomap_ioend_bioset_start(), 0);
	// The two belong together: the hook treats the room around each bio as an ioend, which the
	// default set would not provide.
	static const mapped_dio_callbacks in_ioends = {.submit = submit_in_ioend,
						       .bio_set = &iomap_ioend_bioset};
	memset(buf, 0x3c, 4096);
	kvec v = {buf, 4096};
	iov_iter it;
	iov_iter_kvec(&it, iter_source, &v, 1, 4096);
	req.pos = 0;
	// Called directly instead of through io(), which passes the fixture's own hooks. The return
	// value shows that the ioend's completion dropped the bio's reference, or the call would still
	// be waiting.
	EXPECT_EQ(iomap_dio_rw(&req, &it, &ops, &in_ioends, 0, nullptr, 0), 4096);
	EXPECT_EQ(ops_seen.size(), 1u) << "one bio, carried in an ioend";
	EXPECT_EQ(*disk(base), 0x3c);
	EXPECT_EQ(*disk(base + 4095), 0x3c);
}
