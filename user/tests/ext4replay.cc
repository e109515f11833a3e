/*
 * /tests/ext4replay, run by two boots over one ext4 volume
 * (tests/ext4replay/replay_check.py). The first writes /mnt/a, fsyncs it
 * (a commit: the bitmap and descriptor changes are in the journal only) and
 * loses its power with the volume mounted. The second, finding /mnt/a, has
 * had the journal replayed at mount: it checks /mnt/a, allocates again in
 * the same groups (/mnt/b), frees /mnt/a and unmounts. Beside it /dev/tdb,
 * with fast commits: the first boot syncs /fc/f at one block (a fast
 * commit), grows it to three and syncs the volumes (a full commit of the
 * same transaction), so that the fast-commit area still holds that stale
 * record; the second finds the three blocks, the stale record not replayed.
 * And /dev/tdc, with fast commits: the first boot appends 15 blocks to /fc/g
 * with an fsync after each, filling the fast-commit area to its last block;
 * the second finds them (the host then finds their blocks in use).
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

constexpr long GROWN = 3 * 4096;

unsigned char grown_byte(long k)
{
	return static_cast<unsigned char>(k % 239 + 7);
}

/* The fast commits a volume counted, with /proc mounted for the reading. */
long fast_commits(const char *dev = "tdb")
{
	(void)mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, nullptr))
		return -1;
	long commits = fs_volume::fast_commits(dev);
	(void)umount2("/proc", 0);
	return commits;
}

/* /fc/f synced by a fast commit at one block, then by a full commit at three. */
void stale_fast_commit()
{
	for (long k = 0; k < GROWN; k++)
		buf[k] = grown_byte(k);
	(void)mkdir("/fc", 0755);
	CHECK(mount("/dev/tdb", "/fc", "ext4", 0, nullptr) == 0);
	int fd = open("/fc/f", O_RDWR | O_CREAT | O_EXCL, 0644);
	long before = fast_commits();
	CHECK(fd >= 0 && write(fd, buf, 4096) == 4096 && fs_volume::fsync(fd) == 0);
	CHECK(before >= 0 && fast_commits() == before + 1);
	CHECK(write(fd, buf + 4096, size_t(GROWN - 4096)) == GROWN - 4096 && close(fd) == 0);
	sync();
}

/* The volume's area holds 15 blocks, one a fast commit. */
constexpr int AREA_BLOCKS = 15;

unsigned char full_byte(long k)
{
	return static_cast<unsigned char>(k % 233 + 11);
}

void fill_area()
{
	for (long k = 0; k < AREA_BLOCKS * 4096; k++)
		buf[k] = full_byte(k);
	(void)mkdir("/full", 0755);
	CHECK(mount("/dev/tdc", "/full", "ext4", 0, nullptr) == 0);
	long before = fast_commits("tdc");
	int fd = open("/full/g", O_WRONLY | O_CREAT | O_EXCL, 0644);
	int synced = 0;
	for (int b = 0; fd >= 0 && b < AREA_BLOCKS; b++)
		synced += write(fd, buf + b * 4096, 4096) == 4096 && fs_volume::fsync(fd) == 0;
	CHECK(synced == AREA_BLOCKS && close(fd) == 0);
	CHECK(before >= 0 && fast_commits("tdc") == before + AREA_BLOCKS);
}

bool full_intact()
{
	(void)mkdir("/full", 0755);
	if (!CHECK(mount("/dev/tdc", "/full", "ext4", 0, nullptr) == 0))
		return false;
	int fd = open("/full/g", O_RDONLY);
	bool ok = fd >= 0 && read(fd, got, size_t(SIZE)) == AREA_BLOCKS * 4096;
	close(fd);
	for (long k = 0; ok && k < AREA_BLOCKS * 4096; k++)
		ok = got[k] == full_byte(k);
	return umount2("/full", 0) == 0 && ok;
}

bool grown_intact()
{
	(void)mkdir("/fc", 0755);
	if (!CHECK(mount("/dev/tdb", "/fc", "ext4", 0, nullptr) == 0))
		return false;
	int fd = open("/fc/f", O_RDONLY);
	bool ok = fd >= 0 && read(fd, got, size_t(SIZE)) == GROWN;
	close(fd);
	for (long k = 0; ok && k < GROWN; k++)
		ok = got[k] == grown_byte(k);
	return umount2("/fc", 0) == 0 && ok;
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
			stale_fast_commit();
			fill_area();
			printf("ext4replay: first boot, /mnt/a committed\n");
			check::finish("ext4replay");
			/* The power goes with the volume mounted. */
			check::reset_without_shutdown();
			return 0;
		}
		printf("ext4replay: second boot\n");
		CHECK(intact("/mnt/a"));
		CHECK(make("/mnt/b"));
		CHECK(unlink("/mnt/a") == 0);
		(void)sync();
		CHECK(intact("/mnt/b"));
		CHECK(umount2("/mnt", 0) == 0);
		CHECK(grown_intact());
		CHECK(full_intact());
	}
	check::finish("ext4replay");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
