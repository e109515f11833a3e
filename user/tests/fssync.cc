/*
 * /tests/fssync, the only program of a boot over an ext4 volume without a
 * journal behind a volatile write cache: it makes /mnt/a, /mnt/a/b and
 * /mnt/a/b/f (20000 bytes, byte k being k mod 241), fsyncs only the file,
 * prints its summary and loses its power with the volume mounted, so whatever was
 * not written and flushed is lost. The host then repairs a copy with e2fsck
 * and expects /a/b/f there whole: the fsync of a file in new directories
 * writes those directories too (tests/fssync/fssync_check.py).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long SIZE = 20000;
unsigned char data[SIZE];

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		for (long k = 0; k < SIZE; k++)
			data[k] = static_cast<unsigned char>(k % 241);
		CHECK(mkdir("/mnt/a", 0755) == 0 && mkdir("/mnt/a/b", 0755) == 0);
		int fd = open("/mnt/a/b/f", O_WRONLY | O_CREAT | O_EXCL, 0644);
		CHECK(fd >= 0 && write(fd, data, SIZE) == SIZE);
		CHECK(fs_volume::fsync(fd) == 0);
		/* A file beside it that nothing syncs: the host does not look for it. */
		int other = open("/mnt/a/other", O_WRONLY | O_CREAT | O_EXCL, 0644);
		CHECK(other >= 0 && write(other, data, 100) == 100);
	}
	check::finish("fssync");
	/* The volume is still mounted: the power goes, and the disk's cache with it. */
	check::reset_without_shutdown();
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
