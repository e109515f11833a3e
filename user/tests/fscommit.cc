/*
 * /tests/fscommit, the first program of two boots over one ext4 volume with
 * fast commits. "write" makes /mnt/fc (its fsync commits in full), appends
 * 50 records of 4 KiB to /mnt/fc/log with an fsync after each (record i:
 * byte k is (i + k) mod 251), renames a new directory (its transaction then
 * commits in full), cuts "cut" from three blocks to one, creates five small
 * files, gives small0 a second name (longer than a name record's own room), and then, after a
 * sync, preallocates two files and writes into them (one in the same transaction), writes two
 * files of five blocks two apart in /mnt/spread and cuts the second to three blocks, with an
 * fsync after each, checks bad descriptors and the counters in /proc/fs/ext4/tda/fc_info, and
 * loses its power with the volume still mounted. "check" mounts (the journal and the fast commits
 * replay), finds the log and the files as written, and unmounts. Each prints its summary; the host
 * judges the volume (tests/fscommit/fscommit_check.py).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

/* small0's second name: longer than a fast-commit name record holds in place. */
constexpr const char *SECOND_NAME = "/mnt/fc/the second name of small0, longer than most";

constexpr int RECORDS = 50, SMALL = 5, SPREAD = 5;
constexpr int FALLOC_ZERO_RANGE = 0x10;
/* /mnt/fc/part: preallocated blocks, of which these are written (block b: record 250 + b). */
constexpr int PART_BLOCKS = 8, PART_WRITTEN = 1 << 2 | 1 << 5;
constexpr long RECORD = 4096;
unsigned char record[RECORD], got[RECORD];

void fill_record(int i)
{
	for (long k = 0; k < RECORD; k++)
		record[k] = static_cast<unsigned char>((i + k) % 251);
}

void small_name(char *buf, size_t n, int i)
{
	snprintf(buf, n, "/mnt/fc/small%d", i);
}

void small_text(char *buf, size_t n, int i)
{
	snprintf(buf, n, "small file %d of the fast-commit test\n", i);
}

/* The volume's fast-commit counters: fast commits counted, every reason listed. */
void check_fc_info()
{
	static char text[4096];
	(void)mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
	int fd = open("/proc/fs/ext4/tda/fc_info", O_RDONLY);
	long n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	CHECK(n > 0 && close(fd) == 0);
	text[n > 0 ? n : 0] = 0;
	long commits = -1, ineligible = -1;
	CHECK(sscanf(text, "fc stats:\n%ld commits\n%ld ineligible\n", &commits, &ineligible) ==
		  2 &&
	      commits > 0 && ineligible > 0);
	CHECK(strstr(text, "\"Dir renamed\":\t1\n") && strstr(text, "\"Cross rename\":\t0\n"));
	const char *reasons = strstr(text, "Ineligible reasons:\n");
	int listed = 0;
	for (const char *at = reasons; at && (at = strstr(at, "\":\t")); at++)
		listed++;
	CHECK(reasons && listed == 13);
	CHECK(strstr(text, "Snapshot failures:\n") && strstr(text, " no_snap\n"));
	/* Unwritten runs are logged, not a reason to commit in full. */
	CHECK(strstr(text, "\n0 es_other\n"));
	CHECK(access("/proc/fs/ext4/tda/es_shrinker_info", R_OK) == 0);
	CHECK(access("/proc/fs/ext4/tdb", F_OK) != 0 && errno == ENOENT);
}

/* After a full sync, a mode change alters no data: fdatasync has nothing to wait for, fsync
 * commits (fast) the transaction holding the change. */
void check_datasync()
{
	int fd = open("/mnt/spread/mode", O_RDWR | O_CREAT | O_EXCL, 0644);
	CHECK(fd >= 0 && fs_volume::pwrite(fd, "mode", 4, 0) == 4 && fs_volume::fsync(fd) == 0);
	sync();
	(void)mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
	long before = fs_volume::fast_commits("tda");
	CHECK(before >= 0 && chmod("/mnt/spread/mode", 0600) == 0);
	CHECK(fs_volume::fdatasync(fd) == 0 && fs_volume::fast_commits("tda") == before);
	CHECK(fs_volume::fsync(fd) == 0 && fs_volume::fast_commits("tda") == before + 1);
	CHECK(fd >= 0 && close(fd) == 0 && umount2("/proc", 0) == 0);
}

void write_boot()
{
	CHECK(mkdir("/mnt/fc", 0755) == 0);
	int dir = open("/mnt/fc", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && fs_volume::fsync(dir) == 0 && close(dir) == 0);
	int fd = open("/mnt/fc/log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (CHECK(fd >= 0)) {
		int synced = 0;
		for (int i = 0; i < RECORDS; i++) {
			fill_record(i);
			if (write(fd, record, RECORD) == RECORD && fs_volume::fsync(fd) == 0)
				synced++;
		}
		CHECK(synced == RECORDS);
		/* fsync of a descriptor open for reading only works too; of a closed one not. */
		int ro = open("/mnt/fc/log", O_RDONLY);
		CHECK(ro >= 0 && fs_volume::fsync(ro) == 0 && close(ro) == 0);
		CHECK(close(fd) == 0);
		CHECK(fs_volume::fsync(fd) == -EBADF);
	}
	/* A renamed directory makes the transaction commit in full. */
	CHECK(mkdir("/mnt/fc/d1", 0755) == 0 && rename("/mnt/fc/d1", "/mnt/fc/d2") == 0);
	int f = open("/mnt/fc/cut", O_WRONLY | O_CREAT | O_EXCL, 0644);
	bool cut = f >= 0;
	for (int i = 0; cut && i < 3; i++) {
		fill_record(100 + i);
		cut = write(f, record, RECORD) == RECORD;
	}
	CHECK(cut && fs_volume::fsync(f) == 0 && fs_volume::ftruncate(f, RECORD) == 0 &&
	      fs_volume::fsync(f) == 0 && close(f) == 0);
	for (int i = 0; i < SMALL; i++) {
		char name[40], text[64];
		small_name(name, sizeof(name), i);
		small_text(text, sizeof(text), i);
		f = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
		long n = long(strlen(text));
		CHECK(f >= 0 && write(f, text, size_t(n)) == n && fs_volume::fsync(f) == 0 &&
		      close(f) == 0);
	}
	f = open("/mnt/fc/small0", O_RDONLY);
	CHECK(f >= 0 && link("/mnt/fc/small0", SECOND_NAME) == 0 && fs_volume::fsync(f) == 0 &&
	      close(f) == 0);
	/* Preallocated blocks, the first written, synced: a fast commit logs both states
	 * (check_datasync's sync commits them in full then). */
	int pre = open("/mnt/fc/pre", O_RDWR | O_CREAT | O_EXCL, 0644);
	fill_record(199);
	CHECK(pre >= 0 && fs_volume::fallocate(pre, 0, 0, 4 * RECORD) == 0 &&
	      fs_volume::pwrite(pre, record, RECORD, 0) == RECORD && fs_volume::fsync(pre) == 0);
	CHECK(mkdir("/mnt/spread", 0755) == 0);
	dir = open("/mnt/spread", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && fs_volume::fsync(dir) == 0 && close(dir) == 0);
	/* check_datasync ends with a sync: what follows is what the second boot's replay brings
	 * back; its 14 fast commits fit in the volume's area of 15 blocks (the host's checker
	 * cannot replay an area filled to its last block). */
	check_datasync();
	/* After the full commit the second block is written and the first zeroed (unwritten
	 * again), in one fast commit: the replay turns the same blocks each way. */
	fill_record(200);
	CHECK(pre >= 0 && fs_volume::pwrite(pre, record, RECORD, RECORD) == RECORD &&
	      fs_volume::fallocate(pre, FALLOC_ZERO_RANGE, 0, RECORD) == 0 &&
	      fs_volume::fsync(pre) == 0 && close(pre) == 0);
	/* Preallocated and partly written in one transaction: one fast commit logs written and
	 * unwritten runs side by side. */
	f = open("/mnt/fc/part", O_RDWR | O_CREAT | O_EXCL, 0644);
	bool part = f >= 0 && fs_volume::fallocate(f, 0, 0, PART_BLOCKS * RECORD) == 0;
	for (int b = 0; part && b < PART_BLOCKS; b++) {
		fill_record(250 + b);
		if (PART_WRITTEN >> b & 1)
			part = fs_volume::pwrite(f, record, RECORD, b * RECORD) == RECORD;
	}
	CHECK(part && fs_volume::fsync(f) == 0 && close(f) == 0);
	/* Blocks two apart, each synced: five extents need a tree block below the inode, which
	 * the replay builds and counts; the second file is then cut to its first two extents,
	 * which the replay moves back into the inode. They lie outside /mnt/fc, which the host
	 * compares with the checker's own replay: that one builds the tree block over data a
	 * fast commit logged. */
	for (int cut_too = 0; cut_too < 2; cut_too++) {
		f = open(cut_too ? "/mnt/spread/cut" : "/mnt/spread/whole",
			 O_RDWR | O_CREAT | O_EXCL, 0644);
		int placed = 0;
		for (int k = 0; f >= 0 && k < SPREAD; k++) {
			fill_record(300 + 100 * cut_too + k);
			placed += fs_volume::pwrite(f, record, RECORD, 2 * k * RECORD) == RECORD &&
				  fs_volume::fsync(f) == 0;
		}
		CHECK(placed == SPREAD);
		if (cut_too)
			CHECK(fs_volume::ftruncate(f, 3 * RECORD) == 0 && fs_volume::fsync(f) == 0);
		CHECK(f >= 0 && close(f) == 0);
	}
	check_fc_info();
}

/* A spread file: even blocks hold their records, odd ones read as zeroes. */
bool spread_right(const char *path, int first_record, int blocks)
{
	int fd = open(path, O_RDONLY);
	int right = 0;
	for (int b = 0; fd >= 0 && b < blocks; b++) {
		fill_record(first_record + b / 2);
		if (b % 2)
			memset(record, 0, RECORD);
		right += read(fd, got, RECORD) == RECORD && !memcmp(got, record, RECORD);
	}
	return right == blocks && read(fd, got, RECORD) == 0 && close(fd) == 0;
}

void check_boot()
{
	int fd = open("/mnt/fc/log", O_RDONLY);
	if (CHECK(fd >= 0)) {
		int same = 0;
		for (int i = 0; i < RECORDS; i++) {
			fill_record(i);
			if (read(fd, got, RECORD) == RECORD && !memcmp(got, record, RECORD))
				same++;
		}
		CHECK(same == RECORDS);
		CHECK(read(fd, got, RECORD) == 0);
		CHECK(close(fd) == 0);
	}
	for (int i = 0; i < SMALL; i++) {
		char name[40], text[64], buf[64] = {};
		small_name(name, sizeof(name), i);
		small_text(text, sizeof(text), i);
		int f = open(name, O_RDONLY);
		long n = long(strlen(text));
		CHECK(f >= 0 && read(f, buf, sizeof(buf)) == n && !memcmp(buf, text, size_t(n)) &&
		      close(f) == 0);
	}
	struct stat64 a, b;
	CHECK(stat64("/mnt/fc/small0", &a) == 0 && stat64(SECOND_NAME, &b) == 0 &&
	      a.st_ino == b.st_ino && a.st_nlink == 2);
	fd = open("/mnt/fc/cut", O_RDONLY);
	fill_record(100);
	CHECK(fd >= 0 && read(fd, got, RECORD) == RECORD && !memcmp(got, record, RECORD) &&
	      read(fd, got, RECORD) == 0 && close(fd) == 0);
	fd = open("/mnt/fc/pre", O_RDONLY);
	int right = 0;
	for (int k = 0; fd >= 0 && k < 4; k++) {
		fill_record(200);
		if (k != 1)
			memset(record, 0, RECORD);
		right += read(fd, got, RECORD) == RECORD && !memcmp(got, record, RECORD);
	}
	CHECK(right == 4 && read(fd, got, RECORD) == 0 && close(fd) == 0);
	fd = open("/mnt/fc/part", O_RDONLY);
	right = 0;
	for (int blk = 0; fd >= 0 && blk < PART_BLOCKS; blk++) {
		fill_record(250 + blk);
		if (!(PART_WRITTEN >> blk & 1))
			memset(record, 0, RECORD);
		right += read(fd, got, RECORD) == RECORD && !memcmp(got, record, RECORD);
	}
	CHECK(right == PART_BLOCKS && read(fd, got, RECORD) == 0 && close(fd) == 0);
	CHECK(spread_right("/mnt/spread/whole", 300, 2 * SPREAD - 1));
	CHECK(spread_right("/mnt/spread/cut", 400, 3));
	CHECK(umount2("/mnt", 0) == 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	bool writing = argc > 1 && !strcmp(argv[1], "write");
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		printf("fscommit: %s boot\n", writing ? "write" : "check");
		if (writing)
			write_boot();
		else
			check_boot();
	}
	check::finish("fscommit");
	/* After "write" the volume is still mounted: the power goes. */
	if (writing)
		check::reset_without_shutdown();
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
