/*
 * Files on the root file system: open, read, write, lseek and the 64-bit
 * seek (140), pread64, a write with O_DSYNC, call 63 onto an open
 * descriptor, call 316 with the close-on-exec flag, mkdir, rename, unlink,
 * getcwd and umask.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

int main(int, char **, char **)
{
	CHECK(mkdir("/tmp", 0755) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/files", 0755) == 0);
	errno = 0;
	CHECK(mkdir("/tmp/files", 0755) == -1 && errno == EEXIST);

	int fd = open("/tmp/files/a", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK(write(fd, "0123456789", 10) == 10);
	/* Both flush calls on a file, a bad descriptor and a pipe. */
	CHECK(call_kernel(118, fd, 0, 0, 0, 0, 0) == 0);
	CHECK(call_kernel(148, fd, 0, 0, 0, 0, 0) == 0);
	CHECK(call_kernel(148, 999, 0, 0, 0, 0, 0) == -EBADF);
	int sync_pipe[2];
	CHECK(pipe(sync_pipe) == 0);
	CHECK(call_kernel(118, sync_pipe[0], 0, 0, 0, 0, 0) == -EINVAL);
	close(sync_pipe[0]);
	close(sync_pipe[1]);
	CHECK(lseek(fd, 0, SEEK_CUR) == 10);
	CHECK(lseek(fd, 2, SEEK_SET) == 2);
	char buf[16] = {};
	CHECK(read(fd, buf, 3) == 3 && !memcmp(buf, "234", 3));
	long long pos = -1;
	CHECK(llseek(fd, -4, &pos, SEEK_END) == 0 && pos == 6);
	CHECK(read(fd, buf, sizeof(buf)) == 4 && !memcmp(buf, "6789", 4));
	CHECK(read(fd, buf, sizeof(buf)) == 0);
	/* pread64 reads at its offset and leaves the position alone. */
	CHECK(pread64(fd, buf, 2, 1) == 2 && !memcmp(buf, "12", 2));
	CHECK(lseek(fd, 0, SEEK_CUR) == 10);

	/* A synchronous write: the memory file system has nothing more to make durable. */
	int sync_fd = open("/tmp/files/s", O_WRONLY | O_CREAT | O_DSYNC, 0644);
	CHECK(sync_fd >= 0 && write(sync_fd, "sync", 4) == 4 && close(sync_fd) == 0);
	CHECK(unlink("/tmp/files/s") == 0);

	/* 63 onto an open descriptor replaces it; 316 can mark the copy close-on-exec. */
	int other = open("/tmp/files/b", O_RDWR | O_CREAT, 0644);
	CHECK(other >= 0 && other != fd);
	CHECK(dup2(fd, other) == other);
	CHECK(lseek(other, 0, SEEK_SET) == 0 && lseek(fd, 0, SEEK_CUR) == 0);
	CHECK(fcntl(other, F_GETFD, 0) == 0);
	CHECK(dup3(fd, other, O_CLOEXEC) == other);
	CHECK(fcntl(other, F_GETFD, 0) == FD_CLOEXEC);
	errno = 0;
	CHECK(dup3(fd, fd, 0) == -1 && errno == EINVAL);
	CHECK(close(other) == 0 && close(fd) == 0);
	errno = 0;
	CHECK(close(fd) == -1 && errno == EBADF);

	/* rename moves the name; unlink removes it. */
	CHECK(rename("/tmp/files/a", "/tmp/files/c") == 0);
	errno = 0;
	CHECK(open("/tmp/files/a", O_RDONLY) == -1 && errno == ENOENT);
	fd = open("/tmp/files/c", O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, 10) == 10 && !memcmp(buf, "0123456789", 10));
	CHECK(close(fd) == 0);

	char cwd[64];
	CHECK(chdir("/tmp/files") == 0);
	CHECK(getcwd(cwd, sizeof(cwd)) && !strcmp(cwd, "/tmp/files"));
	CHECK(chdir("/") == 0);

	/* The file-creation mask keeps only permission bits. */
	CHECK(umask(07077) == 0022);
	CHECK(umask(0022) == 0077);

	CHECK(unlink("/tmp/files/b") == 0 && unlink("/tmp/files/c") == 0);
	errno = 0;
	CHECK(unlink("/tmp/files/c") == -1 && errno == ENOENT);
	CHECK(rmdir("/tmp/files") == 0);
	return check::finish("files");
}
