/*
 * /tests/fsmount, the first program of a boot over a volume another boot
 * left (cut short, say): mounts /dev/tda read-write on /mnt, which lets the
 * file system finish what the last boot left (a journal to replay),
 * unmounts it and powers off; the host judges the image.
 */
#include <stdio.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type)) {
		printf("fsmount: /dev/tda mounted as %s\n", type);
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("fsmount");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
