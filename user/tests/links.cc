/*
 * Opening with create through links and in sticky directories, and the
 * file-size limit of files opened without the large-file flag.
 *
 * - Create through a symbolic link whose target is missing makes the
 *   target; with O_EXCL the link itself exists (EEXIST), with O_NOFOLLOW
 *   it is not followed (ELOOP).
 * - An existing file of another user opened with create by user 1000 in
 *   a sticky directory, under the protected_regular and protected_fifos
 *   settings the environment names (PROTECTED_REGULAR, PROTECTED_FIFOS;
 *   the kernel's defaults 2 and 1 when absent): refused in a
 *   world-writable directory from 1 on, in a group-writable one at 2.
 * - Without O_LARGEFILE a write ends at 0x7fffffff (EFBIG after it).
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

int setting(const char *name, int fallback)
{
	const char *v = getenv(name);
	return v ? atoi(v) : fallback;
}

/* The error of an open (0: it opened, and was closed again). */
int open_error(const char *path, int flags, mode_t mode = 0)
{
	errno = 0;
	int fd = open(path, flags, mode);
	if (fd < 0)
		return errno;
	(void)close(fd);
	return 0;
}

bool exists(const char *path)
{
	return open_error(path, O_RDONLY) == 0;
}

void create_through_links()
{
	CHECK(mkdir("/tmp/links/to", 0755) == 0);
	CHECK(symlink("target", "/tmp/links/to/dangling") == 0);
	CHECK(symlink("/tmp/links/to/dangling", "/tmp/links/to/chain") == 0);
	CHECK(symlink("missing/target", "/tmp/links/to/nowhere") == 0);

	CHECK(open_error("/tmp/links/to/dangling", O_WRONLY | O_CREAT | O_EXCL, 0600) == EEXIST);
	CHECK(open_error("/tmp/links/to/dangling", O_WRONLY | O_CREAT | O_NOFOLLOW, 0600) == ELOOP);
	CHECK(!exists("/tmp/links/to/target"));

	/* Through two links: the last one's missing target is made. */
	int fd = open("/tmp/links/to/chain", O_WRONLY | O_CREAT, 0640);
	CHECK(fd >= 0 && write(fd, "made", 4) == 4 && close(fd) == 0);
	char buf[8] = {};
	fd = open("/tmp/links/to/target", O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf)) == 4 && !memcmp(buf, "made", 4));
	CHECK(close(fd) == 0);
	/* Existing now: opened through the link, also with create. */
	CHECK(open_error("/tmp/links/to/dangling", O_RDONLY | O_CREAT, 0600) == 0);
	CHECK(open_error("/tmp/links/to/dangling", O_WRONLY | O_CREAT | O_EXCL, 0600) == EEXIST);
	/* A target in a directory that does not exist is not made. */
	CHECK(open_error("/tmp/links/to/nowhere", O_WRONLY | O_CREAT, 0600) == ENOENT);

	const char *const made[] = {"/tmp/links/to/dangling", "/tmp/links/to/chain",
				    "/tmp/links/to/nowhere", "/tmp/links/to/target"};
	for (const char *p : made)
		CHECK(unlink(p) == 0);
	CHECK(rmdir("/tmp/links/to") == 0);
}

/* The sticky directories: world-writable and group-writable, owned by root. */
const char *const sticky_dirs[2] = {"/tmp/links/world", "/tmp/links/group"};
const mode_t sticky_modes[2] = {01777, 01775};

void sticky_setup()
{
	for (int k = 0; k < 2; k++) {
		CHECK(mkdir(sticky_dirs[k], 0755) == 0 &&
		      chmod(sticky_dirs[k], sticky_modes[k]) == 0);
		char path[64];
		/* A file and a FIFO of user 2000, and a file of the directory's owner. */
		strcpy(path, sticky_dirs[k]);
		strcat(path, "/reg");
		CHECK(open_error(path, O_WRONLY | O_CREAT, 0666) == 0);
		CHECK(chmod(path, 0666) == 0 && chown(path, 2000, 2000) == 0);
		strcpy(path, sticky_dirs[k]);
		strcat(path, "/fifo");
		CHECK(mknod(path, S_IFIFO | 0666, 0) == 0);
		CHECK(chmod(path, 0666) == 0 && chown(path, 2000, 2000) == 0);
		strcpy(path, sticky_dirs[k]);
		strcat(path, "/root");
		CHECK(open_error(path, O_WRONLY | O_CREAT, 0666) == 0 && chmod(path, 0666) == 0);
	}
}

/* As user 1000: what opening each with create gives. */
void sticky_as_user()
{
	int regular = setting("PROTECTED_REGULAR", 2), fifos = setting("PROTECTED_FIFOS", 1);
	CHECK(setresuid(1000, 1000, 1000) == 0);
	for (int k = 0; k < 2; k++) {
		bool world = k == 0;
		char path[64];
		strcpy(path, sticky_dirs[k]);
		strcat(path, "/reg");
		int want = regular >= (world ? 1 : 2) ? EACCES : 0;
		CHECK(open_error(path, O_RDWR | O_CREAT, 0666) == want);
		CHECK(open_error(path, O_RDWR) == 0); /* the rule is only for create */
		strcpy(path, sticky_dirs[k]);
		strcat(path, "/fifo");
		want = fifos >= (world ? 1 : 2) ? EACCES : 0;
		CHECK(open_error(path, O_RDWR | O_CREAT, 0666) == want);
		/* The directory's owner's file is never refused. */
		strcpy(path, sticky_dirs[k]);
		strcat(path, "/root");
		CHECK(open_error(path, O_RDWR | O_CREAT, 0666) == 0);
	}
	/* A file of the caller's own in the world-writable one. */
	CHECK(open_error("/tmp/links/world/mine", O_RDWR | O_CREAT, 0600) == 0);
	CHECK(open_error("/tmp/links/world/mine", O_RDWR | O_CREAT, 0600) == 0);
}

void sticky_teardown()
{
	for (const char *dir : sticky_dirs) {
		const char *const names[] = {"/reg", "/fifo", "/root"};
		for (const char *name : names) {
			char path[64];
			strcpy(path, dir);
			strcat(path, name);
			CHECK(unlink(path) == 0);
		}
	}
	CHECK(unlink("/tmp/links/world/mine") == 0);
	for (const char *dir : sticky_dirs)
		CHECK(rmdir(dir) == 0);
}

void non_large_file_limit()
{
	constexpr off_t near_limit = 0x7ffffff0;
	const char *path = "/tmp/links/big";
	int fd = open(path, O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0 && lseek(fd, near_limit, SEEK_SET) == near_limit);
	CHECK(write(fd, "0123456789abcdef", 16) == 15);
	errno = 0;
	CHECK(write(fd, "x", 1) == -1 && errno == EFBIG);
	CHECK(close(fd) == 0);
	/* With the flag the same write goes through whole. */
	fd = open(path, O_RDWR | O_LARGEFILE);
	CHECK(fd >= 0 && lseek(fd, near_limit, SEEK_SET) == near_limit);
	CHECK(write(fd, "0123456789abcdef", 16) == 16);
	CHECK(close(fd) == 0 && unlink(path) == 0);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(mkdir("/tmp", 0755) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/links", 0755) == 0);
	create_through_links();
	sticky_setup();
	CHECK(check::child_case(sticky_as_user) == 0);
	sticky_teardown();
	non_large_file_limit();
	CHECK(rmdir("/tmp/links") == 0);
	return check::finish("links");
}
