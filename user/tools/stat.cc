/*
 * stat: the status of each file named (a link itself, not its target),
 * as "name: value" lines of the statx fields.
 */
#include <stdio.h>
#include <unistd.h>

#include "tool.h"

namespace
{

// Asks statx for the basic fields of one path and prints them; main or-s the results, so a path
// that fails makes the exit status 1 while the others are still shown.
int show(const char *path)
{
	struct statx st;
	if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) < 0)
		return tool_fail("stat", path);
	printf("file: %s\n", path);
	printf("size: %llu\n", st.stx_size);
	printf("blocks: %llu\n", st.stx_blocks);
	printf("io block: %u\n", st.stx_blksize);
	// The file type bits are printed too: a regular file with mode 0644 shows 100644.
	printf("mode: %o\n", unsigned(st.stx_mode));
	printf("links: %u\n", st.stx_nlink);
	printf("uid: %u\n", st.stx_uid);
	printf("gid: %u\n", st.stx_gid);
	printf("inode: %llu\n", st.stx_ino);
	printf("device: %u,%u\n", st.stx_dev_major, st.stx_dev_minor);
	// The rdev numbers mean something for device nodes only.
	if ((st.stx_mode & S_IFMT) == S_IFCHR || (st.stx_mode & S_IFMT) == S_IFBLK)
		printf("special device: %u,%u\n", st.stx_rdev_major, st.stx_rdev_minor);
	// Nine digits keep the fraction right: 5 ns prints as .000000005.
	printf("access: %lld.%09u\n", st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
	printf("modify: %lld.%09u\n", st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
	printf("change: %lld.%09u\n", st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec);
	return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc < 2)
		return tool_usage("stat FILE...");
	int status = 0;
	for (int i = 1; i < argc; i++)
		status |= show(argv[i]);
	return status;
}
