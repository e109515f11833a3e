/*
 * Runtime power management and wakeup events of the test kernel's device
 * "rpmtest" (the first program of its image): autosuspend after 100 ms of
 * quiet, "on" and "auto" in "control", the autosuspend delay, the
 * accounted times, and its wakeup source with a 100 ms event. It prints
 * "runtime_pm: N checks, N failed" and powers off.
 */
#include <errno.h>
#include <norva/reboot_words.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const DEV = "/sys/devices/faux/rpmtest/";

// Builds dir + file in one of two static buffers. Flipping turn between 0 and 1 keeps the previous
// result intact, so two paths can be in use at once; a third call overwrites the first. Don't hold
// a returned pointer across further calls.
const char *at(const char *dir, const char *file)
{
	static char path[2][160];
	static int turn;
	turn ^= 1;
	snprintf(path[turn], sizeof(path[turn]), "%s%s", dir, file);
	return path[turn];
}

const char *dev(const char *file)
{
	return at(DEV, file);
}

bool reads(const char *path, const char *want)
{
	// The comparison covers the whole text, so the wanted string must include the trailing
	// newline. A mismatch prints both texts, since the check alone would not show what was read.
	const char *got = check::file_text(path);
	if (strcmp(got, want))
		printf("%s: \"%s\" (want \"%s\")\n", path, got, want);
	return !strcmp(got, want);
}

long number(const char *path)
{
	return strtol(check::file_text(path), nullptr, 10);
}

void sleep_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	// An interrupted nanosleep stores the remaining time in ts, so the loop sleeps only the rest.
	// Any other error ends the wait early.
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

/* The count of runtime resumes or suspends in "calls". */
long calls(const char *which)
{
	const char *text = check::file_text(dev("calls"));
	const char *p = strstr(text, which);
	// Skips the word and one separator, so "resume" starts parsing 7 characters on. A missing word
	// gives -1 on each call, and a later comparison with the earlier count plus one then fails
	// too.
	return p ? strtol(p + strlen(which) + 1, nullptr, 10) : -1;
}

// Has to run first: it expects exactly one suspend so far. The later checks compare against counts
// taken just before each step.
void autosuspend()
{
	sleep_ms(200);
	CHECK(reads(dev("power/runtime_status"), "suspended\n"));
	CHECK(calls("suspend") == 1);
	CHECK(reads(dev("power/control"), "auto\n"));
	CHECK(reads(dev("power/autosuspend_delay_ms"), "100\n"));

	long resumes = calls("resume");
	CHECK(check::write_text(dev("power/control"), "on"));
	CHECK(reads(dev("power/runtime_status"), "active\n"));
	CHECK(calls("resume") == resumes + 1);
	// A repeated "on" must not resume the device a second time, so the count stays at resumes + 1.
	CHECK(check::write_text(dev("power/control"), "on"));
	CHECK(calls("resume") == resumes + 1);
	CHECK(reads(dev("power/runtime_status"), "active\n"));
	// Twice the 100 ms delay: with "on" the device must stay active although it is quiet.
	sleep_ms(200);
	CHECK(reads(dev("power/runtime_status"), "active\n"));

	/* The last busy mark is the resume's, more than the delay ago. */
	long suspends = calls("suspend");
	CHECK(check::write_text(dev("power/control"), "auto"));
	sleep_ms(200);
	CHECK(reads(dev("power/runtime_status"), "suspended\n"));
	CHECK(calls("suspend") == suspends + 1);
}

void delay()
{
	// The device enters suspended; a negative delay must wake it and keep it from suspending.
	CHECK(check::write_text(dev("power/autosuspend_delay_ms"), "-1"));
	CHECK(reads(dev("power/runtime_status"), "active\n"));
	sleep_ms(200);
	CHECK(reads(dev("power/runtime_status"), "active\n"));
	// The second -1 must not add another hold: the single write of 100 has to be enough for the
	// device to suspend again.
	CHECK(check::write_text(dev("power/autosuspend_delay_ms"), "-1"));
	CHECK(check::write_text(dev("power/autosuspend_delay_ms"), "100"));
	CHECK(reads(dev("power/autosuspend_delay_ms"), "100\n"));
	sleep_ms(200);
	CHECK(reads(dev("power/runtime_status"), "suspended\n"));
	CHECK(!check::write_text(dev("power/autosuspend_delay_ms"), "soon"));
	CHECK(!check::write_text(dev("power/control"), "off"));
}

void times()
{
	long s1 = number(dev("power/runtime_suspended_time"));
	long a1 = number(dev("power/runtime_active_time"));
	sleep_ms(100);
	long s2 = number(dev("power/runtime_suspended_time"));
	// The 10 ms of slack below the 100 ms sleep allows for rounding. The active time must not move
	// at all while suspended.
	CHECK(s2 >= s1 + 90);
	CHECK(number(dev("power/runtime_active_time")) == a1);

	CHECK(check::write_text(dev("power/control"), "on"));
	long a2 = number(dev("power/runtime_active_time"));
	sleep_ms(100);
	CHECK(number(dev("power/runtime_active_time")) >= a2 + 90);
	long s3 = number(dev("power/runtime_suspended_time"));
	sleep_ms(20);
	CHECK(number(dev("power/runtime_suspended_time")) == s3);
	// Puts back the automatic, suspended state in which this function found the device.
	CHECK(check::write_text(dev("power/control"), "auto"));
	sleep_ms(200);
	CHECK(reads(dev("power/runtime_status"), "suspended\n"));
}

/* The class device of the source whose "name" is rpmtest, as a directory path. */
bool find_source(char *dir, size_t size)
{
	int fd = open("/sys/class/wakeup", O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return false;
	char buf[2048];
	bool found = false;
	for (int n; !found && (n = getdents64(fd, buf, sizeof(buf))) > 0;) {
		for (int pos = 0; pos < n && !found;) {
			auto *e = reinterpret_cast<dirent64 *>(buf + pos);
			// Records vary in length, so the step comes from the record itself, and it is taken
			// before the continue so that skipped names cannot stall the loop.
			pos += e->d_reclen;
			if (strncmp(e->d_name, "wakeup", 6))
				continue;
			// dir is overwritten for each candidate, so it is meaningful only when the function
			// returns true.
			snprintf(dir, size, "/sys/class/wakeup/%s/", e->d_name);
			found = !strcmp(check::file_text(at(dir, "name")), "rpmtest\n");
		}
	}
	close(fd);
	return found;
}

void wakeup()
{
	CHECK(reads(dev("power/wakeup"), "enabled\n"));
	char src[96];
	if (!CHECK(find_source(src, sizeof(src))))
		return;
	// The counts must start at zero, because the checks below expect exactly 1 after a single
	// event.
	CHECK(reads(at(src, "active_count"), "0\n"));
	CHECK(reads(dev("power/wakeup_active"), "0\n"));
	CHECK(check::write_text(dev("event"), "1"));
	CHECK(reads(dev("power/wakeup_active"), "1\n"));
	sleep_ms(200);
	CHECK(reads(dev("power/wakeup_active"), "0\n"));
	CHECK(reads(at(src, "active_count"), "1\n"));
	CHECK(reads(at(src, "event_count"), "1\n"));
	// The event ends by its own timeout, which counts both as an expiry and as a relax.
	CHECK(reads(at(src, "expire_count"), "1\n"));
	CHECK(reads(at(src, "relax_count"), "1\n"));
	CHECK(reads(dev("power/wakeup_active_count"), "1\n"));
	CHECK(reads(dev("power/wakeup_expire_count"), "1\n"));
	CHECK(!strcmp(check::file_text(dev("power/wakeup_count")),
		      check::file_text(dev("power/wakeup_abort_count"))));
	long total = number(at(src, "total_time_ms"));
	CHECK(total >= 90 && total < 200);
	// With one event so far, the longest time equals the total.
	CHECK(number(at(src, "max_time_ms")) == total);
	CHECK(!check::write_text(dev("power/wakeup"), "maybe"));
	CHECK(reads(dev("power/wakeup"), "enabled\n"));
}

} // namespace

int main(int, char **, char **)
{
	if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
		printf("mount /sys: %d\n", errno);
	autosuspend();
	delay();
	times();
	wakeup();
	check::finish("runtime_pm");
	// The first process powers the machine off instead of ending; the return is reached only if
	// this call comes back.
	reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
