/*
 * The scheduler's system calls from user space: policies and priorities
 * (with reset-at-fork), the priority ranges, the round-robin interval,
 * nice, the allowed processors, the attribute calls and their record-size
 * rules, what an unprivileged task may not do, and deadline admission:
 * reservations refused, and shares given back by tasks that leave the
 * policy asleep, after running, or just before they exit.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

enum : long {
	CALL_SETRESUID = 164,
	CALL_CAPSET = 184,
	CALL_NICE = 34,
	CALL_SETPARAM = 154,
	CALL_GETPARAM = 155,
	CALL_SETSCHEDULER = 156,
	CALL_GETSCHEDULER = 157,
	CALL_YIELD = 158,
	CALL_PRIO_MAX = 159,
	CALL_PRIO_MIN = 160,
	CALL_RR_INTERVAL = 161,
	CALL_SETAFFINITY = 222,
	CALL_GETAFFINITY = 223,
	CALL_SETATTR = 355,
	CALL_GETATTR = 356,
	CALL_RR_INTERVAL_TIME64 = 423,
};

enum : int { NORMAL = 0, FIFO = 1, RR = 2, BATCH = 3, IDLE = 5, DEADLINE = 6 };
constexpr long RESET_ON_FORK = 0x40000000;
constexpr long long MS = 1000000;
/*
 * A task that leaves the policy while it runs keeps its share until its
 * 0-lag time, at most one period (100 ms here) ahead: waiting longer makes
 * sure the share is back.
 */
constexpr long ZERO_LAG_WAIT_MS = 150;

/* The attribute record, in the kernel's byte order (big-endian, as this program). */
struct sched_attr {
	uint32_t size, policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
	uint32_t util_min, util_max;
};
static_assert(sizeof(sched_attr) == 56);

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0)
{
	return call_kernel(n, a, b, c, d, 0, 0);
}

long word(const void *p)
{
	return long(reinterpret_cast<unsigned long>(p));
}

long set_policy(pid_t pid, long policy, int prio)
{
	return sys(CALL_SETSCHEDULER, pid, policy, word(&prio));
}

sched_attr attr_of(uint32_t policy)
{
	sched_attr a;
	memset(&a, 0, sizeof(a));
	a.size = sizeof(a);
	a.policy = policy;
	return a;
}

sched_attr deadline_attr(long long runtime, long long deadline, long long period)
{
	sched_attr a = attr_of(DEADLINE);
	a.runtime = uint64_t(runtime);
	a.deadline = uint64_t(deadline);
	a.period = uint64_t(period);
	return a;
}

long set_attr(pid_t pid, const sched_attr &a)
{
	return sys(CALL_SETATTR, pid, word(&a), 0);
}

long set_normal(pid_t pid)
{
	return set_attr(pid, attr_of(NORMAL));
}

/* 80 ms of every 100: two such reservations never fit together. */
long reserve_most(pid_t pid)
{
	return set_attr(pid, deadline_attr(80 * MS, 100 * MS, 100 * MS));
}

long long now_ns()
{
	timespec t;
	if (clock_gettime(CLOCK_MONOTONIC, &t))
		return 0;
	return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

void spin_ms(long ms)
{
	long long end = now_ns() + ms * MS;
	while (now_ns() < end) {
	}
}

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

void policies_and_priorities()
{
	CHECK(sys(CALL_GETSCHEDULER, 0) == NORMAL);
	CHECK(set_policy(0, FIFO, 10) == 0);
	CHECK(sys(CALL_GETSCHEDULER, 0) == FIFO);
	int prio = -1;
	CHECK(sys(CALL_GETPARAM, 0, word(&prio)) == 0 && prio == 10);
	timespec interval = {-1, -1};
	CHECK(sys(CALL_RR_INTERVAL, 0, word(&interval)) == 0);
	CHECK(interval.tv_sec == 0 && interval.tv_nsec == 0); /* FIFO has no slice */
	prio = 20;
	CHECK(sys(CALL_SETPARAM, 0, word(&prio)) == 0);
	CHECK(sys(CALL_GETPARAM, 0, word(&prio)) == 0 && prio == 20);
	CHECK(set_policy(0, RR, 5) == 0);
	CHECK(sys(CALL_RR_INTERVAL, 0, word(&interval)) == 0);
	CHECK(interval.tv_sec == 0 && interval.tv_nsec == 100000000); /* 0.1 s by default */
	struct {
		long long sec, nsec;
	} interval64 = {-1, -1};
	CHECK(sys(CALL_RR_INTERVAL_TIME64, 0, word(&interval64)) == 0);
	CHECK(interval64.sec == 0 && interval64.nsec == 100000000);

	/* Bad requests change nothing. */
	struct {
		long policy;
		int prio;
		long result;
	} bad[] = {{FIFO, 0, -EINVAL}, {NORMAL, 5, -EINVAL}, {FIFO, 100, -EINVAL},
		   {4, 0, -EINVAL},    {7, 0, -EINVAL},      {-1, 0, -EINVAL}};
	for (auto &b : bad)
		CHECK(set_policy(0, b.policy, b.prio) == b.result);
	CHECK(sys(CALL_GETSCHEDULER, 0) == RR);
	CHECK(sys(CALL_SETSCHEDULER, 0, NORMAL, 0) == -EINVAL); /* no param */
	CHECK(set_policy(-1, NORMAL, 0) == -EINVAL);
	CHECK(set_policy(30000, NORMAL, 0) == -ESRCH);
	CHECK(sys(CALL_SETSCHEDULER, 0, NORMAL, 16) == -EFAULT);
	CHECK(sys(CALL_GETSCHEDULER, -1) == -EINVAL);
	CHECK(sys(CALL_GETPARAM, 0, 0) == -EINVAL);

	/* Reset at fork: the child starts as a normal task. */
	CHECK(set_policy(0, FIFO | RESET_ON_FORK, 1) == 0);
	CHECK(sys(CALL_GETSCHEDULER, 0) == (FIFO | RESET_ON_FORK));
	int status =
	    check::child_status([] { _exit(sys(CALL_GETSCHEDULER, 0) == NORMAL ? 0 : 1); });
	CHECK(status == 0);
	CHECK(set_policy(0, NORMAL, 0) == 0);
	CHECK(sys(CALL_GETSCHEDULER, 0) == NORMAL);

	struct {
		long policy, max, min;
	} ranges[] = {{NORMAL, 0, 0}, {FIFO, 99, 1},         {RR, 99, 1},
		      {BATCH, 0, 0},  {IDLE, 0, 0},          {DEADLINE, 0, 0},
		      {7, 0, 0},      {4, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL}};
	for (auto &r : ranges) {
		CHECK(sys(CALL_PRIO_MAX, r.policy) == r.max);
		CHECK(sys(CALL_PRIO_MIN, r.policy) == r.min);
	}
	CHECK(sys(CALL_YIELD) == 0);
}

int nice_now()
{
	sched_attr a;
	if (sys(CALL_GETATTR, 0, word(&a), sizeof(a), 0))
		return 99;
	return a.nice;
}

void nice_values()
{
	CHECK(sys(CALL_NICE, 5) == 0 && nice_now() == 5);
	CHECK(sys(CALL_NICE, -100) == 0 && nice_now() == -20); /* clamped */
	CHECK(sys(CALL_NICE, 100) == 0 && nice_now() == 19);
	CHECK(set_normal(0) == 0 && nice_now() == 0);
}

void allowed_processors()
{
	unsigned long mask[2] = {~0ul, ~0ul};
	CHECK(sys(CALL_GETAFFINITY, 0, 8, word(mask)) == 4); /* one word of one processor */
	CHECK(mask[0] == 1);
	CHECK(sys(CALL_GETAFFINITY, 0, 2, word(mask)) == -EINVAL);
	CHECK(sys(CALL_GETAFFINITY, 0, 6, word(mask)) == -EINVAL);
	CHECK(sys(CALL_GETAFFINITY, 0, 4, 16) == -EFAULT);
	unsigned long one = 1, none = 2;
	CHECK(sys(CALL_SETAFFINITY, 0, 4, word(&one)) == 0);
	CHECK(sys(CALL_SETAFFINITY, 0, 4, word(&none)) == -EINVAL); /* no such processor */
	CHECK(sys(CALL_SETAFFINITY, 30000, 4, word(&one)) == -ESRCH);
}

/* A record of the given size: NORMAL at nice 3, bytes 56 on set to tail. */
void record(uint8_t *buf, uint32_t size, uint8_t tail)
{
	memset(buf, 0, 64);
	sched_attr a = attr_of(NORMAL);
	a.size = size;
	a.nice = 3;
	memcpy(buf, &a, sizeof(a));
	memset(buf + 56, tail, 8);
}

uint32_t size_field(const uint8_t *buf)
{
	uint32_t v;
	memcpy(&v, buf, 4);
	return v;
}

void attribute_records()
{
	struct {
		uint32_t size;
		uint8_t tail;
		long result;
		uint32_t size_after;
	} sizes[] = {{0, 0, 0, 0},   {47, 0, -E2BIG, 56}, {4097, 0, -E2BIG, 56},
		     {64, 0, 0, 64}, {64, 1, -E2BIG, 56}, {48, 0, 0, 48}};
	for (auto &s : sizes) {
		uint8_t buf[64];
		record(buf, s.size, s.tail);
		CHECK(sys(CALL_SETATTR, 0, word(buf), 0) == s.result);
		CHECK(size_field(buf) == s.size_after);
		if (!s.result)
			CHECK(nice_now() == 3);
		CHECK(set_normal(0) == 0);
	}
	uint8_t buf[64];
	record(buf, 56, 0);
	CHECK(sys(CALL_SETATTR, 0, word(buf), 1) == -EINVAL); /* flags must be 0 */
	CHECK(sys(CALL_SETATTR, -1, word(buf), 0) == -EINVAL);
	CHECK(sys(CALL_SETATTR, 0, 0, 0) == -EINVAL);
	CHECK(sys(CALL_SETATTR, 0, 16, 0) == -EFAULT);
	sched_attr a = attr_of(NORMAL);
	a.flags = 0x20;
	CHECK(set_attr(0, a) == -EOPNOTSUPP); /* utilization clamps */
	a.size = 48;
	CHECK(set_attr(0, a) == -EINVAL); /* clamps need the second record */
	a = attr_of(NORMAL);
	a.flags = 0x100;
	CHECK(set_attr(0, a) == -EINVAL); /* an unknown flag */

	memset(buf, 0xee, sizeof(buf));
	CHECK(sys(CALL_GETATTR, 0, word(buf), 64, 0) == 0);
	CHECK(size_field(buf) == 56);
	bool cleared = true;
	for (int i = 56; i < 64; i++)
		cleared = cleared && !buf[i];
	CHECK(cleared); /* beyond 56 cleared */
	CHECK(sys(CALL_GETATTR, 0, word(buf), 47, 0) == -EINVAL);
	CHECK(sys(CALL_GETATTR, 0, word(buf), 4097, 0) == -EINVAL);
	CHECK(sys(CALL_GETATTR, 0, word(buf), 56, 1) == -EINVAL); /* dynamic only for deadline */
	CHECK(sys(CALL_GETATTR, 30000, word(buf), 56, 0) == -ESRCH);
}

/* What a task of another user without capabilities may not do. */
void unprivileged()
{
	int status = check::child_status([] {
		pid_t parent = getppid();
		/* Another user, with every capability given up. */
		uint32_t header[2] = {0x20080522, 0}, caps[6] = {};
		if (sys(CALL_SETRESUID, 1000, 1000, 1000) ||
		    sys(CALL_CAPSET, word(header), word(caps)))
			_exit(20);
		unsigned long one = 1;
		long results[] = {sys(CALL_NICE, 1),
				  sys(CALL_NICE, -1),
				  set_policy(0, FIFO, 1),
				  set_attr(0, deadline_attr(1 * MS, 10 * MS, 10 * MS)),
				  set_policy(parent, NORMAL, 0),
				  sys(CALL_SETAFFINITY, parent, 4, word(&one))};
		long expected[] = {0, -EPERM, -EPERM, -EPERM, -EPERM, -EPERM};
		for (unsigned i = 0; i < sizeof(results) / sizeof(results[0]); i++)
			if (results[i] != expected[i])
				_exit(int(i + 1)); /* the exit code names the first refused check */
		_exit(0);
	});
	CHECK(status == 0);
	if (status)
		printf("schedcalls: unprivileged check %d\n", WEXITSTATUS(status));
}

void deadline_reservations()
{
	CHECK(set_attr(0, deadline_attr(10 * MS, 100 * MS, 100 * MS)) == 0);
	CHECK(sys(CALL_GETSCHEDULER, 0) == DEADLINE);
	sched_attr a;
	CHECK(sys(CALL_GETATTR, 0, word(&a), sizeof(a), 0) == 0);
	CHECK(a.policy == DEADLINE && a.runtime == 10 * MS && a.deadline == 100 * MS &&
	      a.period == 100 * MS);
	CHECK(sys(CALL_GETATTR, 0, word(&a), sizeof(a), 1) == 0);
	CHECK(a.runtime <= 10 * MS && a.deadline > uint64_t(now_ns())); /* the current instance */
	pid_t forked = fork(); /* a deadline task cannot fork */
	if (!forked)
		_exit(0);
	CHECK(forked == -1 && errno == EAGAIN);
	CHECK(sys(CALL_YIELD) == 0);
	CHECK(set_normal(0) == 0);

	struct {
		long long runtime, deadline, period;
		long result;
	} refused[] = {
	    {96 * MS, 100 * MS, 100 * MS, -EBUSY}, /* beyond what the fair server leaves */
	    {10000, 50000, 50000, -EINVAL},        /* a period below 100 us */
	    {1000, 100 * MS, 100 * MS, -EINVAL},   /* a runtime below 1024 ns */
	    {10 * MS, 100 * MS, 50 * MS, -EINVAL}, /* a deadline after the period */
	    {10 * MS, 5 * MS, 100 * MS, -EINVAL},  /* a runtime after the deadline */
	    {10 * MS, 0, 0, -EINVAL},
	};
	for (auto &r : refused)
		CHECK(set_attr(0, deadline_attr(r.runtime, r.deadline, r.period)) == r.result);
	a = deadline_attr(10 * MS, 100 * MS, 100 * MS);
	a.flags = 0x10000000;
	CHECK(set_attr(0, a) == -EINVAL);           /* the special entity is the kernel's */
	CHECK(sys(CALL_GETSCHEDULER, 0) == NORMAL); /* nothing changed */

	pid_t other = fork(); /* forked first: a deadline task cannot */
	if (!other) {
		sleep_ms(1000);
		_exit(0);
	}
	CHECK(other > 0);
	CHECK(reserve_most(0) == 0);
	CHECK(reserve_most(other) == -EBUSY); /* two never fit */
	CHECK(set_normal(0) == 0);
	if (other > 0) {
		CHECK(kill(other, SIGKILL) == 0);
		int status;
		CHECK(waitpid(other, &status, 0) == other);
	}
	sleep_ms(ZERO_LAG_WAIT_MS);
}

/* A child blocked on a pipe until the parent writes one byte per wake-up. */
struct sleeper {
	pid_t pid = -1;
	int fds[2] = {-1, -1};

	bool start(bool loop)
	{
		if (pipe(fds))
			return false;
		pid = fork();
		if (!pid) {
			close(fds[1]); /* the end of input when the parent closes its own */
			char c;
			while (read(fds[0], &c, 1) == 1 && loop) {
			}
			_exit(0);
		}
		return pid > 0;
	}
	void wake() { (void)write(fds[1], "x", 1); }
	bool finish()
	{
		close(fds[1]);
		int status = -1;
		bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status);
		close(fds[0]);
		return ok;
	}
};

/* A task that leaves the policy asleep gives its share back: another 80% fits. */
void leaving_asleep()
{
	for (int pass = 0; pass < 2; pass++) {
		bool ran = pass == 1;
		sleeper s;
		CHECK(s.start(ran));
		sleep_ms(5); /* it blocks on the pipe */
		long r = reserve_most(s.pid);
		CHECK(r == 0);
		if (r)
			printf("schedcalls: reserving for the sleeper: %ld\n", r);
		if (ran) {
			s.wake(); /* it runs as a deadline task and blocks again */
			sleep_ms(ZERO_LAG_WAIT_MS);
		}
		CHECK(set_normal(s.pid) == 0);
		CHECK(reserve_most(0) == 0);
		CHECK(set_normal(0) == 0);
		sleep_ms(ZERO_LAG_WAIT_MS);
		CHECK(s.finish());
	}
}

/* A child leaves the policy and exits before its 0-lag time: its share leaves once. */
void leaving_then_exiting()
{
	int status = check::child_status([] {
		if (reserve_most(0))
			_exit(1);
		spin_ms(2);
		if (set_normal(0))
			_exit(2);
		_exit(0);
	});
	CHECK(status == 0);
	sleep_ms(ZERO_LAG_WAIT_MS);
	CHECK(reserve_most(0) == 0);
	CHECK(set_normal(0) == 0);
	sleep_ms(ZERO_LAG_WAIT_MS);
}

} // namespace

int main(int, char **, char **)
{
	policies_and_priorities();
	nice_values();
	allowed_processors();
	attribute_records();
	unprivileged();
	deadline_reservations();
	leaving_then_exiting();
	leaving_asleep();
	return check::finish("schedcalls");
}
