/*
 * The sleep files of /sys/power on the booted console: the states and
 * the state "mem" means, refused state names, the freeze time-out, the
 * wakeup-count protocol and the suspend statistics before any suspend.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

bool reads(const char *path, const char *want)
{
	const char *got = check::file_text(path);
	if (strcmp(got, want))
		printf("%s: \"%s\"\n", path, got);
	return !strcmp(got, want);
}

/* 0 when the whole text was taken, else the errno of the write (or of the open). */
int write_errno(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : (n == ssize_t(strlen(text)) ? 0 : EIO);
	close(fd);
	return err;
}

} // namespace

int main(int, char **, char **)
{
	CHECK(reads("/sys/power/state", "freeze mem\n"));
	/* Only suspend-to-idle until a platform offers a deeper state. */
	CHECK(reads("/sys/power/mem_sleep", "[s2idle]\n"));
	CHECK(write_errno("/sys/power/state", "disk") == ENOSYS);
	CHECK(write_errno("/sys/power/state", "bogus") == EINVAL);
	CHECK(write_errno("/sys/power/state", "mem2") == EINVAL);
	CHECK(write_errno("/sys/power/mem_sleep", "deep") == EINVAL);
	CHECK(write_errno("/sys/power/mem_sleep", "s2idle\n") == 0);
	CHECK(reads("/sys/power/pm_freeze_timeout", "20000\n"));
	CHECK(reads("/sys/power/pm_async", "1\n"));
	CHECK(write_errno("/sys/power/pm_async", "2") == EINVAL);
	CHECK(reads("/sys/power/sync_on_suspend", "1\n"));
	CHECK(reads("/sys/power/freeze_filesystems", "0\n"));

	/* The wakeup count: the number read is accepted back, any other is not. */
	const char *text = check::file_text("/sys/power/wakeup_count");
	char *end = nullptr;
	unsigned long count = strtoul(text, &end, 10);
	CHECK(end != text && *end == '\n');
	char buf[32];
	snprintf(buf, sizeof(buf), "%lu", count);
	CHECK(write_errno("/sys/power/wakeup_count", buf) == 0);
	snprintf(buf, sizeof(buf), "%lu", count + 1);
	CHECK(write_errno("/sys/power/wakeup_count", buf) == EINVAL);
	CHECK(write_errno("/sys/power/wakeup_count", "many") == EINVAL);

	CHECK(reads("/sys/power/suspend_stats/success", "0\n"));
	CHECK(reads("/sys/power/suspend_stats/fail", "0\n"));
	CHECK(reads("/sys/power/suspend_stats/failed_suspend", "0\n"));
	CHECK(access("/sys/power/suspend_stats/last_hw_sleep", F_OK) != 0);
	CHECK(write_errno("/sys/power/suspend_stats/success", "1") != 0);
	return check::finish("suspend");
}
