/*
 * /tests/ext4revoke, run by two boots over one ext4 volume
 * (tests/ext4revoke/revoke_check.py) holding /d, a directory of 120 long
 * names, /l, a symbolic link whose target has a block of its own, and /j, a
 * file whose data goes through the journal. The first boot removes every
 * name, the directory, the link and /j, commits (an
 * fsync of the root directory) and loses its power with the volume mounted;
 * the host then reads the revoke records of the journal. The second has had
 * the journal replayed at mount: the names, the directory and the link stay
 * gone, and it unmounts.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr int NAMES = 120;

/* The path of name k in /mnt/d, as the host made it. */
const char *name_path(int k)
{
	static char path[300];
	int n = snprintf(path, sizeof(path), "/mnt/d/n%03d", k);
	memset(path + n, 'x', 190);
	path[n + 190] = '\0';
	return path;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		if (access("/mnt/d", F_OK) == 0) {
			int gone = 0;
			for (int k = 0; k < NAMES; k++)
				gone += unlink(name_path(k)) == 0;
			CHECK(gone == NAMES);
			CHECK(rmdir("/mnt/d") == 0);
			CHECK(unlink("/mnt/l") == 0);
			CHECK(unlink("/mnt/j") == 0);
			int fd = open("/mnt", O_RDONLY);
			CHECK(fd >= 0 && fs_volume::fsync(fd) == 0);
			close(fd);
			printf("ext4revoke: first boot, /mnt/d and /mnt/l removed and committed\n");
			check::finish("ext4revoke");
			/* The power goes with the volume mounted. */
			check::reset_without_shutdown();
			return 0;
		}
		printf("ext4revoke: second boot\n");
		CHECK(access("/mnt/d", F_OK) != 0 && errno == ENOENT);
		CHECK(access("/mnt/l", F_OK) != 0);
		CHECK(access("/mnt/j", F_OK) != 0);
		CHECK(access(name_path(0), F_OK) != 0);
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4revoke");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
