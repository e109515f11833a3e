/*
 * Backing files over fake real files: the refusals of opening, empty
 * transfers, the credentials the real file sees, the relay of
 * asynchronous requests (failing at once, and completing later) and the
 * map refusals.
 */
#include "files_test_fixture.h"

#include "../kernel/workqueue_internal.h"
#include "../lib/printk_capture.h"

#include <norva/backing_file.h>
#include <norva/direct_io.h>
#include <norva/workqueue.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/fs_attr.h>
#include <norva/iov_iter.h>
#include <norva/mm_area.h>
#include <norva/mount.h>

#include <cstring>

namespace
{

constexpr int QUEUED = -529;

int real_calls;
const cred *seen_cred;
ssize_t answer;
kiocb *pending;
int completions;
long completed_with;
int end_writes;
ssize_t end_write_result;

ssize_t real_read(kiocb *req, iov_iter *to)
{
	real_calls++;
	seen_cred = current_cred();
	if (answer == QUEUED)
		pending = req;
	else if (answer > 0)
		req->pos += answer;
	return answer;
}

ssize_t real_write(kiocb *req, iov_iter *from)
{
	real_calls++;
	seen_cred = current_cred();
	iov_iter_advance(from, iov_iter_count(from));
	if (answer == QUEUED)
		pending = req;
	else
		req->pos += answer;
	return answer;
}

const file_ops real_ops = {.read_iterator = real_read, .write_iterator = real_write};

void caller_done(kiocb *, long result)
{
	completions++;
	completed_with = result;
}

void note_end_write(kiocb *, ssize_t result)
{
	end_writes++;
	end_write_result = result;
}

struct Backing : FilesWorld {
	inode real_inode = {}, user_inode = {};
	super_block stacking_sb = {};
	dentry real_dentry = {}, user_dentry = {};
	file real = {};
	file user = {};
	cred *stacking = nullptr;
	backing_file_hooks hooks = {};
	char buf[64] = {};

	static void SetUpTestSuite()
	{
		FilesWorld::SetUpTestSuite();
		static bool made;
		if (!made) {
			backing_aio_cache_init();
			made = true;
		}
	}
	void SetUp() override
	{
		FilesWorld::SetUp();
		real_calls = completions = end_writes = 0;
		seen_cred = nullptr;
		pending = nullptr;
		answer = 0;
		/* A character device: no super block whose freeze protection writes would take. */
		real_inode.mode = MODE_CHAR | 0644;
		real_dentry.d_inode = &real_inode;
		real.f_inode = &real_inode;
		real.ops = &real_ops;
		real.mode =
		    FM_BACKING | FM_READ | FM_WRITE | FM_CAN_READ | FM_CAN_WRITE | FM_NOTIFY_OFF;
		/* The stacking file: no privileges to strip. */
		user_inode.mode = MODE_REG | 0644;
		user_inode.flags = INODE_F_NOSEC;
		strcpy(stacking_sb.id, "stackfs");
		user_inode.sb = &stacking_sb;
		user_dentry.d_inode = &user_inode;
		user.f_inode = &user_inode;
		user.f_path.dentry = &user_dentry;
		real.refs = 0x100; /* the test's own, never released */
		stacking = prepare_creds();
		ASSERT_NE(stacking, nullptr);
		hooks.creds = stacking;
		hooks.end_write = note_end_write;
	}
	void TearDown() override
	{
		if (stacking_sb.dio_done_wq)
			destroy_workqueue(stacking_sb.dio_done_wq);
		cred_abort(stacking);
		FilesWorld::TearDown();
	}
	iov_iter iter(size_t n, unsigned direction)
	{
		kvec v = {buf, n};
		static kvec keep;
		keep = v;
		iov_iter it;
		iov_iter_kvec(&it, direction, &keep, 1, n);
		return it;
	}
	kiocb request(bool async)
	{
		kiocb req = {};
		req.f = &user;
		req.pos = 100;
		if (async)
			req.complete = caller_done;
		return req;
	}
};

TEST_F(Backing, OpenRefusesWritesToProtectedInodes)
{
	path real_path = {nullptr, &real_dentry};
	const struct {
		u32 inode_flags, open_flags;
	} cases[] = {{INODE_F_IMMUTABLE, OPEN_WRONLY},
		     {INODE_F_IMMUTABLE, OPEN_RDWR | OPEN_APPEND},
		     {INODE_F_APPEND, OPEN_WRONLY}};
	for (const auto &c : cases) {
		real_inode.flags = c.inode_flags;
		file *f = backing_file_open(&user, c.open_flags, &real_path, stacking);
		EXPECT_EQ(ptr_error(f), -EPERM) << c.inode_flags << " " << c.open_flags;
	}
}

TEST_F(Backing, EmptyTransfersDoNotReachTheRealFile)
{
	iov_iter none = iter(0, iter_dest);
	kiocb req = request(false);
	EXPECT_EQ(backing_file_read_iter(&real, &none, &req, 0, &hooks), 0);
	none = iter(0, iter_source);
	EXPECT_EQ(backing_file_write_iter(&real, &none, &req, 0, &hooks), 0);
	EXPECT_EQ(real_calls, 0);
	/* Not a backing file. */
	printk_capture cap;
	real.mode &= ~FM_BACKING;
	iov_iter some = iter(8, iter_dest);
	EXPECT_EQ(backing_file_read_iter(&real, &some, &req, 0, &hooks), -EIO);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
}

TEST_F(Backing, SynchronousTransfersRunUnderTheHooksCredentials)
{
	const cred *own = current_cred();
	answer = 8;
	iov_iter it = iter(8, iter_dest);
	kiocb req = request(false);
	EXPECT_EQ(backing_file_read_iter(&real, &it, &req, 0, &hooks), 8);
	EXPECT_EQ(seen_cred, stacking);
	EXPECT_EQ(current_cred(), own);
	EXPECT_EQ(req.pos, 108);
	answer = 5;
	it = iter(8, iter_source);
	EXPECT_EQ(backing_file_write_iter(&real, &it, &req, 0, &hooks), 5);
	EXPECT_EQ(seen_cred, stacking);
	EXPECT_EQ(end_writes, 1);
	EXPECT_EQ(end_write_result, 5);
}

TEST_F(Backing, AsynchronousReadRelay)
{
	s32 refs = real.refs;
	/* A real submission that fails at once: the error comes back, the caller's completion
	 * is not run and the relay lets go of the real file. */
	answer = -EIO;
	iov_iter it = iter(8, iter_dest);
	kiocb req = request(true);
	EXPECT_EQ(backing_file_read_iter(&real, &it, &req, 0, &hooks), -EIO);
	EXPECT_EQ(completions, 0);
	EXPECT_EQ(real.refs, refs);
	/* A queued one completes the caller's request when the real one completes. */
	answer = QUEUED;
	it = iter(8, iter_dest);
	EXPECT_EQ(backing_file_read_iter(&real, &it, &req, 0, &hooks), QUEUED);
	ASSERT_NE(pending, nullptr);
	EXPECT_EQ(pending->f, &real);
	EXPECT_EQ(pending->pos, 100);
	EXPECT_EQ(real.refs, refs + 1);
	pending->pos = 140;
	pending->complete(pending, 40);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(completed_with, 40);
	EXPECT_EQ(req.pos, 140);
	EXPECT_EQ(real.refs, refs);
}

TEST_F(Backing, AsynchronousWriteFinishesOnTheStackingQueue)
{
	answer = QUEUED;
	iov_iter it = iter(8, iter_source);
	kiocb req = request(true);
	EXPECT_EQ(backing_file_write_iter(&real, &it, &req, 0, &hooks), QUEUED);
	/* The stacking file system's completion queue exists from the first such write. */
	workqueue *wq = stacking_sb.dio_done_wq;
	ASSERT_NE(wq, nullptr);
	EXPECT_STREQ(workqueue_name(wq), "dio/stackfs");
	ASSERT_NE(pending, nullptr);
	pending->pos = 108;
	pending->complete(pending, 8);
	/*
	 * The real completion only queues the work on that queue; the caller
	 * hears when it runs (by hand here: the host has no worker threads).
	 */
	EXPECT_EQ(completions, 0);
	list_head *queued = &wq->dfl_pwq->pool->worklist;
	ASSERT_FALSE(list_empty(queued));
	work_item *w = list_first_entry(queued, work_item, entry);
	ASSERT_TRUE(cancel_work(w));
	w->func(w);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(completed_with, 8);
	EXPECT_EQ(end_writes, 1);
	EXPECT_EQ(req.pos, 108);
	/* A second maker keeps the first queue. */
	EXPECT_EQ(sb_init_dio_done_wq(&stacking_sb), 0);
	EXPECT_EQ(stacking_sb.dio_done_wq, wq);
}

TEST_F(Backing, MapRefusals)
{
	vm_area_struct area = {};
	/* No map operation at all. */
	EXPECT_EQ(backing_file_mmap(&real, &area, &hooks), -ENODEV);
	EXPECT_EQ(area.file, nullptr);
}

} // namespace
