/*
 * Futexes from user space: a three-state mutex and a condition variable
 * built on wait and wake and used by four threads, the thread join on the
 * exit word, the error cases of the calls, timeouts on both clocks and
 * across a stop, sharing through a file page, priority inheritance across
 * the real-time class, and the robust-list clean-up of threads and
 * processes that end holding locks. Run with "exec-pi" as its argument it
 * is the program a child executes to own a PI word after an exec.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

using u32 = uint32_t;

constexpr int STACKS = 6;
alignas(16) char stacks[STACKS][16384];
volatile int tids[STACKS];

int spawn(int slot, int (*fn)(void *), void *arg = nullptr)
{
	return thread_spawn(fn, arg, stacks[slot] + sizeof(stacks[slot]), &tids[slot]);
}

/* The thread join: a shared wait on the exit word, which the kernel clears and wakes. */
long join(int slot)
{
	long last = 0;
	for (;;) {
		int t = tids[slot];
		if (!t)
			return last;
		last = futex(reinterpret_cast<volatile u32 *>(&tids[slot]), FUTEX_CMD_WAIT, u32(t),
			     0, nullptr, 0);
	}
}

int err(long r)
{
	return r < 0 ? errno : 0;
}

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

long long now_ns(int clock = CLOCK_MONOTONIC)
{
	timespec t;
	if (clock_gettime(clock, &t))
		return 0;
	return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

inline u32 load(volatile u32 *w)
{
	return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

/* ---- a three-state mutex (0 free, 1 locked, 2 contended) and a condition variable ---- */

struct mutex3 {
	volatile u32 word;
};

void lock_contended(mutex3 *m)
{
	while (__atomic_exchange_n(&m->word, 2u, __ATOMIC_ACQUIRE) != 0)
		(void)futex(&m->word, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 2, 0, nullptr, 0);
}

void lock(mutex3 *m)
{
	u32 expected = 0;
	if (__atomic_compare_exchange_n(&m->word, &expected, 1u, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		return;
	lock_contended(m);
}

void unlock(mutex3 *m)
{
	if (__atomic_exchange_n(&m->word, 0u, __ATOMIC_RELEASE) == 2)
		(void)futex(&m->word, FUTEX_CMD_WAKE | FUTEX_PRIVATE, 1, 0, nullptr, 0);
}

struct condvar {
	volatile u32 seq;
};

void cond_wait(condvar *c, mutex3 *m)
{
	u32 seen = load(&c->seq);
	unlock(m);
	(void)futex(&c->seq, FUTEX_CMD_WAIT | FUTEX_PRIVATE, seen, 0, nullptr, 0);
	/* A broadcast may have moved other waiters onto the mutex word: take it contended. */
	lock_contended(m);
}

void cond_signal(condvar *c)
{
	__atomic_add_fetch(&c->seq, 1u, __ATOMIC_SEQ_CST);
	(void)futex(&c->seq, FUTEX_CMD_WAKE | FUTEX_PRIVATE, 1, 0, nullptr, 0);
}

/* The broadcast: one woken, the rest moved onto the mutex word; the count of both. */
long cond_broadcast(condvar *c, mutex3 *m)
{
	u32 seq = __atomic_add_fetch(&c->seq, 1u, __ATOMIC_SEQ_CST);
	return futex(&c->seq, FUTEX_CMD_CMP_REQUEUE | FUTEX_PRIVATE, 1, 0x7fffffff, &m->word, seq);
}

/* ---- the mutex and condition variable under four threads ---- */

mutex3 counter_lock;
long counter;

int count_up(void *)
{
	for (int i = 0; i < 10000; i++) {
		lock(&counter_lock);
		long v = counter;
		if ((i & 255) == 0)
			(void)sched_yield(); /* give the others a chance to find it held */
		counter = v + 1;
		unlock(&counter_lock);
	}
	return 0;
}

void mutex_counts()
{
	for (int i = 0; i < 4; i++)
		CHECK(spawn(i, count_up) > 0);
	for (int i = 0; i < 4; i++)
		(void)join(i);
	CHECK(counter == 40000);
}

constexpr int ITEMS = 2000, QUEUE = 8;
mutex3 queue_lock;
condvar not_empty, not_full;
int queue[QUEUE], queue_head, queue_len, next_item, taken;
unsigned char seen_items[ITEMS];

int produce(void *)
{
	for (;;) {
		lock(&queue_lock);
		if (next_item >= ITEMS) {
			unlock(&queue_lock);
			return 0;
		}
		while (queue_len == QUEUE)
			cond_wait(&not_full, &queue_lock);
		queue[(queue_head + queue_len++) % QUEUE] = next_item++;
		cond_signal(&not_empty);
		unlock(&queue_lock);
	}
}

int consume(void *)
{
	for (;;) {
		lock(&queue_lock);
		while (!queue_len && taken < ITEMS)
			cond_wait(&not_empty, &queue_lock);
		if (taken >= ITEMS) {
			cond_signal(&not_empty);
			unlock(&queue_lock);
			return 0;
		}
		int item = queue[queue_head];
		queue_head = (queue_head + 1) % QUEUE;
		queue_len--;
		taken++;
		seen_items[item]++;
		cond_signal(&not_full);
		if (taken == ITEMS)
			cond_signal(&not_empty);
		unlock(&queue_lock);
	}
}

void bounded_queue()
{
	CHECK(spawn(0, produce) > 0);
	CHECK(spawn(1, produce) > 0);
	CHECK(spawn(2, consume) > 0);
	CHECK(spawn(3, consume) > 0);
	for (int i = 0; i < 4; i++)
		(void)join(i);
	int once = 0;
	for (unsigned char s : seen_items)
		once += s == 1;
	CHECK(once == ITEMS);
	CHECK(taken == ITEMS);
}

mutex3 bcast_lock;
condvar bcast_cond;
int bcast_waiting, bcast_woke; /* under bcast_lock */

int bcast_waiter(void *)
{
	lock(&bcast_lock);
	bcast_waiting++;
	cond_wait(&bcast_cond, &bcast_lock);
	bcast_woke++;
	unlock(&bcast_lock);
	return 0;
}

void broadcast_by_requeue()
{
	for (int i = 0; i < 3; i++)
		CHECK(spawn(i, bcast_waiter) > 0);
	while (__atomic_load_n(&bcast_waiting, __ATOMIC_SEQ_CST) < 3)
		sleep_ms(2);
	sleep_ms(20); /* the last one is asleep in its wait */
	lock(&bcast_lock);
	long moved = cond_broadcast(&bcast_cond, &bcast_lock);
	CHECK(moved == 3);
	unlock(&bcast_lock);
	for (int i = 0; i < 3; i++)
		(void)join(i);
	CHECK(bcast_woke == 3);
}

int nap_thread(void *)
{
	sleep_ms(10);
	return 0;
}

void thread_join()
{
	CHECK(spawn(0, nap_thread) > 0);
	CHECK(tids[0] > 0);
	long r = join(0);
	CHECK(r == 0);
	CHECK(tids[0] == 0);
}

/* ---- errors ---- */

volatile u32 plain_word;
volatile long waiter_result;

int plain_waiter(void *)
{
	waiter_result = futex(&plain_word, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	return 0;
}

int count_of(const char *text, const char *what)
{
	int n = 0;
	for (const char *p = strstr(text, what); p; p = strstr(p + 1, what))
		n++;
	return n;
}

void error_table()
{
	alignas(4) static volatile u32 words[2];
	struct {
		volatile u32 *addr;
		int op;
		u32 val;
		u32 val3;
		int expected;
	} const rows[] = {
	    {reinterpret_cast<volatile u32 *>(reinterpret_cast<char *>(const_cast<u32 *>(words)) +
					      1),
	     FUTEX_CMD_WAIT, 0, 0, EINVAL},
	    {reinterpret_cast<volatile u32 *>(0xafc00000ul), FUTEX_CMD_WAIT, 0, 0, EFAULT},
	    {&words[0], FUTEX_CMD_WAIT, 1, 0, EAGAIN},
	    {&words[0], FUTEX_CMD_WAIT_BITSET, 0, 0, EINVAL},
	    {&words[0], FUTEX_CMD_WAIT | FUTEX_CLOCK_REALTIME, 0, 0, ENOSYS},
	    {&words[0], 2, 0, 0, ENOSYS},
	};
	for (const auto &row : rows) {
		long r = futex(row.addr, row.op, row.val, 0, nullptr, row.val3);
		CHECK(r == -1 && errno == row.expected);
	}

	/* The classic wake of count 0 wakes one waiter, the strict one none. */
	plain_word = 0;
	waiter_result = 99;
	CHECK(spawn(0, plain_waiter) > 0);
	sleep_ms(20);
	CHECK(futex_wake_masked(&plain_word, 0xffffffff, 0, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE) == 0);
	sleep_ms(5);
	CHECK(waiter_result == 99);
	CHECK(futex(&plain_word, FUTEX_CMD_WAKE | FUTEX_PRIVATE, 0, 0, nullptr, 0) == 1);
	(void)join(0);
	CHECK(waiter_result == 0);

	/* Wake with operation: comparison 9 is refused before the word changes. */
	words[1] = 7;
	u32 set_to_5_cmp_9 = (0u << 28) | (9u << 24) | (5u << 12);
	CHECK(err(futex(&words[0], FUTEX_CMD_WAKE_OP | FUTEX_PRIVATE, 1, 1, &words[1],
			set_to_5_cmp_9)) == ENOSYS);
	CHECK(words[1] == 7);
	/* A shift of 33 is a shift of 1, with one message. */
	check::log_mark();
	u32 shift_33 = 0x80000000u | (0u << 28) | (0u << 24) | (33u << 12);
	CHECK(futex(&words[0], FUTEX_CMD_WAKE_OP | FUTEX_PRIVATE, 1, 1, &words[1], shift_33) == 0);
	CHECK(words[1] == 2);
	int n = syslog(SYSLOG_READ_ALL, check::log_text, int(sizeof(check::log_text) - 1));
	if (n >= 0)
		check::log_text[n] = 0;
	CHECK(n > 0 && count_of(check::log_text, "futex_wake_op: futex tries to shift op by 33; "
						 "fix this program") == 1);

	/* The vector wait's checks. */
	static futex_wait_item items[129];
	for (auto &item : items)
		item = {0, reinterpret_cast<uintptr_t>(&words[0]), FUTEX2_SIZE_U32 | FUTEX2_PRIVATE,
			0};
	CHECK(err(futex_wait_many(items, 129, 0, nullptr, CLOCK_MONOTONIC)) == EINVAL);
	items[0].reserved = 1;
	CHECK(err(futex_wait_many(items, 1, 0, nullptr, CLOCK_MONOTONIC)) == EINVAL);
	items[0].reserved = 0;
	items[0].value = 1ull << 32;
	CHECK(err(futex_wait_many(items, 1, 0, nullptr, CLOCK_MONOTONIC)) == EINVAL);

	/* Robust unlock without the pending width: refused, the word untouched. */
	volatile u32 pending = 0x1234;
	words[0] = 5;
	CHECK(err(futex(&words[0], FUTEX_CMD_WAKE | FUTEX_ROBUST_UNLOCK, 1, 0, &pending, 0)) ==
	      EINVAL);
	CHECK(words[0] == 5 && pending == 0x1234);
	CHECK(futex(&words[0], FUTEX_CMD_WAKE | FUTEX_ROBUST_UNLOCK | FUTEX_PENDING32, 1, 0,
		    &pending, 0) == 0);
	CHECK(words[0] == 0 && pending == 0);
}

/* ---- time ---- */

volatile u32 time_word;
volatile int handled_signals;
volatile int waiter_done;

void on_signal(int)
{
	handled_signals = handled_signals + 1;
}

int interrupted_waiter(void *)
{
	waiter_result = futex(&time_word, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	if (waiter_result < 0)
		waiter_result = -errno;
	waiter_done = 1;
	return 0;
}

void signal_during_wait(bool restart)
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_signal);
	act.flags = restart ? 0x10000000u : 0;
	CHECK(sigaction(SIGUSR1, &act, nullptr) == 0);
	time_word = 0;
	waiter_done = 0;
	handled_signals = 0;
	CHECK(spawn(0, interrupted_waiter) > 0);
	sleep_ms(10);
	CHECK(tkill(tids[0], SIGUSR1) == 0);
	sleep_ms(10);
	CHECK(handled_signals == 1);
	if (restart) {
		CHECK(!waiter_done);
		CHECK(futex(&time_word, FUTEX_CMD_WAKE | FUTEX_PRIVATE, 1, 0, nullptr, 0) == 1);
	}
	(void)join(0);
	CHECK(waiter_result == (restart ? 0 : -EINTR));
}

void timeouts()
{
	time_word = 0;
	timespec rel = {0, 20000000};
	long long start = now_ns();
	CHECK(err(futex(&time_word, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 0,
			reinterpret_cast<unsigned long>(&rel), nullptr, 0)) == ETIMEDOUT);
	CHECK(now_ns() - start >= 20000000);
	/* The same through the 64-bit layout. */
	timespec64_words rel64 = {0, 20000000};
	start = now_ns();
	CHECK(err(futex_time64(&time_word, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 0,
			       reinterpret_cast<unsigned long>(&rel64), nullptr, 0)) == ETIMEDOUT);
	CHECK(now_ns() - start >= 20000000);

	/* Command 9 with the real-time bit: an absolute time on the real-time clock. */
	long long real = now_ns(CLOCK_REALTIME) + 20000000;
	timespec abs = {long(real / 1000000000), long(real % 1000000000)};
	start = now_ns();
	CHECK(err(futex(&time_word, FUTEX_CMD_WAIT_BITSET | FUTEX_PRIVATE | FUTEX_CLOCK_REALTIME, 0,
			reinterpret_cast<unsigned long>(&abs), nullptr, 0xffffffff)) == ETIMEDOUT);
	CHECK(now_ns() - start >= 20000000);
	CHECK(now_ns(CLOCK_REALTIME) >= real);

	/* A 50 ms wait stopped and continued keeps its expiry through the restart record. */
	pid_t child = fork();
	if (!child) {
		volatile u32 w = 0;
		timespec fifty = {0, 50000000};
		long long t0 = now_ns();
		long r = futex(&w, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 0,
			       reinterpret_cast<unsigned long>(&fifty), nullptr, 0);
		long long took = now_ns() - t0;
		bool ok = r == -1 && errno == ETIMEDOUT && took >= 50000000 && took < 58000000;
		_exit(ok ? 0 : 1);
	}
	CHECK(child > 0);
	sleep_ms(4);
	CHECK(kill(child, 19) == 0); /* SIGSTOP */
	sleep_ms(6);
	CHECK(kill(child, SIGCONT) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	signal_during_wait(true);
	signal_during_wait(false);
}

/* ---- sharing ---- */

void shared_file_page()
{
	(void)mkdir("/tmp", 0755);
	int fd = open("/tmp/futex_page", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	static char zeros[4096];
	CHECK(write(fd, zeros, sizeof(zeros)) == 4096);
	auto *page = static_cast<volatile u32 *>(
	    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	CHECK(page != MAP_FAILED);
	for (int priv = 0; priv < 2; priv++) {
		int op = FUTEX_CMD_WAIT | (priv ? FUTEX_PRIVATE : 0);
		pid_t child = fork();
		if (!child) {
			/* Its own mapping of the same page, at another address. */
			auto *mine = static_cast<volatile u32 *>(
			    mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
			timespec limit = {0, 200000000};
			long r = futex(&mine[16], op, 0, reinterpret_cast<unsigned long>(&limit),
				       nullptr, 0);
			_exit(r == 0 ? 0 : (errno == ETIMEDOUT ? 2 : 1));
		}
		sleep_ms(20);
		long woken =
		    futex(&page[16], FUTEX_CMD_WAKE | (priv ? FUTEX_PRIVATE : 0), 1, 0, nullptr, 0);
		int status = -1;
		CHECK(waitpid(child, &status, 0) == child);
		CHECK(woken == (priv ? 0 : 1));
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == (priv ? 2 : 0));
	}
	CHECK(munmap(const_cast<u32 *>(page), 4096) == 0);
	CHECK(close(fd) == 0);

	auto *ro = static_cast<volatile u32 *>(
	    mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	CHECK(ro != MAP_FAILED);
	CHECK(err(futex(ro, FUTEX_CMD_WAIT, 0, 0, nullptr, 0)) == EFAULT);
	CHECK(munmap(const_cast<u32 *>(ro), 4096) == 0);
}

volatile u32 many_words[3];
volatile long many_result;

int many_waiter(void *)
{
	futex_wait_item items[3];
	for (int i = 0; i < 3; i++)
		items[i] = {0, reinterpret_cast<uintptr_t>(&many_words[i]),
			    FUTEX2_SIZE_U32 | FUTEX2_PRIVATE, 0};
	many_result = futex_wait_many(items, 3, 0, nullptr, CLOCK_MONOTONIC);
	return 0;
}

void vector_wait()
{
	many_result = -5;
	CHECK(spawn(0, many_waiter) > 0);
	sleep_ms(20);
	CHECK(futex(&many_words[1], FUTEX_CMD_WAKE | FUTEX_PRIVATE, 1, 0, nullptr, 0) == 1);
	(void)join(0);
	CHECK(many_result == 1);
}

/* ---- priority inheritance ---- */

volatile u32 pi_word;
volatile long other_result;
volatile u32 word_seen;

int pi_unlock_other(void *)
{
	other_result = err(futex(&pi_word, FUTEX_CMD_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0));
	return 0;
}

int pi_trylock_other(void *)
{
	other_result = err(futex(&pi_word, FUTEX_CMD_TRYLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0));
	return 0;
}

int pi_lock_other(void *)
{
	other_result = futex(&pi_word, FUTEX_CMD_LOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	word_seen = load(&pi_word);
	(void)futex(&pi_word, FUTEX_CMD_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	return 0;
}

volatile u32 cond_word;

int requeue_pi_waiter(void *)
{
	other_result =
	    futex(&cond_word, FUTEX_CMD_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, 0, &pi_word, 0);
	word_seen = load(&pi_word);
	(void)futex(&pi_word, FUTEX_CMD_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	return 0;
}

void pi_basics()
{
	u32 me = u32(gettid());
	pi_word = 0;
	CHECK(futex(&pi_word, FUTEX_CMD_LOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0) == 0);
	CHECK(pi_word == me);
	CHECK(err(futex(&pi_word, FUTEX_CMD_LOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0)) == EDEADLK);
	CHECK(spawn(0, pi_unlock_other) > 0);
	(void)join(0);
	CHECK(other_result == EPERM);
	CHECK(spawn(0, pi_trylock_other) > 0);
	(void)join(0);
	CHECK(other_result == EAGAIN);

	/* A contended unlock hands the word to the waiter. */
	other_result = 99;
	CHECK(spawn(0, pi_lock_other) > 0);
	sleep_ms(20);
	CHECK(pi_word == (me | FUTEX_WORD_WAITERS));
	/*
	 * The woken waiter may run, unlock and exit (clearing its tid) before
	 * this thread looks again: its tid is taken first, and the handed-over
	 * word is the one it saw.
	 */
	u32 waiter = u32(tids[0]);
	CHECK(futex(&pi_word, FUTEX_CMD_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0) == 0);
	(void)join(0);
	CHECK(other_result == 0);
	CHECK(word_seen == (waiter | FUTEX_WORD_WAITERS));
	CHECK(pi_word == 0);

	volatile u32 nobody = 30000;
	CHECK(err(futex(&nobody, FUTEX_CMD_LOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0)) == ESRCH);

	/* Requeue to PI: wake count 2 or one address twice are refused. */
	CHECK(err(futex(&cond_word, FUTEX_CMD_CMP_REQUEUE_PI | FUTEX_PRIVATE, 2, 1, &pi_word, 0)) ==
	      EINVAL);
	CHECK(err(futex(&cond_word, FUTEX_CMD_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 1, &cond_word,
			0)) == EINVAL);
	/* The waiter comes back owning the PI word, taken free or handed over. */
	for (int held = 0; held < 2; held++) {
		cond_word = 0;
		other_result = 99;
		word_seen = 0;
		CHECK(spawn(0, requeue_pi_waiter) > 0);
		sleep_ms(20);
		if (held)
			CHECK(futex(&pi_word, FUTEX_CMD_LOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr,
				    0) == 0);
		u32 waiter_tid = u32(tids[0]);
		CHECK(futex(&cond_word, FUTEX_CMD_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 1, &pi_word,
			    0) == 1);
		if (held) {
			sleep_ms(10);
			CHECK(word_seen == 0);
			CHECK(futex(&pi_word, FUTEX_CMD_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr,
				    0) == 0);
		}
		(void)join(0);
		CHECK(other_result == 0);
		CHECK((word_seen & 0x3fffffff) == waiter_tid);
		CHECK(pi_word == 0);
	}
}

/*
 * Inheritance across the real-time class: L (10) holds the lock, H (30)
 * blocks on it, M (20) spins 200 ms and then sets its flag. With PI, L
 * runs at H's priority and H gets the lock before M's flag is set; over
 * the plain mutex M keeps L off the processor and H waits for M.
 */
bool inherit_pi;
mutex3 plain_lock;
volatile int l_holds, m_flag, h_before_m;

bool set_fifo(int prio)
{
	sched_param p = {prio};
	return sched_setscheduler(0, prio ? SCHED_FIFO : SCHED_OTHER, &p) == 0;
}

void spin_ms(long ms)
{
	long long end = now_ns() + ms * 1000000;
	while (now_ns() < end) {
	}
}

void inherit_lock()
{
	if (inherit_pi)
		(void)futex(&pi_word, FUTEX_CMD_LOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	else
		lock(&plain_lock);
}

void inherit_unlock()
{
	if (inherit_pi)
		(void)futex(&pi_word, FUTEX_CMD_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	else
		unlock(&plain_lock);
}

int low_thread(void *)
{
	(void)set_fifo(10);
	inherit_lock();
	l_holds = 1;
	spin_ms(50);
	inherit_unlock();
	return 0;
}

int high_thread(void *)
{
	(void)set_fifo(30);
	inherit_lock();
	h_before_m = !m_flag;
	inherit_unlock();
	return 0;
}

int middle_thread(void *)
{
	(void)set_fifo(20);
	spin_ms(200);
	m_flag = 1;
	return 0;
}

bool inheritance_run(bool pi)
{
	inherit_pi = pi;
	pi_word = 0;
	plain_lock.word = 0;
	l_holds = 0;
	m_flag = 0;
	h_before_m = 0;
	if (spawn(0, low_thread) <= 0)
		return false;
	while (!l_holds)
		sleep_ms(1);
	if (spawn(1, high_thread) <= 0)
		return false;
	sleep_ms(2);
	if (spawn(2, middle_thread) <= 0)
		return false;
	for (int i = 0; i < 3; i++)
		(void)join(i);
	return h_before_m;
}

void inheritance()
{
	CHECK(set_fifo(50));
	CHECK(inheritance_run(true));
	CHECK(!inheritance_run(false));
	CHECK(set_fifo(0));
}

/* ---- robust lists ---- */

struct robust_entry {
	robust_entry *next;
	volatile u32 word;
};

constexpr long WORD_OFFSET = __builtin_offsetof(robust_entry, word);

robust_entry entries[3];
robust_list_head heads[STACKS];

enum robust_case { TWO_HELD, PENDING_ZERO, CIRCULAR };
volatile int robust_kind;

int robust_owner(void *arg)
{
	int slot = int(long(arg));
	robust_list_head *h = &heads[slot];
	u32 me = u32(gettid());
	h->futex_offset = WORD_OFFSET;
	h->pending = nullptr;
	switch (robust_kind) {
	case TWO_HELD:
		entries[0] = {&entries[1], me};
		entries[1] = {reinterpret_cast<robust_entry *>(h), me};
		h->list = &entries[0];
		break;
	case PENDING_ZERO:
		entries[0] = {nullptr, 0};
		h->list = h;
		h->pending = &entries[0];
		break;
	default:
		entries[0] = {&entries[1], me};
		entries[1] = {&entries[2], me};
		entries[2] = {&entries[0], me};
		h->list = &entries[0];
		break;
	}
	if (robust_list_set(h, sizeof(*h)))
		return 1;
	l_holds = 1;
	sleep_ms(20);
	return 0;
}

volatile long robust_waiter_result;

int robust_waiter(void *arg)
{
	auto *w = static_cast<volatile u32 *>(arg);
	robust_waiter_result = futex(w, FUTEX_CMD_WAIT, load(w), 0, nullptr, 0);
	return 0;
}

void robust_threads()
{
	/* Two held locks, a waiter on the second. */
	robust_kind = TWO_HELD;
	l_holds = 0;
	robust_waiter_result = 99;
	CHECK(spawn(0, robust_owner, reinterpret_cast<void *>(0l)) > 0);
	while (!l_holds)
		sleep_ms(1);
	__atomic_or_fetch(&entries[1].word, FUTEX_WORD_WAITERS, __ATOMIC_SEQ_CST);
	CHECK(spawn(1, robust_waiter, const_cast<u32 *>(&entries[1].word)) > 0);
	(void)join(0);
	(void)join(1);
	CHECK(entries[0].word == FUTEX_WORD_OWNER_DIED);
	CHECK(entries[1].word == (FUTEX_WORD_OWNER_DIED | FUTEX_WORD_WAITERS));
	CHECK(robust_waiter_result == 0);

	/* A pending entry whose word is 0 wakes one waiter; the word stays 0. */
	robust_kind = PENDING_ZERO;
	l_holds = 0;
	robust_waiter_result = 99;
	CHECK(spawn(0, robust_owner, reinterpret_cast<void *>(0l)) > 0);
	while (!l_holds)
		sleep_ms(1);
	CHECK(spawn(1, robust_waiter, const_cast<u32 *>(&entries[0].word)) > 0);
	(void)join(0);
	(void)join(1);
	CHECK(robust_waiter_result == 0);
	CHECK(entries[0].word == 0);

	/* A circular list is cut: the exit completes and the words are released. */
	robust_kind = CIRCULAR;
	l_holds = 0;
	CHECK(spawn(0, robust_owner, reinterpret_cast<void *>(0l)) > 0);
	CHECK(join(0) >= -1);
	CHECK(tids[0] == 0);
	CHECK(entries[2].word == FUTEX_WORD_OWNER_DIED);
}

void robust_killed_child()
{
	int fd = open("/tmp/futex_robust", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	static char zeros[4096];
	CHECK(write(fd, zeros, sizeof(zeros)) == 4096);
	auto *page =
	    static_cast<char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	CHECK(page != MAP_FAILED);
	auto *entry = reinterpret_cast<robust_entry *>(page);
	auto *head = reinterpret_cast<robust_list_head *>(page + 64);
	auto *ready = reinterpret_cast<volatile u32 *>(page + 128);
	pid_t child = fork();
	if (!child) {
		entry->word = u32(gettid());
		entry->next = reinterpret_cast<robust_entry *>(head);
		head->list = entry;
		head->futex_offset = WORD_OFFSET;
		head->pending = nullptr;
		if (robust_list_set(head, sizeof(*head)))
			_exit(1);
		*ready = 1;
		for (;;)
			sleep_ms(1000);
	}
	CHECK(child > 0);
	while (!*ready)
		sleep_ms(1);
	u32 held = __atomic_or_fetch(&entry->word, FUTEX_WORD_WAITERS, __ATOMIC_SEQ_CST);
	CHECK(held == (u32(child) | FUTEX_WORD_WAITERS));
	robust_waiter_result = 99;
	CHECK(spawn(0, robust_waiter, const_cast<u32 *>(&entry->word)) > 0);
	sleep_ms(10);
	CHECK(kill(child, SIGKILL) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	(void)join(0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK(robust_waiter_result == 0);
	CHECK(entry->word == (FUTEX_WORD_OWNER_DIED | FUTEX_WORD_WAITERS));
	CHECK(munmap(page, 4096) == 0);
	CHECK(close(fd) == 0);
}

void robust_calls()
{
	robust_list_head h = {&h, WORD_OFFSET, nullptr};
	CHECK(err(robust_list_set(&h, 16)) == EINVAL);
	CHECK(robust_list_set(&h, sizeof(h)) == 0);
	robust_list_head *got = nullptr;
	size_t len = 0;
	CHECK(robust_list_get(0, &got, &len) == 0);
	CHECK(got == &h && len == 12);
	CHECK(err(robust_list_get(30000, &got, &len)) == ESRCH);
	pid_t parent = getpid();
	int status = check::child_status([] {
		/* User 1000 without capabilities: no tracing right over the parent. */
		if (setuid(1000))
			_exit(3);
		struct {
			uint32_t version;
			int pid;
		} header = {0x20080522u, 0};
		uint32_t none[6] = {};
		if (call_kernel(184, reinterpret_cast<long>(&header), reinterpret_cast<long>(none),
				0, 0, 0, 0))
			_exit(4);
		robust_list_head *g;
		size_t l;
		int r = robust_list_get(pid_t(getppid()), &g, &l);
		_exit(r == -1 && errno == EPERM ? 0 : (r == 0 ? 1 : 10 + errno));
	});
	(void)parent;
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(robust_list_set(nullptr, sizeof(h)) == 0);
}

/* After exec: this program owns a PI word that another thread blocks on. */
int exec_pi_main()
{
	pi_word = 0;
	if (futex(&pi_word, FUTEX_CMD_LOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0) ||
	    pi_word != u32(gettid()))
		return 1;
	other_result = 99;
	if (spawn(0, pi_lock_other) <= 0)
		return 2;
	sleep_ms(20);
	if (other_result != 99)
		return 3; /* the locker did not block on this owner */
	if (futex(&pi_word, FUTEX_CMD_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, nullptr, 0))
		return 4;
	(void)join(0);
	return other_result == 0 ? 0 : 5;
}

void exec_then_pi()
{
	pid_t child = fork();
	if (!child) {
		char arg0[] = "/tests/futex", arg1[] = "exec-pi";
		char *argv[] = {arg0, arg1, nullptr};
		char *envp[] = {nullptr};
		(void)execve(arg0, argv, envp);
		_exit(9);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc > 1 && !strcmp(argv[1], "exec-pi"))
		return exec_pi_main();
	mutex_counts();
	bounded_queue();
	broadcast_by_requeue();
	thread_join();
	error_table();
	timeouts();
	shared_file_page();
	vector_wait();
	pi_basics();
	inheritance();
	robust_threads();
	robust_killed_child();
	robust_calls();
	exec_then_pi();
	return check::finish("futex");
}
