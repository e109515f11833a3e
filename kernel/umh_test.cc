/*
 * The user-mode helper on the host: the request paths around a worker
 * (no thread runs the queue here, so the test runs the queued item), the
 * capability masks, and the wait-for-exit result with a failed exec. The
 * helper thread is started by a fake that runs its body at once and is
 * reaped by a fake wait that reports the status the program would exit
 * with.
 */
/* Before the host headers, which define NGROUPS_MAX their own way. */
#include <norva/cred.h>

#include <norva/capability.h>
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/signal_types.h>
#include <norva/slab.h>
#include <norva/sysctl.h>
#include <norva/umh.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/host_capability.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string ran_path;
capability_set seen_bset;
int exec_result;

int fake_exec(const char *path, char **, char **)
{
	ran_path = path;
	return exec_result;
}

/* The thread start and exit seen by the worker. */
struct {
	int start_error; /* what the start returns instead of a thread, when negative */
	int exit_status; /* the wait status of a program that ran */
	unsigned long flags;
	int waited;      /* the pid the worker waited for */
	int body_result; /* what the thread body returned */
} thread;

int fake_start(int (*fn)(void *), void *arg, unsigned long flags)
{
	thread.flags = flags;
	if (thread.start_error < 0)
		return thread.start_error;
	EXPECT_EQ(fn, usermodehelper_thread);
	thread.body_result = usermodehelper_thread_body(static_cast<usermodehelper_request *>(arg));
	return 100;
}

int fake_wait(int nr, int *status)
{
	thread.waited = nr;
	/* A helper whose exec failed ends with code 0. */
	*status = thread.body_result < 0 ? 0 : thread.exit_status;
	return nr;
}

constexpr usermodehelper_thread_ops fake_threads = {.start = fake_start, .wait = fake_wait};

int see_creds(usermodehelper_request *, cred *c)
{
	seen_bset = c->cap_bset;
	return 0;
}

struct Umh : ::testing::Test {
	static void SetUpTestSuite()
	{
		kmem_cache_init();
		cred_boot_init();
		workqueue_start_early();
	}
	void SetUp() override
	{
		ran_path.clear();
		usermodehelper_exec_fn = fake_exec;
		usermodehelper_threads = &fake_threads;
		thread = {};
		/* The worker the helper runs from: a normal task of nice 0. */
		get_current()->base_prio = prio_of_nice(0);
		exec_result = -ENOENT;
		usermodehelper_disable_depth_set(UMH_ENABLED);
	}
};

TEST_F(Umh, PathChecksAndDisabledHelpers)
{
	EXPECT_EQ(usermodehelper_run(nullptr, nullptr, nullptr, UMH_WAIT_PROC), -EINVAL);
	EXPECT_EQ(usermodehelper_run("", nullptr, nullptr, UMH_WAIT_PROC), 0) << "runs nothing";
	EXPECT_TRUE(ran_path.empty());
	usermodehelper_disable_depth_set(UMH_DISABLED);
	EXPECT_EQ(usermodehelper_run("/sbin/x", nullptr, nullptr, UMH_WAIT_PROC), -EBUSY);
	EXPECT_EQ(usermodehelper_wait_enabled(false), -EAGAIN);
	usermodehelper_disable_depth_set(UMH_ENABLED);
	EXPECT_EQ(usermodehelper_wait_enabled(false), 0);
	usermodehelper_read_unlock();
	EXPECT_EQ(usermodehelper_disable(0), -EINVAL);
	EXPECT_EQ(usermodehelper_disable(UMH_DISABLED), 0) << "nothing running";
	usermodehelper_disable_depth_set(UMH_ENABLED);
}

TEST_F(Umh, NoWaitRequestRunsOnTheWorkerWithNarrowedCapabilities)
{
	char *argv[] = {const_cast<char *>("/sbin/helper"), nullptr};
	usermodehelper_request *req = usermodehelper_request_setup(
	    "/sbin/helper", argv, nullptr, GFP_KERNEL, see_creds, nullptr, nullptr);
	ASSERT_NE(req, nullptr);
	work_item *work = &req->work;
	EXPECT_EQ(usermodehelper_request_run(req, UMH_NO_WAIT), 0);
	/* Run the queued item as a worker of "events_unbound" would. */
	ASSERT_TRUE(cancel_work(work));
	work->func(work); /* frees the request: nobody waits */
	EXPECT_EQ(ran_path, "/sbin/helper");
	EXPECT_EQ(thread.flags, 0x8011u) << "same parent, exit signal SIGCHLD";
	EXPECT_EQ(seen_bset, init_cred.cap_bset & usermodehelper_bset());
}

TEST_F(Umh, BsetWritesOnlyNarrow)
{
	host_capabilities = ~0ull;
	const sysctl_table_entry &bset = usermodehelper_table[0];
	char buf[64];
	size_t len = sizeof(buf);
	s64 pos = 0;
	ASSERT_EQ(bset.proc_handler(&bset, 0, buf, &len, &pos), 0);
	EXPECT_EQ(std::string(buf, len), "4294967295\t511\n");

	std::string w = "4294967295 7";
	len = w.size(), pos = 0;
	EXPECT_EQ(bset.proc_handler(&bset, 1, w.data(), &len, &pos), 0);
	EXPECT_EQ(usermodehelper_bset(), 0x7ffffffffull);
	w = "0 0";
	len = w.size(), pos = 0;
	EXPECT_EQ(bset.proc_handler(&bset, 1, w.data(), &len, &pos), 0);
	w = "4294967295 511";
	len = w.size(), pos = 0;
	EXPECT_EQ(bset.proc_handler(&bset, 1, w.data(), &len, &pos), 0);
	EXPECT_EQ(usermodehelper_bset(), 0u) << "a larger value adds nothing back";

	host_capabilities = 0;
	len = w.size(), pos = 0;
	EXPECT_EQ(bset.proc_handler(&bset, 1, w.data(), &len, &pos), -EPERM);
	host_capabilities = ~0ull;
}

TEST_F(Umh, WaitForExitReportsStatusOrExecError)
{
	/* A failed exec ends the helper with code 0: the request still reports the failure. */
	struct {
		int start_error;
		int exec_result;
		int exit_status;
		int expect;
	} cases[] = {
	    {0, -ENOENT, 0, -ENOENT}, {0, -EACCES, 0, -EACCES}, {0, 0, 0, 0},
	    {0, 0, 0x0700, 0x0700},   {-EAGAIN, 0, 0, -EAGAIN},
	};
	for (auto &c : cases) {
		thread = {.start_error = c.start_error, .exit_status = c.exit_status};
		exec_result = c.exec_result;
		usermodehelper_request *req = usermodehelper_request_setup(
		    "/sbin/helper", nullptr, nullptr, GFP_KERNEL, nullptr, nullptr, nullptr);
		ASSERT_NE(req, nullptr);
		completion done;
		completion_init(&done);
		req->wait = UMH_WAIT_PROC;
		req->complete = &done;
		req->work.func(&req->work); /* the worker's run of the request */
		EXPECT_TRUE(completion_done(&done));
		EXPECT_EQ(req->retval, c.expect) << c.exec_result << " " << c.start_error;
		EXPECT_EQ(thread.flags, unsigned(SIGCHLD));
		EXPECT_EQ(thread.waited, c.start_error < 0 ? 0 : 100);
		kfree(req);
	}
}

int cleanups;
void count_cleanup(usermodehelper_request *)
{
	cleanups++;
}

TEST_F(Umh, NoWaitStartFailureFreesTheRequestOnce)
{
	thread.start_error = -ENOMEM;
	cleanups = 0;
	usermodehelper_request *req = usermodehelper_request_setup(
	    "/sbin/helper", nullptr, nullptr, GFP_KERNEL, nullptr, count_cleanup, nullptr);
	ASSERT_NE(req, nullptr);
	work_item *work = &req->work;
	EXPECT_EQ(usermodehelper_request_run(req, UMH_NO_WAIT), 0);
	ASSERT_TRUE(cancel_work(work));
	work->func(work);
	EXPECT_EQ(cleanups, 1);
	EXPECT_TRUE(ran_path.empty()) << "no thread, no exec";
}

} // namespace
