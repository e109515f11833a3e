/*
 * Process handles on the host: pidfd_open over the handle files, sending
 * through a handle (call 424) and handles made at creation, in the task
 * world with a descriptor table and the internal mount of the handle files.
 */
#include "../fs/mounted_files_fixture.h"

#include <norva/mount.h>
#include <norva/pidfs.h>
#include <norva/signal_calls.h>

#include <cstring>
#include <initializer_list>

namespace
{

// Drives the pidfd calls against children made in a simulated task world, switching
// host_current_task whenever a test needs another caller. Signals are given handler addresses so
// that they stay queued, and the tests read the pending sets to see whether the process or one
// thread was the target. The other tests cover opening handles, copying a descriptor out of
// another process, and a handle stored during creation. Closing goes through a helper that also
// runs the deferred release, so reference and file counts can be compared right away.
struct Handles : MountedFilesWorld {
	/* A handler, so that a signal stays queued rather than ending the process. */
	static void catch_signals(task_struct *t, std::initializer_list<int> sigs)
	{
		spin_lock(&t->sighand->siglock);
		// Signal numbers start at 1 and the table at 0, hence the shift by one.
		for (int sig : sigs)
			t->sighand->action[sig - 1].handler = 0x10000;
		spin_unlock(&t->sighand->siglock);
	}
	static unsigned long at(const void *p) { return reinterpret_cast<unsigned long>(p); }
	static bool pending_on(const pending_signals &q, int sig)
	{
		return signal_set_has(&q.signal, sig);
	}
	/* A 128-byte user record with the given number and code. */
	static void record(u8 (&buf)[128], int signo, int code)
	{
		signal_info info{};
		info.signo = signo;
		info.code = code;
		// The whole buffer is cleared first, because the bytes behind the copied record are
		// examined too: a nonzero one at offset 100 is refused further down.
		memset(buf, 0, sizeof(buf));
		memcpy(buf, &info, sizeof(info));
	}
	static void close_handle(int fd)
	{
		EXPECT_EQ(close_fd(u32(fd)), 0);
		// Closing may leave the final release of the file to task work or the deferred list. Both
		// are run here so that the pid reference is gone when the helper returns.
		task_work_run_pending();
		deferred_file_release_flush();
	}
};

TEST_F(Handles, OpenedHandleNamesItsPidUntilClosed)
{
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	pid *p = child->thread_pid;
	// Measured as a difference, since the count depends on who else holds the pid.
	unsigned before = refcount_read(&p->count);
	int fd = int(pidfd_open_call(child->pid, PIDFD_NONBLOCK));
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(fd_get_cloexec(u32(fd)));
	EXPECT_EQ(refcount_read(&p->count), before + 1) << "the file holds the pid";

	u32 flags = 0;
	pid *got = pidfd_pid_get(fd, &flags);
	ASSERT_EQ(got, p);
	EXPECT_EQ(flags & (OPEN_ACCESS_MASK | PIDFD_NONBLOCK), OPEN_RDWR | PIDFD_NONBLOCK);
	put_pid(got);
	task_struct *t = pidfd_get_task_ref(fd, &flags);
	EXPECT_EQ(t, child);
	if (!is_error_ptr(t))
		task_put(t);

	// The self values stand for the calling task, so the child is made the caller. It leads its
	// own process, so the thread and the process value find the same task.
	host_current_task = child;
	for (int self : {PIDFD_SELF_THREAD, PIDFD_SELF_PROCESS}) {
		t = pidfd_get_task_ref(self, &flags);
		EXPECT_EQ(t, child) << self;
		if (!is_error_ptr(t))
			task_put(t);
	}
	host_current_task = &init_task;

	EXPECT_EQ(ptr_error(pidfd_pid_get(fd + 1, &flags)), -EBADF);
	int other = installed_file();
	ASSERT_GE(other, 0);
	EXPECT_EQ(ptr_error(pidfd_pid_get(other, &flags)), -EBADF) << "not a handle file";
	EXPECT_EQ(pidfd_send_signal_call(other, SIGUSR1, 0, 0), -EBADF);

	close_handle(fd);
	EXPECT_EQ(refcount_read(&p->count), before);
}

TEST_F(Handles, SendPicksTheKindFromTheFlagsOrTheHandle)
{
	task_struct *leader = make_child(0);
	ASSERT_NE(leader, nullptr);
	task_struct *thread = make_thread_of(leader);
	ASSERT_NE(thread, nullptr);
	// Covers the signals sent below with success, which would otherwise act on the tasks instead
	// of staying visible in a queue.
	catch_signals(leader, {SIGUSR1, SIGUSR2, SIGHUP, SIGALRM});
	int process = int(pidfd_open_call(leader->pid, 0));
	int one = int(pidfd_open_call(thread->pid, PIDFD_THREAD));
	ASSERT_GE(process, 0);
	ASSERT_GE(one, 0);

	struct flag_case {
		unsigned flags;
		long expected;
	};
	// The values 3, 5 and 6 each set two bits at once and 8 sets one beyond them; all are refused.
	for (flag_case c : {flag_case{3, -EINVAL}, {5, -EINVAL}, {6, -EINVAL}, {8, -EINVAL}})
		EXPECT_EQ(pidfd_send_signal_call(process, SIGUSR1, 0, c.flags), c.expected)
		    << c.flags;

	EXPECT_EQ(pidfd_send_signal_call(process, SIGUSR1, 0, 0), 0);
	EXPECT_TRUE(pending_on(leader->signal->shared_pending, SIGUSR1)) << "a process handle";
	EXPECT_EQ(pidfd_send_signal_call(one, SIGUSR2, 0, 0), 0);
	EXPECT_TRUE(pending_on(thread->pending, SIGUSR2)) << "a thread handle";
	EXPECT_FALSE(pending_on(leader->signal->shared_pending, SIGUSR2));
	// An explicit flag overrides the kind of the handle: a process handle now reaches the leader's
	// private queue, and below a thread handle reaches the shared one.
	EXPECT_EQ(pidfd_send_signal_call(process, SIGHUP, 0, PIDFD_SEND_THREAD), 0);
	EXPECT_TRUE(pending_on(leader->pending, SIGHUP));
	EXPECT_EQ(pidfd_send_signal_call(one, SIGALRM, 0, PIDFD_SEND_PROCESS), 0);
	EXPECT_TRUE(pending_on(leader->signal->shared_pending, SIGALRM));
	EXPECT_EQ(pidfd_send_signal_call(process, SIGUSR1, 0, PIDFD_SEND_PGROUP), -ESRCH)
	    << "the child leads no process group";
	EXPECT_EQ(pidfd_send_signal_call(process, 65, 0, 0), -EINVAL);

	// Queued signals are dropped before the handles are closed, so none is left on the tasks.
	signal_flush_pending(leader);
	signal_flush_pending(thread);
	close_handle(process);
	close_handle(one);
}

TEST_F(Handles, RecordsAreCheckedAgainstTheTarget)
{
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	// The child becomes the caller, so "fd" names the sender itself and "theirs" another process.
	host_current_task = child;
	int fd = int(pidfd_open_call(child->pid, 0));
	task_struct *other = make_child(0);
	ASSERT_GE(fd, 0);
	ASSERT_NE(other, nullptr);
	catch_signals(child, {SIGUSR1});
	catch_signals(other, {SIGUSR2});
	int theirs = int(pidfd_open_call(other->pid, 0));
	ASSERT_GE(theirs, 0);
	u8 buf[128];

	record(buf, SIGUSR2, SIGINFO_USER);
	EXPECT_EQ(pidfd_send_signal_call(fd, SIGUSR1, at(buf), 0), -EINVAL) << "numbers differ";
	// For another process the user and tkill codes are refused, although the signal numbers agree.
	// The same record with code -1 goes through.
	EXPECT_EQ(pidfd_send_signal_call(theirs, SIGUSR2, at(buf), 0), -EPERM);
	record(buf, SIGUSR2, SIGINFO_TKILL);
	EXPECT_EQ(pidfd_send_signal_call(theirs, SIGUSR2, at(buf), 0), -EPERM);
	record(buf, SIGUSR2, -1);
	EXPECT_EQ(pidfd_send_signal_call(theirs, SIGUSR2, at(buf), 0), 0) << "a queued code";
	EXPECT_TRUE(pending_on(other->signal->shared_pending, SIGUSR2));

	/* The caller's own thread may claim any code, but not for its process group. */
	record(buf, SIGUSR1, SIGINFO_USER);
	EXPECT_EQ(pidfd_send_signal_call(fd, SIGUSR1, at(buf), 0), 0);
	EXPECT_EQ(pidfd_send_signal_call(PIDFD_SELF_THREAD, SIGUSR1, at(buf), 0), 0);
	EXPECT_EQ(pidfd_send_signal_call(PIDFD_SELF_PROCESS, SIGUSR1, at(buf), PIDFD_SEND_PGROUP),
		  -EPERM);
	EXPECT_TRUE(pending_on(child->signal->shared_pending, SIGUSR1));
	record(buf, SIGUSR1, -30);
	// A byte set far behind the record's fields must not be ignored silently, so the call fails
	// with -E2BIG.
	buf[100] = 1;
	EXPECT_EQ(pidfd_send_signal_call(fd, SIGUSR1, at(buf), 0), -E2BIG);

	signal_flush_pending(child);
	signal_flush_pending(other);
	close_handle(fd);
	close_handle(theirs);
}

TEST_F(Handles, OpenChecksFlagsNumbersAndTheLeader)
{
	task_struct *leader = make_child(0);
	ASSERT_NE(leader, nullptr);
	task_struct *thread = make_thread_of(leader);
	ASSERT_NE(thread, nullptr);
	// The rows set a leader against a plain thread: the thread's number opens with PIDFD_THREAD
	// but gives -ENOENT without it. The last row uses a number that no task has.
	struct {
		int nr;
		unsigned flags;
		long result; /* 0: a descriptor */
	} cases[] = {
	    {leader->pid, PIDFD_NONBLOCK | PIDFD_THREAD, 0},
	    {thread->pid, PIDFD_THREAD, 0},
	    {leader->pid, 0x1, -EINVAL},
	    {0, 0, -EINVAL},
	    {-1, 0, -EINVAL},
	    {thread->pid, 0, -ENOENT}, /* not a leader: only a thread handle */
	    {thread->pid + 100, 0, -ESRCH},
	};
	for (auto &c : cases) {
		long got = pidfd_open_call(c.nr, c.flags);
		// Errors must match exactly, while for a success any descriptor will do and is closed
		// again.
		if (c.result) {
			EXPECT_EQ(got, c.result) << c.nr << " " << c.flags;
			continue;
		}
		EXPECT_GE(got, 0) << c.nr << " " << c.flags;
		if (got >= 0)
			close_handle(int(got));
	}
}

TEST_F(Handles, CopyingADescriptorOutOfAnotherProcess)
{
	// The order matters: this file is opened before the child is made and is therefore in its
	// table, while "other" is opened afterwards and exists only in the caller.
	int mine = installed_file();
	ASSERT_GE(mine, 0);
	task_struct *target = make_child(0); /* with a copy of the table, so mine is open there */
	ASSERT_NE(target, nullptr);
	int handle = int(pidfd_open_call(target->pid, 0));
	ASSERT_GE(handle, 0);
	int other = installed_file();
	ASSERT_GE(other, 0);

	struct {
		int pidfd, fd;
		unsigned flags;
		long result;
	} cases[] = {
	    {handle, mine, 1, -EINVAL}, {handle + 100, mine, 0, -EBADF},
	    {-5, mine, 0, -EBADF},      {other, mine, 0, -EBADF}, /* not a handle file */
	    {handle, other, 0, -EBADF}, /* opened after the target's table was copied */
	    {handle, -1, 0, -EBADF},
	};
	for (auto &c : cases)
		EXPECT_EQ(pidfd_get_fd_call(c.pidfd, c.fd, c.flags), c.result)
		    << c.pidfd << " " << c.fd;

	long got = pidfd_get_fd_call(handle, mine, 0);
	ASSERT_GE(got, 0);
	// The caller still has its own descriptor under the old number, so the copy must land on a
	// different one.
	EXPECT_NE(got, mine);
	EXPECT_TRUE(fd_get_cloexec(u32(got)));
	file *theirs = task_file_get(target, u32(mine));
	file *copy = fget(u32(got));
	// Both lookups took a reference, so each is dropped after the comparison.
	EXPECT_EQ(copy, theirs) << "the target's file, now in the caller";
	fput(copy);
	fput(theirs);
	EXPECT_EQ(close_fd(u32(got)), 0);

	// The file is still in the target's table, so only the flag can cause the -ESRCH.
	target->flags |= TASK_FLAG_EXITING;
	EXPECT_EQ(pidfd_get_fd_call(handle, mine, 0), -ESRCH);
	target->flags &= ~TASK_FLAG_EXITING;

	/* An unprivileged caller of another user may not reach into the target. */
	task_struct *stranger = make_child(0);
	ASSERT_NE(stranger, nullptr);
	host_current_task = stranger;
	act_unprivileged();
	int theirs_handle = int(pidfd_open_call(target->pid, 0));
	// Opening a handle succeeds even without privileges; it is taking a descriptor through it that
	// needs access to the target.
	ASSERT_GE(theirs_handle, 0);
	EXPECT_EQ(pidfd_get_fd_call(theirs_handle, mine, 0), -EPERM);
	close_handle(theirs_handle);
	host_current_task = &init_task;
	close_handle(handle);
}

TEST_F(Handles, CreationStoresAHandleOfTheChild)
{
	task_create_args args{};
	int stored = -1;
	args.flags = CL_SHARE_VM | CL_PIDFD;
	// The address of a local variable serves as the user address to which the descriptor number is
	// written.
	args.pidfd = at(&stored);
	args.fn = never_runs;
	task_struct *t = task_copy(nullptr, 0, -1, &args);
	ASSERT_FALSE(is_error_ptr(t)) << ptr_error(t);
	ASSERT_GE(stored, 0);
	catch_signals(t, {SIGUSR1});
	u32 flags = 0;
	pid *p = pidfd_pid_get(stored, &flags);
	EXPECT_EQ(p, t->thread_pid);
	if (!is_error_ptr(p))
		put_pid(p);
	EXPECT_EQ(pidfd_send_signal_call(stored, SIGUSR1, 0, 0), 0);
	EXPECT_TRUE(pending_on(t->signal->shared_pending, SIGUSR1));
	signal_flush_pending(t);
	close_handle(stored);

	/* A store that faults takes the descriptor, the file and the pid back. */
	int next_fd = get_unused_fd_flags(0);
	// Reserving a descriptor and giving it back reveals the number that the next creation will
	// use.
	ASSERT_GE(next_fd, 0);
	put_unused_fd(u32(next_fd));
	s64 files = open_file_count;
	args.pidfd = 0x10; /* page 0 always faults */
	t = task_copy(nullptr, 0, -1, &args);
	EXPECT_EQ(ptr_error(t), -EFAULT);
	// The handle file may be released late, so pending work is run before the files are counted.
	task_work_run_pending();
	deferred_file_release_flush();
	EXPECT_EQ(open_file_count, files) << "the handle file went";
	// Getting the same number again shows that the failed creation gave its descriptor back.
	int again = get_unused_fd_flags(0);
	EXPECT_EQ(again, next_fd) << "the reserved number is free again";
	if (again >= 0)
		put_unused_fd(u32(again));
}

} // namespace
