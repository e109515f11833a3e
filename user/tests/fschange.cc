/*
 * /tests/fschange, the first program of the boot after /tests/fswrite on
 * the same volume: renames "File 3.dat" to "renamed 3.dat", truncates
 * "File 4.dat" to 1000 bytes, removes "File 5.dat" and w/sub/deeper with
 * its file, and appends 50000 bytes (byte k being k mod 13) to "File
 * 7.dat"; it unmounts and powers off, and the host judges the image.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long APPENDED = 50000;
unsigned char piece[APPENDED];

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type)) {
		printf("fschange: /dev/tda mounted as %s\n", type);
		CHECK(rename("/mnt/w/File 3.dat", "/mnt/w/renamed 3.dat") == 0);
		CHECK(access("/mnt/w/File 3.dat", F_OK) != 0 && errno == ENOENT);
		int fd = open("/mnt/w/File 4.dat", O_WRONLY);
		if (CHECK(fd >= 0)) {
			CHECK(fs_volume::ftruncate(fd, 1000) == 0);
			struct stat64 st;
			CHECK(fstat64(fd, &st) == 0 && st.st_size == 1000);
			CHECK(close(fd) == 0);
		}
		CHECK(unlink("/mnt/w/File 5.dat") == 0);
		CHECK(unlink("/mnt/w/sub/deeper/last.txt") == 0);
		CHECK(rmdir("/mnt/w/sub/deeper") == 0);
		fd = open("/mnt/w/File 7.dat", O_WRONLY | O_APPEND);
		if (CHECK(fd >= 0)) {
			for (long k = 0; k < APPENDED; k++)
				piece[k] = static_cast<unsigned char>(k % 13);
			CHECK(write(fd, piece, APPENDED) == APPENDED);
			CHECK(close(fd) == 0);
		}
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("fschange");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
