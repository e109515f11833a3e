/*
 * /tests/ext4migrate, the first program of a boot over /dev/tda, a volume
 * of 1 KiB blocks with a 1024-block journal, made on the host without
 * extents and holding block-mapped files, the feature then turned on
 * (tests/ext4migrate/ext4migrate_check.py judges it afterwards):
 *   /big     30000 blocks, block b filled with (13 b) mod 251 (the zero
 *            ones are holes): about 120 indirect blocks, more credits than
 *            one transaction of this journal holds;
 *   /sparse  4000 blocks, the even ones holding (7 b + k) mod 251, the odd
 *            ones holes: 2000 runs, a tree two levels below the root;
 *   /race    512 pages, every fourth holding (p + k) mod 251, the rest holes.
 * Each is migrated to extents and read back. Then new (extent-mapped) files with two
 * extents or one unwritten extent refuse to go back to a block map. /race is migrated while a
 * child writes into its holes through a shared mapping (the volume is
 * mounted without delayed allocation, so each fault allocates): each try
 * either converts the file or gives -EAGAIN and leaves it block-mapped;
 * once the child is done a try converts it, and every byte written by
 * either side is there.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned long MIGRATE = 0x20006609, GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;
constexpr uint32_t EXTENTS_FL = 0x80000;
constexpr int BLOCK = 1024, PAGE = 4096, RACE_PAGES = 512;

long request(int fd, unsigned long cmd, void *arg)
{
	errno = 0;
	int r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

bool extent_mapped(int fd)
{
	uint32_t flags = 0;
	return request(fd, GETFLAGS, &flags) == 0 && (flags & EXTENTS_FL);
}

/* Reads the file back block by block; want(b, k) gives byte k of block b. */
template <typename Want>
bool holds(const char *path, int blocks, Want want)
{
	static unsigned char buf[BLOCK];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	bool same = true;
	for (int b = 0; same && b < blocks; b++) {
		same = read(fd, buf, BLOCK) == BLOCK;
		for (int k = 0; same && k < BLOCK; k++)
			same = buf[k] == want(b, k);
		if (!same)
			printf("  %s differs in block %d\n", path, b);
	}
	same = same && read(fd, buf, BLOCK) == 0;
	(void)close(fd);
	return same;
}

void migrate_whole(const char *path)
{
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0 && !extent_mapped(fd));
	if (!CHECK(fd >= 0 && request(fd, MIGRATE, nullptr) == 0))
		printf("  migrating %s\n", path);
	CHECK(extent_mapped(fd));
	/* Already extent-mapped. */
	CHECK(request(fd, MIGRATE, nullptr) == -EINVAL);
	if (fd >= 0)
		(void)close(fd);
}

unsigned char race_byte(int page, int k, bool child)
{
	return child ? (unsigned char)(0xA5 ^ page ^ k) : (unsigned char)((page + k) % 251);
}

/* The child: writes every page p with p mod 4 = 2 through a shared mapping. */
int fill_holes()
{
	int fd = open("/mnt/race", O_RDWR);
	if (fd < 0)
		return 1;
	void *map = mmap(nullptr, RACE_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED)
		return 1;
	auto *p = static_cast<unsigned char *>(map);
	for (int page = 2; page < RACE_PAGES; page += 4)
		for (int k = 0; k < PAGE; k++)
			p[page * PAGE + k] = race_byte(page, k, true);
	int err = munmap(map, RACE_PAGES * PAGE) || fs_volume::fsync(fd);
	(void)close(fd);
	return err ? 1 : 0;
}

void race()
{
	int fd = open("/mnt/race", O_RDONLY);
	CHECK(fd >= 0 && !extent_mapped(fd));
	pid_t pid = fork();
	if (!pid)
		_exit(fill_holes());
	CHECK(pid > 0);
	/* Tries while the child writes; -EAGAIN means an allocation got in. */
	int tries = 0, abandoned = 0;
	long r = -EAGAIN;
	while (r == -EAGAIN && tries < 1000) {
		r = request(fd, MIGRATE, nullptr);
		tries++;
		if (r == -EAGAIN) {
			abandoned++;
			CHECK(!extent_mapped(fd));
		}
	}
	if (!CHECK(r == 0))
		printf("  migrating /race: %ld after %d tries\n", r, tries);
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
	CHECK(extent_mapped(fd));
	printf("ext4migrate: /race converted at try %d (%d abandoned)\n", tries, abandoned);
	if (fd >= 0)
		(void)close(fd);
	CHECK(holds("/mnt/race", RACE_PAGES * PAGE / BLOCK, [](int b, int k) {
		int page = b / 4, at = (b % 4) * BLOCK + k;
		return page % 4 == 0   ? race_byte(page, at, false)
		       : page % 4 == 2 ? race_byte(page, at, true)
				       : (unsigned char)0;
	}));
}

/*
 * Back to a block map: only one written extent within the direct pointers can go. New files
 * here are extent-mapped; each layout below must stay so, data intact.
 */
void reverse_refusals()
{
	static unsigned char block[BLOCK];
	static const struct {
		const char *path;
		bool unwritten; /* fallocate(0, 4 blocks) instead of writes */
		int written[2]; /* blocks written, -1: none */
	} rows[] = {
	    {"/mnt/two", false, {0, 5}},       /* two extents */
	    {"/mnt/prealloc", true, {-1, -1}}, /* one unwritten extent */
	};
	for (const auto &r : rows) {
		int fd = open(r.path, O_RDWR | O_CREAT | O_TRUNC, 0644);
		CHECK(fd >= 0);
		if (r.unwritten)
			CHECK(fs_volume::fallocate(fd, 0, 0, 4 * BLOCK) == 0);
		for (int b : r.written) {
			if (b < 0)
				continue;
			memset(block, 0x30 + b, BLOCK);
			CHECK(fs_volume::pwrite(fd, block, BLOCK, (long long)b * BLOCK) == BLOCK);
		}
		CHECK(fs_volume::fsync(fd) == 0);
		uint32_t flags = 0;
		if (!CHECK(request(fd, SETFLAGS, &flags) == -EOPNOTSUPP))
			printf("  clearing the extents flag of %s\n", r.path);
		CHECK(extent_mapped(fd));
		(void)close(fd);
		int last = r.written[1] >= 0 ? r.written[1] + 1 : 4;
		CHECK(holds(r.path, last, [&](int b, int) {
			return (unsigned char)(b == r.written[0] || b == r.written[1] ? 0x30 + b
										      : 0);
		}));
	}
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	CHECK(mount("/dev/tda", "/mnt", "ext4", 0, "nodelalloc") == 0);
	migrate_whole("/mnt/big");
	CHECK(holds("/mnt/big", 30000, [](int b, int) { return (unsigned char)(b * 13 % 251); }));
	migrate_whole("/mnt/sparse");
	CHECK(holds("/mnt/sparse", 4000, [](int b, int k) {
		return b % 2 ? (unsigned char)0 : (unsigned char)((b * 7 + k) % 251);
	}));
	race();
	reverse_refusals();
	CHECK(umount2("/mnt", 0) == 0);
	check::finish("ext4migrate");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
