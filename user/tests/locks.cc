/*
 * File locks between a parent and a child on one file: record locks
 * (conflicts, waiting, reports, merging and splitting, deadlocks, the
 * drop at close), open-file locks, whole-file locks, /proc/locks, the
 * descriptor information's lock lines, leases, and delegations broken by
 * attribute changes.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr int GETLK = 5, SETLK = 6, SETLKW = 7, GETLK64 = 12, SETLK64 = 13;
constexpr int OFD_GETLK = 36, OFD_SETLK = 37;
constexpr int RDLCK = 0, WRLCK = 1, UNLCK = 2;
constexpr long CALL_FLOCK = 143;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
const char *const path = "/locks-file";

struct lock32 {
	short type, whence;
	int start, len, pid;
};
static_assert(sizeof(lock32) == 16);

struct lock64 {
	short type, whence;
	int pad;
	long long start, len;
	int pid, pad2;
};
static_assert(sizeof(lock64) == 32);

/* fcntl with a 16-byte record: 0 or the negative error. */
long lk(int fd, int cmd, short type, int start, int len, lock32 *out = nullptr)
{
	lock32 l = {type, 0, start, len, 0};
	long r =
	    call_kernel(CALL_FCNTL64, fd, cmd, long(reinterpret_cast<unsigned long>(&l)), 0, 0, 0);
	if (out)
		*out = l;
	return r;
}

long lk64(int fd, int cmd, short type, long long start, long long len, lock64 *out = nullptr)
{
	lock64 l = {type, 0, 0, start, len, 0, 0};
	long r =
	    call_kernel(CALL_FCNTL64, fd, cmd, long(reinterpret_cast<unsigned long>(&l)), 0, 0, 0);
	if (out)
		*out = l;
	return r;
}

long flock(int fd, int op)
{
	return call_kernel(CALL_FLOCK, fd, op, 0, 0, 0, 0);
}

void pause_ms(long ms)
{
	timespec t = {0, ms * 1000000};
	(void)nanosleep(&t, nullptr);
}

/* A child that runs body with the two ends of the talk pipes. */
struct talk {
	int to_child[2], to_parent[2];
};

void close_talk(talk *t)
{
	close(t->to_child[0]);
	close(t->to_child[1]);
	close(t->to_parent[0]);
	close(t->to_parent[1]);
}

void say(int fd, char c)
{
	CHECK(write(fd, &c, 1) == 1);
}

char hear(int fd)
{
	char c = 0;
	return read(fd, &c, 1) == 1 ? c : 0;
}

int open_file()
{
	return open(path, O_RDWR);
}

/* Waiting and reports: the child holds a read lock on 0-9. */
void conflicts()
{
	talk t;
	CHECK(pipe(t.to_child) == 0 && pipe(t.to_parent) == 0);
	pid_t child = fork();
	if (!child) {
		int fd = open_file();
		CHECK(lk(fd, SETLK, RDLCK, 0, 10) == 0);
		say(t.to_parent[1], 'l');
		CHECK(hear(t.to_child[0]) == 'w');
		/* The parent waits in SETLKW: the byte comes before the unlock. */
		pause_ms(20);
		say(t.to_parent[1], 'u');
		CHECK(lk(fd, SETLK, UNLCK, 0, 10) == 0);
		_exit(check::failed ? 1 : 0);
	}
	int fd = open_file();
	CHECK(hear(t.to_parent[0]) == 'l');
	CHECK(lk(fd, SETLK, WRLCK, 5, 10) == -EAGAIN);
	lock32 got;
	CHECK(lk(fd, GETLK, WRLCK, 0, 0, &got) == 0);
	CHECK(got.type == RDLCK && got.pid == child && got.start == 0 && got.len == 10 &&
	      got.whence == 0);
	/* A read lock does not conflict with a read lock. */
	CHECK(lk(fd, GETLK, RDLCK, 0, 0, &got) == 0 && got.type == UNLCK);
	say(t.to_child[1], 'w');
	CHECK(lk(fd, SETLKW, WRLCK, 5, 10) == 0);
	int fl = fcntl(t.to_parent[0], F_GETFL, 0);
	CHECK(fcntl(t.to_parent[0], F_SETFL, fl | O_NONBLOCK) == 0);
	CHECK(hear(t.to_parent[0]) == 'u');
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	CHECK(lk(fd, SETLK, UNLCK, 0, 0) == 0);
	close(fd);
	close_talk(&t);
}

/* Merging and splitting as the other process sees them. */
void ranges()
{
	int fd = open_file();
	CHECK(lk(fd, SETLK, WRLCK, 0, 10) == 0);
	CHECK(lk(fd, SETLK, WRLCK, 10, 10) == 0);
	pid_t me = getpid();
	pid_t child = fork();
	if (!child) {
		int cfd = open_file();
		lock32 got;
		CHECK(lk(cfd, GETLK, RDLCK, 0, 0, &got) == 0);
		CHECK(got.type == WRLCK && got.start == 0 && got.len == 20 && got.pid == me);
		_exit(check::failed ? 1 : 0);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	CHECK(lk(fd, SETLK, UNLCK, 5, 10) == 0);
	child = fork();
	if (!child) {
		int cfd = open_file();
		struct {
			int start, len;
			short type;
			int at, at_len;
		} const cases[] = {
		    {0, 0, WRLCK, 0, 5},    /* the first piece */
		    {5, 10, WRLCK, 0, 0},   /* the hole: free */
		    {10, 0, WRLCK, 15, 5},  /* the second piece */
		    {20, 100, WRLCK, 0, 0}, /* past both */
		};
		for (const auto &c : cases) {
			lock32 got;
			CHECK(lk(cfd, GETLK, RDLCK, c.start, c.len, &got) == 0);
			if (c.at_len)
				CHECK(got.type == c.type && got.start == c.at &&
				      got.len == c.at_len);
			else
				CHECK(got.type == UNLCK);
		}
		_exit(check::failed ? 1 : 0);
	}
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	CHECK(lk(fd, SETLK, UNLCK, 0, 0) == 0);
	close(fd);
}

/* Crossed waits: the second waiter is told of the deadlock. */
void deadlock()
{
	talk t;
	CHECK(pipe(t.to_child) == 0 && pipe(t.to_parent) == 0);
	int fd = open_file();
	CHECK(lk(fd, SETLK, WRLCK, 0, 1) == 0);
	pid_t child = fork();
	if (!child) {
		int cfd = open_file();
		CHECK(lk(cfd, SETLK, WRLCK, 1, 1) == 0);
		say(t.to_parent[1], 'l');
		/* Blocks on byte 0 until the parent, refused, unlocks it. */
		CHECK(lk(cfd, SETLKW, WRLCK, 0, 1) == 0);
		CHECK(lk(cfd, SETLK, UNLCK, 0, 0) == 0);
		_exit(check::failed ? 1 : 0);
	}
	CHECK(hear(t.to_parent[0]) == 'l');
	/* Let the child queue behind byte 0. */
	pause_ms(30);
	CHECK(lk(fd, SETLKW, WRLCK, 1, 1) == -EDEADLK);
	CHECK(lk(fd, SETLK, UNLCK, 0, 1) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	close(fd);
	close_talk(&t);
}

/* Owners: open files for open-file locks, the process for record locks. */
void owners()
{
	int a = open_file(), b = open_file();
	CHECK(lk64(a, OFD_SETLK, WRLCK, 0, 10) == 0);
	CHECK(lk64(b, OFD_SETLK, WRLCK, 5, 10) == -EAGAIN);
	lock64 got;
	/* Type 2 with the open-file test reports one's own lock. */
	CHECK(lk64(a, OFD_GETLK, UNLCK, 0, 0, &got) == 0);
	CHECK(got.type == WRLCK && got.start == 0 && got.len == 10 && got.pid == -1);
	CHECK(lk64(b, OFD_GETLK, WRLCK, 0, 0, &got) == 0 && got.type == WRLCK && got.pid == -1);
	CHECK(lk(a, GETLK, UNLCK, 0, 0) == -EINVAL);
	/* A non-zero pid is refused by the open-file commands. */
	lock64 bad = {WRLCK, 0, 0, 0, 1, 1, 0};
	CHECK(call_kernel(CALL_FCNTL64, a, OFD_SETLK, long(reinterpret_cast<unsigned long>(&bad)),
			  0, 0, 0) == -EINVAL);
	CHECK(lk64(a, OFD_SETLK, UNLCK, 0, 0) == 0);

	/* Record locks through two descriptors of one process do not conflict. */
	CHECK(lk(a, SETLK, WRLCK, 0, 10) == 0);
	CHECK(lk(b, SETLK, WRLCK, 5, 10) == 0);
	/* Closing either drops all of them. */
	close(b);
	pid_t child = fork();
	if (!child) {
		int cfd = open_file();
		lock32 l;
		CHECK(lk(cfd, GETLK, WRLCK, 0, 0, &l) == 0 && l.type == UNLCK);
		_exit(check::failed ? 1 : 0);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);

	/* Bad records. */
	struct {
		short type, whence;
		int start, len;
		long err;
	} const bad_cases[] = {
	    {3, 0, 0, 0, -EINVAL},      /* type */
	    {WRLCK, 3, 0, 0, -EINVAL},  /* whence */
	    {WRLCK, 0, -1, 0, -EINVAL}, /* negative start */
	    {WRLCK, 0, 5, -6, -EINVAL}, /* a range before 0 */
	};
	for (const auto &c : bad_cases) {
		lock32 l = {c.type, c.whence, c.start, c.len, 0};
		CHECK(call_kernel(CALL_FCNTL64, a, SETLK, long(reinterpret_cast<unsigned long>(&l)),
				  0, 0, 0) == c.err);
	}
	int ro = open(path, O_RDONLY);
	CHECK(lk(ro, SETLK, WRLCK, 0, 1) == -EBADF);
	CHECK(lk(ro, SETLK, RDLCK, 0, 1) == 0);
	close(ro);
	close(a);
}

/* A lock past 2 GB: the 16-byte test cannot report it, the 32-byte one does. */
void large_offsets()
{
	talk t;
	CHECK(pipe(t.to_child) == 0 && pipe(t.to_parent) == 0);
	pid_t child = fork();
	if (!child) {
		int fd = open_file();
		CHECK(lk64(fd, SETLK64, WRLCK, 0x80000000ll, 0) == 0);
		say(t.to_parent[1], 'l');
		CHECK(hear(t.to_child[0]) == 'd');
		_exit(check::failed ? 1 : 0);
	}
	int fd = open_file();
	CHECK(hear(t.to_parent[0]) == 'l');
	CHECK(lk(fd, GETLK, WRLCK, 0, 0) == -EOVERFLOW);
	lock64 got;
	CHECK(lk64(fd, GETLK64, WRLCK, 0, 0, &got) == 0);
	CHECK(got.type == WRLCK && got.start == 0x80000000ll && got.len == 0 && got.pid == child);
	say(t.to_child[1], 'd');
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	close(fd);
	close_talk(&t);
}

/* Whole-file locks. */
void whole_file()
{
	int a = open_file(), b = open_file(), c = open_file();
	CHECK(flock(a, LOCK_SH) == 0);
	CHECK(flock(b, LOCK_SH) == 0);
	CHECK(flock(c, LOCK_EX | LOCK_NB) == -EWOULDBLOCK);
	CHECK(flock(a, 3) == -EINVAL);
	CHECK(flock(a, 0x20) == 0);
	CHECK(flock(77, LOCK_SH) == -EBADF);
	/* An upgrade that fails has dropped the shared lock already. */
	CHECK(flock(a, LOCK_EX | LOCK_NB) == -EWOULDBLOCK);
	CHECK(flock(b, LOCK_UN) == 0);
	CHECK(flock(c, LOCK_EX | LOCK_NB) == 0);
	CHECK(flock(a, LOCK_SH | LOCK_NB) == -EWOULDBLOCK);
	/* The final close of c's open file releases its lock. */
	close(c);
	CHECK(flock(a, LOCK_EX | LOCK_NB) == 0);
	close(a);
	close(b);
}

/* /proc/locks: the child's lock, then the parent waiting behind it. */
void listing()
{
	struct stat64 st;
	CHECK(stat64(path, &st) == 0);
	talk t;
	CHECK(pipe(t.to_child) == 0 && pipe(t.to_parent) == 0);
	pid_t parent = getpid();
	pid_t child = fork();
	if (!child) {
		int fd = open_file();
		CHECK(lk(fd, SETLK, WRLCK, 0, 0) == 0);
		char held[96], waiter[96];
		unsigned major = unsigned(st.st_dev >> 8) & 0xfff,
			 minor = unsigned(st.st_dev) & 0xff;
		(void)snprintf(held, sizeof(held),
			       "1: POSIX  ADVISORY  WRITE %d %02x:%02x:%llu 0 EOF\n", getpid(),
			       major, minor, st.st_ino);
		(void)snprintf(waiter, sizeof(waiter),
			       "1: -> POSIX  ADVISORY  WRITE %d %02x:%02x:%llu 0 EOF\n", parent,
			       major, minor, st.st_ino);
		char text[512];
		int pl = open("/proc/locks", O_RDONLY);
		long n = read(pl, text, sizeof(text) - 1);
		text[n > 0 ? n : 0] = 0;
		CHECK(strcmp(text, held) == 0);
		close(pl);
		say(t.to_parent[1], 'l');
		bool seen = false;
		for (int i = 0; i < 50 && !seen; i++) {
			pause_ms(5);
			pl = open("/proc/locks", O_RDONLY);
			n = read(pl, text, sizeof(text) - 1);
			text[n > 0 ? n : 0] = 0;
			close(pl);
			seen = strstr(text, waiter) != nullptr;
		}
		CHECK(seen && strstr(text, held) == text);
		_exit(check::failed ? 1 : 0);
	}
	int fd = open_file();
	CHECK(hear(t.to_parent[0]) == 'l');
	/* Granted when the child's exit closes its file. */
	CHECK(lk(fd, SETLKW, WRLCK, 0, 0) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	close(fd);
	close_talk(&t);
}

/* The whole file into buf (NUL-terminated); false when it cannot be read. */
bool read_text(const char *name, char *buf, size_t size)
{
	int fd = open(name, O_RDONLY);
	if (fd < 0)
		return false;
	long n = read(fd, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	close(fd);
	return n > 0;
}

/*
 * The descriptor information's lock lines: a descriptor shows its own open
 * file's whole-file lock, then the record lock of the table it is in, and a
 * second open file of the same inode sees only the table's lock. Another
 * process reading them sees the same lines (the owner is the shown table).
 */
void descriptor_lock_lines()
{
	struct stat64 st;
	CHECK(stat64(path, &st) == 0);
	int a = open_file(), b = open_file();
	CHECK(lk(a, SETLK, WRLCK, 10, 90) == 0);
	CHECK(flock(b, LOCK_SH) == 0);
	unsigned major = unsigned(st.st_dev >> 8) & 0xfff, minor = unsigned(st.st_dev) & 0xff;
	char posix[128], whole[128], expect_a[192], expect_b[320], got[512], name[64];
	(void)snprintf(posix, sizeof(posix), "POSIX  ADVISORY  WRITE %d %02x:%02x:%llu 10 99\n",
		       getpid(), major, minor, st.st_ino);
	(void)snprintf(whole, sizeof(whole), "FLOCK  ADVISORY  READ %d %02x:%02x:%llu 0 EOF\n",
		       getpid(), major, minor, st.st_ino);
	(void)snprintf(expect_a, sizeof(expect_a), "lock:\t1: %s", posix);
	(void)snprintf(expect_b, sizeof(expect_b), "lock:\t1: %slock:\t2: %s", whole, posix);

	(void)snprintf(name, sizeof(name), "/proc/self/fdinfo/%d", a);
	CHECK(read_text(name, got, sizeof(got)));
	const char *lines = strstr(got, "lock:");
	CHECK(strstr(got, "flags:\t") && lines && strcmp(lines, expect_a) == 0);
	(void)snprintf(name, sizeof(name), "/proc/self/fdinfo/%d", b);
	CHECK(read_text(name, got, sizeof(got)));
	lines = strstr(got, "lock:");
	CHECK(lines && strcmp(lines, expect_b) == 0);

	pid_t parent = getpid();
	pid_t child = fork();
	if (!child) {
		char text[512], other[64];
		(void)snprintf(other, sizeof(other), "/proc/%d/fdinfo/%d", parent, b);
		bool same = read_text(other, text, sizeof(text)) && strstr(text, "lock:") &&
			    strcmp(strstr(text, "lock:"), expect_b) == 0;
		_exit(same ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);

	/* Unlocked, the lines go. */
	CHECK(lk(a, SETLK, UNLCK, 0, 0) == 0);
	CHECK(flock(b, LOCK_UN) == 0);
	(void)snprintf(name, sizeof(name), "/proc/self/fdinfo/%d", b);
	CHECK(read_text(name, got, sizeof(got)) && !strstr(got, "lock:"));
	close(a);
	close(b);
}

constexpr int SETLEASE = 1024, GETLEASE = 1025, SET_DELEGATION = 1040;
constexpr int SIGIO_NUMBER = 29;
constinit volatile int sigio_count = 0;

void on_sigio(int)
{
	sigio_count = sigio_count + 1;
}

long fc(int fd, int cmd, long arg)
{
	return call_kernel(CALL_FCNTL64, fd, cmd, arg, 0, 0, 0);
}

/* Waits (a little at a time) for a SIGIO beyond count. */
bool sigio_after(int count)
{
	for (int i = 0; i < 100 && sigio_count == count; i++)
		pause_ms(5);
	return sigio_count > count;
}

/* A child that opens the file with flags and reports 'o' on the pipe when the open returned. */
pid_t opener(int report, int flags)
{
	pid_t child = fork();
	if (!child) {
		int fd = open(path, flags);
		say(report, fd >= 0 ? 'o' : 'e');
		_exit(0);
	}
	return child;
}

void leases()
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_sigio);
	CHECK(sigaction(SIGIO_NUMBER, &act, nullptr) == 0);
	int report[2];
	CHECK(pipe(report) == 0);
	int fl = fcntl(report[0], F_GETFL, 0);
	CHECK(fcntl(report[0], F_SETFL, fl | O_NONBLOCK) == 0);

	int fd = open(path, O_RDONLY);
	CHECK(fc(fd, GETLEASE, 0) == UNLCK);
	int w = open(path, O_WRONLY);
	CHECK(fc(fd, SETLEASE, RDLCK) == -EAGAIN);
	close(w);
	CHECK(fc(fd, SETLEASE, RDLCK) == 0);
	CHECK(fc(fd, GETLEASE, 0) == RDLCK);
	CHECK(fc(fd, SETLEASE, 3) == -EINVAL);

	/* A writer: told by SIGIO, and kept waiting until the lease goes. */
	int seen = sigio_count;
	pid_t child = fork();
	if (!child) {
		CHECK(open(path, O_WRONLY | O_NONBLOCK) == -1 && errno == EWOULDBLOCK);
		int cfd = open(path, O_WRONLY);
		say(report[1], cfd >= 0 ? 'o' : 'e');
		_exit(check::failed ? 1 : 0);
	}
	CHECK(sigio_after(seen));
	pause_ms(20);
	char c = 0;
	CHECK(read(report[0], &c, 1) == -1 && errno == EAGAIN);
	/* Being broken, the lease reports its coming type. */
	CHECK(fc(fd, GETLEASE, 0) == UNLCK);
	CHECK(fc(fd, SETLEASE, UNLCK) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	CHECK(read(report[0], &c, 1) == 1 && c == 'o');
	CHECK(fc(fd, SETLEASE, UNLCK) == -EAGAIN);

	/* A reader downgrades a write lease. */
	CHECK(fc(fd, SETLEASE, WRLCK) == 0);
	CHECK(fc(fd, GETLEASE, 0) == WRLCK);
	seen = sigio_count;
	child = opener(report[1], O_RDONLY);
	CHECK(sigio_after(seen));
	CHECK(fc(fd, GETLEASE, 0) == RDLCK);
	CHECK(read(report[0], &c, 1) == -1 && errno == EAGAIN);
	CHECK(fc(fd, SETLEASE, RDLCK) == 0);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(read(report[0], &c, 1) == 1 && c == 'o');
	CHECK(fc(fd, GETLEASE, 0) == RDLCK);
	/* The final close removes the lease: a writer opens at once. */
	close(fd);
	w = open(path, O_WRONLY | O_NONBLOCK);
	CHECK(w >= 0);
	close(w);

	/* Refusals. */
	int dir = open("/", O_RDONLY);
	CHECK(fc(dir, SETLEASE, RDLCK) == -EINVAL);
	close(dir);
	fd = open(path, O_RDONLY);
	struct {
		unsigned flags;
		unsigned short type, pad;
	} deleg = {1, RDLCK, 0};
	CHECK(fc(fd, SET_DELEGATION, long(reinterpret_cast<unsigned long>(&deleg))) == -EINVAL);
	child = fork();
	if (!child) {
		CHECK(setuid(1000) == 0);
		int cfd = open(path, O_RDONLY);
		CHECK(cfd >= 0 && fc(cfd, SETLEASE, RDLCK) == -EACCES);
		_exit(check::failed ? 1 : 0);
	}
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	close(fd);
	close(report[0]);
	close(report[1]);
}

/*
 * An attribute change by another process breaks a delegation: the holder is
 * told by SIGIO and the change waits until the delegation goes.
 */
void delegation_breaks()
{
	int report[2];
	CHECK(pipe(report) == 0);
	int fl = fcntl(report[0], F_GETFL, 0);
	CHECK(fcntl(report[0], F_SETFL, fl | O_NONBLOCK) == 0);
	int fd = open(path, O_RDONLY);
	struct {
		unsigned flags;
		unsigned short type, pad;
	} deleg = {0, RDLCK, 0};
	CHECK(fc(fd, SET_DELEGATION, long(reinterpret_cast<unsigned long>(&deleg))) == 0);
	int seen = sigio_count;
	pid_t child = fork();
	if (!child) {
		int r = chmod(path, 0600);
		say(report[1], r == 0 ? 'c' : 'e');
		_exit(0);
	}
	CHECK(sigio_after(seen));
	pause_ms(20);
	char c = 0;
	CHECK(read(report[0], &c, 1) == -1 && errno == EAGAIN);
	deleg.type = UNLCK;
	CHECK(fc(fd, SET_DELEGATION, long(reinterpret_cast<unsigned long>(&deleg))) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	CHECK(read(report[0], &c, 1) == 1 && c == 'c');
	struct stat64 st;
	CHECK(stat64(path, &st) == 0 && (st.st_mode & 0777) == 0600);
	/* Without a delegation the change is immediate. */
	CHECK(chmod(path, 0644) == 0);

	/* Name changes of the file wait the same way: a link, a rename, an unlink. */
	static const char *const second = "/locks-file-2", *const third = "/locks-file-3";
	static const struct {
		const char *what;
		int (*op)();
	} name_changes[] = {
	    {"link", [] { return link(path, second); }},
	    {"rename", [] { return rename(second, third); }},
	    {"unlink", [] { return unlink(third); }},
	};
	for (const auto &nc : name_changes) {
		deleg.type = RDLCK;
		CHECK(fc(fd, SET_DELEGATION, long(reinterpret_cast<unsigned long>(&deleg))) == 0);
		seen = sigio_count;
		child = fork();
		if (!child) {
			int r = nc.op();
			say(report[1], r == 0 ? 'c' : 'e');
			_exit(0);
		}
		bool told = sigio_after(seen);
		pause_ms(20);
		bool waited = read(report[0], &c, 1) == -1 && errno == EAGAIN;
		deleg.type = UNLCK;
		CHECK(fc(fd, SET_DELEGATION, long(reinterpret_cast<unsigned long>(&deleg))) == 0);
		CHECK(waitpid(child, &status, 0) == child && status == 0);
		bool done = read(report[0], &c, 1) == 1 && c == 'c';
		if (!told || !waited || !done)
			printf("delegation not broken by %s\n", nc.what);
		CHECK(told && waited && done);
	}
	close(fd);
	close(report[0]);
	close(report[1]);
}

bool set_setting(const char *file, const char *value)
{
	int fd = open(file, O_WRONLY);
	if (fd < 0)
		return false;
	long n = long(strlen(value));
	bool ok = write(fd, value, size_t(n)) == n;
	close(fd);
	return ok;
}

long long now_ms()
{
	timespec t = {};
	if (clock_gettime(CLOCK_MONOTONIC, &t))
		return -1;
	return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The two settings: new leases refused while disabled, and the time a holder is given. */
void lease_settings()
{
	int fd = open(path, O_RDONLY), other = open(path, O_RDONLY);
	CHECK(fc(fd, SETLEASE, RDLCK) == 0);
	CHECK(set_setting("/proc/sys/fs/leases-enable", "0\n"));
	CHECK(fc(other, SETLEASE, RDLCK) == -EINVAL);
	/* The existing lease can still be changed. */
	CHECK(fc(fd, SETLEASE, WRLCK) == 0 && fc(fd, GETLEASE, 0) == WRLCK);
	CHECK(set_setting("/proc/sys/fs/leases-enable", "1\n"));
	CHECK(fc(fd, SETLEASE, UNLCK) == 0);
	close(other);

	/* A holder that never answers loses its lease after "lease-break-time". */
	CHECK(set_setting("/proc/sys/fs/lease-break-time", "1\n"));
	CHECK(fc(fd, SETLEASE, RDLCK) == 0);
	long long start = now_ms();
	pid_t child = fork();
	if (!child) {
		int cfd = open(path, O_WRONLY);
		_exit(cfd >= 0 ? 0 : errno);
	}
	/* The holder's SIGIO interrupts its wait. */
	int status = -1;
	pid_t got = -1;
	for (int i = 0; i < 3 && got != child; i++)
		got = waitpid(child, &status, 0);
	CHECK(got == child && status == 0);
	long long took = now_ms() - start;
	CHECK(took >= 900 && took < 5000);
	CHECK(fc(fd, GETLEASE, 0) == UNLCK);
	CHECK(set_setting("/proc/sys/fs/lease-break-time", "45\n"));
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	int fd = open(path, O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	close(fd);
	conflicts();
	ranges();
	deadlock();
	owners();
	large_offsets();
	whole_file();
	listing();
	descriptor_lock_lines();
	leases();
	delegation_breaks();
	lease_settings();
	CHECK(unlink(path) == 0);
	return check::finish("locks");
}
