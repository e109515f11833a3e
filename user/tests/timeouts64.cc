/*
 * The 64-bit time record as a 32-bit C library fills it: the nanoseconds
 * are a 32-bit field after a padding word the library leaves as it found
 * it. Each call that takes a relative time-out in that record (recvmmsg,
 * ppoll, pselect6, epoll_pwait2, io_pgetevents, semtimedop) is made ready
 * to answer at once and given time-outs with the padding word 0xdeadbeef:
 * valid nanoseconds are taken, 1,000,000,000 and negative values refused.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sockets.h>

#include "check.h"

namespace
{

constexpr long NR_PSELECT6_TIME64 = 413, NR_PPOLL_TIME64 = 414, NR_IO_PGETEVENTS_TIME64 = 416,
	       NR_RECVMMSG_TIME64 = 417, NR_SEMTIMEDOP_TIME64 = 420, NR_EPOLL_PWAIT2 = 441,
	       NR_EPOLL_CREATE1 = 315, NR_EPOLL_CTL = 237, NR_IO_SETUP = 227, NR_IO_DESTROY = 228,
	       NR_SEMGET = 393, NR_SEMCTL = 394;

/* The big-endian 64-bit record: the high word of the nanoseconds is the padding. */
struct time64_record {
	long long sec;
	unsigned pad;
	unsigned nsec;
};
static_assert(sizeof(time64_record) == 16);

/* A pipe with a byte waiting in it: [0] reads, [1] writes. */
struct ready_pipe {
	int fds[2] = {-1, -1};
	ready_pipe()
	{
		if (pipe(fds) == 0)
			(void)!write(fds[1], "x", 1);
	}
	~ready_pipe()
	{
		close(fds[0]);
		close(fds[1]);
	}
};

long ppoll_ready(const time64_record *t)
{
	ready_pipe p;
	pollfd fd = {p.fds[0], POLLIN, 0};
	return call_kernel(NR_PPOLL_TIME64, long(&fd), 1, long(t), 0, 8, 0);
}

long pselect_ready(const time64_record *t)
{
	ready_pipe p;
	fd_set in = {};
	in.words[p.fds[0] / 32] = 1u << (p.fds[0] % 32);
	return call_kernel(NR_PSELECT6_TIME64, p.fds[0] + 1, long(&in), 0, 0, long(t), 0);
}

long epoll_ready(const time64_record *t)
{
	ready_pipe p;
	int ep = int(call_kernel(NR_EPOLL_CREATE1, 0, 0, 0, 0, 0, 0));
	struct {
		unsigned events, pad;
		unsigned long long data;
	} ev = {POLLIN, 0, 7}, got[1] = {};
	long r = call_kernel(NR_EPOLL_CTL, ep, 1, p.fds[0], long(&ev), 0, 0);
	if (r == 0)
		r = call_kernel(NR_EPOLL_PWAIT2, ep, long(got), 1, long(t), 0, 8);
	close(ep);
	return r;
}

/* A datagram waiting on one end of a local pair, received as a batch of one. */
long recvmmsg_ready(const time64_record *t)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
		return -1000;
	(void)!write(sv[1], "datagram", 8);
	char data[16];
	struct {
		void *base;
		unsigned len;
	} iov = {data, sizeof(data)};
	struct {
		void *name;
		int name_len;
		void *iov;
		unsigned iov_len;
		void *control;
		unsigned control_len;
		unsigned flags;
		unsigned len;
	} mm = {nullptr, 0, &iov, 1, nullptr, 0, 0, 0};
	long r = call_kernel(NR_RECVMMSG_TIME64, sv[0], long(&mm), 1, 0, long(t), 0);
	close(sv[0]);
	close(sv[1]);
	return r == 1 && mm.len == 8 ? 1 : r;
}

/* A context with nothing submitted: asking for none of its events answers at once. */
long aio_ready(const time64_record *t)
{
	unsigned ctx = 0;
	if (call_kernel(NR_IO_SETUP, 1, long(&ctx), 0, 0, 0, 0) != 0)
		return -1000;
	unsigned long long events[4] = {};
	long r = call_kernel(NR_IO_PGETEVENTS_TIME64, ctx, 0, 1, long(events), long(t), 0);
	(void)call_kernel(NR_IO_DESTROY, ctx, 0, 0, 0, 0, 0);
	return r;
}

/* Raising a semaphore never waits. */
long sem_ready(const time64_record *t)
{
	constexpr long IPC_CREAT = 01000, IPC_RMID = 0;
	long id = call_kernel(NR_SEMGET, 0, 1, IPC_CREAT | 0600, 0, 0, 0);
	if (id < 0)
		return -1000;
	struct {
		unsigned short num;
		short op, flags;
	} up = {0, 1, 0};
	long r = call_kernel(NR_SEMTIMEDOP_TIME64, id, long(&up), 1, long(t), 0, 0);
	(void)call_kernel(NR_SEMCTL, id, 0, IPC_RMID, 0, 0, 0);
	return r;
}

struct ready_call {
	const char *name;
	long (*call)(const time64_record *t);
	long answer; /* what it gives when the time-out is taken */
};
constexpr ready_call calls[] = {
    {"ppoll", ppoll_ready, 1},        {"pselect6", pselect_ready, 1},
    {"epoll_pwait2", epoll_ready, 1}, {"recvmmsg", recvmmsg_ready, 1},
    {"io_pgetevents", aio_ready, 0},  {"semtimedop", sem_ready, 0},
};

struct timeout_case {
	time64_record t;
	bool valid;
};
constexpr timeout_case cases[] = {
    {{5, 0xdeadbeef, 0}, true},           {{0, 0xdeadbeef, 0}, true},
    {{5, 0xdeadbeef, 999999999}, true},   {{5, 0, 0}, true},
    {{0, 0xdeadbeef, 1000000000}, false}, {{0, 0, 1000000000}, false},
    {{0, 0xdeadbeef, 0xffffffff}, false}, {{-1, 0xdeadbeef, 0}, false},
};

} // namespace

int main(int, char **, char **)
{
	for (const ready_call &c : calls) {
		for (const timeout_case &k : cases) {
			long r = c.call(&k.t);
			long want = k.valid ? c.answer : -EINVAL;
			if (!CHECK(r == want))
				printf("  %s: time-out %lld s, pad %#x, %u ns gave %ld\n", c.name,
				       k.t.sec, k.t.pad, k.t.nsec, r);
		}
	}
	return check::finish("timeouts64");
}
