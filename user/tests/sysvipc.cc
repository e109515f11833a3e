/*
 * System V IPC from user space: identifiers and their reuse, keys, the
 * multiplexer's refusals, message queues (sizes around a segment, byte
 * limits, selection by type, hand-over to a waiting receiver), semaphore
 * sets (waiters, undo at exit, value limits, timeouts, removal), shared
 * memory segments (sizes, attach addresses, removal while attached,
 * attachments across fork, locking), and a child in a namespace of its
 * own.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_IPC = 117, NR_SEMGET = 393, NR_SEMCTL = 394, NR_MSGGET = 399, NR_MSGSND = 400,
	       NR_MSGRCV = 401, NR_MSGCTL = 402, NR_SEMTIMEDOP = 420, NR_UNSHARE = 282,
	       NR_SETNS = 350, NR_CLONE = 120, NR_SHMGET = 395, NR_SHMCTL = 396, NR_SHMAT = 397,
	       NR_SHMDT = 398;
constexpr long CREAT = 0x200, EXCL = 0x400, NOWAIT = 0x800, NOERROR = 0x1000, UNDO = 0x1000;
constexpr long RMID = 0, SET = 1, STAT = 2, GETVAL = 12, GETNCNT = 14, GETZCNT = 15, SETVAL = 16;
constexpr long NEWIPC = 0x08000000, NEWPID = 0x20000000;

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

constexpr long SHM_RND = 0x2000, SHM_RDONLY = 0x1000, SHM_LOCK = 11, SHM_INFO = 14;

struct shm_status {
	uint32_t words[12];
	uint32_t times[6];
	uint32_t unused, size, cpid, lpid, nattch, unused2[2];
};
struct shm_usage {
	int32_t used_ids;
	uint32_t tot, rss, swp, attempts, successes;
};

long shmat(long id, unsigned long addr, long flags)
{
	return k(NR_SHMAT, id, long(addr), flags);
}
/* Attach addresses reach past 0x80000000: errors are the top 4095 values only. */
bool attached(long at)
{
	return (unsigned long)at < (unsigned long)-4095 && at != 0;
}
uint32_t nattch(long id)
{
	shm_status st;
	return k(NR_SHMCTL, id, STAT, long(&st)) == 0 ? st.nattch : 0xffffffffu;
}

void shared_memory()
{
	shm_usage before, after;
	CHECK(k(NR_SHMCTL, 0, SHM_INFO, long(&before)) >= 0);
	long one = k(NR_SHMGET, 0, 1, 0600);
	CHECK(one >= 0);
	CHECK(k(NR_SHMCTL, 0, SHM_INFO, long(&after)) >= 0);
	CHECK(after.tot == before.tot + 1 && after.used_ids == before.used_ids + 1);
	/* One byte asked for, a whole page mapped. */
	long at = shmat(one, 0, 0);
	CHECK(attached(at) && (at & 0xfff) == 0);
	if (attached(at)) {
		volatile char *p = reinterpret_cast<char *>(at);
		p[0] = 'x';
		p[4095] = 'y';
		CHECK(p[4095] == 'y');
		CHECK(k(NR_SHMDT, at + 8) == -EINVAL);
		CHECK(k(NR_SHMDT, at) == 0);
	}
	CHECK(k(NR_SHMDT, at) == -EINVAL);
	CHECK(k(NR_SHMGET, 0, 0, 0600) == -EINVAL);
	CHECK(k(NR_SHMGET, 0, 0x100, 0600 | 0x800) == -EINVAL);

	/* Attach addresses: unaligned needs SHM_RND; a mapped range is refused. */
	CHECK(shmat(one, 0x1001, 0) == -EINVAL);
	CHECK(shmat(one, 0x1001, SHM_RND) == 0x1000);
	CHECK(shmat(one, 0x1000, 0) == -EINVAL);
	CHECK(reinterpret_cast<volatile char *>(0x1000)[4095] == 'y');
	CHECK(k(NR_SHMDT, 0x1000) == 0);
	CHECK(shmat(-1, 0, 0) == -EINVAL);
	/* The multiplexer's attach stores the address at a user word. */
	uint32_t word = 0;
	CHECK(k(NR_IPC, 21, one, SHM_RDONLY, long(&word), 0) == 0);
	CHECK(word != 0 && reinterpret_cast<volatile char *>(word)[0] == 'x');
	CHECK(k(NR_IPC, 22, 0, 0, 0, long(word)) == 0);

	/* Removal while attached frees the key at once; the segment goes with its last detach. */
	long keyed = k(NR_SHMGET, 0x5eed, 8192, CREAT | 0600);
	CHECK(keyed >= 0 && k(NR_SHMGET, 0x5eed, 8193, 0) == -EINVAL);
	long kat = shmat(keyed, 0, 0);
	CHECK(attached(kat));
	CHECK(k(NR_SHMCTL, keyed, RMID, 0) == 0);
	shm_status st;
	CHECK(k(NR_SHMCTL, keyed, STAT, long(&st)) == 0 && (st.words[5] & 0x200) &&
	      st.words[0] == 0);
	long fresh = k(NR_SHMGET, 0x5eed, 4096, CREAT | 0600);
	CHECK(fresh >= 0 && fresh != keyed);
	CHECK(k(NR_SHMDT, kat) == 0);
	CHECK(k(NR_SHMCTL, keyed, STAT, long(&st)) == -EINVAL);
	CHECK(k(NR_SHMCTL, fresh, RMID, 0) == 0);

	/* A fork's copy of the mapping counts; the child's exit takes it back. */
	at = shmat(one, 0, 0);
	CHECK(nattch(one) == 1);
	int pipefd[2];
	CHECK(pipe(pipefd) == 0);
	pid_t pid = fork();
	if (!pid) {
		reinterpret_cast<volatile char *>(at)[1] = 'c';
		char b = 0;
		(void)!read(pipefd[0], &b, 1);
		_exit(0);
	}
	sleep_ms(10);
	CHECK(nattch(one) == 2);
	CHECK(reinterpret_cast<volatile char *>(at)[1] == 'c');
	(void)!write(pipefd[1], "g", 1);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status));
	CHECK(nattch(one) == 1);
	close(pipefd[0]);
	close(pipefd[1]);

	/* Locking is for the owner, the creator or the holder of the lock right. */
	CHECK(k(NR_SHMCTL, one, SET, 0) == -EFAULT);
	long open_seg = k(NR_SHMGET, 0, 4096, 0666);
	CHECK(k(NR_SHMCTL, open_seg, SHM_LOCK, 0) == 0);
	pid = fork();
	if (!pid) {
		if (setuid(1000))
			_exit(2);
		long r = k(NR_SHMCTL, open_seg, SHM_LOCK, 0);
		_exit(r == -EPERM ? 0 : 1);
	}
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(k(NR_SHMCTL, open_seg, 12, 0) == 0);
	CHECK(k(NR_SHMCTL, open_seg, RMID, 0) == 0);
	/* Without the lock right, a lock is charged to the owner's locked-memory limit. */
	pid = fork();
	if (!pid) {
		unsigned long one_page[2] = {4096, 4096};
		if (k(75, 8, long(one_page)) || setuid(1000))
			_exit(2);
		long two = k(NR_SHMGET, 0, 8192, 0600), small = k(NR_SHMGET, 0, 4096, 0600);
		int code = 0;
		if (k(NR_SHMCTL, two, SHM_LOCK, 0) != -ENOMEM)
			code = 3; /* two pages over a one-page limit */
		else if (k(NR_SHMCTL, small, SHM_LOCK, 0) != 0)
			code = 4;
		else if (k(NR_SHMCTL, small, 12, 0) != 0 || k(NR_SHMCTL, small, SHM_LOCK, 0) != 0)
			code = 5; /* unlocking gave the page back */
		(void)k(NR_SHMCTL, small, RMID, 0);
		(void)k(NR_SHMCTL, two, RMID, 0);
		_exit(code);
	}
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	CHECK(k(NR_SHMDT, at) == 0);
	CHECK(k(NR_SHMCTL, one, RMID, 0) == 0);
	CHECK(nattch(one) == 0xffffffffu);

	/* A segment outlives its creator (forced removal is off) and is removed later. */
	pid = fork();
	if (!pid)
		_exit(k(NR_SHMGET, 0x0c0c, 4096, CREAT | 0600) >= 0 ? 0 : 1);
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	long orphan = k(NR_SHMGET, 0x0c0c, 4096, 0);
	CHECK(orphan >= 0 && nattch(orphan) == 0);
	CHECK(k(NR_SHMCTL, orphan, RMID, 0) == 0);
}

/* With "shm_rmid_forced" set every segment goes at its last detach, its creator's exit included. */
void forced_removal()
{
	pid_t pid = fork();
	if (!pid)
		_exit(k(NR_SHMGET, 0x0c0c, 4096, CREAT | 0600) >= 0 ? 0 : 1);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(k(NR_SHMGET, 0x0c0c, 4096, 0) == -ENOENT);

	long own = k(NR_SHMGET, 0, 4096, 0600);
	long at = shmat(own, 0, 0);
	CHECK(attached(at) && k(NR_SHMDT, at) == 0);
	CHECK(nattch(own) == 0xffffffffu);

	/* Attached elsewhere when its creator exits: it stays until that detach. */
	int ready[2], go[2];
	CHECK(pipe(ready) == 0 && pipe(go) == 0);
	pid = fork();
	if (!pid) {
		char b = 0;
		if (k(NR_SHMGET, 0x0c0d, 4096, CREAT | 0600) < 0)
			_exit(1);
		(void)!write(ready[1], "c", 1);
		(void)!read(go[0], &b, 1);
		_exit(0);
	}
	char b = 0;
	CHECK(read(ready[0], &b, 1) == 1);
	long kept = k(NR_SHMGET, 0x0c0d, 4096, 0);
	at = shmat(kept, 0, 0);
	CHECK(attached(at));
	(void)!write(go[1], "g", 1);
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(nattch(kept) == 1);
	CHECK(k(NR_SHMDT, at) == 0);
	CHECK(nattch(kept) == 0xffffffffu);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);
}

void own_namespace()
{
	long q = msgget(0x777, CREAT | 0600);
	CHECK(q >= 0);
	long seg = k(NR_SHMGET, 0x777, 4096, CREAT | 0600);
	CHECK(seg >= 0);
	/* Created in a namespace of its own, then unsharing another. */
	pid_t pid = pid_t(k(NR_CLONE, SIGCHLD | NEWIPC, 0, 0, 0, 0));
	if (!pid) {
		if (msgget(0x777, 0) != -ENOENT || k(NR_SHMGET, 0x777, 4096, 0) != -ENOENT)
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
	CHECK(k(NR_SHMCTL, seg, RMID, 0) == 0);
}

/* The text of an open file from its start (at most size - 1 bytes, terminated): length or -errno.
 */
long read_fd_text(int fd, char *buf, size_t size)
{
	long total = 0;
	if (lseek(fd, 0, SEEK_SET) != 0)
		return -errno;
	for (;;) {
		ssize_t n = read(fd, buf + total, size - 1 - size_t(total));
		if (n < 0)
			return -errno;
		if (n == 0)
			break;
		total += n;
	}
	buf[total] = 0;
	return total;
}

long read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n = read_fd_text(fd, buf, size);
	close(fd);
	return n;
}

/* Writes text to a file: 0, or -errno of the open or the write. */
long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	long err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* A setting's value as a number (-1 when unreadable). */
long setting(const char *name)
{
	char path[64], text[64];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	return read_text(path, text, sizeof(text)) > 0 ? strtol(text, nullptr, 10) : -1;
}
long set_setting(const char *name, const char *value)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	return write_text(path, value);
}

const char MSG_HEADER[] =
    "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  "
    "cuid  cgid      stime      rtime      ctime\n";
const char SEM_HEADER[] =
    "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n";
const char SHM_HEADER[] = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  "
			  "cuid  cgid      atime      dtime      ctime        rss       swap\n";

/* The line (copied into line) after the header whose key field is key; false if none. */
bool line_for_key(const char *text, const char *header, long key, char *line, size_t size)
{
	size_t hl = strlen(header);
	if (strncmp(text, header, hl))
		return false;
	for (const char *l = text + hl; *l;) {
		const char *end = strchr(l, '\n');
		if (!end)
			return false;
		if (strtol(l, nullptr, 10) == key && size_t(end - l) + 2 <= size) {
			memcpy(line, l, size_t(end - l) + 1);
			line[end - l + 1] = 0;
			return true;
		}
		l = end + 1;
	}
	return false;
}

/* Whether text holds only the header. */
bool header_only(const char *text, const char *header)
{
	return !strcmp(text, header);
}

/* How many entries of directory dir are named name (-1 when it cannot be read). */
int entries_named(const char *dir, const char *name)
{
	static char buf[8192];
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return -1;
	int count = 0;
	for (int n; (n = getdents64(fd, buf, sizeof(buf))) > 0;)
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			count += !strcmp(d->d_name, name);
			at += d->d_reclen;
		}
	close(fd);
	return count;
}

const char *const LIMIT_NAMES[] = {"shmmax",          "shmall", "shmmni",
				   "shm_rmid_forced", "msgmax", "auto_msgmni",
				   "msgmni",          "msgmnb", "sem"};

/* Each limit setting listed once in /proc/sys/kernel. */
bool limits_listed_once()
{
	for (const char *name : LIMIT_NAMES)
		if (entries_named("/proc/sys/kernel", name) != 1)
			return false;
	return true;
}

/* The real time in seconds. */
unsigned long long seconds_now()
{
	timespec ts = {};
	return clock_gettime(CLOCK_REALTIME, &ts) == 0 ? (unsigned long long)ts.tv_sec : 0;
}

/*
 * The three listings after creating a queue, a semaphore set and a
 * segment. Their times lie between the clock's readings before and after
 * (the first second after start-up reads 0).
 */
void listings()
{
	static char text[8192];
	char line[256], again[256];
	unsigned long long t0 = seconds_now();
	long q = msgget(0x5150, CREAT | 0640);
	long sem = k(NR_SEMGET, 0x5151, 3, CREAT | 0604);
	long seg = k(NR_SHMGET, 0x5152, 5000, CREAT | 0660);
	CHECK(q >= 0 && sem >= 0 && seg >= 0);
	CHECK(send(q, 7, 10) == 0 && send(q, 8, 20) == 0);
	long at = shmat(seg, 0, 0);
	CHECK(attached(at));
	if (attached(at))
		*reinterpret_cast<volatile char *>(at) = 1;
	long me = getpid();
	unsigned long long t1 = seconds_now();
	auto between = [t0, t1](unsigned long long t) { return t >= t0 && t <= t1; };

	CHECK(read_text("/proc/sysvipc/msg", text, sizeof(text)) > 0);
	if (CHECK(line_for_key(text, MSG_HEADER, 0x5150, line, sizeof(line)))) {
		long key, id, pid_s, pid_r;
		unsigned mode, uid, gid, cuid, cgid;
		unsigned long cbytes, qnum;
		unsigned long long st, rt, ct;
		CHECK(sscanf(line, "%ld %ld %o %lu %lu %ld %ld %u %u %u %u %llu %llu %llu", &key,
			     &id, &mode, &cbytes, &qnum, &pid_s, &pid_r, &uid, &gid, &cuid, &cgid,
			     &st, &rt, &ct) == 14);
		CHECK(id == q && mode == 0640 && cbytes == 30 && qnum == 2);
		CHECK(pid_s == me && pid_r == 0 && uid == 0 && gid == 0 && cuid == 0 && cgid == 0);
		CHECK(between(st) && rt == 0 && between(ct));
		/* Every column has the listing's own width. */
		snprintf(
		    again, sizeof(again),
		    "%10ld %10ld  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n",
		    key, id, mode, cbytes, qnum, unsigned(pid_s), unsigned(pid_r), uid, gid, cuid,
		    cgid, st, rt, ct);
		CHECK(!strcmp(line, again));
	}

	CHECK(read_text("/proc/sysvipc/sem", text, sizeof(text)) > 0);
	if (CHECK(line_for_key(text, SEM_HEADER, 0x5151, line, sizeof(line)))) {
		long key, id;
		unsigned mode, nsems, uid, gid, cuid, cgid;
		unsigned long long ot, ct;
		CHECK(sscanf(line, "%ld %ld %o %u %u %u %u %u %llu %llu", &key, &id, &mode, &nsems,
			     &uid, &gid, &cuid, &cgid, &ot, &ct) == 10);
		CHECK(id == sem && mode == 0604 && nsems == 3 && ot == 0 && between(ct));
		snprintf(again, sizeof(again),
			 "%10ld %10ld  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", key, id, mode,
			 nsems, uid, gid, cuid, cgid, ot, ct);
		CHECK(!strcmp(line, again));
	}

	CHECK(read_text("/proc/sysvipc/shm", text, sizeof(text)) > 0);
	if (CHECK(line_for_key(text, SHM_HEADER, 0x5152, line, sizeof(line)))) {
		long key, id, cpid, lpid;
		unsigned mode, uid, gid, cuid, cgid;
		unsigned long size, nattch, rss, swap;
		unsigned long long atime, dtime, ctime;
		CHECK(sscanf(line, "%ld %ld %o %lu %ld %ld %lu %u %u %u %u %llu %llu %llu %lu %lu",
			     &key, &id, &mode, &size, &cpid, &lpid, &nattch, &uid, &gid, &cuid,
			     &cgid, &atime, &dtime, &ctime, &rss, &swap) == 16);
		CHECK(id == seg && mode == 0660 && size == 5000 && nattch == 1);
		CHECK(cpid == me && lpid == me && between(atime) && dtime == 0 && between(ctime));
		/* One page touched: its bytes are resident; nothing is swapped. */
		CHECK(rss == 4096 && swap == 0);
		snprintf(
		    again, sizeof(again),
		    "%10ld %10ld  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu "
		    "%10lu %10lu\n",
		    key, id, mode, size, unsigned(cpid), unsigned(lpid), nattch, uid, gid, cuid,
		    cgid, atime, dtime, ctime, rss, swap);
		CHECK(!strcmp(line, again));
	}
	CHECK(k(NR_SHMDT, at) == 0);
	CHECK(k(NR_SHMCTL, seg, RMID, 0) == 0);
	CHECK(k(NR_SEMCTL, sem, 0, RMID, 0) == 0);

	/* Read in small pieces, a listing resumes where it stopped: the same text as in one go. */
	long extra[3];
	for (long &e : extra)
		e = msgget(0, 0600);
	CHECK(msgrm(extra[1]) == 0);
	static char pieces[8192];
	long whole = read_text("/proc/sysvipc/msg", text, sizeof(text));
	int fd = open("/proc/sysvipc/msg", O_RDONLY);
	long got = 0;
	for (ssize_t n;
	     fd >= 0 && got < long(sizeof(pieces)) - 37 && (n = read(fd, pieces + got, 37)) > 0;)
		got += n;
	if (fd >= 0)
		close(fd);
	CHECK(whole > long(strlen(MSG_HEADER)) && got == whole &&
	      !memcmp(text, pieces, size_t(got)));
	CHECK(msgrm(extra[0]) == 0 && msgrm(extra[2]) == 0);

	CHECK(entries_named("/proc/sysvipc", "msg") == 1 &&
	      entries_named("/proc/sysvipc", "sem") == 1 &&
	      entries_named("/proc/sysvipc", "shm") == 1);

	/* A listing opened here keeps showing this namespace in a child that left it. */
	fd = open("/proc/sysvipc/msg", O_RDONLY);
	CHECK(fd >= 0);
	pid_t pid = fork();
	if (!pid) {
		if (k(NR_UNSHARE, NEWIPC))
			_exit(2);
		if (read_fd_text(fd, text, sizeof(text)) <= 0 ||
		    !line_for_key(text, MSG_HEADER, 0x5150, line, sizeof(line)))
			_exit(3);
		/* Opened in the new namespace: no queues, the header alone. */
		if (read_text("/proc/sysvipc/msg", text, sizeof(text)) <= 0 ||
		    !header_only(text, MSG_HEADER))
			_exit(4);
		if (read_text("/proc/sysvipc/sem", text, sizeof(text)) <= 0 ||
		    !header_only(text, SEM_HEADER))
			_exit(5);
		_exit(0);
	}
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st));
	if (!CHECK(WEXITSTATUS(st) == 0))
		printf("listings: step %d\n", WEXITSTATUS(st));
	close(fd);

	/* Process ids as the opener's process-id namespace sees them. */
	pid = pid_t(k(NR_CLONE, SIGCHLD | NEWPID, 0, 0, 0, 0));
	if (!pid) {
		long own = msgget(0x5153, CREAT | 0600);
		if (own < 0 || send(own, 1, 1) != 0)
			_exit(2);
		if (read_text("/proc/sysvipc/msg", text, sizeof(text)) <= 0 ||
		    !line_for_key(text, MSG_HEADER, 0x5153, line, sizeof(line)))
			_exit(3);
		long key, id, lspid;
		unsigned mode;
		unsigned long cbytes, qnum;
		if (sscanf(line, "%ld %ld %o %lu %lu %ld", &key, &id, &mode, &cbytes, &qnum,
			   &lspid) != 6)
			_exit(4);
		_exit(lspid == 1 ? 0 : 5);
	}
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st));
	if (!CHECK(WEXITSTATUS(st) == 0))
		printf("listings in a pid namespace: step %d\n", WEXITSTATUS(st));
	long other = msgget(0x5153, 0);
	CHECK(read_text("/proc/sysvipc/msg", text, sizeof(text)) > 0);
	if (CHECK(line_for_key(text, MSG_HEADER, 0x5153, line, sizeof(line)))) {
		long key, id, lspid = 0;
		unsigned mode;
		unsigned long cbytes, qnum;
		CHECK(sscanf(line, "%ld %ld %o %lu %lu %ld", &key, &id, &mode, &cbytes, &qnum,
			     &lspid) == 6);
		CHECK(id == other && lspid == pid);
	}
	CHECK(msgrm(other) == 0);
	CHECK(msgrm(q) == 0);
	CHECK(read_text("/proc/sysvipc/msg", text, sizeof(text)) > 0);
	CHECK(!line_for_key(text, MSG_HEADER, 0x5150, line, sizeof(line)));
}

/*
 * The limit settings of a namespace of its own: the defaults, writes that
 * stay in it, the "sem" and "auto_msgmni" rules, and the orphan sweep and
 * exit removal of "shm_rmid_forced" there. Exits with the failed step.
 */
int own_settings()
{
	char text[64];
	if (!limits_listed_once())
		return 9;
	if (setting("msgmax") != 8192 || setting("msgmni") != 32000 || setting("shmmni") != 4096)
		return 10;
	if (set_setting("msgmax", "50") || setting("msgmax") != 50)
		return 11;
	long q = msgget(0, 0600);
	if (q < 0 || send(q, 1, 51) != -EINVAL || send(q, 1, 50) != 0)
		return 12;
	/* A set count out of range fails and keeps the three values before it. */
	if (set_setting("sem", "250 32000 32 40000") != -ERANGE)
		return 13;
	if (read_text("/proc/sys/kernel/sem", text, sizeof(text)) <= 0 ||
	    strcmp(text, "250\t32000\t32\t32000\n"))
		return 14;
	if (set_setting("auto_msgmni", "2") != -EINVAL || set_setting("auto_msgmni", "1") ||
	    setting("auto_msgmni") != 0)
		return 15;
	/* A segment outlives its creator while forced removal is off... */
	pid_t pid = fork();
	if (!pid)
		_exit(k(NR_SHMGET, 0x0d0d, 4096, CREAT | 0600) >= 0 ? 0 : 1);
	int st = -1;
	if (waitpid(pid, &st, 0) != pid || st != 0 || k(NR_SHMGET, 0x0d0d, 4096, 0) < 0)
		return 16;
	/* ...and goes when it is switched on; later orphans go at their creator's exit. */
	if (set_setting("shm_rmid_forced", "1") || k(NR_SHMGET, 0x0d0d, 4096, 0) != -ENOENT)
		return 17;
	pid = fork();
	if (!pid)
		_exit(k(NR_SHMGET, 0x0d0e, 4096, CREAT | 0600) >= 0 ? 0 : 1);
	if (waitpid(pid, &st, 0) != pid || st != 0 || k(NR_SHMGET, 0x0d0e, 4096, 0) != -ENOENT)
		return 18;
	/* With no bound on operations per call, a count whose array size overflows is refused. */
	if (set_setting("sem", "250 32000 2147483647 128"))
		return 19;
	long set = k(NR_SEMGET, 0, 1, 0600);
	sembuf op = {0, 1, 0};
	if (set < 0 || k(NR_SEMTIMEDOP, set, long(&op), 0x2aaaaaab, 0) != -ENOMEM)
		return 20;
	return 0;
}

void namespace_settings()
{
	long before = setting("msgmax");
	CHECK(before == 8192);
	CHECK(limits_listed_once());
	CHECK(set_setting("msgmni", "1000") == 0 && setting("msgmni") == 1000);
	pid_t pid = pid_t(k(NR_CLONE, SIGCHLD | NEWIPC, 0, 0, 0, 0));
	if (!pid)
		_exit(own_settings());
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st));
	if (!CHECK(WEXITSTATUS(st) == 0))
		printf("namespace settings: step %d\n", WEXITSTATUS(st));
	/* Nothing written there reached this namespace. */
	CHECK(setting("msgmax") == 8192 && setting("msgmni") == 1000);
	CHECK(setting("shm_rmid_forced") == 0);
	CHECK(set_setting("msgmni", "32000") == 0);
	/* A bound is kept here too. */
	CHECK(set_setting("shm_rmid_forced", "2") == -EINVAL);

	/* Entering another process's namespace brings its objects and its settings. */
	int ready[2], go[2];
	CHECK(pipe(ready) == 0 && pipe(go) == 0);
	pid = pid_t(k(NR_CLONE, SIGCHLD | NEWIPC, 0, 0, 0, 0));
	if (!pid) {
		char b = 0;
		if (msgget(0x888, CREAT | 0600) < 0 || set_setting("msgmax", "77"))
			_exit(1);
		(void)!write(ready[1], "r", 1);
		(void)!read(go[0], &b, 1);
		_exit(0);
	}
	char b = 0;
	CHECK(read(ready[0], &b, 1) == 1);
	pid_t entering = fork();
	if (!entering) {
		/* By the process's handle: namespace files wait for their file system. */
		int fd = pidfd_open(pid, 0);
		if (fd < 0 || msgget(0x888, 0) != -ENOENT)
			_exit(2);
		if (k(NR_SETNS, fd, NEWIPC))
			_exit(3);
		if (msgget(0x888, 0) < 0)
			_exit(4);
		_exit(setting("msgmax") == 77 ? 0 : 5);
	}
	CHECK(waitpid(entering, &st, 0) == entering && WIFEXITED(st));
	if (!CHECK(WEXITSTATUS(st) == 0))
		printf("entering a namespace: step %d\n", WEXITSTATUS(st));
	(void)!write(go[1], "g", 1);
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(setting("msgmax") == 8192);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);

	/* Another user reads the settings and cannot write them. */
	pid = fork();
	if (!pid) {
		if (setuid(1000))
			_exit(2);
		if (setting("msgmax") != 8192)
			_exit(3);
		_exit(write_text("/proc/sys/kernel/msgmax", "1") == -EACCES ? 0 : 4);
	}
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st));
	if (!CHECK(WEXITSTATUS(st) == 0))
		printf("settings as another user: step %d\n", WEXITSTATUS(st));
}

} // namespace

int main(int, char **, char **)
{
	const char *forced = getenv("SHM_RMID_FORCED");
	if (forced && forced[0] == '1') {
		forced_removal();
		return check::finish("sysvipc");
	}
	identifiers();
	message_sizes();
	selection_by_type();
	receiver_too_small();
	semaphore_waiters();
	semaphore_values();
	shared_memory();
	own_namespace();
	listings();
	namespace_settings();
	return check::finish("sysvipc");
}
