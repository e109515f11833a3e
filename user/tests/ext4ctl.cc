/*
 * /tests/ext4ctl, the first program of a boot over two ext4 volumes made
 * on the host (tests/ext4ctl/ext4ctl_check.py judges them afterwards):
 * /dev/tda with a journal, /dev/tdb without one. Tables of reads and
 * writes of the settings files under /sys/fs/ext4 (each file's mode, the
 * store rules, the computed values) and of the status file "options".
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

/* The file's text (at most 2047 bytes), or "" when it cannot be read. */
const char *read_text(const char *path)
{
	static char buf[2048];
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return buf;
	long n = read(fd, buf, sizeof(buf) - 1);
	(void)close(fd);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

/* The write's result: the byte count or -errno. */
long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long got = n < 0 ? -errno : n;
	(void)close(fd);
	return got;
}

void settings_table()
{
	static const struct {
		const char *file, *text;
		long result; /* 0: the whole text is taken */
		const char *after;
	} rows[] = {
	    {"inode_readahead_blks", "3", -EINVAL, "32\n"},
	    {"inode_readahead_blks", "0", 0, "0\n"},
	    {"inode_readahead_blks", "  64\n", 0, "64\n"},
	    {"inode_readahead_blks", "2147483648", -EINVAL, "64\n"},
	    {"inode_readahead_blks", "x", -EINVAL, "64\n"},
	    {"err_report_sec", "0", 0, "0\n"},
	    {"err_report_sec", "86400", 0, "86400\n"},
	    {"err_report_sec", "31536001", -EINVAL, "86400\n"},
	    {"reserved_clusters", "4096", -EINVAL, nullptr}, /* the volume's cluster count */
	    {"reserved_clusters", "4095", 0, "4095\n"},
	    {"reserved_clusters", "0x80", 0, "128\n"}, /* automatic base */
	    {"err_ratelimit_burst", "-1", -EINVAL, "10\n"},
	    {"err_ratelimit_burst", "4294967296", -EINVAL, "10\n"},
	    {"err_ratelimit_burst", "20", 0, "20\n"},
	    {"mb_best_avail_max_trim_order", "65", -EINVAL, "3\n"},
	    {"mb_best_avail_max_trim_order", "64", 0, "64\n"},
	    {"mb_group_prealloc", "32769", -EINVAL, nullptr}, /* above the clusters per group */
	    {"mb_group_prealloc", "32768", 0, "32768\n"},
	    {"mb_stats", "1", 0, "1\n"},
	    {"last_trim_minblks", "7", 0, "7\n"},
	    {"sb_update_sec", "010", 0, "8\n"},
	};
	for (const auto &r : rows) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/fs/ext4/tda/%s", r.file);
		long want = r.result ? r.result : long(strlen(r.text));
		long got = write_text(path, r.text);
		if (!CHECK(got == want))
			printf("  %s <- \"%s\": %ld, not %ld\n", r.file, r.text, got, want);
		if (r.after && !CHECK(!strcmp(read_text(path), r.after)))
			printf("  %s reads \"%s\"\n", r.file, read_text(path));
	}
}

void modes_and_values()
{
	static const struct {
		const char *file;
		unsigned mode;
	} modes[] = {
	    {"delayed_allocation_blocks", 0444}, {"reserved_clusters", 0644},
	    {"trigger_fs_error", 0200},          {"errors_count", 0444},
	    {"first_error_time", 0444},          {"journal_task", 0444},
	    {"max_writeback_mb_bump", 0444},     {"err_report_sec", 0644},
	};
	for (const auto &m : modes) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/fs/ext4/tda/%s", m.file);
		struct stat64 st;
		if (!CHECK(stat64(path, &st) == 0 && (st.st_mode & 07777) == m.mode))
			printf("  %s: mode %o\n", m.file, st.st_mode & 07777);
	}
	CHECK(!strcmp(read_text("/sys/fs/ext4/tda/max_writeback_mb_bump"), "128\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tda/first_error_func"), "\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tda/errors_count"), "0\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/journal_task"), "<none>\n"));
	int pid = 0;
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/journal_task"), "%d", &pid) == 1 && pid > 1);
	/* A written file counts: the session count moves and the lifetime count holds it. */
	unsigned long before = 0, after = 0, lifetime = 0;
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/session_write_kbytes"), "%lu", &before) == 1);
	int fd = open("/mnt/a/data", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	static char block[65536];
	memset(block, 'x', sizeof(block));
	CHECK(fd >= 0 && write(fd, block, sizeof(block)) == long(sizeof(block)) &&
	      fs_volume::fsync(fd) == 0 && close(fd) == 0);
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/session_write_kbytes"), "%lu", &after) == 1 &&
	      after >= before + 64);
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/lifetime_write_kbytes"), "%lu", &lifetime) == 1 &&
	      lifetime >= after);
	static const char *const features[] = {"lazy_itable_init", "batched_discard",
					       "meta_bg_resize", "metadata_csum_seed",
					       "fast_commit"};
	for (const char *f : features) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/fs/ext4/features/%s", f);
		CHECK(!strcmp(read_text(path), "supported\n"));
	}
	CHECK(access("/sys/fs/ext4/tdc", F_OK) != 0 && errno == ENOENT);
	const char *options = read_text("/proc/fs/ext4/tda/options");
	if (!CHECK(!strncmp(options, "rw\n", 3) && strstr(options, "\ndata=ordered\n")))
		printf("  options: \"%s\"\n", options);
	CHECK(!strncmp(read_text("/proc/fs/ext4/tdb/options"), "rw\n", 3));
}

/* An error raised through the trigger: counted, its function recorded. */
void trigger()
{
	CHECK(write_text("/sys/fs/ext4/tdb/trigger_fs_error", "") == 0);
	CHECK(write_text("/sys/fs/ext4/tdb/trigger_fs_error", "\n") == 1);
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/errors_count"), "0\n"));
	CHECK(write_text("/sys/fs/ext4/tdb/trigger_fs_error", "raised from the test\n") == 21);
	(void)sync();
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/errors_count"), "1\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/first_error_func"), "trigger_test_error\n"));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/proc", 0555);
	(void)mkdir("/sys", 0555);
	(void)mkdir("/mnt", 0755);
	(void)mkdir("/mnt/a", 0755);
	(void)mkdir("/mnt/b", 0755);
	CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
	/* /sys may already be there. */
	CHECK(mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0 || errno == EBUSY);
	CHECK(mount("/dev/tda", "/mnt/a", "ext4", 0, nullptr) == 0);
	CHECK(mount("/dev/tdb", "/mnt/b", "ext4", 0, nullptr) == 0);
	settings_table();
	modes_and_values();
	trigger();
	CHECK(umount2("/mnt/a", 0) == 0 && umount2("/mnt/b", 0) == 0);
	/* The volume's directory goes with it. */
	CHECK(access("/sys/fs/ext4/tda", F_OK) != 0 && errno == ENOENT);
	check::finish("ext4ctl");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
