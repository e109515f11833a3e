/*
 * Pseudo-terminals from user space: a pair opened through /dev/ptmx, the
 * locked slave, its node, data both ways in canonical and raw mode,
 * packet mode, the window size, the slave opened from the master, the
 * hangup after the master closes, the counts of kernel/pty, a second
 * devpts mount with its own limit, and bad requests and addresses.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long GET_INDEX = 0x40045430, SET_LOCK = 0x80045431, GET_LOCK = 0x40045439,
			SET_PACKET = 0x5420, GET_PACKET = 0x40045438, SEND_SIGNAL = 0x80045436,
			OPEN_PEER = 0x20005441, FLUSH = 0x2000741F, FLOW = 0x2000741E,
			GET_WINSIZE = 0x40087468, SET_WINSIZE = 0x80087467;
constexpr int OPEN_NOCTTY = 0x100, OPEN_NONBLOCK = 0x800;
constexpr uint32_t OUT_POST = 0x1, IN_CRNL = 0x100, IN_XON = 0x200;

struct winsize_record {
	uint16_t rows, cols, xpixel, ypixel;
};

/* What fd has within a second (0 when nothing came), at most n bytes. */
ssize_t read_ready(int fd, char *buf, size_t n)
{
	pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 1000) != 1)
		return 0;
	return read(fd, buf, n);
}

/* Exactly want arrives on fd (in one piece or several) and nothing more for now. */
bool reads(int fd, const char *want, size_t len)
{
	char buf[64] = {};
	size_t got = 0;
	while (got < sizeof(buf)) {
		ssize_t n = read_ready(fd, buf + got, got < len ? len - got : sizeof(buf) - got);
		if (n <= 0)
			break;
		got += size_t(n);
		if (got >= len) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) != 1)
				break;
		}
	}
	return got == len && !memcmp(buf, want, len);
}

int read_number(const char *path)
{
	char buf[32] = {};
	int fd = open(path, O_RDONLY, 0);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	(void)close(fd);
	return n > 0 ? atoi(buf) : -1;
}

bool write_number(const char *path, int v)
{
	char buf[32];
	int len = snprintf(buf, sizeof(buf), "%d\n", v);
	int fd = open(path, O_WRONLY, 0);
	if (fd < 0)
		return false;
	bool ok = write(fd, buf, size_t(len)) == len;
	(void)close(fd);
	return ok;
}

bool file_has(const char *path, const char *text)
{
	static char buf[4096];
	int fd = open(path, O_RDONLY, 0);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	(void)close(fd);
	if (n < 0)
		return false;
	buf[n] = 0;
	return strstr(buf, text) != nullptr;
}

int open_master(const char *path)
{
	return open(path, O_RDWR | OPEN_NOCTTY, 0);
}

int unlocked_slave(int master, const char *dir)
{
	int zero = 0;
	unsigned index = 0;
	if (ioctl(master, SET_LOCK, &zero) || ioctl(master, GET_INDEX, &index))
		return -1;
	char path[64];
	snprintf(path, sizeof(path), "%s/%u", dir, index);
	return open(path, O_RDWR | OPEN_NOCTTY, 0);
}

void pair_basics()
{
	int m = open_master("/dev/ptmx");
	CHECK(m >= 0);
	unsigned index = 99;
	CHECK(ioctl(m, GET_INDEX, &index) == 0 && index == 0);
	CHECK(read_number("/proc/sys/kernel/pty/nr") == 1);

	/* Locked until the owner clears the lock. */
	int locked = 7;
	CHECK(ioctl(m, GET_LOCK, &locked) == 0 && locked == 1);
	errno = 0;
	CHECK(open("/dev/pts/0", O_RDWR | OPEN_NOCTTY, 0) == -1 && errno == EIO);
	struct stat64 st = {};
	CHECK(stat64("/dev/pts/0", &st) == 0 && st.st_rdev == 0x8800 && st.st_ino == 3 &&
	      (st.st_mode & S_IFMT) == S_IFCHR && (st.st_mode & 07777) == 0600);
	CHECK(stat64("/dev/pts/ptmx", &st) == 0 && st.st_rdev == 0x502 && st.st_ino == 2);
	int s = unlocked_slave(m, "/dev/pts");
	CHECK(s >= 0);
	CHECK(ioctl(m, GET_LOCK, &locked) == 0 && locked == 0);

	/* Canonical with echo: the line reaches the slave once complete, the echo the master. */
	CHECK(write(m, "hi", 2) == 2);
	char buf[64];
	pollfd p = {s, POLLIN, 0};
	CHECK(poll(&p, 1, 100) == 0);
	CHECK(write(m, "\n", 1) == 1);
	CHECK(reads(s, "hi\n", 3));
	CHECK(reads(m, "hi\r\n", 4));

	termios t = {};
	CHECK(ioctl(s, TCGETS, &t) == 0 && (t.c_lflag & ICANON) && (t.c_oflag & OUT_POST) &&
	      (t.c_cflag & 0x300) == 0x300);
	termios through_master = {};
	CHECK(ioctl(m, TCGETS, &through_master) == 0 && !memcmp(&t, &through_master, sizeof(t)));
	t.c_lflag &= ~ECHO;
	CHECK(ioctl(s, TCSETS, &t) == 0);
	CHECK(write(s, "x\n", 2) == 2);
	CHECK(reads(m, "x\r\n", 3));
	CHECK(write(m, "line\r", 5) == 5);
	CHECK(reads(s, "line\n", 5) && (t.c_iflag & IN_CRNL));

	/* Raw: each byte at once. */
	termios raw = t;
	raw.c_lflag &= ~(ICANON | ISIG);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	raw.c_cflag &= ~0x300u;
	CHECK(ioctl(s, TCSETS, &raw) == 0);
	CHECK(ioctl(s, TCGETS, &t) == 0 && (t.c_cflag & 0x300) == 0x300 && (t.c_cflag & 0x800));
	CHECK(write(m, "q", 1) == 1);
	CHECK(reads(s, "q", 1));
	/*
	 * A read that stops short of what is buffered leaves the rest to the
	 * next one, which must find the line free (not busy: EAGAIN here).
	 */
	static char block[200], part[200];
	for (size_t k = 0; k < sizeof(block); k++)
		block[k] = char('a' + k % 26);
	int flags = fcntl(s, F_GETFL, 0);
	CHECK(flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0);
	CHECK(write(m, block, sizeof(block)) == ssize_t(sizeof(block)));
	pollfd ready = {s, POLLIN, 0};
	CHECK(poll(&ready, 1, 1000) == 1);
	CHECK(read(s, part, 100) == 100 && !memcmp(part, block, 100));
	CHECK(read(s, part + 100, 150) == 100 && !memcmp(part, block, sizeof(block)));
	CHECK(read(s, part, 1) == -1 && errno == EAGAIN);
	CHECK(fcntl(s, F_SETFL, flags) == 0);

	/* Packet mode: a flush of the slave's input is the byte 0x01; data follows a 0 byte. */
	int one = 1, got = 0;
	CHECK(ioctl(m, SET_PACKET, &one) == 0);
	CHECK(ioctl(m, GET_PACKET, &got) == 0 && got == 1);
	CHECK(ioctl(s, FLUSH, nullptr) == 0);
	CHECK(reads(m, "\x01", 1));
	CHECK(write(s, "z", 1) == 1);
	CHECK(reads(m, "\0z", 2));
	/* A one-byte read takes only the data marker; the data stays for the next read. */
	CHECK(write(s, "zz", 2) == 2);
	char marker = 1;
	CHECK(read_ready(m, &marker, 1) == 1 && marker == 0);
	CHECK(reads(m, "\0zz", 3));
	/* Output stopped and restarted on the slave, then ^S/^Q flow control turned off. */
	CHECK(ioctl(s, FLOW, reinterpret_cast<void *>(0)) == 0);
	CHECK(reads(m, "\x04", 1));
	CHECK(ioctl(s, FLOW, reinterpret_cast<void *>(1)) == 0);
	CHECK(reads(m, "\x08", 1));
	CHECK(ioctl(s, TCGETS, &t) == 0 && (t.c_iflag & IN_XON));
	t.c_iflag &= ~IN_XON;
	CHECK(ioctl(s, TCSETS, &t) == 0);
	CHECK(reads(m, "\x10", 1));
	int zero = 0;
	CHECK(ioctl(m, SET_PACKET, &zero) == 0);

	/* The window size lives in the slave. */
	winsize_record ws = {24, 80, 0, 0}, back = {};
	CHECK(ioctl(m, SET_WINSIZE, &ws) == 0);
	CHECK(ioctl(s, GET_WINSIZE, &back) == 0 && back.rows == 24 && back.cols == 80);
	back = {};
	CHECK(ioctl(m, GET_WINSIZE, &back) == 0 && back.rows == 24);

	/* The slave as a new descriptor of the master. */
	int peer = ioctl(m, OPEN_PEER, reinterpret_cast<void *>(O_RDWR | OPEN_NOCTTY));
	CHECK(peer >= 0);
	CHECK(fstat64(peer, &st) == 0 && st.st_rdev == 0x8800);
	CHECK(write(peer, "y", 1) == 1 && reads(m, "y", 1));
	char fdinfo[64];
	snprintf(fdinfo, sizeof(fdinfo), "/proc/self/fdinfo/%d", m);
	CHECK(file_has(fdinfo, "tty-index:\t0\n"));

	/* Bad requests and addresses. */
	errno = 0;
	CHECK(ioctl(m, SEND_SIGNAL, reinterpret_cast<void *>(9)) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(m, GET_INDEX, reinterpret_cast<void *>(16)) == -1 && errno == EFAULT);
	errno = 0;
	CHECK(ioctl(m, SET_LOCK, reinterpret_cast<void *>(16)) == -1 && errno == EFAULT);
	errno = 0;
	CHECK(ioctl(s, GET_INDEX, &index) == -1 && errno == ENOTTY);
	errno = 0;
	CHECK(ioctl(s, OPEN_PEER, reinterpret_cast<void *>(O_RDWR)) == -1 && errno == EIO);
	/* A master line is reached only through the multiplexer. */
	CHECK(mknod("/pty-master0", S_IFCHR | 0600, 0x8000) == 0);
	errno = 0;
	CHECK(open_master("/pty-master0") == -1 && errno == EIO);
	CHECK(unlink("/pty-master0") == 0);

	/* After the master closes: the slave is hung up and its node is gone. */
	CHECK(close(m) == 0);
	CHECK(read(s, buf, sizeof(buf)) == 0);
	errno = 0;
	CHECK(write(s, "a", 1) == -1 && errno == EIO);
	errno = 0;
	CHECK(stat64("/dev/pts/0", &st) == -1 && errno == ENOENT);
	CHECK(read_number("/proc/sys/kernel/pty/nr") == 1);
	CHECK(close(s) == 0 && close(peer) == 0);
	CHECK(read_number("/proc/sys/kernel/pty/nr") == 0);
	CHECK(file_has("/sys/class/tty/ptmx/dev", "5:2\n"));
}

volatile int hangups, interrupts, resizes;

void on_hangup(int)
{
	hangups = hangups + 1;
}

void on_interrupt(int)
{
	interrupts = interrupts + 1;
}

void on_resize(int)
{
	resizes = resizes + 1;
}

/*
 * Closing the master while a session reads the slave as its controlling
 * terminal: the read returns 0 and the session leader gets SIGHUP.
 */
void master_close_hangs_up_session()
{
	int m = open_master("/dev/ptmx");
	int zero = 0;
	CHECK(m >= 0 && ioctl(m, SET_LOCK, &zero) == 0);
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	if (child == 0) {
		/* Only the parent holds the master, so that its close is the last. */
		(void)close(m);
		(void)close(ready[0]);
		struct sigaction act = {}, intr = {}, winch = {};
		act.handler = reinterpret_cast<unsigned long>(on_hangup);
		intr.handler = reinterpret_cast<unsigned long>(on_interrupt);
		winch.handler = reinterpret_cast<unsigned long>(on_resize);
		if (sigaction(1, &act, nullptr) || sigaction(2, &intr, nullptr) ||
		    sigaction(28, &winch, nullptr) || setsid() < 0)
			_exit(2);
		int s = open("/dev/pts/0", O_RDWR, 0);
		pid_t pgrp = -1;
		if (s < 0 || ioctl(s, TIOCGPGRP, &pgrp) || pgrp != getpid())
			_exit(3);
		(void)write(ready[1], "r", 1);
		char c;
		ssize_t n = read(s, &c, 1);
		while (n < 0 && errno == EINTR)
			n = read(s, &c, 1);
		/* The master's close ends the read: 0 once hung up, EIO just before. */
		bool ended = n == 0 || (n < 0 && errno == EIO);
		_exit(!ended ? 4 : hangups != 1 ? 5 : interrupts != 1 ? 6 : resizes != 1 ? 7 : 0);
	}
	char c;
	(void)close(ready[1]);
	CHECK(read(ready[0], &c, 1) == 1);
	/* The slave's foreground group gets the master's signal and the new window size. */
	CHECK(ioctl(m, SEND_SIGNAL, reinterpret_cast<void *>(2)) == 0);
	winsize_record ws = {30, 100, 0, 0};
	CHECK(ioctl(m, SET_WINSIZE, &ws) == 0);
	CHECK(ioctl(m, SET_WINSIZE, &ws) == 0);
	struct timespec pause = {0, 50000000};
	(void)nanosleep(&pause, nullptr);
	CHECK(close(m) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	CHECK(WEXITSTATUS(status) == 0);
	if (WEXITSTATUS(status))
		printf("pty: session child ended with %d\n", WEXITSTATUS(status));
	(void)close(ready[0]);
	CHECK(read_number("/proc/sys/kernel/pty/nr") == 0);
}

/* The last slave file closing: the master reads what is left, then EIO. */
void slave_closes_first()
{
	int m = open_master("/dev/ptmx");
	int s = unlocked_slave(m, "/dev/pts");
	CHECK(m >= 0 && s >= 0);
	CHECK(write(s, "bye\n", 4) == 4);
	pollfd p = {m, POLLIN, 0};
	CHECK(poll(&p, 1, 1000) == 1);
	CHECK(close(s) == 0);
	CHECK(reads(m, "bye\r\n", 5));
	char c;
	errno = 0;
	CHECK(read(m, &c, 1) == -1 && errno == EIO);
	/* The slave node stays while the master is open, and opens again. */
	s = unlocked_slave(m, "/dev/pts");
	CHECK(s >= 0 && write(m, "a\n", 2) == 2 && reads(s, "a\n", 2));
	(void)close(s);
	(void)close(m);
}

void second_instance()
{
	CHECK(mkdir("/pty-mnt", 0755) == 0 || errno == EEXIST);
	errno = 0;
	CHECK(mount("devpts", "/pty-mnt", "devpts", 0, "max=1048577") == -1 && errno == EINVAL);
	CHECK(mount("devpts", "/pty-mnt", "devpts", 0, "max=2") == 0);
	CHECK(file_has("/proc/self/mounts", "mode=600,ptmxmode=000,max=2"));
	CHECK(file_has("/proc/self/mounts", "/dev/pts devpts rw,relatime,mode=600,ptmxmode=000 "));
	int a = open_master("/pty-mnt/ptmx"), b = open_master("/pty-mnt/ptmx");
	unsigned ia = 9, ib = 9;
	CHECK(a >= 0 && b >= 0 && ioctl(a, GET_INDEX, &ia) == 0 && ioctl(b, GET_INDEX, &ib) == 0 &&
	      ia == 0 && ib == 1);
	errno = 0;
	CHECK(open_master("/pty-mnt/ptmx") == -1 && errno == ENOSPC);
	CHECK(read_number("/proc/sys/kernel/pty/nr") == 2);
	/* The first instance has an index space of its own. */
	int c = open_master("/dev/ptmx");
	unsigned ic = 9;
	CHECK(c >= 0 && ioctl(c, GET_INDEX, &ic) == 0 && ic == 0);
	int s = unlocked_slave(b, "/pty-mnt");
	CHECK(s >= 0 && write(b, "k\n", 2) == 2 && reads(s, "k\n", 2));
	(void)close(s);
	(void)close(a);
	(void)close(b);
	(void)close(c);
	CHECK(read_number("/proc/sys/kernel/pty/nr") == 0);
	/* Remounting changes the existing ptmx node's mode at once. */
	CHECK(mount("devpts", "/pty-mnt", "devpts", 0x20, "ptmxmode=666,max=1048576") == 0);
	struct stat64 st = {};
	CHECK(stat64("/pty-mnt/ptmx", &st) == 0 && (st.st_mode & 07777) == 0666);
	CHECK(umount2("/pty-mnt", 0) == 0);

	/* Owner, group and mode options give the slave nodes theirs. */
	CHECK(mount("devpts", "/pty-mnt", "devpts", 0, "uid=5,gid=6,mode=620") == 0);
	CHECK(file_has("/proc/self/mounts", "uid=5,gid=6,mode=620,ptmxmode=000"));
	int m = open_master("/pty-mnt/ptmx");
	CHECK(m >= 0 && stat64("/pty-mnt/0", &st) == 0 && st.st_uid == 5 && st.st_gid == 6 &&
	      (st.st_mode & 07777) == 0620 && st.st_ino == 3);
	/* Detached while a pair is open: the instance lives until the pair goes. */
	CHECK(umount2("/pty-mnt", MNT_DETACH) == 0);
	CHECK(write(m, "w", 1) == 1);
	(void)close(m);
	CHECK(read_number("/proc/sys/kernel/pty/nr") == 0);
}

/* A watch on the instance's root sees each slave node made and removed. */
void node_events()
{
	constexpr uint32_t IN_CREATE = 0x100, IN_DELETE = 0x200;
	int in = int(call_kernel(318, OPEN_NONBLOCK, 0, 0, 0, 0, 0));
	CHECK(in >= 0);
	CHECK(call_kernel(276, in, long("/dev/pts"), long(IN_CREATE | IN_DELETE), 0, 0, 0) >= 0);
	int m = open_master("/dev/ptmx");
	CHECK(m >= 0);
	(void)close(m);
	static char buf[256];
	ssize_t n = read(in, buf, sizeof(buf));
	/* Two records of 16 bytes and a name padded to 16: "0" created, then deleted. */
	const auto *w = reinterpret_cast<const uint32_t *>(buf);
	CHECK(n == 64 && w[1] == IN_CREATE && !strcmp(buf + 16, "0"));
	CHECK(n == 64 && w[9] == IN_DELETE && !strcmp(buf + 48, "0"));
	(void)close(in);
}

/* The system-wide limit, with the reserve kept for initial-namespace mounts. */
void system_limit()
{
	CHECK(write_number("/proc/sys/kernel/pty/max", 3));
	CHECK(write_number("/proc/sys/kernel/pty/reserve", 1));
	int a = open_master("/dev/ptmx"), b = open_master("/dev/ptmx");
	CHECK(a >= 0 && b >= 0);
	errno = 0;
	CHECK(open_master("/dev/ptmx") == -1 && errno == ENOSPC);
	(void)close(b);
	/* A mount from another mount namespace may not use the reserve: count 2 of 3 - 1 fails. */
	int status = check::child_status([] {
		if (call_kernel(282, 0x20000, 0, 0, 0, 0, 0) != 0 ||
		    mount("devpts", "/pty-mnt", "devpts", 0, nullptr) != 0)
			_exit(2);
		errno = 0;
		int fd = open_master("/pty-mnt/ptmx");
		_exit(fd == -1 && errno == ENOSPC ? 0 : 3);
	});
	CHECK(status == 0);
	(void)close(a);
	CHECK(write_number("/proc/sys/kernel/pty/max", 4096));
	CHECK(write_number("/proc/sys/kernel/pty/reserve", 1024));
	CHECK(read_number("/proc/sys/kernel/pty/max") == 4096);
	errno = 0;
	CHECK(!write_number("/proc/sys/kernel/pty/nr", 5));
}

} // namespace

int main(int, char **, char **)
{
	pair_basics();
	slave_closes_first();
	master_close_hangs_up_session();
	second_instance();
	node_events();
	system_limit();
	return check::finish("pty");
}
