/*
 * The request queue's policy through the test disks, on the block test
 * image: the deadline scheduler's registration in the kernel log; discard,
 * secure discard and zero range on tda (attached with discard) with their
 * refusals (open mode, lengths, alignment, the device's end); both
 * refused on tdc, a read-only disk; and on tdd, whose first command at
 * sector 2048 is lost, a direct read that times out after the 30 s request
 * time-out and then works; the "scheduler" file with its switches and the
 * deadline scheduler's "iosched" files, and the request count. The host
 * judges the image of tda afterwards.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long BLKDISCARD = 0x20001277, BLKSECDISCARD = 0x2000127d,
			BLKZEROOUT = 0x2000127f, BLKGETSIZE64 = 0x40041272;

int request(int fd, unsigned long cmd, unsigned long long start, unsigned long long len)
{
	unsigned long long range[2] = {start, len};
	return ioctl(fd, cmd, range) < 0 ? -errno : 0;
}

char log_text[32768];

bool log_has(const char *text)
{
	int n = syslog(SYSLOG_READ_ALL, log_text, int(sizeof(log_text) - 1));
	if (n < 0)
		return false;
	log_text[n] = 0;
	return strstr(log_text, text) != nullptr;
}

constexpr unsigned long long MiB = 1ull << 20;

void on_tda()
{
	int fd = open("/dev/tda", O_RDWR);
	int ro = open("/dev/tda", O_RDONLY);
	if (!CHECK(fd >= 0 && ro >= 0))
		return;
	unsigned long long size = 0;
	CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == 32 * MiB);
	struct {
		int fd;
		unsigned long cmd;
		unsigned long long start, len;
		int want;
	} rows[] = {
	    {fd, BLKDISCARD, MiB, 64 * 1024, 0},
	    {fd, BLKDISCARD, MiB, 0, -EINVAL},
	    {fd, BLKDISCARD, MiB + 100, 512, -EINVAL},
	    {fd, BLKDISCARD, 32 * MiB, 512, -EINVAL},
	    {fd, BLKDISCARD, ~0ull - 511, 512, -EINVAL},
	    {ro, BLKDISCARD, MiB, 512, -EBADF},
	    {fd, BLKZEROOUT, 512, 1024, 0},
	    {fd, BLKZEROOUT, 512, 100, -EINVAL},
	    {fd, BLKZEROOUT, 32 * MiB - 512, 1024, -EINVAL},
	    {ro, BLKZEROOUT, 512, 1024, -EBADF},
	    {fd, BLKSECDISCARD, 0, 4096, -EOPNOTSUPP},
	    {ro, BLKSECDISCARD, 0, 4096, -EBADF},
	};
	for (auto &r : rows) {
		int got = request(r.fd, r.cmd, r.start, r.len);
		if (!CHECK(got == r.want))
			printf("request %#lx at %llu for %llu: %d\n", r.cmd, r.start, r.len, got);
	}
	CHECK(ioctl(fd, BLKDISCARD, nullptr) < 0 && errno == EFAULT);
	close(ro);
	close(fd);
}

void on_read_only_tdc()
{
	int fd = open("/dev/tdc", O_RDWR);
	if (!CHECK(fd >= 0))
		return;
	CHECK(request(fd, BLKZEROOUT, 0, 4096) == -EPERM);
	CHECK(request(fd, BLKDISCARD, 0, 4096) == -EPERM);
	close(fd);
}

alignas(4096) char direct_buf[4096];

long pread_at(int fd, void *buf, size_t n, long long offset)
{
	return call_kernel(179, fd, long(buf), long(n), 0, long(offset >> 32),
			   long(offset & 0xffffffff));
}

void on_tdd_with_a_lost_command()
{
	int fd = open("/dev/tdd", O_RDONLY | O_DIRECT);
	if (!CHECK(fd >= 0))
		return;
	CHECK(pread_at(fd, direct_buf, sizeof(direct_buf), 2048 * 512) == -ETIMEDOUT);
	CHECK(log_has("timeout error, dev tdd, sector 2048"));
	CHECK(pread_at(fd, direct_buf, sizeof(direct_buf), 2048 * 512) == long(sizeof(direct_buf)));
	close(fd);
}

/* A settings file's whole text. */
const char *setting(const char *path)
{
	static char text[256];
	text[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return text;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	return text;
}

int write_setting(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

bool shows(const char *path, const char *want)
{
	const char *got = setting(path);
	if (strcmp(got, want)) {
		printf("%s: \"%s\", not \"%s\"\n", path, got, want);
		return false;
	}
	return true;
}

void scheduler_files()
{
	const char *sched = "/sys/block/tdb/queue/scheduler";
	CHECK(shows(sched, "none [mq-deadline] \n"));
	CHECK(write_setting(sched, " deadline\n") == 0 && shows(sched, "none [mq-deadline] \n"));
	CHECK(write_setting(sched, "noop") == -EINVAL && shows(sched, "none [mq-deadline] \n"));

	const char *dir = "/sys/block/tdb/queue/iosched/";
	char path[96];
	auto at = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", dir, name);
		return path;
	};
	static const struct {
		const char *file, *value, *shown;
	} rows[] = {
	    {"fifo_batch", "-5", "0\n"},      {"fifo_batch", "8", "8\n"},
	    {"front_merges", "7", "1\n"},     {"front_merges", "0", "0\n"},
	    {"writes_starved", "-1", "-1\n"},
	};
	for (const auto &r : rows) {
		int err = write_setting(at(r.file), r.value);
		if (!CHECK(err == 0 && shows(at(r.file), r.shown)))
			printf("%s <- %s: %d\n", r.file, r.value, err);
	}
	CHECK(write_setting(at("fifo_batch"), "many") == -EINVAL);

	/* The request count: at least 4, at most the scheduler's tags. */
	const char *nr = "/sys/block/tdb/queue/nr_requests";
	char before[16];
	strncpy(before, setting(nr), sizeof(before) - 1);
	before[sizeof(before) - 1] = 0;
	CHECK(strcmp(before, "64\n") == 0);
	CHECK(write_setting(nr, "3") == 0 && shows(nr, "4\n"));
	CHECK(write_setting(nr, "5000") == -EINVAL && shows(nr, "4\n"));
	/* Beyond the scheduler's tags: new tags, and requests still flow. */
	CHECK(write_setting(nr, "200") == 0 && shows(nr, "200\n"));
	CHECK(shows("/sys/block/tdb/queue/iosched/fifo_batch", "8\n"));
	int tdb = open("/dev/tdb", O_RDONLY | O_DIRECT);
	if (CHECK(tdb >= 0)) {
		CHECK(pread_at(tdb, direct_buf, sizeof(direct_buf), 0) == long(sizeof(direct_buf)));
		close(tdb);
	}
	CHECK(write_setting(nr, before) == 0 && shows(nr, before));
	CHECK(write_setting("/sys/block/tdb/queue/async_depth", "0") == -EINVAL);

	/* Switching to none takes the directory away; back on, the defaults return. */
	CHECK(write_setting(sched, "none") == 0 && shows(sched, "[none] mq-deadline \n"));
	CHECK(access(at("fifo_batch"), F_OK) < 0);
	CHECK(write_setting("/sys/block/tdb/queue/async_depth", "8") == -EINVAL);
	CHECK(write_setting(sched, "mq-deadline") == 0 && shows(sched, "none [mq-deadline] \n"));
	CHECK(shows(at("fifo_batch"), "16\n") && shows(at("writes_starved"), "2\n"));
}

} // namespace

int main(int, char **, char **)
{
	CHECK(log_has("io scheduler mq-deadline registered"));
	on_tda();
	on_read_only_tdc();
	on_tdd_with_a_lost_command();
	scheduler_files();
	return check::finish("blkqueue");
}
