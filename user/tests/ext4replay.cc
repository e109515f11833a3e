/*
 * /tests/ext4replay, run by two boots over one ext4 volume
 * (tests/ext4replay/replay_check.py). The first writes /mnt/a, fsyncs it
 * (a commit: the bitmap and descriptor changes are in the journal only) and
 * loses its power with the volume mounted. The second, finding /mnt/a, has
 * had the journal replayed at mount: it checks /mnt/a, allocates again in
 * the same groups (/mnt/b), frees /mnt/a and unmounts.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long SIZE = 300 * 1024;

unsigned char buf[SIZE], got[SIZE];

unsigned char byte_at(long k)
{
	return static_cast<unsigned char>(k % 241 + 3);
}

bool make(const char *path)
{
	for (long k = 0; k < SIZE; k++)
		buf[k] = byte_at(k);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	bool ok = fd >= 0 && write(fd, buf, size_t(SIZE)) == SIZE && fs_volume::fsync(fd) == 0;
	return close(fd) == 0 && ok;
}

bool intact(const char *path)
{
	int fd = open(path, O_RDONLY);
	bool ok = fd >= 0 && read(fd, got, size_t(SIZE)) == SIZE;
	close(fd);
	for (long k = 0; ok && k < SIZE; k++)
		ok = got[k] == byte_at(k);
	return ok;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		if (access("/mnt/a", F_OK) != 0) {
			CHECK(make("/mnt/a"));
			printf("ext4replay: first boot, /mnt/a committed\n");
			check::finish("ext4replay");
			(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF,
				     REBOOT_CMD_POWER_OFF, nullptr);
			return 0;
		}
		printf("ext4replay: second boot\n");
		CHECK(intact("/mnt/a"));
		CHECK(make("/mnt/b"));
		CHECK(unlink("/mnt/a") == 0);
		(void)sync();
		CHECK(intact("/mnt/b"));
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4replay");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
