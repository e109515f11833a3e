/*
 * Signal generation and queueing on the host: coalescing and queueing,
 * the pending-signal limit, stop and continue, the ignore rules, the
 * unkillable init, the group kill, the permission rule and whether a
 * fault's signal is unhandled, over children that are made but never run.
 */
#include "task_test_fixture.h"

namespace
{

// Each test gets a fresh child that never runs, so what is sent to it stays on its queues to be
// inspected. The base world is set up first and taken down last, because the child lives in it.
struct Signals : TaskWorld {
	task_struct *child = nullptr;

	void SetUp() override
	{
		TaskWorld::SetUp();
		child = make_child(0);
		ASSERT_NE(child, nullptr);
		/* These the child catches (a user handler); the rest keep their default. */
		spin_lock(&child->sighand->siglock);
		for (int sig : {SIGUSR1, SIGUSR2, 35, 36, 40})
			child->sighand->action[sig - 1].handler = 0x10000;
		spin_unlock(&child->sighand->siglock);
	}
	void TearDown() override
	{
		// Null when make_child failed: SetUp then stops early, but TearDown still runs.
		if (child)
			signal_flush_pending(child);
		TaskWorld::TearDown();
	}

	// Counts queued records, which are separate from the pending bit: a signal can be pending with
	// no record, as the limit test shows. The list is circular and ends at its head, which is no
	// record.
	static unsigned records(const pending_signals *q, int sig)
	{
		unsigned n = 0;
		for (const list_head *l = q->list.next; l != &q->list; l = l->next)
			n += record_of(const_cast<list_head *>(l), struct sigqueue, list)
				 ->info.signo == sig;
		return n;
	}

	static signal_info queued(int sig, int value)
	{
		signal_info info{};
		info.signo = sig;
		info.code = SIGINFO_QUEUE;
		info.kill.value = value;
		return info;
	}

	/* Takes the child's next signal as its own delivery would. */
	int dequeue(signal_info *info)
	{
		// signal_dequeue takes from the current task, so the child is made current for the call.
		// The empty blocked set holds nothing back, and 0 means nothing was pending.
		host_current_task = child;
		int type;
		signal_set none{};
		int sig = signal_dequeue(&none, info, &type);
		host_current_task = &init_task;
		return sig;
	}
};

TEST_F(Signals, StandardSignalsCoalesceRealTimeOnesQueueInOrder)
{
	ASSERT_EQ(send_sig(SIGUSR1, child, 0), 0);
	ASSERT_EQ(send_sig(SIGUSR1, child, 0), 0);
	EXPECT_EQ(records(&child->pending, SIGUSR1), 1u);
	EXPECT_TRUE(signal_set_has(&child->pending.signal, SIGUSR1));

	signal_info first = queued(40, 1), second = queued(40, 2);
	ASSERT_EQ(signal_send_info(40, &first, child, SEND_THREAD), 0);
	ASSERT_EQ(signal_send_info(40, &second, child, SEND_THREAD), 0);
	EXPECT_EQ(records(&child->pending, 40), 2u);

	signal_info got;
	EXPECT_EQ(dequeue(&got), SIGUSR1);
	EXPECT_EQ(got.code, SIGINFO_USER);
	EXPECT_EQ(dequeue(&got), 40);
	EXPECT_EQ(got.kill.value, 1);
	// The pending bit may go only with the last record, or the second 40 would be left on the
	// queue unseen.
	EXPECT_TRUE(signal_set_has(&child->pending.signal, 40)) << "one record of 40 remains";
	EXPECT_EQ(dequeue(&got), 40);
	EXPECT_EQ(got.kill.value, 2);
	EXPECT_EQ(dequeue(&got), 0);
}

TEST_F(Signals, PendingLimitRefusesQueuedInformationButKeepsTheKill)
{
	// One record uses up this limit: 35 is charged to the user's count, and 36 is refused because
	// its value would be lost.
	child->signal->rlim[RLIMIT_SIGPENDING].cur = 1;
	ucounts *uc = child->real_cred->ucounts_ref;
	long before = atomic_read(&uc->rlimit[2]);
	ASSERT_EQ(before, 0) << "no record is pending elsewhere";
	signal_info one = queued(35, 7), two = queued(36, 8);
	EXPECT_EQ(signal_send_info(35, &one, child, SEND_THREAD), 0);
	EXPECT_EQ(signal_send_info(36, &two, child, SEND_THREAD), -EAGAIN);
	EXPECT_FALSE(signal_set_has(&child->pending.signal, 36));
	// A plain kill has no value to lose, so it sets the pending bit without a record.
	EXPECT_EQ(send_sig(36, child, 0), 0) << "kill is delivered without information";
	EXPECT_TRUE(signal_set_has(&child->pending.signal, 36));
	EXPECT_EQ(records(&child->pending, 36), 0u);

	signal_info got;
	EXPECT_EQ(dequeue(&got), 35);
	EXPECT_EQ(dequeue(&got), 36);
	// With no record to copy, the dequeue makes up the information: code SIGINFO_USER and pid 0.
	EXPECT_EQ(got.code, SIGINFO_USER);
	EXPECT_EQ(got.kill.pid, 0);
	EXPECT_EQ(atomic_read(&uc->rlimit[2]), before) << "every charge released";
}

TEST_F(Signals, ExecFlushesTheIntervalTimersAlarmsOnly)
{
	spin_lock(&child->sighand->siglock);
	// SetUp does not catch SIGALRM; left at its default, the first send would kill the group
	// rather than queue the alarm.
	child->sighand->action[SIGALRM - 1].handler = 0x10000;
	spin_unlock(&child->sighand->siglock);
	/* The timer's alarm (a kernel record) on the shared queue, a process's on the thread's. */
	ASSERT_EQ(signal_send_info(SIGALRM, SEND_PRIVATE, child, SEND_PROCESS), 0);
	// SEND_NO_INFO makes a record as from a process, SEND_PRIVATE one as from the kernel. The
	// flush goes by that origin as well as by the signal number.
	ASSERT_EQ(signal_send_info(SIGALRM, SEND_NO_INFO, child, SEND_THREAD), 0);
	ASSERT_EQ(signal_send_info(SIGUSR1, SEND_PRIVATE, child, SEND_THREAD), 0);
	host_current_task = child;
	signal_flush_itimer_signals();
	host_current_task = &init_task;
	EXPECT_EQ(records(&child->signal->shared_pending, SIGALRM), 0u);
	EXPECT_FALSE(signal_set_has(&child->signal->shared_pending.signal, SIGALRM));
	EXPECT_EQ(records(&child->pending, SIGALRM), 1u) << "a process's SIGALRM stays";
	EXPECT_TRUE(signal_set_has(&child->pending.signal, SIGALRM));
	EXPECT_EQ(records(&child->pending, SIGUSR1), 1u) << "other signals stay";
}

TEST_F(Signals, ContinueRemovesAPendingStop)
{
	ASSERT_EQ(signal_send_info(SIGSTOP, SEND_NO_INFO, child, SEND_PROCESS), 0);
	EXPECT_TRUE(signal_set_has(&child->signal->shared_pending.signal, SIGSTOP));
	// The stop is removed when the continue is sent, not when it is delivered. SIGCONT itself is
	// ignored by default and not queued, so the whole set ends up empty.
	ASSERT_EQ(signal_send_info(SIGCONT, SEND_NO_INFO, child, SEND_PROCESS), 0);
	EXPECT_TRUE(signal_set_empty(&child->signal->shared_pending.signal));
	EXPECT_EQ(records(&child->signal->shared_pending, SIGSTOP), 0u);
}

TEST_F(Signals, DefaultIgnoredSignalsAreQueuedOnlyWhenBlocked)
{
	for (int sig : {SIGCHLD, SIGCONT, 23, 28}) {
		EXPECT_EQ(send_sig(sig, child, 0), 0);
		EXPECT_FALSE(signal_set_has(&child->pending.signal, sig)) << sig;
	}
	// A blocked signal has to be kept, since the process may install a handler before unblocking
	// it.
	signal_set_add(&child->blocked, SIGCHLD);
	EXPECT_EQ(send_sig(SIGCHLD, child, 0), 0);
	EXPECT_TRUE(signal_set_has(&child->pending.signal, SIGCHLD));
	child->blocked = {};
}

TEST_F(Signals, UnkillableInitIgnoresUnhandledSignalsButNotAForcedKill)
{
	child->signal->flags |= SIGNAL_STATE_UNKILLABLE;
	EXPECT_EQ(signal_send_info(SIGTERM, SEND_NO_INFO, child, SEND_PROCESS), 0);
	EXPECT_TRUE(signal_set_empty(&child->signal->shared_pending.signal));
	// SEND_NO_INFO counts as a process's request, which cannot kill init even with SIGKILL;
	// SEND_PRIVATE comes from the kernel and gets through.
	EXPECT_EQ(signal_send_info(SIGKILL, SEND_NO_INFO, child, SEND_PROCESS), 0);
	EXPECT_TRUE(signal_set_empty(&child->signal->shared_pending.signal)) << "not forced";
	EXPECT_EQ(signal_send_info(SIGKILL, SEND_PRIVATE, child, SEND_PROCESS), 0);
	EXPECT_TRUE(signal_set_has(&child->pending.signal, SIGKILL)) << "the group is killed";
	EXPECT_TRUE(child->signal->flags & SIGNAL_STATE_GROUP_EXIT);
}

/* A fault's signal that nothing in user space takes: then its report is printed. */
TEST_F(Signals, AFaultIsUnhandledWithoutAHandlerATracerOrAPendingKill)
{
	EXPECT_TRUE(signal_unhandled(child, SIGSEGV)) << "the default action";
	EXPECT_FALSE(signal_unhandled(child, SIGUSR1)) << "a handler";
	spin_lock(&child->sighand->siglock);
	child->sighand->action[SIGTRAP - 1].handler = SIGNAL_HANDLER_IGNORE;
	spin_unlock(&child->sighand->siglock);
	EXPECT_TRUE(signal_unhandled(child, SIGTRAP)) << "ignored";
	int tgid = child->tgid;
	child->tgid = 1;
	EXPECT_TRUE(signal_unhandled(child, SIGUSR1)) << "the first process, whatever its handler";
	child->tgid = tgid;
	sighand *handlers = child->sighand;
	child->sighand = nullptr;
	EXPECT_TRUE(signal_unhandled(child, SIGUSR1)) << "no handler table";
	// The table must be back before the send below, which needs it.
	child->sighand = handlers;
	child->ptrace = 1;
	EXPECT_FALSE(signal_unhandled(child, SIGSEGV)) << "traced";
	child->ptrace = 0;
	ASSERT_EQ(signal_send_info(SIGKILL, SEND_PRIVATE, child, SEND_PROCESS), 0);
	EXPECT_FALSE(signal_unhandled(child, SIGSEGV)) << "a kill is pending already";
}

TEST_F(Signals, SignalBlockedByEveryThreadStaysOnTheSharedQueue)
{
	// make_child copies the current task, so child has to be current for the new thread to join
	// its process.
	host_current_task = child;
	task_struct *second = make_child(CL_THREAD | CL_SHARE_SIGHAND);
	host_current_task = &init_task;
	ASSERT_NE(second, nullptr);
	ASSERT_EQ(child->signal->nr_threads, 2);
	for (task_struct *t : {child, second}) {
		signal_set_add(&t->blocked, SIGUSR2);
		thread_flags_clear(&t->thread_info, THREAD_SIGNAL_PENDING);
	}
	EXPECT_EQ(signal_send_info(SIGUSR2, SEND_NO_INFO, child, SEND_PROCESS), 0);
	EXPECT_TRUE(signal_set_has(&child->signal->shared_pending.signal, SIGUSR2));
	EXPECT_FALSE(task_thread_flag(child, THREAD_SIGNAL_PENDING));
	EXPECT_FALSE(task_thread_flag(second, THREAD_SIGNAL_PENDING));

	/* The second thread unblocks it: a new send picks it as the target. */
	signal_set_del(&second->blocked, SIGUSR2);
	EXPECT_EQ(signal_send_info(SIGUSR1, SEND_NO_INFO, child, SEND_PROCESS), 0);
	signal_set_add(&child->blocked, SIGUSR1);
	// Editing blocked directly does not update THREAD_SIGNAL_PENDING. The recount finds the shared
	// SIGUSR2, which second no longer blocks.
	EXPECT_TRUE(signal_recalc_task(second));
}

TEST_F(Signals, DefaultTerminationKillsTheGroupACoreDumpWaitsForDelivery)
{
	// A signal that simply terminates is acted on at the send: the group is marked as exiting with
	// code SIGTERM and the thread gets SIGKILL.
	EXPECT_EQ(signal_send_info(SIGTERM, SEND_NO_INFO, child, SEND_PROCESS), 0);
	EXPECT_EQ(child->signal->flags, SIGNAL_STATE_GROUP_EXIT);
	EXPECT_EQ(child->signal->group_exit_code, SIGTERM);
	EXPECT_TRUE(signal_set_has(&child->pending.signal, SIGKILL));
	EXPECT_TRUE(signal_fatal_pending(child));

	// A fresh child, as the first is already exiting. SIGSEGV dumps core by default, and the dump
	// is written at delivery by the receiving thread, so the send just queues it.
	task_struct *dumper = make_child(0);
	ASSERT_NE(dumper, nullptr);
	EXPECT_EQ(signal_send_info(SIGSEGV, SEND_NO_INFO, dumper, SEND_PROCESS), 0);
	EXPECT_FALSE(dumper->signal->flags & SIGNAL_STATE_GROUP_EXIT);
	EXPECT_TRUE(signal_set_has(&dumper->signal->shared_pending.signal, SIGSEGV));
	EXPECT_FALSE(signal_fatal_pending(dumper));
	signal_flush_pending(dumper);
}

TEST_F(Signals, ContinueMayCrossUsersOnlyWithinTheSession)
{
	/* An unprivileged sender and a target of another user. */
	task_struct *sender = make_child(0);
	ASSERT_NE(sender, nullptr);
	// The credentials are edited in place, which works because the two children do not share a
	// record. Without capabilities, the sender depends on user ids and the session.
	auto *sc = const_cast<cred *>(sender->real_cred);
	sc->uid = sc->euid = sc->suid = kuid_t{1000};
	sc->cap_effective = 0;
	auto *tc = const_cast<cred *>(child->real_cred);
	tc->uid = tc->euid = tc->suid = kuid_t{2000};

	host_current_task = sender;
	EXPECT_EQ(signal_kill_permission(SIGTERM, SEND_NO_INFO, child), -EPERM);
	EXPECT_EQ(signal_kill_permission(SIGCONT, SEND_NO_INFO, child), 0) << "same session";
	// The child's own pid serves as a session that differs from the sender's; the saved one goes
	// back before teardown.
	pid *other_session = child->thread_pid;
	pid *saved = child->signal->pids[PIDTYPE_SID];
	child->signal->pids[PIDTYPE_SID] = other_session;
	EXPECT_EQ(signal_kill_permission(SIGCONT, SEND_NO_INFO, child), -EPERM);
	EXPECT_EQ(signal_kill_permission(SIGCONT, SEND_PRIVATE, child), 0) << "from the kernel";
	EXPECT_EQ(signal_kill_permission(65, SEND_NO_INFO, child), -EINVAL);
	child->signal->pids[PIDTYPE_SID] = saved;
	host_current_task = &init_task;
}

/*
 * An asynchronous-I/O signal is sent with the credentials recorded at the
 * request, whoever runs when it completes: their real or effective user
 * must be the target's real or saved one.
 */
TEST_F(Signals, AsyncIoSignalCarriesErrorAndAddressUnderTheGivenCredentials)
{
	task_struct *sender = make_child(0);
	ASSERT_NE(sender, nullptr);
	auto *sc = const_cast<cred *>(sender->real_cred);
	auto *tc = const_cast<cred *>(child->real_cred);
	// Real 2000 and saved 3000 differ so that the rows can match each one alone.
	tc->uid = tc->euid = kuid_t{2000};
	tc->suid = kuid_t{3000};
	// Row two passes because uid 2000 is the target's real user, row three because euid 3000 is
	// its saved one. Signal 0 only asks for permission, and 65 is past the last signal, 64.
	struct {
		kuid_t uid, euid;
		int sig, want;
	} rows[] = {
	    {kuid_t{1000}, kuid_t{1000}, SIGUSR1, -EPERM},
	    {kuid_t{2000}, kuid_t{1000}, SIGUSR1, 0},
	    {kuid_t{1000}, kuid_t{3000}, SIGUSR1, 0},
	    {kuid_t{1000}, kuid_t{1000}, 0, -EPERM},
	    {kuid_t{2000}, kuid_t{2000}, 0, 0},
	    {kuid_t{2000}, kuid_t{2000}, 65, -EINVAL},
	};
	for (auto &r : rows) {
		sc->uid = r.uid;
		sc->euid = r.euid;
		// The sender is never made current, so results that follow the rows must come from the
		// credentials passed in.
		EXPECT_EQ(signal_send_async_io(r.sig, -32, 0x1234, child->thread_pid, sc), r.want)
		    << "uid " << r.uid.val << " euid " << r.euid.val << " signal " << r.sig;
	}
	signal_info info{};
	// Two rows sent SIGUSR1 successfully, but the later one merged into the pending record; both
	// carried -32 and 0x1234.
	ASSERT_EQ(dequeue(&info), SIGUSR1);
	EXPECT_EQ(info.code, SIGINFO_ASYNCIO);
	EXPECT_EQ(info.errno_value, -32);
	EXPECT_EQ(info.fault.addr, 0x1234u);
	signal_flush_pending(child);
}

} // namespace
