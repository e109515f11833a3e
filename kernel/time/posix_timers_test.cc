/*
 * POSIX timers on the fake clocks over fake user memory, their signals
 * queued to the boot task's process: what is queued and when, the
 * delivery's re-arm and overrun, the removal of a queued signal at delete,
 * the argument checks, the restore-ids mode and clock_adjtime's write-back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <asm/host_rcu.h>
#include <asm/host_time.h>
#include <asm/host_user_memory.h>
#include <asm/ptrace.h>
#include <norva/byteorder.h>
#include <norva/itimer.h>
#include <norva/posix-timers.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/task_work.h>
#include <norva/time_calls.h>

#include "hrtimer_fixture.h"

namespace
{

/* The timers' records waiting on the boot task's queues, private first, in queue order. */
std::vector<struct sigqueue *> queue()
{
	std::vector<struct sigqueue *> out;
	task_struct *me = get_current();
	// Thread-directed signals wait on the first list and process-directed ones on the second; a
	// timer may use either.
	for (pending_signals *pend : {&me->pending, &me->signal->shared_pending})
		for (list_head *n = pend->list.next; n != &pend->list; n = n->next) {
			struct sigqueue *r = record_of(n, struct sigqueue, list);
			// Other signals pending for the task are passed over, so the tests count only what
			// timers sent.
			if (r->flags & SIGQUEUE_IN_TIMER)
				out.push_back(r);
		}
	return out;
}

/* The next signal taken as delivery takes it: whether one still counted, and its information. */
bool take_signal(signal_info *out) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	// An empty blocked set, so no signal is held back by a mask.
	signal_set none{};
	int type;
	unsigned long flags;
	EXPECT_TRUE(task_sighand_lock(me, &flags));
	// For a timer's record, dequeuing includes the staleness check and the re-arm. A stale record
	// is used up and yields 0, which the caller sees as false.
	int sig = signal_dequeue(&none, out, &type);
	task_sighand_unlock(me, flags);
	return sig != 0;
}

// Runs the system calls as a process would, with arguments in registers and records in fake user
// memory. By convention the new setting lies at offset 0, the current one is read to 256, the
// signal event sits at 512 and the id at 600, so that no record overlaps another.
struct PosixTimers : HrtimerFixture {
	char *user = nullptr;
	void SetUp() override
	{
		HrtimerFixture::SetUp();
		// The cache outlives a single test, so it is set up once for the whole run.
		static bool booted;
		if (!booted) {
			posix_timers_boot_init();
			booted = true;
		}
		user = host_user_space_enter();
	}
	void TearDown() override
	{
		// Timers left by a test are released while user memory and the task still stand. This
		// drops their references, and the frees run at the RCU quiescent point at the end.
		posix_timers_release_all(posix_timer_process_of(get_current()));
		EXPECT_TRUE(queue().empty()) << "release takes the queued signals";
		host_user_space_leave();
		SchedFixture::TearDown();
		host_rcu_quiescent(); /* the deleted timers are freed */
	}
	// Addresses travel as 32-bit register values, so the fake memory has to lie in the low 4 GiB.
	u32 uaddr(unsigned at) { return u32(uintptr_t(user + at)); }
	long call(long (*fn)(saved_regs *), u32 a, u32 b = 0, u32 c = 0, u32 d = 0)
	{
		// Arguments start at register 3. Those left out stay 0, which the calls see as a null
		// pointer or zero flags.
		saved_regs regs = {};
		regs.gpr[3] = a;
		regs.gpr[4] = b;
		regs.gpr[5] = c;
		regs.gpr[6] = d;
		return fn(&regs);
	}
	void put32(unsigned at, u32 v)
	{
		// User records are big-endian whatever the host, as the calls convert from and to that
		// order.
		be32 w = cpu_to_be32(v);
		memcpy(user + at, &w, 4);
	}
	u32 get32(unsigned at)
	{
		be32 w;
		memcpy(&w, user + at, 4);
		return be32_to_cpu(w);
	}
	void put64(unsigned at, u64 v)
	{
		be64 w = cpu_to_be64(v);
		memcpy(user + at, &w, 8);
	}
	u64 get64(unsigned at)
	{
		be64 w;
		memcpy(&w, user + at, 8);
		return be64_to_cpu(w);
	}
	/* A 64-bit-time interval setting at user + at. */
	void put_setting(unsigned at, s64 isec, s64 insec, s64 sec, s64 nsec)
	{
		// Interval first, then value, 16 bytes apart as in timer_spec_layout64. Nothing is
		// checked, so tests can store invalid times.
		put64(at, u64(isec));
		put64(at + 8, u64(insec));
		put64(at + 16, u64(sec));
		put64(at + 24, u64(nsec));
	}
	/* A signal-event record at user + at. */
	void event(unsigned at, u32 value, int signo, int notify, int tid = 0)
	{
		// All 64 bytes are cleared because the create call copies the whole record, not just the
		// four words set here.
		memset(user + at, 0, 64);
		put32(at, value);
		put32(at + 4, u32(signo));
		put32(at + 8, u32(notify));
		put32(at + 12, u32(tid));
	}
	/* A timer on the clock, with the record at 512 or none; its id, or the error. */
	long create(s32 clock, bool with_event)
	{
		long err =
		    call(sys_timer_create, u32(clock), with_event ? uaddr(512) : 0, uaddr(600));
		// Ids are never negative, so one return value can carry either an id or an error.
		return err ? err : long(get32(600));
	}
	long settime(long id, int flags, unsigned at_old = 0)
	{
		// An old-setting offset of 0 means none is wanted; offset 0 holds the new setting anyway.
		return call(sys_timer_settime, u32(id), u32(flags), uaddr(0),
			    at_old ? uaddr(at_old) : 0);
	}
	/* timer_gettime's value in ns (-1: the call failed). */
	s64 value_left(long id)
	{
		if (call(sys_timer_gettime, u32(id), uaddr(256)))
			return -1;
		// The value follows the 16-byte interval: seconds at 272, nanoseconds at 280.
		return s64(get64(256 + 16)) * NSEC_PER_SEC + s64(get64(256 + 24));
	}
};

// A 3 ms one-shot timer is looked at after 2 ms and after 4 ms, on either side of its expiry.
TEST_F(PosixTimers, WithoutAnEventTheTimerSignalsSigalrmWithItsId)
{
	long id = create(CLOCK_MONOTONIC, false);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 0, 0, 3000000);
	EXPECT_EQ(settime(id, 0), 0);
	EXPECT_GT(value_left(id), 2000000);
	run_ms(2);
	EXPECT_TRUE(queue().empty()) << "never early";
	run_ms(2);
	ASSERT_EQ(queue().size(), 1u);
	struct sigqueue *q = queue().front();
	EXPECT_EQ(q->info.signo, 14);
	EXPECT_EQ(q->info.code, TIMER_SIGNAL_CODE);
	EXPECT_EQ(q->info.timer.value, s32(id));
	EXPECT_EQ(q->info.timer.tid, int(id));
	// With no interval and the status back to disarmed at expiry, the read returns before it
	// computes a remaining time.
	EXPECT_EQ(value_left(id), 0) << "a fired one-shot timer reports zeros, its signal queued";
	signal_info got;
	EXPECT_TRUE(take_signal(&got));
	// A one-shot timer does no forwarding at delivery, so it reports the 0 left by the setting.
	EXPECT_EQ(got.timer.overrun, 0);
}

TEST_F(PosixTimers, AValueInThePastSignalsAtOnce)
{
	event(512, 77, 10, TIMER_NOTIFY_SIGNAL);
	long id = create(CLOCK_MONOTONIC, true);
	ASSERT_GE(id, 0);
	// 1 ns on the monotonic clock is long past. Arming reports it as expired and the set call
	// sends the signal itself, so no time has to run.
	put_setting(0, 0, 0, 0, 1);
	EXPECT_EQ(settime(id, TIMER_SET_ABSOLUTE), 0);
	ASSERT_EQ(queue().size(), 1u);
	EXPECT_EQ(queue().front()->info.signo, 10);
	EXPECT_EQ(queue().front()->info.timer.value, 77);
}

// The timer expires at 1 ms and its signal is taken at 4 ms. Delivery steps 4 periods, from 1 to 5
// ms, and -1 + 4 gives the overrun of 3.
TEST_F(PosixTimers, ThreeMissedPeriodsGiveOverrunThree)
{
	long id = create(CLOCK_MONOTONIC, false);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 1000000, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_ms(1);
	ASSERT_EQ(queue().size(), 1u);
	run_ms(3); /* the periods pass while the signal waits */
	EXPECT_EQ(queue().size(), 1u) << "queued once";
	signal_info got;
	EXPECT_TRUE(take_signal(&got));
	EXPECT_EQ(got.timer.overrun, 3);
	// The call reads the same count that delivery put into the signal.
	EXPECT_EQ(call(sys_timer_getoverrun, u32(id)), 3);
	/* Re-armed: the next period signals again, without overrun. */
	run_ms(1);
	ASSERT_EQ(queue().size(), 1u);
	EXPECT_TRUE(take_signal(&got));
	// One period was stepped this time, and -1 + 1 is 0: the count started over at the previous
	// delivery.
	EXPECT_EQ(got.timer.overrun, 0);
}

TEST_F(PosixTimers, ASignalQueuedBeforeASetIsStale)
{
	long id = create(CLOCK_MONOTONIC, false);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 0, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_ms(2);
	ASSERT_EQ(queue().size(), 1u);
	put_setting(0, 0, 0, 0, 5000000);
	// The second set raises the timer's sequence while the queued record keeps the former one. Its
	// new expiry is 5 ms away, so a signal taken now could only be the old one.
	EXPECT_EQ(settime(id, 0), 0);
	signal_info got;
	EXPECT_FALSE(take_signal(&got)) << "the set changed the sequence";
}

TEST_F(PosixTimers, DeletingATimerRemovesItsQueuedSignal)
{
	// A relative timer on the wall clock, so this also takes the path that arms it on the
	// monotonic clock.
	long id = create(CLOCK_REALTIME, false);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 0, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_ms(2);
	ASSERT_EQ(queue().size(), 1u);
	EXPECT_EQ(call(sys_timer_delete, u32(id)), 0);
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(call(sys_timer_delete, u32(id)), -EINVAL) << "gone";
	// The helper's -1 stands for the failed call, as the id is no longer found.
	EXPECT_EQ(value_left(id), -1);
	/* An armed timer that is deleted never signals. */
	id = create(CLOCK_BOOTTIME, false);
	put_setting(0, 0, 0, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	EXPECT_EQ(call(sys_timer_delete, u32(id)), 0);
	// Runs well past the 1 ms expiry, so a timer that had not been cancelled would have shown up.
	run_ms(3);
	EXPECT_TRUE(queue().empty());
}

TEST_F(PosixTimers, AnIgnoredPeriodicSignalWaitsOnTheIgnoredList)
{
	sighand *hand = get_current()->sighand;
	spin_lock(&hand->siglock);
	// Signal numbers start at 1 and the action table at 0, hence the subtraction.
	hand->action[10 - 1].handler = SIGNAL_HANDLER_IGNORE;
	spin_unlock(&hand->siglock);
	list_head *ignored = &posix_timer_process_of(get_current())->ignored;
	event(512, 5, 10, TIMER_NOTIFY_SIGNAL);
	long id = create(CLOCK_MONOTONIC, true);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 1000000, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_ms(2);
	EXPECT_TRUE(queue().empty()) << "an ignored signal is not queued";
	EXPECT_FALSE(list_empty(ignored)) << "a periodic timer's record is parked";
	// The delete must also unpark the record; release_all warns if the list is not empty at the
	// end.
	EXPECT_EQ(call(sys_timer_delete, u32(id)), 0);
	EXPECT_TRUE(list_empty(ignored)) << "delete takes it off";

	/* A one-shot timer is never parked. */
	id = create(CLOCK_MONOTONIC, true);
	// The same ignored signal without an interval: there is no later period to re-arm for, so the
	// record need not be kept.
	put_setting(0, 0, 0, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_ms(2);
	EXPECT_TRUE(queue().empty());
	EXPECT_TRUE(list_empty(ignored));
}

TEST_F(PosixTimers, AParkedRecordIsQueuedAgainWhenItsSignalStopsBeingIgnored)
{
	/* The process's handler, as the fixture gave it: default action 10 would end it. */
	signal_action ignore{.handler = SIGNAL_HANDLER_IGNORE}, handled{.handler = 0x10000};
	// Signal 12 serves as the control: its change must not touch a record parked for signal 10.
	ASSERT_EQ(signal_change_action(12, &ignore, nullptr), 0);
	ASSERT_EQ(signal_change_action(10, &ignore, nullptr), 0);
	list_head *ignored = &posix_timer_process_of(get_current())->ignored;
	event(512, 5, 10, TIMER_NOTIFY_SIGNAL);
	long id = create(CLOCK_MONOTONIC, true);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 1000000, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_ms(2);
	ASSERT_FALSE(list_empty(ignored));

	ASSERT_EQ(signal_change_action(12, &handled, nullptr), 0);
	EXPECT_FALSE(list_empty(ignored)) << "another signal's change leaves it parked";
	// Setting ignore again is a change of action too, but not one that frees the record.
	ASSERT_EQ(signal_change_action(10, &ignore, nullptr), 0);
	EXPECT_FALSE(list_empty(ignored)) << "still ignored: still parked";
	EXPECT_TRUE(queue().empty());

	ASSERT_EQ(signal_change_action(10, &handled, nullptr), 0);
	EXPECT_TRUE(list_empty(ignored));
	ASSERT_EQ(queue().size(), 1u) << "queued again";
	// The timer names no thread, so its signal goes back to the process's shared queue, and the
	// pending bit has to be set along with it.
	EXPECT_TRUE(signal_set_has(&get_current()->signal->shared_pending.signal, 10));
	signal_info got{};
	// The timer stood still while its record was parked. Taking the signal re-arms it for the next
	// whole period, which the 1 ms run below reaches.
	EXPECT_TRUE(take_signal(&got)) << "delivered, with the timer re-armed";
	EXPECT_EQ(got.signo, 10);
	EXPECT_EQ(got.timer.value, 5);
	run_ms(1);
	EXPECT_EQ(queue().size(), 1u) << "the re-armed timer signals as usual";
	EXPECT_EQ(call(sys_timer_delete, u32(id)), 0);
	EXPECT_TRUE(queue().empty());
}

TEST_F(PosixTimers, ADueTimerReportsOneNanosecondUnlessItSignalsNothing)
{
	long id = create(CLOCK_MONOTONIC, false);
	put_setting(0, 0, 0, 0, 500000);
	EXPECT_EQ(settime(id, 0), 0);
	// Only the clock moves. The 0.5 ms expiry is behind it while the timer is still armed, a state
	// a normal run would pass through unseen.
	fake_cycles += TB_PER_MS; /* due, but no tick has run it */
	EXPECT_EQ(value_left(id), 1);
	/* The old value comes back from the next setting. */
	put_setting(0, 0, 0, 0, 0);
	EXPECT_EQ(settime(id, 0, 128), 0);
	// The old setting is read before the cancel, so it still shows the due timer's 1 ns, here in
	// the nanosecond word of the value.
	EXPECT_EQ(get64(128 + 24), 1u);
	EXPECT_EQ(value_left(id), 0) << "disarmed";

	// Signal number 0 is fine here, though it would be refused for a timer that signals.
	event(512, 0, 0, TIMER_NOTIFY_NONE);
	long quiet = create(CLOCK_MONOTONIC, true);
	ASSERT_GE(quiet, 0);
	put_setting(0, 0, 0, 0, 500000);
	EXPECT_EQ(settime(quiet, 0), 0);
	fake_cycles += TB_PER_MS;
	// This timer was never started on the clock. Its remaining time comes from the stored expiry
	// and, once past, reads as 0 rather than 1.
	EXPECT_EQ(value_left(quiet), 0);
	run_ms(2);
	EXPECT_TRUE(queue().empty()) << "notify none signals nothing";
}

TEST_F(PosixTimers, ArgumentsAreChecked)
{
	// Each row breaks one rule: clock ids without operations, a clock that has them but cannot run
	// timers, signal numbers just outside 1 to 64, an unknown notify value, and a foreign thread
	// id.
	struct {
		s32 clock;
		int signo, notify;
		long want;
	} creates[] = {
	    {10, 14, TIMER_NOTIFY_SIGNAL, -EINVAL},
	    {12, 14, TIMER_NOTIFY_SIGNAL, -EINVAL},
	    {CLOCK_MONOTONIC_RAW, 14, TIMER_NOTIFY_SIGNAL, -EOPNOTSUPP},
	    {CLOCK_MONOTONIC, 0, TIMER_NOTIFY_SIGNAL, -EINVAL},
	    {CLOCK_MONOTONIC, 65, TIMER_NOTIFY_THREAD, -EINVAL},
	    {CLOCK_MONOTONIC, 14, 3, -EINVAL},
	    {CLOCK_MONOTONIC, 14, TIMER_NOTIFY_THREAD_ID, -EINVAL}, /* not a thread of ours */
	};
	for (auto &c : creates) {
		// The thread id is written for each row, but only the thread-id notify looks at it.
		event(512, 0, c.signo, c.notify, get_current()->pid + 1);
		EXPECT_EQ(create(c.clock, true), c.want) << c.clock << " " << c.notify;
	}
	// 64 is the highest signal number accepted, the counterpart of the refused 65 above.
	event(512, 0, 64, TIMER_NOTIFY_THREAD_ID, get_current()->pid);
	long id = create(CLOCK_MONOTONIC, true);
	EXPECT_GE(id, 0) << "the caller's own thread";
	// The event record cannot be read at this address, and that is found before any timer is
	// allocated.
	EXPECT_EQ(call(sys_timer_create, CLOCK_MONOTONIC, 0xfffff000u, uaddr(600)), -EFAULT);

	// One past the largest nanosecond value; a full second belongs in the seconds word.
	put_setting(0, 0, 0, 0, 1000000000);
	EXPECT_EQ(settime(id, 0), -EINVAL);
	// The value is valid and the interval's seconds are negative, so the interval alone must cause
	// the refusal.
	put_setting(0, -1, 0, 1, 0);
	EXPECT_EQ(settime(id, 0), -EINVAL);
	// A valid setting, so the errors that follow come from the id.
	put_setting(0, 0, 0, 1, 0);
	EXPECT_EQ(settime(id + 1000, 0), -EINVAL) << "no such timer";
	EXPECT_EQ(settime(-1, 0), -EINVAL);
	EXPECT_EQ(call(sys_timer_getoverrun, u32(id + 1000)), -EINVAL);
}

TEST_F(PosixTimers, RestoreModeTakesTheWantedId)
{
	ASSERT_EQ(posix_timers_restore_ids(1), 0);
	EXPECT_EQ(posix_timers_restore_ids(2), 1);
	EXPECT_EQ(posix_timers_restore_ids(3), -EINVAL);
	// The wanted id is passed in the same word that receives it.
	put32(600, 40);
	EXPECT_EQ(call(sys_timer_create, CLOCK_MONOTONIC, 0, uaddr(600)), 0);
	put32(600, 40);
	// Id 40 belongs to the first timer. The failed try returns before it touches the id counter.
	EXPECT_EQ(call(sys_timer_create, CLOCK_MONOTONIC, 0, uaddr(600)), -EBUSY);
	put32(600, u32(-2));
	EXPECT_EQ(call(sys_timer_create, CLOCK_MONOTONIC, 0, uaddr(600)), -EINVAL);
	ASSERT_EQ(posix_timers_restore_ids(0), 0);
	// The first create set the counter to 40 + 1, and neither failed create moved it.
	EXPECT_EQ(create(CLOCK_MONOTONIC, false), 41) << "the next automatic id";
}

/* clock_adjtime: the 64-bit record read and written at its offsets, and only on success. */
TEST_F(PosixTimers, ClockAdjtimeWritesBackOnlyOnSuccess)
{
	memset(user, 0, 128);
	// A zero mode word changes nothing, so this just reads the clock's state.
	EXPECT_GE(call(sys_clock_adjtime32, CLOCK_REALTIME, uaddr(0)), 0);
	// Read through the 32-bit record, these serve as reference values for the same fields at other
	// offsets in the 64-bit one.
	u32 tick = get32(44), tolerance = get32(32), status = get32(20);
	EXPECT_NE(tick, 0u);

	memset(user, 0, 208);
	// Junk in the tick word shows that the call really overwrites it.
	put64(88, 0xdeadbeef);
	EXPECT_GE(call(sys_clock_adjtime, CLOCK_REALTIME, uaddr(0)), 0);
	EXPECT_EQ(get64(88), u64(tick)) << "the tick, a 64-bit word at 88";
	EXPECT_EQ(get64(64), u64(s64(s32(tolerance)))) << "the tolerance at 64";
	EXPECT_EQ(get32(40), status) << "the status, a 32-bit word at 40";

	// The fill pattern would give away any write to a field this test does not set itself.
	memset(user, 0xab, 208);
	put32(0, 0x4000); /* set the tick ... */
	put64(88, 1);     /* ... to a value out of range */
	EXPECT_LT(call(sys_clock_adjtime, CLOCK_REALTIME, uaddr(0)), 0);
	EXPECT_EQ(get64(64), 0xababababababababull) << "not written back";
	EXPECT_EQ(call(sys_clock_adjtime, CLOCK_MONOTONIC, uaddr(0)), -EOPNOTSUPP);
	EXPECT_EQ(call(sys_clock_adjtime, 10, uaddr(0)), -EINVAL);
}

/* CPU-time clocks and timers over fake CPU-time samples: the current task's run and user time. */
struct CpuTimers : PosixTimers {
	void SetUp() override
	{
		PosixTimers::SetUp();
		task_struct *me = get_current();
		// Fresh state for the thread and for the group, with no CPU limit, so nothing armed by an
		// earlier test fires here.
		posix_cputimers_task_init(posix_cputimers_of(me, false));
		posix_cputimers_group_init(posix_cputimers_of(me, true), POSIX_CPU_NO_LIMIT);
		// Both samples start at 1 ms, so an absolute expiry of 1 ns already lies in the past.
		me->se.sum_exec_runtime = 1000000;
		me->user_ns = 1000000;
	}
	/* The process's run time, as clock 2 reads it. */
	s64 cpu_now()
	{
		EXPECT_EQ(call(sys_clock_gettime, 2, uaddr(900)), 0);
		return s64(get64(900)) * NSEC_PER_SEC + s64(get64(908));
	}
	/* CPU time passes as user time, then a tick checks and the task work runs. */
	void run_cpu(u64 ns)
	{
		task_struct *me = get_current();
		// Run time and user time grow together, so timers move alike on either kind of sample.
		me->se.sum_exec_runtime += ns;
		me->user_ns += ns;
		// The tick only checks for something due; signals are sent from the task work, so both
		// steps are needed before a test looks at the queue.
		posix_cpu_timers_tick_check(me);
		task_work_run_pending();
	}
	static s32 cpu_clock(int pid, int kind, bool thread)
	{
		// The inverted pid sits above three low bits that hold the thread flag and the kind. Pid
		// 0, the caller, gives 0xfffffff8, which is -8 before flag and kind are added, so the ids
		// come out negative.
		return s32((~u32(pid) << 3) | (thread ? CPU_CLOCK_PERTHREAD : 0) | u32(kind));
	}
};

TEST_F(CpuTimers, ClocksAreCheckedAndRead)
{
	int me = get_current()->pid;
	struct {
		s32 id;
		long want, nsec;
	} res[] = {
	    {2, 0, 1},
	    {3, 0, 1},
	    {cpu_clock(0, CPU_CLOCK_PROF, false), 0, 1000000},
	    {cpu_clock(me, CPU_CLOCK_VIRT, true), 0, 1000000},
	    {cpu_clock(0, CPU_CLOCK_FD, false), -EINVAL, 0},
	    {cpu_clock(me + 1, CPU_CLOCK_SCHED, false), -EINVAL, 0},
	};
	for (auto &c : res) {
		// Cleared for each row, so a resolution left by the previous one cannot pass.
		put64(8, 0);
		EXPECT_EQ(call(sys_clock_getres, u32(c.id), uaddr(0)), c.want) << c.id;
		if (!c.want)
			EXPECT_EQ(get64(8), u64(c.nsec)) << c.id;
	}
	put64(0, 1);
	put64(8, 0);
	// Setting a CPU clock is refused in different ways: -EPERM if the target exists, -EINVAL if it
	// does not.
	EXPECT_EQ(call(sys_clock_settime, u32(cpu_clock(0, CPU_CLOCK_SCHED, true)), uaddr(0)),
		  -EPERM);
	EXPECT_EQ(call(sys_clock_settime, u32(cpu_clock(me + 1, CPU_CLOCK_SCHED, true)), uaddr(0)),
		  -EINVAL);
	EXPECT_EQ(call(sys_clock_settime, 2, uaddr(0)), -EINVAL) << "clock 2 has no setting";

	s64 before = cpu_now();
	// 2.5 s crosses a second boundary, so both words of the result count.
	get_current()->se.sum_exec_runtime += 2500000000ull;
	EXPECT_EQ(cpu_now() - before, 2500000000) << "clock 2 is the run time";
	get_current()->user_ns = 7000;
	get_current()->system_ns = 0;
	EXPECT_EQ(call(sys_clock_gettime, u32(cpu_clock(0, CPU_CLOCK_VIRT, true)), uaddr(0)), 0);
	EXPECT_GT(get64(0) * 1000000000ull + get64(8), 0u);
}

// The expiry is 5 ms after the sample at the set. After 4999999 ns the remaining 1 ns is real time
// left, not the 1 reported for a due timer, and the last nanosecond makes it fire.
TEST_F(CpuTimers, ATimerSignalsWhenTheSampleReachesItsExpiry)
{
	long id = create(2, false);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 0, 0, 5000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_cpu(4999999);
	EXPECT_TRUE(queue().empty()) << "never early";
	EXPECT_EQ(value_left(id), 1);
	run_cpu(1);
	ASSERT_EQ(queue().size(), 1u);
	EXPECT_EQ(queue().front()->info.signo, 14);
	EXPECT_EQ(value_left(id), 0) << "a fired one-shot timer reports zeros";
}

// Counted from the set, the timer expires at 1 ms and its signal is taken at 4.5 ms. The periods
// at 2, 3 and 4 ms were missed, so the overrun is 3 and the next expiry, at 5 ms, is 0.5 ms away.
TEST_F(CpuTimers, APeriodicTimerCountsItsMissedPeriods)
{
	long id = create(cpu_clock(0, CPU_CLOCK_PROF, true), false);
	ASSERT_GE(id, 0);
	put_setting(0, 0, 1000000, 0, 1000000);
	EXPECT_EQ(settime(id, 0), 0);
	run_cpu(1000000);
	ASSERT_EQ(queue().size(), 1u);
	run_cpu(3500000); /* the periods pass while the signal waits */
	EXPECT_EQ(queue().size(), 1u);
	signal_info got;
	EXPECT_TRUE(take_signal(&got));
	EXPECT_EQ(got.timer.overrun, 3);
	EXPECT_EQ(value_left(id), 500000) << "re-armed past now by whole periods";
	run_cpu(500000);
	EXPECT_EQ(queue().size(), 1u);
}

TEST_F(CpuTimers, APastValueSignalsAtOnceAndADeleteDisarms)
{
	long id = create(2, false);
	put_setting(0, 0, 0, 0, 1);
	// The process has used at least 1 ms, so the set signals without any tick.
	EXPECT_EQ(settime(id, TIMER_SET_ABSOLUTE), 0);
	EXPECT_EQ(queue().size(), 1u);
	EXPECT_EQ(call(sys_timer_delete, u32(id)), 0);
	EXPECT_TRUE(queue().empty());

	id = create(2, false);
	put_setting(0, 0, 0, 0, 2000000);
	EXPECT_EQ(settime(id, 0), 0);
	EXPECT_EQ(call(sys_timer_delete, u32(id)), 0);
	// Goes past the 2 ms expiry, so a timer still queued would have fired.
	run_cpu(3000000);
	EXPECT_TRUE(queue().empty());
}

TEST_F(CpuTimers, TheProfilingIntervalTimerSignalsFromTheExpiryPass)
{
	// Interval, then value, each as seconds and microseconds: 10 ms for both.
	be32 w[4] = {cpu_to_be32(0), cpu_to_be32(10000), cpu_to_be32(0), cpu_to_be32(10000)};
	memcpy(user, w, sizeof(w));
	ASSERT_EQ(call(sys_setitimer, INTERVAL_TIMER_PROF, uaddr(0), 0), 0);
	// One nanosecond short of 10 ms plus the extra 1 ms tick.
	run_cpu(10999999);
	EXPECT_FALSE(take_process_signal(27)) << "armed a tick further: 11 ms";
	run_cpu(1);
	EXPECT_TRUE(take_process_signal(27));
	// The interval itself gets no extra tick, so exactly 10 ms brings the next signal.
	run_cpu(10000000);
	EXPECT_TRUE(take_process_signal(27)) << "and again after the interval";
	// A zero record stops the timer, so it cannot signal in a later test.
	memset(user, 0, 16);
	ASSERT_EQ(call(sys_setitimer, INTERVAL_TIMER_PROF, uaddr(0), 0), 0);
}

TEST_F(CpuTimers, TheCpuLimitSendsSigxcpuEachSecondThenSigkill)
{
	task_struct *me = get_current();
	resource_limit saved = me->signal->rlim[RLIMIT_CPU];
	// Soft limit 1 s, hard limit 3 s. The group state is then armed for the first second, and the
	// samples are zeroed so the run times below add up from 0.
	me->signal->rlim[RLIMIT_CPU] = {1, 3};
	posix_cputimers_group_init(posix_cputimers_of(me, true), 1);
	me->se.sum_exec_runtime = me->user_ns = me->system_ns = 0;
	run_cpu(999999999);
	EXPECT_FALSE(take_process_signal(24)) << "never early";
	run_cpu(1);
	EXPECT_TRUE(take_process_signal(24)) << "SIGXCPU at the soft limit";
	EXPECT_EQ(me->signal->rlim[RLIMIT_CPU].cur, 2u) << "which rises by a second";
	// 1.5 s used against a soft limit now at 2 s: nothing is sent in between.
	run_cpu(500000000);
	EXPECT_FALSE(take_process_signal(24));
	run_cpu(500000000);
	EXPECT_TRUE(take_process_signal(24)) << "and again a second later";
	// This reaches 3 s, where the hard limit applies and SIGKILL comes without another SIGXCPU.
	run_cpu(1000000000);
	EXPECT_TRUE(take_process_signal(9)) << "SIGKILL at the hard limit";
	EXPECT_FALSE(take_process_signal(24));

	/* A limit set later takes effect through the rlimit update. */
	me->signal->rlim[RLIMIT_CPU] = {5, RLIM_INFINITY};
	posix_cputimers_group_init(posix_cputimers_of(me, true), POSIX_CPU_NO_LIMIT);
	// The group was set up without a limit, so this call is what arms the check. With 3 s already
	// used, 2 s more reach the limit of 5 s.
	EXPECT_EQ(posix_cpu_rlimit_update(me, 5), 0);
	run_cpu(2000000000);
	EXPECT_TRUE(take_process_signal(24)) << "5 s reached at 5 s";
	// The limits belong to the shared boot task, so they are put back for the tests that follow.
	me->signal->rlim[RLIMIT_CPU] = saved;
	posix_cputimers_group_init(posix_cputimers_of(me, true), POSIX_CPU_NO_LIMIT);
}

TEST_F(CpuTimers, TheRealTimeLimitSendsSigxcpuEachSecondThenSigkill)
{
	task_struct *me = get_current();
	resource_limit saved = me->signal->rlim[RLIMIT_RTTIME];
	// A tick is 1 ms, so these limits are reached at 500 and 1600 ticks.
	me->signal->rlim[RLIMIT_RTTIME] = {500000, 1600000}; /* microseconds */
	/* The watchdog arms the thread's timer; the pass weighs its ticks since it slept. */
	auto watchdog_at = [me](u32 ticks) {
		me->rt.ticks_since_wake = ticks;
		task_cpu_timer_expiry_set(me, me->se.sum_exec_runtime);
	};
	watchdog_at(499);
	run_cpu(1);
	EXPECT_FALSE(take_process_signal(24)) << "never early";
	// 700 ticks are over the limit, but nothing armed the thread's timer, so the pass does not
	// look.
	me->rt.ticks_since_wake = 700;
	run_cpu(1000000);
	EXPECT_FALSE(take_process_signal(24)) << "nothing without the watchdog";
	watchdog_at(500);
	run_cpu(1);
	EXPECT_TRUE(take_process_signal(24)) << "SIGXCPU at the soft limit";
	// 500000 plus one second in microseconds, which puts the next signal at 1500 ticks.
	EXPECT_EQ(me->signal->rlim[RLIMIT_RTTIME].cur, 1500000u) << "which rises by a second";
	watchdog_at(1499);
	run_cpu(1);
	EXPECT_FALSE(take_process_signal(24));
	watchdog_at(1500);
	run_cpu(1);
	EXPECT_TRUE(take_process_signal(24)) << "and again a second later";
	// 1600 ticks are 1600000 microseconds, the hard limit, while the soft limit already stands at
	// 2500000.
	watchdog_at(1600);
	run_cpu(1);
	EXPECT_TRUE(take_process_signal(9)) << "SIGKILL at the hard limit";
	EXPECT_FALSE(take_process_signal(24)) << "and no SIGXCPU with it";
	// Still the value from the second SIGXCPU; the kill does not raise it.
	EXPECT_EQ(me->signal->rlim[RLIMIT_RTTIME].cur, 2500000u);

	me->signal->rlim[RLIMIT_RTTIME] = {RLIM_INFINITY, RLIM_INFINITY};
	watchdog_at(100000);
	run_cpu(1);
	EXPECT_FALSE(take_process_signal(9)) << "no limit, no signal";
	me->signal->rlim[RLIMIT_RTTIME] = saved;
	me->rt.ticks_since_wake = 0;
}

TEST_F(CpuTimers, DetachedTimersNeverFire)
{
	// One timer on the thread's clock and one on the process's, so the detach has to clear both
	// sets.
	long thread_timer = create(cpu_clock(0, CPU_CLOCK_PROF, true), false);
	long process_timer = create(2, false);
	put_setting(0, 0, 0, 0, 1000000);
	EXPECT_EQ(settime(thread_timer, 0), 0);
	EXPECT_EQ(settime(process_timer, 0), 0);
	posix_cpu_timers_detach_all(get_current());
	// Five times the expiry of either timer, which would surely fire if still queued.
	run_cpu(5000000);
	EXPECT_TRUE(queue().empty());
	// Detaching takes the timers off their clocks but not out of the process's id table, so
	// deleting them still succeeds.
	EXPECT_EQ(call(sys_timer_delete, u32(thread_timer)), 0);
	EXPECT_EQ(call(sys_timer_delete, u32(process_timer)), 0);
}

} // namespace
