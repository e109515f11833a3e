/*
 * FIFOs on the host: FIFO inodes of a ramfs opened by name, sharing one
 * pipe while open, with the non-blocking open rules and the hang-up that
 * only a writer that came and went reports.
 */
#include "vfs_names_fixture.h"

#include <norva/open.h>
#include <norva/pipe.h>
#include <norva/poll.h>

namespace
{

constexpr u32 NONBLOCK = 0x800;

/* FIFOs of a ramfs, opened by name. */
struct Fifos : Names {
	void SetUp() override
	{
		Names::SetUp();
		static bool mounted;
		if (!mounted) {
			pipefs_init();
			mounted = true;
		}
		ASSERT_EQ(mknod("fifo", MODE_FIFO | 0666), 0);
	}
	static file *open_fifo(u32 flags) { return file_open_kernel_path("fifo", flags, 0); }
	static int error_of(file *f)
	{
		if (is_error_ptr(f))
			return int(ptr_error(f));
		__fput_sync(f);
		return 0;
	}
};

TEST_F(Fifos, NonBlockingOpensAndHangUp)
{
	EXPECT_EQ(inode_at("fifo")->fops, &pipe_fifo_fops);
	EXPECT_EQ(error_of(open_fifo(OPEN_WRONLY | NONBLOCK)), -ENXIO) << "no reader";

	file *r = open_fifo(NONBLOCK);
	ASSERT_FALSE(is_error_ptr(r));
	EXPECT_EQ(pipe_poll_events(r, 0) & POLL_EVENT_HUP, 0u) << "no writer has come yet";
	file *w = open_fifo(OPEN_WRONLY | NONBLOCK);
	ASSERT_FALSE(is_error_ptr(w));
	EXPECT_EQ(pipe_info_of_file(r), pipe_info_of_file(w)) << "one pipe per FIFO";
	EXPECT_EQ(pipe_info_of_file(r)->file_count, 2u);
	EXPECT_EQ(pipe_poll_events(w, 0), POLL_WRITABLE);
	__fput_sync(w);
	EXPECT_EQ(pipe_poll_events(r, 0), POLL_EVENT_HUP) << "a writer came and went";
	inode *i = r->f_inode;
	__fput_sync(r);
	EXPECT_EQ(i->pipe, nullptr) << "the last close frees the pipe";

	file *rw = open_fifo(OPEN_RDWR);
	ASSERT_FALSE(is_error_ptr(rw)) << "read-write never waits";
	__fput_sync(rw);
}

} // namespace
