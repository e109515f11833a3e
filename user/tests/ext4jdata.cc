/*
 * /tests/ext4jdata, run by two boots over one ext4 volume mounted with
 * "data=journal" (tests/ext4jdata/jdata_check.py). The host made /old, 20
 * KiB of bytes (5k + 3) mod 256.
 *
 * First boot: /a is written in pieces (150001 bytes), /m through a shared
 * mapping of three pages, /old is overwritten in its middle; each is
 * fsynced, /old last, and the power goes with the volume mounted. The host
 * then finds every block of the three files logged in the journal and
 * spoils /old's blocks in place, so only a replay can bring them back.
 *
 * Second boot: the journal was replayed at mount; the three files hold
 * exactly what was written. Then /a is shrunk to 70001 bytes inside a
 * block and its first page rewritten, /gone written and removed, /c
 * written through a mapping and by write, and the volume unmounted: the
 * host compares the files with debugfs dumps.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long A_SIZE = 150001;
constexpr long A_CUT = 70001;
constexpr long M_SIZE = 3 * 4096;
constexpr long OLD_SIZE = 20480;
constexpr long OLD_FROM = 5000, OLD_TO = 13000;
constexpr long C_SIZE = 9000;

unsigned char a_byte(long k)
{
	return static_cast<unsigned char>((7 * k + 13) % 251);
}
unsigned char a_rewritten(long k)
{
	return k < 4096 ? static_cast<unsigned char>((k * 3 + 1) % 253) : a_byte(k);
}
unsigned char m_byte(long k)
{
	return static_cast<unsigned char>((11 * k + 5) % 241);
}
unsigned char old_byte(long k)
{
	if (k >= OLD_FROM && k < OLD_TO)
		return static_cast<unsigned char>((k ^ 0x5A) % 239);
	return static_cast<unsigned char>((5 * k + 3) % 256);
}
unsigned char c_byte(long k)
{
	return static_cast<unsigned char>(k < 4096 ? (k % 199) + 1 : (k % 97) + 2);
}

unsigned char buf[A_SIZE];

/* Whether path holds exactly size bytes of byte(k). */
bool holds(const char *path, long size, unsigned char (*byte)(long))
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		printf("ext4jdata: %s: open errno %d\n", path, errno);
		return false;
	}
	long got = 0;
	for (;;) {
		long n = read(fd, buf + got, sizeof(buf) - got);
		if (n <= 0)
			break;
		got += n;
	}
	close(fd);
	if (got != size) {
		printf("ext4jdata: %s: read %ld bytes, want %ld\n", path, got, size);
		return false;
	}
	for (long k = 0; k < size; k++)
		if (buf[k] != byte(k)) {
			printf("ext4jdata: %s: byte %ld is %u, want %u\n", path, k, buf[k],
			       byte(k));
			return false;
		}
	return true;
}

/* Writes byte(k) for k in [from, to) at its own offset, in pieces of piece bytes. */
bool write_range(int fd, long from, long to, long piece, unsigned char (*byte)(long))
{
	for (long k = from; k < to; k++)
		buf[k - from] = byte(k);
	for (long at = from; at < to;) {
		long n = to - at < piece ? to - at : piece;
		if (fs_volume::pwrite(fd, buf + (at - from), n, at) != n)
			return false;
		at += n;
	}
	return true;
}

/* A file written through a shared mapping of size bytes (the size set first). */
void write_mapped(const char *path, long size, unsigned char (*byte)(long))
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(fd >= 0))
		return;
	CHECK(fs_volume::ftruncate(fd, size) == 0);
	void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (CHECK(map != MAP_FAILED)) {
		auto *p = static_cast<unsigned char *>(map);
		for (long k = 0; k < size; k++)
			p[k] = byte(k);
		CHECK(fs_volume::fsync(fd) == 0);
		CHECK(munmap(map, size) == 0);
	}
	close(fd);
}

void first_boot()
{
	int fd = open("/mnt/a", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (CHECK(fd >= 0)) {
		CHECK(write_range(fd, 0, A_SIZE, 3001, a_byte));
		CHECK(fs_volume::fsync(fd) == 0);
		close(fd);
	}
	write_mapped("/mnt/m", M_SIZE, m_byte);
	fd = open("/mnt/old", O_RDWR);
	if (CHECK(fd >= 0)) {
		CHECK(write_range(fd, OLD_FROM, OLD_TO, 1500, old_byte));
		CHECK(fs_volume::fsync(fd) == 0);
		close(fd);
	}
	CHECK(holds("/mnt/a", A_SIZE, a_byte));
	CHECK(holds("/mnt/m", M_SIZE, m_byte));
	CHECK(holds("/mnt/old", OLD_SIZE, old_byte));
	printf("ext4jdata: first boot, /mnt/a, /mnt/m and /mnt/old written and committed\n");
}

void second_boot()
{
	printf("ext4jdata: second boot\n");
	CHECK(holds("/mnt/a", A_SIZE, a_byte));
	CHECK(holds("/mnt/m", M_SIZE, m_byte));
	CHECK(holds("/mnt/old", OLD_SIZE, old_byte));
	/* Shrinking inside a block zeroes the rest of it through the journal. */
	int fd = open("/mnt/a", O_RDWR);
	if (CHECK(fd >= 0)) {
		CHECK(fs_volume::ftruncate(fd, A_CUT) == 0);
		CHECK(write_range(fd, 0, 4096, 4096, a_rewritten));
		CHECK(fs_volume::fsync(fd) == 0);
		close(fd);
	}
	CHECK(holds("/mnt/a", A_CUT, a_rewritten));
	/* A journalled file removed while its blocks are in the running transaction. */
	fd = open("/mnt/gone", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (CHECK(fd >= 0)) {
		CHECK(write_range(fd, 0, 30000, 7000, m_byte));
		close(fd);
	}
	CHECK(unlink("/mnt/gone") == 0);
	write_mapped("/mnt/c", 4096, c_byte);
	fd = open("/mnt/c", O_RDWR);
	if (CHECK(fd >= 0)) {
		CHECK(write_range(fd, 4096, C_SIZE, 1000, c_byte));
		close(fd);
	}
	CHECK(holds("/mnt/c", C_SIZE, c_byte));
	CHECK(umount2("/mnt", 0) == 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw("data=journal");
	if (CHECK(type && !strcmp(type, "ext4"))) {
		if (access("/mnt/a", F_OK) != 0) {
			first_boot();
			check::finish("ext4jdata");
			/* The power goes with the volume mounted. */
			check::reset_without_shutdown();
			return 0;
		}
		second_boot();
	}
	check::finish("ext4jdata");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
