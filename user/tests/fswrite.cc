/*
 * /tests/fswrite, the first program of a boot over a fresh volume: mounts
 * /dev/tda read-write on /mnt (ext4, then vfat), makes /mnt/w and writes
 * "File N.dat" for N = 0..23: (N x 40503) mod 300000 bytes, byte k being
 * (7k + 13N) mod 251, in pieces of (997N) mod 8192 + 1 bytes, fsyncing
 * every file with N mod 7 = 0; then bytes 0..99 at offset 1048576 of "File
 * 6.dat", and w/sub/deeper/last.txt holding "fswrite\n". It reads the
 * files back, unmounts and powers off; the host judges the image.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr int FILES = 24;
constexpr long long FAR_OFFSET = 1048576;

unsigned char piece[8192];
unsigned char back[8192];

unsigned char byte_of(long k, int n)
{
	return static_cast<unsigned char>((7 * k + 13 * n) % 251);
}

void write_file(int n)
{
	char path[64];
	snprintf(path, sizeof(path), "/mnt/w/File %d.dat", n);
	long size = (long(n) * 40503) % 300000, chunk = (997 * n) % 8192 + 1;
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(fd >= 0)) {
		printf("fswrite: %s: %s\n", path, strerror(errno));
		return;
	}
	bool all = true;
	for (long done = 0; done < size; done += chunk) {
		long len = size - done < chunk ? size - done : chunk;
		for (long k = 0; k < len; k++)
			piece[k] = byte_of(done + k, n);
		all &= write(fd, piece, size_t(len)) == len;
	}
	CHECK(all);
	if (n % 7 == 0)
		CHECK(fs_volume::fsync(fd) == 0);
	CHECK(close(fd) == 0);
}

/* The file reads back as written. */
void read_back(int n)
{
	char path[64];
	snprintf(path, sizeof(path), "/mnt/w/File %d.dat", n);
	long size = (long(n) * 40503) % 300000;
	int fd = open(path, O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	long at = 0, got;
	bool same = true;
	while ((got = read(fd, back, sizeof(back))) > 0) {
		for (long k = 0; k < got; k++) {
			long pos = at + k;
			unsigned char want = n == 6 && pos >= FAR_OFFSET
						 ? static_cast<unsigned char>(pos - FAR_OFFSET)
					     : pos < size ? byte_of(pos, n)
							  : 0;
			same &= back[k] == want;
		}
		at += got;
	}
	long want_size = n == 6 ? FAR_OFFSET + 100 : size;
	if (!CHECK(same && at == want_size))
		printf("fswrite: %s reads back %ld bytes (want %ld), same %d\n", path, at,
		       want_size, same);
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type)) {
		printf("fswrite: /dev/tda mounted as %s\n", type);
		CHECK(mkdir("/mnt/w", 0755) == 0);
		for (int n = 0; n < FILES; n++)
			write_file(n);
		int fd = open("/mnt/w/File 6.dat", O_WRONLY);
		if (CHECK(fd >= 0)) {
			for (int k = 0; k < 100; k++)
				piece[k] = static_cast<unsigned char>(k);
			CHECK(fs_volume::pwrite(fd, piece, 100, FAR_OFFSET) == 100);
			CHECK(close(fd) == 0);
		}
		CHECK(mkdir("/mnt/w/sub", 0755) == 0);
		CHECK(mkdir("/mnt/w/sub/deeper", 0755) == 0);
		CHECK(fs_volume::write_new("/mnt/w/sub/deeper/last.txt", "fswrite\n"));
		for (int n = 0; n < FILES; n++)
			read_back(n);
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("fswrite");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
