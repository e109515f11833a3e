/*
 * Pipes on the host: anonymous pipes through the calls and their
 * descriptors: merging, packets, end of file, broken pipes, sizes and the
 * per-user limits.
 */
#include "mounted_files_fixture.h"

#include <norva/ioctl.h>
#include <norva/mount.h>
#include <norva/open.h>
#include <norva/pipe.h>
#include <norva/poll.h>
#include <norva/signal.h>
#include <norva/sysctl.h>
#include <norva/uid_cache.h>

#include <cstring>

extern "C" long fcntl_call(u32 fd, u32 cmd, unsigned long arg);

namespace
{

constexpr u32 NONBLOCK = 0x800, DIRECT = 0x20000;

void pipefs_once()
{
	static bool mounted;
	if (!mounted) {
		pipefs_init();
		mounted = true;
	}
}

struct Pipes : MountedFilesWorld {
	int fds[2] = {-1, -1};

	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		pipefs_once();
	}
	void make(u32 flags = 0) { ASSERT_EQ(pipe2_call(fds, flags), 0); }
	long put(const char *text, size_t n) { return write_call(u32(fds[1]), text, n); }
	long put(size_t n)
	{
		static char data[65536];
		memset(data, 'x', sizeof(data));
		return write_call(u32(fds[1]), data, n);
	}
	long get(char *buf, size_t n) { return read_call(u32(fds[0]), buf, n); }
	int queued()
	{
		int n = -1;
		EXPECT_EQ(ioctl_call(u32(fds[0]), FIONREAD, reinterpret_cast<unsigned long>(&n)),
			  0);
		return n;
	}
	pipe_info *pipe() { return pipe_info_of_file(fd_table_file(u32(fds[0]))); }
	u32 occupancy() NO_THREAD_SAFETY_ANALYSIS { return pipe_occupancy(pipe()->head_tail); }
	/* A handler for SIGPIPE, so that the signal stays queued. */
	static void catch_sigpipe(unsigned long handler)
	{
		task_struct *t = get_current();
		spin_lock(&t->sighand->siglock);
		t->sighand->action[SIGPIPE - 1].handler = handler;
		spin_unlock(&t->sighand->siglock);
	}
	void close_end(int fd)
	{
		EXPECT_EQ(close_fd(u32(fd)), 0);
		task_work_run_pending();
		deferred_file_release_flush();
	}
	/* Drops the capabilities that lift the pipe limits. */
	static void act_unprivileged()
	{
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		c->cap_effective = 0;
		ASSERT_EQ(cred_commit(c), 0);
	}
	static file *fd_table_file(u32 fd)
	{
		file *f = fget(fd);
		if (f)
			fput(f);
		return f;
	}
};

TEST_F(Pipes, SmallWritesMergeAndPacketsStayApart)
{
	make();
	EXPECT_EQ(put(100), 100);
	EXPECT_EQ(put(50), 50);
	EXPECT_EQ(occupancy(), 1u) << "the second write merged";
	EXPECT_EQ(queued(), 150);

	make(DIRECT);
	EXPECT_EQ(put(100), 100);
	EXPECT_EQ(put(200), 200);
	EXPECT_EQ(occupancy(), 2u);
	EXPECT_EQ(queued(), 300);
	char buf[4096];
	EXPECT_EQ(get(buf, sizeof(buf)), 100) << "one packet per read";
	EXPECT_EQ(get(buf, 10), 10) << "a short read takes part of a packet";
	EXPECT_EQ(queued(), 0) << "and discards the rest";
}

TEST_F(Pipes, DataComesOutInOrderAcrossPages)
{
	make();
	char in[10000], out[10000];
	for (size_t k = 0; k < sizeof(in); k++)
		in[k] = char(k * 7);
	EXPECT_EQ(put(in, sizeof(in)), long(sizeof(in)));
	EXPECT_EQ(queued(), int(sizeof(in)));
	EXPECT_EQ(get(out, 3), 3);
	EXPECT_EQ(get(out + 3, sizeof(out) - 3), long(sizeof(out) - 3));
	EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
	EXPECT_LE(pipe()->spare_count, 2u) << "spare pages are trimmed at each unlock";
}

TEST_F(Pipes, EndsOfAPipe)
{
	make(NONBLOCK);
	char buf[8];
	EXPECT_EQ(get(buf, sizeof(buf)), -EAGAIN) << "empty, with a writer";
	EXPECT_EQ(put("abc", 3), 3);
	close_end(fds[1]);
	EXPECT_EQ(get(buf, sizeof(buf)), 3);
	EXPECT_EQ(get(buf, sizeof(buf)), 0) << "no writers: end of file";

	make();
	close_end(fds[0]);
	task_struct *t = get_current();
	catch_sigpipe(0x10000);
	EXPECT_EQ(put("abc", 3), -EPIPE);
	EXPECT_TRUE(signal_set_has(&t->pending.signal, SIGPIPE));
	signal_set_del(&t->pending.signal, SIGPIPE);
	catch_sigpipe(0);
}

TEST_F(Pipes, AFullNonBlockingPipeTakesWhatFits)
{
	make(NONBLOCK);
	EXPECT_EQ(put(65536), 65536);
	EXPECT_EQ(put(1), -EAGAIN);
	char buf[4096];
	EXPECT_EQ(get(buf, sizeof(buf)), 4096);
	EXPECT_EQ(put(8192), 4096) << "one slot was free";
}

TEST_F(Pipes, Pipe2FlagsAndDescriptors)
{
	int f[2];
	EXPECT_EQ(pipe2_call(f, 0x1), -EINVAL);
	EXPECT_EQ(pipe2_call(f, 0x80), -ENOPKG);
	ASSERT_EQ(pipe2_call(f, OPEN_CLOEXEC | NONBLOCK), 0);
	EXPECT_NE(f[0], f[1]);
	file *r = fget(u32(f[0])), *w = fget(u32(f[1]));
	ASSERT_TRUE(r && w);
	EXPECT_TRUE(r->mode & FM_READ);
	EXPECT_FALSE(r->mode & FM_WRITE);
	EXPECT_TRUE(w->mode & FM_WRITE);
	EXPECT_TRUE(r->mode & FM_STREAM);
	EXPECT_EQ(pipe_info_of_file(r), pipe_info_of_file(w));
	EXPECT_EQ(r->f_inode->mode, MODE_FIFO | 0600);
	EXPECT_EQ(r->f_inode->sb->magic, PIPEFS_MAGIC);
	char name[64];
	char *shown = r->f_path.dentry->ops->dname(r->f_path.dentry, name, sizeof(name));
	EXPECT_EQ(std::string(shown), "pipe:[" + std::to_string(r->f_inode->ino) + "]");
	fput(r);
	fput(w);
}

TEST_F(Pipes, SizesRoundAndRefuse)
{
	make();
	u32 fd = u32(fds[0]);
	struct {
		unsigned long request;
		long result;
	} rows[] = {
	    {5000, 8192},         {0, 4096}, {1, 4096}, {(1ul << 31) + 1, -EINVAL},
	    {1ul << 28, -EINVAL}, /* more than 65535 slots, even when privileged */
	};
	for (auto &r : rows)
		EXPECT_EQ(fcntl_call(fd, FCNTL_SETPIPE_SZ, r.request), r.result) << r.request;
	EXPECT_EQ(fcntl_call(fd, FCNTL_GETPIPE_SZ, 0), 4096);

	EXPECT_EQ(fcntl_call(fd, FCNTL_SETPIPE_SZ, 16384), 16384);
	EXPECT_EQ(put(10000), 10000);
	EXPECT_EQ(fcntl_call(fd, FCNTL_SETPIPE_SZ, 4096), -EBUSY) << "below what the pipe holds";
	EXPECT_EQ(fcntl_call(fd, FCNTL_SETPIPE_SZ, 8192), -EBUSY);
	EXPECT_EQ(fcntl_call(fd, FCNTL_SETPIPE_SZ, 65536), 65536);
	char buf[10000];
	EXPECT_EQ(get(buf, sizeof(buf)), 10000) << "the data moved with the resize";

	act_unprivileged();
	EXPECT_EQ(fcntl_call(fd, FCNTL_SETPIPE_SZ, 2u << 20), -EPERM) << "above pipe-max-size";
	EXPECT_EQ(fcntl_call(fd, FCNTL_SETPIPE_SZ, 1u << 20), 1 << 20);

	int other[2];
	ASSERT_EQ(pipe_call(other), 0);
	EXPECT_EQ(fcntl_call(u32(other[0]), 0x1234, 0), -EINVAL);
}

TEST_F(Pipes, PagesAreChargedToTheUser)
{
	uid_entry *user = current_cred()->user;
	unsigned long start = user->pipe_pages;
	make();
	EXPECT_EQ(user->pipe_pages, start + PIPE_DEFAULT_SLOTS);
	close_end(fds[0]);
	close_end(fds[1]);
	EXPECT_EQ(user->pipe_pages, start) << "the last close gives the pages back";

	/* Past the soft limit an unprivileged user's new pipes get two slots. */
	unsigned long soft = pipe_user_pages_soft;
	pipe_user_pages_soft = start + PIPE_DEFAULT_SLOTS;
	act_unprivileged();
	make();
	EXPECT_EQ(fcntl_call(u32(fds[0]), FCNTL_GETPIPE_SZ, 0), long(PIPE_DEFAULT_SLOTS * 4096));
	int second[2];
	ASSERT_EQ(pipe_call(second), 0);
	EXPECT_EQ(fcntl_call(u32(second[0]), FCNTL_GETPIPE_SZ, 0), 8192);
	EXPECT_EQ(fcntl_call(u32(second[0]), FCNTL_SETPIPE_SZ, 16384), -EPERM)
	    << "growing past the limit";

	/* Past the hard limit no new pipe is made. */
	unsigned long hard = pipe_user_pages_hard;
	pipe_user_pages_hard = user->pipe_pages;
	int third[2];
	EXPECT_EQ(pipe_call(third), -ENFILE);
	pipe_user_pages_hard = hard;
	pipe_user_pages_soft = soft;
}

TEST_F(Pipes, PipeMaxSizeSettingRounds)
{
	const sysctl_table_entry *e = &fs_pipe_sysctls[0];
	unsigned saved = pipe_max_size;
	struct {
		const char *text;
		int result;
		unsigned value;
	} rows[] = {
	    {"5000", 0, 8192},
	    {"0", -EINVAL, 8192},
	    {"4294967295", -ERANGE, 8192},
	};
	for (auto &r : rows) {
		char buf[32];
		strcpy(buf, r.text);
		size_t len = strlen(buf);
		s64 pos = 0;
		EXPECT_EQ(e->proc_handler(e, 1, buf, &len, &pos), r.result) << r.text;
		EXPECT_EQ(pipe_max_size, r.value) << r.text;
	}
	pipe_max_size = saved;
}

TEST_F(Pipes, ReadinessBits)
{
	make();
	file *r = fget(u32(fds[0])), *w = fget(u32(fds[1]));
	EXPECT_EQ(pipe_poll_events(r, 0), 0u);
	EXPECT_EQ(pipe_poll_events(w, 0), POLL_WRITABLE);
	EXPECT_EQ(put(1), 1);
	EXPECT_EQ(pipe_poll_events(r, POLL_EVENT_EDGE), POLL_READABLE);
	EXPECT_TRUE(pipe_info_of_file(r)->edge_poller_seen);
	fput(w);
	close_end(fds[1]);
	EXPECT_EQ(pipe_poll_events(r, 0), POLL_READABLE | POLL_EVENT_HUP);
	fput(r);
}

} // namespace
