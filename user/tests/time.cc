/*
 * Time: the monotonic clock never goes back, a 10 ms nanosleep lasts at
 * least 10 ms, and the vDSO's __kernel_clock_gettime (version
 * "NORVA_2.6.15") reads the monotonic clock between two readings of the
 * system call. CPU-clock sleeps: the caller's own thread clock is refused,
 * and a sleep on the process clock ends when another thread of the
 * process has spent the time. The clocks of others: a sibling thread's and
 * a child's are read and slept on (the child's sleep goes on across a stop
 * of the sleeper), a thread that leads no process reads its process's clock
 * by the process's number or its own, a timer on a child's clock finds the
 * child gone after its exit. Setting the real-time clock: back to an
 * earlier time by a caller with the right to set the time, as long as it
 * stays after the boot moment, and never without that right.
 */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "check.h"

namespace
{

long long ns_of(const timespec &t)
{
	return t.tv_sec * 1000000000ll + t.tv_nsec;
}

long long monotonic_ns()
{
	timespec t = {};
	return clock_gettime(CLOCK_MONOTONIC, &t) == 0 ? ns_of(t) : -1;
}

long long clock_ns(int clock)
{
	timespec t = {};
	return clock_gettime(clock, &t) == 0 ? ns_of(t) : -1;
}

volatile int spin_stop, sibling_stop;

int spinner(void *stop)
{
	while (!*static_cast<volatile int *>(stop))
		;
	return 0;
}

alignas(16) char spinner_stack[16384];
alignas(16) char sibling_stack[16384];

constexpr long NR_TIMER_CREATE = 240, NR_TIMER_DELETE = 244, NR_TIMER_SETTIME64 = 409;

/*
 * The alarm clocks (real-time 8 and boot time 9) need a real-time clock that
 * can wake the system, and the console has none: reading one is EINVAL and
 * sleeping on one EOPNOTSUPP, before any of the sleep's own checks.
 */
void alarm_clocks_refuse()
{
	const int alarm_clocks[] = {8, 9};
	for (int clock : alarm_clocks) {
		timespec ts = {};
		errno = 0;
		CHECK(clock_gettime(clock, &ts) == -1 && errno == EINVAL);
		timespec ms = {0, 1000000};
		errno = 0;
		CHECK(clock_nanosleep(clock, 0, &ms, nullptr) == -1 && errno == EOPNOTSUPP);
		errno = 0;
		CHECK(clock_nanosleep(clock, 0x10, &ms, nullptr) == -1 && errno == EOPNOTSUPP);
	}
}

void cpu_clock_sleeps()
{
	timespec ms = {0, 1000000};
	const int own_clocks[] = {CPU_CLOCK_OF(0, CPU_CLOCK_THREAD | CPU_CLOCK_SCHED),
				  CPU_CLOCK_OF(getpid(), CPU_CLOCK_THREAD | CPU_CLOCK_SCHED)};
	for (int clock : own_clocks) {
		errno = 0;
		CHECK(clock_nanosleep(clock, 0, &ms, nullptr) == -1 && errno == EINVAL);
	}
	timespec bad = {0, 1000000000};
	errno = 0;
	CHECK(clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &bad, nullptr) == -1 && errno == EINVAL);

	/* An absolute target already passed returns at once. */
	timespec past = {0, 1};
	CHECK(clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &past, nullptr) == 0);

	/* 30 ms of process CPU time, spent by the spinning thread while this one sleeps. */
	long long cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = monotonic_ns();
	volatile int spinner_tid = 0;
	int tid = thread_spawn(spinner, const_cast<int *>(&spin_stop),
			       spinner_stack + sizeof(spinner_stack), &spinner_tid);
	CHECK(tid > 0);
	if (tid <= 0)
		return;
	timespec thirty = {0, 30000000};
	timespec left = {9, 9};
	int r = clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &thirty, &left);
	long long cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall1 = monotonic_ns();
	long long own = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	spin_stop = 1;
	printf("time: process-clock sleep of 30 ms: %lld ns of CPU, %lld ns of wall time, %lld "
	       "ns of it this thread's\n",
	       cpu1 - cpu0, wall1 - wall0, own);
	CHECK(r == 0);
	CHECK(cpu1 - cpu0 >= 30000000);
	CHECK(wall1 - wall0 >= 30000000);
	/* The sleeper spent next to nothing of it: the other thread's time ended the sleep. */
	CHECK(own < 15000000);
	CHECK(left.tv_sec == 9 && left.tv_nsec == 9);
}

void wait_thread_end(volatile int *tid)
{
	while (*tid)
		(void)sched_yield();
}

/*
 * A busy sibling thread's clock, read and slept on for 30 ms of its time;
 * its number names no process clock.
 */
void sibling_thread_clock()
{
	volatile int tid_word = 0;
	int tid = thread_spawn(spinner, const_cast<int *>(&sibling_stop),
			       sibling_stack + sizeof(sibling_stack), &tid_word);
	CHECK(tid > 0);
	if (tid <= 0)
		return;
	int clock = CPU_CLOCK_OF(tid, CPU_CLOCK_THREAD | CPU_CLOCK_SCHED);
	long long t0 = clock_ns(clock), wall0 = monotonic_ns();
	timespec thirty = {0, 30000000};
	int r = clock_nanosleep(clock, 0, &thirty, nullptr);
	long long t1 = clock_ns(clock), wall1 = monotonic_ns();
	CHECK(t0 >= 0 && r == 0);
	CHECK(t1 - t0 >= 30000000 && wall1 - wall0 >= 30000000);
	timespec ts = {};
	errno = 0;
	CHECK(clock_gettime(CPU_CLOCK_OF(tid, CPU_CLOCK_SCHED), &ts) == -1 && errno == EINVAL);
	sibling_stop = 1;
	wait_thread_end(&tid_word);
}

volatile long long by_process_number, by_own_number;
volatile long own_number_timer;

int read_process_clock(void *)
{
	by_process_number = clock_ns(CPU_CLOCK_OF(getpid(), CPU_CLOCK_SCHED));
	by_own_number = clock_ns(CPU_CLOCK_OF(gettid(), CPU_CLOCK_SCHED));
	int id = -1;
	/* Only reading takes the thread's own number for its process. */
	own_number_timer = call_kernel(NR_TIMER_CREATE, CPU_CLOCK_OF(gettid(), CPU_CLOCK_SCHED), 0,
				       long(&id), 0, 0, 0);
	return 0;
}

void non_leader_reads_process_clock()
{
	long long before = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
	volatile int tid_word = 0;
	by_process_number = -1;
	by_own_number = -1;
	int tid = thread_spawn(read_process_clock, nullptr, sibling_stack + sizeof(sibling_stack),
			       &tid_word);
	CHECK(tid > 0);
	if (tid <= 0)
		return;
	wait_thread_end(&tid_word);
	CHECK(by_process_number >= before);
	CHECK(by_own_number >= before);
	CHECK(own_number_timer == -EINVAL);
}

/*
 * A busy child's process clock, read and slept on for 50 ms of its time.
 * Meanwhile the child stops the sleeper and continues it: the sleep goes
 * on for the time that was left. A timer on the child's clock outlives the
 * child: setting it is then ESRCH, and the clock names nothing.
 */
void child_process_clock()
{
	int told[2];
	CHECK(pipe2(told, O_NONBLOCK) == 0);
	pid_t parent = getpid();
	pid_t child = fork();
	if (!child) {
		while (clock_ns(CLOCK_PROCESS_CPUTIME_ID) < 10000000)
			;
		(void)kill(parent, SIGSTOP);
		while (clock_ns(CLOCK_PROCESS_CPUTIME_ID) < 15000000)
			;
		(void)kill(parent, SIGCONT);
		(void)!write(told[1], "c", 1);
		for (volatile int n = 0;; n = n + 1)
			;
	}
	CHECK(child > 0);
	if (child <= 0)
		return;
	int clock = CPU_CLOCK_OF(child, CPU_CLOCK_SCHED);
	long long t0 = clock_ns(clock);
	timespec fifty = {0, 50000000};
	int r = clock_nanosleep(clock, 0, &fifty, nullptr);
	long long t1 = clock_ns(clock);
	char c = 0;
	CHECK(t0 >= 0 && r == 0);
	CHECK(t1 - t0 >= 50000000);
	CHECK(read(told[0], &c, 1) == 1 && c == 'c');
	timespec ts = {};
	errno = 0;
	CHECK(clock_gettime(CPU_CLOCK_OF(child, CPU_CLOCK_THREAD | CPU_CLOCK_SCHED), &ts) == -1 &&
	      errno == EINVAL);

	int timer = -1;
	CHECK(call_kernel(NR_TIMER_CREATE, clock, 0, long(&timer), 0, 0, 0) == 0);
	int status = -1;
	CHECK(kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child);
	long long one_second[4] = {0, 0, 1, 0};
	CHECK(call_kernel(NR_TIMER_SETTIME64, timer, 0, long(one_second), 0, 0, 0) == -ESRCH);
	CHECK(call_kernel(NR_TIMER_DELETE, timer, 0, 0, 0, 0, 0) == 0);
	errno = 0;
	CHECK(clock_gettime(clock, &ts) == -1 && errno == EINVAL);
	close(told[0]);
	close(told[1]);
}

constexpr long NR_STIME = 25, NR_SETTIMEOFDAY = 79, NR_CLOCK_SETTIME64 = 404;
constexpr long long NS = 1000000000ll;

long set_clock_ns(long long ns)
{
	long long ts[2] = {ns / NS, ns % NS};
	return call_kernel(NR_CLOCK_SETTIME64, CLOCK_REALTIME, long(ts), 0, 0, 0, 0);
}

long long real_sec()
{
	return clock_ns(CLOCK_REALTIME) / NS;
}

void clock_setting()
{
	long long real0 = clock_ns(CLOCK_REALTIME), mono0 = monotonic_ns();
	/* Room to go back in: 100 s past the monotonic clock, then back by steps. */
	long long ahead = mono0 / NS + 100;
	CHECK(set_clock_ns(ahead * NS) == 0 && real_sec() == ahead);
	CHECK(set_clock_ns((ahead - 10) * NS) == 0 && real_sec() == ahead - 10);
	long tv[2] = {long(ahead - 11), 0};
	CHECK(call_kernel(NR_SETTIMEOFDAY, long(tv), 0, 0, 0, 0, 0) == 0 &&
	      real_sec() == ahead - 11);
	long secs = long(ahead - 12);
	CHECK(call_kernel(NR_STIME, long(&secs), 0, 0, 0, 0, 0) == 0 && real_sec() == ahead - 12);
	/* Before the boot moment (the monotonic clock counts from it): refused, unchanged. */
	CHECK(set_clock_ns(0) == -EINVAL && real_sec() == ahead - 12);

	pid_t child = fork();
	if (!child) {
		if (setresuid(1000, 1000, 1000))
			_exit(9);
		int bad = 0;
		bad |= set_clock_ns(ahead * NS) != -EPERM;
		bad |= (call_kernel(NR_SETTIMEOFDAY, long(tv), 0, 0, 0, 0, 0) != -EPERM) << 1;
		bad |= (call_kernel(NR_STIME, long(&secs), 0, 0, 0, 0, 0) != -EPERM) << 2;
		_exit(bad);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(real_sec() == ahead - 12);

	/* Back to where it was, plus the time the test took and a millisecond. */
	CHECK(set_clock_ns(real0 + monotonic_ns() - mono0 + 1000000) == 0);
}

} // namespace

int main(int, char **, char **)
{
	long long last = monotonic_ns();
	CHECK(last >= 0);
	bool forward = true;
	for (int k = 0; k < 1000; k++) {
		long long now = monotonic_ns();
		forward = forward && now >= last;
		last = now;
	}
	CHECK(forward);

	timespec ten_ms = {0, 10000000};
	long long start = monotonic_ns();
	CHECK(nanosleep(&ten_ms, nullptr) == 0);
	CHECK(monotonic_ns() - start >= 10000000);

	CHECK(getauxval(AT_SYSINFO_EHDR) != 0);
	using clock_fn = int (*)(int, timespec *);
	auto vdso_clock =
	    reinterpret_cast<clock_fn>(vdso_symbol("__kernel_clock_gettime", "NORVA_2.6.15"));
	CHECK(vdso_clock != nullptr);
	if (vdso_clock) {
		timespec t = {};
		long long before = monotonic_ns();
		int r = vdso_clock(CLOCK_MONOTONIC, &t);
		long long after = monotonic_ns();
		CHECK(r == 0);
		CHECK(before <= ns_of(t) && ns_of(t) <= after);
	}
	CHECK(vdso_symbol("__kernel_clock_gettime", "NORVA_0.0") == nullptr);
	cpu_clock_sleeps();
	sibling_thread_clock();
	non_leader_reads_process_clock();
	child_process_clock();
	alarm_clocks_refuse();
	clock_setting();
	return check::finish("time");
}
