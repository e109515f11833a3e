/*
 * System V IPC from user space: identifiers and their reuse, keys, the
 * multiplexer's refusals, message queues (sizes around a segment, byte
 * limits, selection by type, hand-over to a waiting receiver), semaphore
 * sets (waiters, undo at exit, value limits, timeouts, removal), and a
 * child in a namespace of its own.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_IPC = 117, NR_SEMGET = 393, NR_SEMCTL = 394, NR_MSGGET = 399, NR_MSGSND = 400,
	       NR_MSGRCV = 401, NR_MSGCTL = 402, NR_SEMTIMEDOP = 420, NR_UNSHARE = 282,
	       NR_CLONE = 120;
constexpr long CREAT = 0x200, EXCL = 0x400, NOWAIT = 0x800, NOERROR = 0x1000, UNDO = 0x1000;
constexpr long RMID = 0, SET = 1, STAT = 2, GETVAL = 12, GETNCNT = 14, GETZCNT = 15, SETVAL = 16;
constexpr long NEWIPC = 0x08000000;

long k(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	return call_kernel(nr, a, b, c, d, e, f);
}

long msgget(long key, long flags)
{
	return k(NR_MSGGET, key, flags);
}
long msgrm(long id)
{
	return k(NR_MSGCTL, id, RMID, 0);
}

struct message {
	int32_t type;
	char text[8200];
};
message out_msg, in_msg;

long send(long id, int32_t type, unsigned long size, long flags = 0)
{
	out_msg.type = type;
	return k(NR_MSGSND, id, long(&out_msg), long(size), flags);
}
long receive(long id, long type, unsigned long size, long flags = 0)
{
	return k(NR_MSGRCV, id, long(&in_msg), long(size), type, flags);
}

void identifiers()
{
	long a = msgget(0, 0600), b = msgget(0, 0600), c = msgget(0, 0600);
	CHECK(a == 0 && b == 1 && c == 2);
	CHECK(msgrm(a) == 0 && msgrm(b) == 0 && msgrm(c) == 0);
	/* Sixteen create-remove cycles go round the smallest range; the sequence moves on. */
	/* Indices go on cyclically: 3 to 15 complete 16 cycles, then the range wraps. */
	bool in_order = true;
	for (int i = 3; i < 16; i++) {
		long id = msgget(0, 0600);
		in_order &= id == i;
		CHECK(msgrm(id) == 0);
	}
	CHECK(in_order);
	long next = msgget(0, 0600);
	CHECK(next == 32768 + 0);
	CHECK(k(NR_MSGCTL, 0, STAT, long(&in_msg)) == -EINVAL);
	CHECK(msgrm(0) == -EINVAL);
	CHECK(msgrm(next) == 0);

	/* Key 0 is always new; a key is found again, or refused with both flags. */
	long p1 = msgget(0, CREAT | EXCL | 0600), p2 = msgget(0, CREAT | EXCL | 0600);
	CHECK(p1 >= 0 && p2 >= 0 && p1 != p2);
	long keyed = msgget(0x1234, CREAT | 0600);
	CHECK(keyed >= 0 && msgget(0x1234, 0) == keyed);
	CHECK(msgget(0x1234, CREAT | EXCL | 0600) == -EEXIST);
	CHECK(msgget(0x4321, 0) == -ENOENT);
	CHECK(msgrm(p1) == 0 && msgrm(p2) == 0 && msgrm(keyed) == 0);

	CHECK(k(NR_IPC, 5) == -ENOSYS);
	CHECK(k(NR_IPC, (1 << 16) | 21, 0, 0, 0, 0) == -EINVAL);
}

void message_sizes()
{
	long q = msgget(0, 0600);
	const unsigned long sizes[] = {4072, 4073, 8164};
	for (unsigned long size : sizes) {
		for (unsigned long i = 0; i < size; i++)
			out_msg.text[i] = char(i * 7 + size);
		CHECK(send(q, 9, size) == 0);
		memset(in_msg.text, 0, sizeof(in_msg.text));
		CHECK(receive(q, 0, sizeof(in_msg.text)) == long(size));
		CHECK(in_msg.type == 9 && memcmp(in_msg.text, out_msg.text, size) == 0);
	}
	CHECK(send(q, 0, 1) == -EINVAL);
	CHECK(send(q, 1, 8193) == -EINVAL);

	/* A byte limit of 0: nothing fits. */
	struct {
		uint32_t words[12];
		uint32_t times[6];
		uint32_t cbytes, qnum, qbytes, lspid, lrpid, unused[2];
	} st;
	CHECK(k(NR_MSGCTL, q, STAT, long(&st)) == 0);
	CHECK(st.qbytes == 16384 && st.qnum == 0);
	st.qbytes = 0;
	CHECK(k(NR_MSGCTL, q, SET, long(&st)) == 0);
	CHECK(send(q, 1, 1, NOWAIT) == -EAGAIN);
	CHECK(msgrm(q) == 0);
}

void selection_by_type()
{
	long q = msgget(0, 0600);
	int32_t types[] = {5, 3, 4, 3};
	for (int i = 0; i < 4; i++) {
		out_msg.text[0] = char('a' + i);
		CHECK(send(q, types[i], 1) == 0);
	}
	CHECK(receive(q, -4, 8) == 1);
	CHECK(in_msg.type == 3 && in_msg.text[0] == 'b');
	CHECK(receive(q, -2, 8, NOWAIT) == -ENOMSG);
	CHECK(receive(q, 3, 8, 0x2000) == 1);
	CHECK(in_msg.type == 5 && in_msg.text[0] == 'a');
	CHECK(receive(q, 0, 8, 0x4000 | NOWAIT) == -ENOSYS);
	CHECK(receive(q, 0, 8, 0x4000) == -EINVAL);
	out_msg.text[0] = 'z';
	CHECK(send(q, 1, 1) == 0);
	CHECK(receive(q, -4, 8) == 1 && in_msg.type == 1);
	/* Too long for the buffer: refused and left queued, or cut with MSG_NOERROR. */
	CHECK(send(q, 7, 20) == 0);
	CHECK(receive(q, 7, 10, NOWAIT) == -E2BIG);
	CHECK(receive(q, 7, 10, NOWAIT | NOERROR) == 10);
	CHECK(msgrm(q) == 0);
}

void sleep_ms(long ms)
{
	timespec t = {0, ms * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

void receiver_too_small()
{
	long q = msgget(0, 0600);
	pid_t pid = fork();
	if (!pid) {
		long r = receive(q, 0, 10);
		_exit(r == -E2BIG ? 0 : 1);
	}
	sleep_ms(20);
	CHECK(send(q, 2, 20) == 0);
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(receive(q, 0, 20, NOWAIT) == 20);
	CHECK(msgrm(q) == 0);
}

struct sembuf {
	uint16_t num;
	int16_t op;
	int16_t flg;
};

long semop(long id, sembuf *ops, long n)
{
	return k(NR_SEMTIMEDOP, id, long(ops), n, 0);
}

void semaphore_waiters()
{
	long s = k(NR_SEMGET, 0, 1, 0600);
	CHECK(s >= 0);
	pid_t want2 = fork();
	if (!want2) {
		sembuf op = {0, -2, 0};
		_exit(semop(s, &op, 1) == 0 ? 0 : 1);
	}
	sleep_ms(10);
	pid_t want1 = fork();
	if (!want1) {
		sembuf op = {0, -1, 0};
		_exit(semop(s, &op, 1) == 0 ? 0 : 1);
	}
	sleep_ms(10);
	CHECK(k(NR_SEMCTL, s, 0, GETNCNT, 0) == 2);
	sembuf up = {0, 1, 0};
	CHECK(semop(s, &up, 1) == 0);
	int st = -1;
	CHECK(waitpid(want1, &st, 0) == want1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(waitpid(want2, &st, WNOHANG) == 0);
	CHECK(k(NR_SEMCTL, s, 0, GETNCNT, 0) == 1);
	/* Removal ends the remaining wait with -EIDRM. */
	pid_t idrm = fork();
	if (!idrm) {
		sembuf op = {0, -5, 0};
		_exit(semop(s, &op, 1) == -EIDRM ? 0 : 1);
	}
	sleep_ms(10);
	CHECK(k(NR_SEMCTL, s, 0, RMID, 0) == 0);
	CHECK(waitpid(idrm, &st, 0) == idrm && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(waitpid(want2, &st, 0) == want2 && WIFEXITED(st) && WEXITSTATUS(st) == 1);
}

void semaphore_values()
{
	long s = k(NR_SEMGET, 0, 2, 0600);
	CHECK(k(NR_SEMCTL, s, 0, SETVAL, 32768) == -ERANGE);
	CHECK(k(NR_SEMCTL, s, 0, SETVAL, 1) == 0);
	/* Undo at exit: the child takes 1, the value comes back; an adjustment is clamped. */
	pid_t pid = fork();
	if (!pid) {
		sembuf op = {0, -1, UNDO};
		_exit(semop(s, &op, 1) == 0 ? 0 : 1);
	}
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(k(NR_SEMCTL, s, 0, GETVAL, 0) == 1);
	pid = fork();
	if (!pid) {
		/* Adjustment +100 kept; the value then raised without undo to 32700. */
		sembuf op = {1, -100, UNDO}, raise = {1, 32700, 0};
		if (k(NR_SEMCTL, s, 1, SETVAL, 100) || semop(s, &op, 1))
			_exit(1);
		_exit(semop(s, &raise, 1) == 0 ? 0 : 1);
	}
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(k(NR_SEMCTL, s, 1, GETVAL, 0) == 32767);

	/* SETVAL 0 wakes the waiters for zero. */
	pid = fork();
	if (!pid) {
		sembuf op = {0, 0, 0};
		_exit(semop(s, &op, 1) == 0 ? 0 : 1);
	}
	sleep_ms(10);
	CHECK(k(NR_SEMCTL, s, 0, GETZCNT, 0) == 1);
	CHECK(k(NR_SEMCTL, s, 0, SETVAL, 0) == 0);
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);

	/* A zero timeout on an operation that would block. */
	sembuf down = {0, -1, 0};
	int64_t zero[2] = {0, 0}, bad[2] = {0, 1000000000};
	CHECK(k(NR_SEMTIMEDOP, s, long(&down), 1, long(zero)) == -EAGAIN);
	CHECK(k(NR_SEMTIMEDOP, s, long(&down), 1, long(bad)) == -EINVAL);
	sembuf nowait = {0, -1, NOWAIT};
	CHECK(semop(s, &nowait, 1) == -EAGAIN);
	sembuf beyond = {2, 1, 0};
	CHECK(semop(s, &beyond, 1) == -EFBIG);
	CHECK(semop(s, &down, 501) == -E2BIG);
	CHECK(k(NR_SEMGET, 0x5151, 3, CREAT | 0600) >= 0);
	CHECK(k(NR_SEMGET, 0x5151, 4, 0) == -EINVAL);
	long again = k(NR_SEMGET, 0x5151, 0, 0);
	CHECK(again >= 0 && k(NR_SEMCTL, again, 0, RMID, 0) == 0);
	CHECK(k(NR_SEMCTL, s, 0, RMID, 0) == 0);
}

void own_namespace()
{
	long q = msgget(0x777, CREAT | 0600);
	CHECK(q >= 0);
	/* Created in a namespace of its own, then unsharing another. */
	pid_t pid = pid_t(k(NR_CLONE, SIGCHLD | NEWIPC, 0, 0, 0, 0));
	if (!pid) {
		if (msgget(0x777, 0) != -ENOENT)
			_exit(2);
		if (msgget(0x777, CREAT | 0600) != 0)
			_exit(3);
		if (k(NR_UNSHARE, NEWIPC) || msgget(0x777, 0) != -ENOENT)
			_exit(4);
		_exit(msgget(0, 0600) == 0 ? 0 : 5);
	}
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st));
	if (!CHECK(WEXITSTATUS(st) == 0))
		printf("own namespace: step %d\n", WEXITSTATUS(st));
	CHECK(msgget(0x777, 0) == q);
	CHECK(msgrm(q) == 0);
}

} // namespace

int main(int, char **, char **)
{
	identifiers();
	message_sizes();
	selection_by_type();
	receiver_too_small();
	semaphore_waiters();
	semaphore_values();
	own_namespace();
	return check::finish("sysvipc");
}
