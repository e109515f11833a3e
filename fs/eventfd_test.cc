/*
 * Event counters from the kernel side, which no user program reaches yet:
 * the lookups by descriptor and by file, the signal that alone can bring
 * the count to its error state, the recursion guard and the references.
 */
#include "mounted_files_fixture.h"

#include <norva/anon_inodes.h>
#include <norva/eventfd.h>
#include <norva/panic.h>
#include <norva/poll.h>

namespace
{

// Drives counters through the descriptor calls and the kernel-side functions together, checking
// the count and poll events after each step. The counters are nonblocking where a write is
// expected not to fit, so the call returns -EAGAIN and does not put the test to sleep. Each test
// gives back the reference its lookup took.
constexpr u32 NONBLOCK = 0x800;

struct Counters : MountedFilesWorld {
	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		anon_inode_init();
	}
	static long put(int fd, u64 v)
	{
		return write_call(u32(fd), reinterpret_cast<const char *>(&v), sizeof(v));
	}
	static long take(int fd, u64 *v)
	{
		return read_call(u32(fd), reinterpret_cast<char *>(v), sizeof(*v));
	}
	// Polls without registering a waiter, so it is just a snapshot of the event mask.
	static u32 events(int fd)
	{
		file *f = fget(u32(fd));
		u32 mask = vfs_poll(f, nullptr);
		fput(f);
		return mask;
	}
	// Dropping the file's last reference may postpone its release. Running the pending work makes
	// sure eventfd_release has happened before the caller looks at the references.
	static void close_counter(int fd)
	{
		EXPECT_EQ(close_fd(u32(fd)), 0);
		task_work_run_pending();
		deferred_file_release_flush();
	}
};

TEST_F(Counters, SignalAtTheLargestUserCountReachesTheErrorState)
{
	int fd = int(eventfd2_call(0, NONBLOCK));
	ASSERT_GE(fd, 0);
	eventfd_counter *ctx = eventfd_ctx_fdget(fd);
	ASSERT_FALSE(is_error_ptr(ctx));
	// This is COUNT_MAX - 1, the largest value a write accepts. Adding 1 more would not fit, so
	// the counter polls as readable but not writable.
	ASSERT_EQ(put(fd, 0xFFFFFFFFFFFFFFFEull), 8);
	EXPECT_EQ(events(fd), POLL_EVENT_IN);

	eventfd_signal_mask(ctx, 0);
	EXPECT_EQ(ctx->count, ~0ull);
	EXPECT_EQ(events(fd), POLL_EVENT_IN | POLL_EVENT_ERR) << "readable and error (0x9)";
	eventfd_signal_mask(ctx, 0);
	EXPECT_EQ(ctx->count, ~0ull) << "a signal never wraps the count";
	EXPECT_EQ(put(fd, 0), -EAGAIN) << "no user write fits any more";

	u64 v = 0;
	EXPECT_EQ(take(fd, &v), 8);
	EXPECT_EQ(v, ~0ull);
	EXPECT_EQ(events(fd), POLL_EVENT_OUT);
	// The read emptied the counter, so signals count from 0 again.
	eventfd_signal_mask(ctx, 0);
	EXPECT_EQ(take(fd, &v), 8);
	EXPECT_EQ(v, 1u);
	eventfd_ctx_put(ctx);
	close_counter(fd);
}

TEST_F(Counters, SignalInsideACounterWakeUpWarnsOnceAndCountsNothing)
{
	int fd = int(eventfd2_call(0, NONBLOCK));
	ASSERT_GE(fd, 0);
	file *f = fget(u32(fd));
	eventfd_counter *ctx = eventfd_ctx_fileget(f);
	fput(f);
	ASSERT_FALSE(is_error_ptr(ctx));
	// Compared as a difference, since earlier tests may have raised warnings.
	unsigned warnings = warn_count_read();
	// Sets by hand the mark that wake_marked sets around its callbacks.
	get_current()->flags |= TASK_FLAG_EVENTFD_WAKE;
	eventfd_signal_mask(ctx, 0);
	// The second signal is refused as well, but the warning is raised once, so the total grows by
	// 1 and not 2.
	eventfd_signal_mask(ctx, 0);
	get_current()->flags &= ~TASK_FLAG_EVENTFD_WAKE;
	EXPECT_EQ(ctx->count, 0u);
	EXPECT_EQ(warn_count_read(), warnings + 1);
	eventfd_signal_mask(ctx, 0);
	EXPECT_EQ(ctx->count, 1u) << "outside a wake-up the signal counts";
	/* The allocator's reserve flag (0x800), set during reclaim, is not the wake-up mark. */
	constexpr u32 RESERVES_FLAG = 0x800u;
	get_current()->flags |= RESERVES_FLAG;
	eventfd_signal_mask(ctx, 0);
	get_current()->flags &= ~RESERVES_FLAG;
	EXPECT_EQ(ctx->count, 2u) << "a task using the reserves signals too";
	EXPECT_EQ(warn_count_read(), warnings + 1);
	eventfd_ctx_put(ctx);
	close_counter(fd);
}

TEST_F(Counters, LookupsRefuseOtherFilesAndTheLastReferenceOutlivesTheFile)
{
	EXPECT_EQ(ptr_error(eventfd_ctx_fdget(99)), -EBADF);
	int other = installed_file();
	ASSERT_GE(other, 0);
	// The file exists but has another operations table, which gives -EINVAL; the unopened
	// descriptor above gives -EBADF.
	EXPECT_EQ(ptr_error(eventfd_ctx_fdget(other)), -EINVAL);
	close_counter(other);

	int fd = int(eventfd2_call(3, 0));
	ASSERT_GE(fd, 0);
	eventfd_counter *ctx = eventfd_ctx_fdget(fd);
	ASSERT_FALSE(is_error_ptr(ctx));
	// One reference belongs to the file and one to the lookup; closing takes the first away.
	EXPECT_EQ(atomic_read(&ctx->refs), 2);
	close_counter(fd);
	EXPECT_EQ(atomic_read(&ctx->refs), 1) << "the kernel user keeps the record";
	// The counter still works with its file gone: 3 from creation plus 1 makes 4.
	eventfd_signal_mask(ctx, 0);
	EXPECT_EQ(ctx->count, 4u);
	// Drops the last reference and frees the counter, so ctx must not be used after this.
	eventfd_ctx_put(ctx);
}

} // namespace
