/*
 * Asynchronous writes and the freeze levels: a write to a regular file
 * holds its super block's write level from submission to completion, also
 * when the file's write operation fails at once or the completion comes
 * later, and gives it back exactly once; a read, and a write refused
 * before it starts, leave the level alone.
 */
#include "vfs_names_fixture.h"
#include "aio_internal.h"

#include <norva/aio.h>
#include <norva/iov_iter.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/percpu-refcount.h>
#include <norva/percpu_rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/super_freeze.h>

#include <cstdlib>
#include <cstring>

namespace
{

enum class answer { now, fail, later };
answer how;
kiocb *queued;
int calls;
s32 level_seen;
u32 flags_seen;
super_block *sb_of_test;

/* Writers inside level 1 of the test's super block. */
s32 writers()
{
	return *this_cpu_ptr(sb_of_test->freeze.levels[0].reader_counts);
}

ssize_t test_write(kiocb *k, iov_iter *it)
{
	calls++;
	level_seen = writers();
	flags_seen = k->flags;
	switch (how) {
	case answer::fail:
		return -EIO;
	case answer::later:
		queued = k;
		return -EIOCBQUEUED;
	case answer::now:
		break;
	}
	return ssize_t(iov_iter_count(it));
}

ssize_t test_read(kiocb *, iov_iter *it)
{
	calls++;
	level_seen = writers();
	return ssize_t(iov_iter_count(it));
}

constexpr file_ops test_ops = {.read_iterator = test_read, .write_iterator = test_write};

void no_release(percpu_ref *) {}

struct AioWrites : Names {
	mm_struct mm{};
	kioctx ctx{};
	kioctx_table *table = nullptr;
	folio *ring = nullptr;
	u32 id_word = 0; /* what the context's id names: its slot in the table */
	int fd = -1;
	char buf[64] = {};

	void SetUp() override
	{
		Names::SetUp();
		static bool cache;
		if (!cache)
			aio_submit_caches_init();
		cache = true;
		sb_of_test = m->sb;
		ASSERT_NE(sb_of_test->freeze.levels, nullptr);
		ASSERT_EQ(mknod("/f"), 0);
		file *f = file_open_kernel_path("/f", OPEN_RDWR, 0);
		ASSERT_FALSE(is_error_ptr(f));
		f->ops = &test_ops;
		fd = get_unused_fd_flags(0);
		ASSERT_GE(fd, 0);
		fd_install(u32(fd), f);

		ring = filemap_alloc_folio(GFP_KERNEL, 0);
		ASSERT_NE(ring, nullptr);
		memset(page_address(&ring->head), 0, PAGE_SIZE);
		ctx.ring_folios = ctx.internal_folios;
		ctx.ring_folios[0] = ring;
		ctx.nr_pages = 1;
		ctx.nr_events = 127;
		ctx.req_batch = 31;
		atomic_set(&ctx.reqs_available, 126);
		aio_ring_header_of(&ctx)->nr = 127;
		INIT_LIST_HEAD(&ctx.active_reqs);
		init_waitqueue_head(&ctx.wait);
		ASSERT_EQ(percpu_ref_setup(&ctx.users, no_release, 0, GFP_KERNEL), 0);
		ASSERT_EQ(percpu_ref_setup(&ctx.reqs, no_release, 0, GFP_KERNEL), 0);
		ctx.user_id = uintptr_t(&id_word);
		table =
		    static_cast<kioctx_table *>(calloc(1, sizeof(kioctx_table) + sizeof(kioctx *)));
		ASSERT_NE(table, nullptr);
		table->nr = 1;
		table->table[0] = &ctx;
		mm.ioctx_table = table;
		task.mm = &mm;
		calls = 0;
		queued = nullptr;
	}
	void TearDown() override
	{
		task.mm = nullptr;
		percpu_ref_release_storage(&ctx.users);
		percpu_ref_release_storage(&ctx.reqs);
		free(table);
		if (ring)
			folio_put(ring);
		Names::TearDown();
	}

	long submit(u16 opcode, s64 offset = 0)
	{
		static aio_request_record r;
		r = {};
		r.data = 0x77;
		r.opcode = opcode;
		r.fd = u32(fd);
		r.buf = u64(uintptr_t(buf));
		r.nbytes = sizeof(buf);
		r.offset = offset;
		u32 ptr = u32(uintptr_t(&r));
		return io_submit_call(u32(ctx.user_id), 1, &ptr);
	}
	/* The result of the newest completion in the ring, and how many there are. */
	s64 last_result() const
	{
		auto *events = reinterpret_cast<const aio_event_record *>(
		    static_cast<const u8 *>(page_address(&ring->head)) + sizeof(aio_event_record));
		return events[ctx.tail - 1].res;
	}
};

constexpr u16 OP_READ = 0, OP_WRITE = 1;

TEST_F(AioWrites, AWriteHoldsTheWriteLevelUntilItsCompletion)
{
	struct row {
		const char *name;
		answer how;
		s64 result;
	} rows[] = {
	    {"done at once", answer::now, 64},
	    {"failed at once", answer::fail, -EIO},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		how = r.how;
		u32 tail = ctx.tail;
		EXPECT_EQ(submit(OP_WRITE), 1);
		EXPECT_EQ(level_seen, 1) << "the write ran inside level 1";
		EXPECT_TRUE(flags_seen & IOCB_AIO) << "the request is marked asynchronous";
		EXPECT_FALSE(flags_seen & IOCB_EVENTFD) << "no event counter was asked for";
		EXPECT_EQ(writers(), 0) << "the completion gave it back once";
		ASSERT_EQ(ctx.tail, tail + 1);
		EXPECT_EQ(last_result(), r.result);
	}
}

TEST_F(AioWrites, AQueuedWriteGivesTheLevelBackWhenItCompletes)
{
	how = answer::later;
	ASSERT_EQ(submit(OP_WRITE), 1);
	ASSERT_NE(queued, nullptr);
	EXPECT_EQ(writers(), 1) << "still held while the write is in flight";
	EXPECT_EQ(ctx.tail, 0u);
	queued->complete(queued, 9);
	EXPECT_EQ(writers(), 0);
	ASSERT_EQ(ctx.tail, 1u);
	EXPECT_EQ(last_result(), 9);
}

TEST_F(AioWrites, ReadsAndRefusedWritesLeaveTheLevelAlone)
{
	how = answer::now;
	EXPECT_EQ(submit(OP_READ), 1);
	EXPECT_EQ(level_seen, 0);
	/* A negative position is refused before the file's operation runs. */
	EXPECT_EQ(submit(OP_WRITE, -1), -EINVAL);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(writers(), 0);
	/* A frozen super block: its writers are held at level 1 (a writer would sleep). */
	ASSERT_EQ(freeze_super(sb_of_test, FREEZE_USER, nullptr), 0);
	EXPECT_FALSE(sb_start_write_trylock(sb_of_test));
	EXPECT_EQ(submit(OP_READ), 1) << "reads pass a frozen super block";
	EXPECT_EQ(thaw_super(sb_of_test, FREEZE_USER, nullptr), 0);
	EXPECT_EQ(submit(OP_WRITE), 1);
	EXPECT_EQ(writers(), 0);
}

} // namespace
