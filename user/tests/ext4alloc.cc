/*
 * /tests/ext4alloc, the first program of a boot over a fresh ext4 volume of
 * 1 KiB blocks and four groups without flexible groups
 * (tests/ext4alloc/ext4alloc_check.py makes it and judges it afterwards):
 * where the inode allocator places new directories and files, and which of
 * a directory's flags a new file takes.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned long GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;

long request(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) == 0 ? 0 : -errno;
}

/*
 * Where new inodes go on /dev/tda (1 KiB blocks, four groups, no flexible groups): top-level
 * directories spread over the groups (the one with the fewest directories among those with at
 * least the average free inodes and blocks: groups 0 and the journal's fall short, so the four
 * go two by two to the other two), a file and a subdirectory stay in their directory's group; a
 * new file takes its directory's no-dump flag but never its append-only flag.
 */
void placement()
{
	statfs64_record st;
	if (!CHECK(statfs64("/mnt", &st) == 0 && st.files % 4 == 0))
		return;
	const unsigned long long per_group = st.files / 4;
	auto group_of = [&](const char *path) {
		struct stat64 s;
		return stat64(path, &s) == 0 ? int((s.st_ino - 1) / per_group) : -1;
	};
	int in_group[4] = {};
	for (int k = 0; k < 4; k++) {
		char dir[32], file[40], sub[40];
		snprintf(dir, sizeof(dir), "/mnt/top%d", k);
		snprintf(file, sizeof(file), "%s/file", dir);
		snprintf(sub, sizeof(sub), "%s/sub", dir);
		CHECK(mkdir(dir, 0755) == 0 && fs_volume::write_new(file, "placed\n") &&
		      mkdir(sub, 0755) == 0);
		int g = group_of(dir);
		if (!CHECK(g >= 0 && g < 4))
			continue;
		in_group[g]++;
		if (!CHECK(group_of(file) == g && group_of(sub) == g))
			printf("  %s in group %d, its file in %d, its subdirectory in %d\n", dir, g,
			       group_of(file), group_of(sub));
	}
	for (int g = 0; g < 4; g++)
		if (!CHECK(in_group[g] == 0 || in_group[g] == 2))
			printf("  %d top-level directories in group %d\n", in_group[g], g);
	constexpr uint32_t APPEND_FL = 0x20, NODUMP_FL = 0x40;
	int d = open("/mnt/top0", O_RDONLY | O_DIRECTORY);
	uint32_t flags = APPEND_FL | NODUMP_FL;
	CHECK(d >= 0 && request(d, SETFLAGS, &flags) == 0);
	int f = open("/mnt/top0/inherits", O_WRONLY | O_CREAT, 0644);
	flags = 0;
	CHECK(f >= 0 && request(f, GETFLAGS, &flags) == 0 && (flags & NODUMP_FL) &&
	      !(flags & APPEND_FL));
	flags = 0;
	CHECK(request(d, SETFLAGS, &flags) == 0 && close(f) == 0 && close(d) == 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		placement();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4alloc");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
