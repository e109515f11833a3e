/*
 * /tests/fsorphan, the first program of two boots over one ext4 volume.
 * The first (no /mnt/o/phase1 yet) makes /mnt/o with "keep", "big" and
 * "short" of 4 MiB each (byte k being k mod 253), fsyncs them, opens "big"
 * and removes its name, truncates "short" to 5000 bytes, makes "phase1",
 * syncs and loses its power with "big" still open and the volume mounted. The
 * second finds "phase1": the mount has deleted the orphan "big"; "short"
 * holds its first 5000 bytes and "keep" all of its own; it unmounts. Each
 * prints its summary; the host judges the volume (orphan_check.py).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long SIZE = 4L << 20, SHORT = 5000;
unsigned char piece[65536];

void fill_piece(long at)
{
	for (unsigned k = 0; k < sizeof(piece); k++)
		piece[k] = static_cast<unsigned char>((at + k) % 253);
}

void make(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(fd >= 0))
		return;
	bool all = true;
	for (long at = 0; at < SIZE; at += sizeof(piece)) {
		fill_piece(at);
		all &= write(fd, piece, sizeof(piece)) == long(sizeof(piece));
	}
	CHECK(all && fs_volume::fsync(fd) == 0 && close(fd) == 0);
}

/* The file holds exactly size bytes of the pattern. */
bool holds(const char *path, long size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	static unsigned char got[65536];
	long at = 0, n;
	bool same = true;
	while ((n = read(fd, got, sizeof(got))) > 0) {
		for (long k = 0; k < n; k++)
			same &= got[k] == static_cast<unsigned char>((at + k) % 253);
		at += n;
	}
	close(fd);
	return same && at == size;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type)) {
		if (access("/mnt/o/phase1", F_OK) != 0) {
			printf("fsorphan: first boot on %s\n", type);
			CHECK(mkdir("/mnt/o", 0755) == 0);
			make("/mnt/o/keep");
			make("/mnt/o/big");
			make("/mnt/o/short");
			int fd = open("/mnt/o/big", O_RDONLY);
			CHECK(fd >= 0 && unlink("/mnt/o/big") == 0);
			CHECK(access("/mnt/o/big", F_OK) != 0 && errno == ENOENT);
			int sh = open("/mnt/o/short", O_WRONLY);
			CHECK(sh >= 0 && fs_volume::ftruncate(sh, SHORT) == 0 && close(sh) == 0);
			CHECK(fs_volume::write_new("/mnt/o/phase1", "1\n"));
			sync();
			check::finish("fsorphan");
			/* "big" stays open and the volume mounted: the power goes. */
			check::reset_without_shutdown();
			return 0;
		} else {
			printf("fsorphan: second boot on %s\n", type);
			CHECK(holds("/mnt/o/short", SHORT));
			CHECK(holds("/mnt/o/keep", SIZE));
			CHECK(access("/mnt/o/big", F_OK) != 0 && errno == ENOENT);
			CHECK(umount2("/mnt", 0) == 0);
		}
	}
	check::finish("fsorphan");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
