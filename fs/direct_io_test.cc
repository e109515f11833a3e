/*
 * Direct I/O's completion queue on the host: asynchronous writes inside
 * the file make the super block's "dio/<id>" queue before any I/O, and
 * other requests do not.
 */
#include "buffer_test_fixture.h"

#include <norva/direct_io.h>
#include <norva/file.h>
#include <norva/gfp.h>
#include <norva/iov_iter.h>
#include <norva/workqueue.h>

#include <cstring>
#include <string>

namespace
{

struct DirectQueue : ::testing::Test {
	buffer_disk d;
	mapped_file file;
	::file f = {};
	kiocb req = {};
	page *pages = nullptr;
	u8 *buf = nullptr; /* in the fake RAM, as I/O memory must be */

	static void complete(kiocb *, long) {}
	void SetUp() override
	{
		d.make(1 << 20, 10);
		pages = alloc_pages(GFP_KERNEL, 1);
		ASSERT_NE(pages, nullptr);
		buf = static_cast<u8 *>(page_address(pages));
		file.make(d, 10, 4096, {630, 631, 632, 633});
		f.mapping = file.mapping();
		f.f_inode = file.i;
		req.f = &f;
	}
	void TearDown() override
	{
		super_block *sb = file.i->sb;
		if (sb->dio_done_wq) {
			destroy_workqueue(sb->dio_done_wq);
			sb->dio_done_wq = nullptr;
		}
		if (pages)
			__free_pages(pages, 1);
	}
	ssize_t io(bool writing, s64 pos, size_t count, bool async)
	{
		memset(buf, 0x5a, 2 * 4096);
		kvec v = {buf, count};
		iov_iter it;
		iov_iter_kvec(&it, writing ? iter_source : iter_dest, &v, 1, count);
		req.pos = pos;
		req.complete = async ? complete : nullptr;
		return __blockdev_direct_IO(&req, file.i, d.whole(), &it, mapped_file::get_block,
					    nullptr, 0);
	}
};

TEST_F(DirectQueue, MadeByAsynchronousWritesInsideTheFile)
{
	super_block *sb = file.i->sb;
	const struct {
		bool writing, async;
		s64 pos;
	} without[] = {
	    {true, false, 0},   /* synchronous */
	    {false, true, 0},   /* a read */
	    {true, true, 3072}, /* extends the file: synchronous */
	};
	for (const auto &c : without) {
		(void)io(c.writing, c.pos, 2048, c.async);
		EXPECT_EQ(sb->dio_done_wq, nullptr) << c.writing << c.async << c.pos;
	}
	(void)io(true, 0, 2048, true);
	ASSERT_NE(sb->dio_done_wq, nullptr);
	EXPECT_EQ(std::string(workqueue_name(sb->dio_done_wq)), std::string("dio/") + sb->id);
	EXPECT_EQ(d.image[630 * 1024 + 5], 0x5a);
}

} // namespace
