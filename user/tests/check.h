/*
 * The checks of a test program: each failing check prints its line and
 * text; finish() prints the count and gives the exit status (0 only when
 * every check held).
 */
#pragma once

#include <errno.h>
#include <stdio.h>

namespace check
{

inline int run = 0, failed = 0;

inline bool that(bool ok, const char *what, int line)
{
	run++;
	if (!ok) {
		failed++;
		printf("check failed, line %d: %s\n", line, what);
	}
	return ok;
}

inline int finish(const char *name)
{
	printf("%s: %d checks, %d failed\n", name, run, failed);
	return failed ? 1 : 0;
}

} // namespace check

#define CHECK(cond) check::that(bool(cond), #cond, __LINE__)

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace check
{

/* The wait status of a child that runs body and then exits with 0 (-1: no child). */
inline int child_status(void (*body)())
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (!pid) {
		body();
		_exit(0);
	}
	int status = 0;
	return waitpid(pid, &status, 0) == pid ? status : -1;
}

/* The body child_case runs in the child. */
inline void (*case_body)() = nullptr;

/*
 * The wait status of a child that runs body with a failure count of its own
 * and exits with 1 when any of its checks failed, else 0.
 */
inline int child_case(void (*body)())
{
	case_body = body;
	return child_status([] {
		failed = 0;
		case_body();
		_exit(failed ? 1 : 0);
	});
}

/* The error of a call's result: errno when it failed, else 0. */
inline int err_of(long r)
{
	return r < 0 ? errno : 0;
}

/* Makes the directory unless it is there already: whether it is there now. */
inline bool dir_made(const char *path)
{
	return mkdir(path, 0755) == 0 || errno == EEXIST;
}

/*
 * A node (type S_IFBLK or S_IFCHR) for a device number at path unless one is
 * there: for checks of a number whose device is gone or not there yet, since
 * the device file system's nodes come and go with their devices. Whether the
 * node is there now.
 */
inline bool node_made(const char *path, unsigned type, unsigned major, unsigned minor)
{
	return mknod(path, type | 0600, major << 8 | minor) == 0 || errno == EEXIST;
}

/* The text of a small file ("" when it cannot be read), in a buffer of the next call. */
inline const char *file_text(const char *path)
{
	static char text[256];
	text[0] = '\0';
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return text;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = '\0';
	return text;
}

/* The whole text of a file in buf (at most size - 1 bytes); "" when it cannot be read. */
inline char *file_whole(const char *path, char *buf, long size)
{
	long n = 0, got = 0;
	int fd = open(path, O_RDONLY);
	if (fd >= 0) {
		while (n < size - 1 && (got = read(fd, buf + n, size - 1 - n)) > 0)
			n += got;
		close(fd);
	}
	buf[n] = '\0';
	return buf;
}

/* Whether the text of a file (a console screen, say: up to 4 KiB) holds text. */
inline bool file_has(const char *path, const char *text)
{
	static char buf[4096];
	return strstr(file_whole(path, buf, sizeof(buf)), text) != nullptr;
}

/* The figure of a "Name: N kB" line of a /proc file (name with its colon), or -1. */
inline long file_kb(const char *path, const char *name)
{
	static char buf[4096];
	const char *text = file_whole(path, buf, sizeof(buf));
	const char *at = strstr(text, name);
	if (!at || (at != text && at[-1] != '\n'))
		return -1;
	at += strlen(name);
	while (*at == ' ' || *at == '\t')
		at++;
	long kb = 0;
	for (; *at >= '0' && *at <= '9'; at++)
		kb = kb * 10 + (*at - '0');
	return strncmp(at, " kB\n", 4) ? -1 : kb;
}

/* The figure of a "Name: N kB" line of /proc/meminfo, or -1. */
inline long meminfo_kb(const char *name)
{
	return file_kb("/proc/meminfo", name);
}

/* Whether the whole text went into the file in one write. */
inline bool write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == ssize_t(strlen(text));
}

/* 0 when the whole text went into the file, else the errno of the open or the write (EIO for
 * a short write). */
inline int write_errno(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : (n == ssize_t(strlen(text)) ? 0 : EIO);
	close(fd);
	return err;
}

/*
 * A reset with no orderly shutdown (the system-request key "b"), as when
 * the power goes: the disks' volatile caches are not written back. The
 * simulator ends with the reset's status.
 */
inline void reset_without_shutdown()
{
	(void)mkdir("/proc", 0555);
	(void)mount("proc", "/proc", "proc", 0, nullptr); /* mounted already, or now */
	(void)write_text("/proc/sysrq-trigger", "b");
}

/* Whether a child running body was killed by sig. */
inline bool dies_of(void (*body)(), int sig)
{
	int status = child_status(body);
	return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

} // namespace check

namespace check
{

/* The swap calls, with the kernel's answer (-errno on failure). */
inline long swapon(const char *path, long flags)
{
	return call_kernel(87, long(path), flags, 0, 0, 0, 0);
}

inline long swapoff(const char *path)
{
	return call_kernel(115, long(path), 0, 0, 0, 0, 0);
}

} // namespace check
