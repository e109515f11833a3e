/*
 * The power files of devices on the booted console: the processor's
 * resume-latency limit and its parsing, the runtime files of a device
 * whose runtime power management was never enabled, and the power
 * directories of class devices and the class "wakeup".
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const LATENCY = "/sys/devices/system/cpu/cpu0/power/pm_qos_resume_latency_us";
const char *const IPC = "/sys/bus/platform/devices/d000000.ipc/power/";

// The comparison covers the whole text, newline included; a mismatch prints what was read, because
// CHECK sees only the bool.
bool reads(const char *path, const char *want)
{
	const char *got = check::file_text(path);
	if (strcmp(got, want))
		printf("%s: \"%s\"\n", path, got);
	return !strcmp(got, want);
}

/* The errno of a read (0 when it succeeded). */
int read_errno(const char *path)
{
	int fd = open(path, O_RDONLY);
	// A failed open returns its errno as well, so the result does not tell which of the two calls
	// failed.
	if (fd < 0)
		return errno;
	char buf[64];
	ssize_t n = read(fd, buf, sizeof(buf));
	// Taken before close, which may overwrite errno.
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

// access follows symbolic links, so a dangling link counts as absent.
bool exists(const char *path)
{
	return access(path, F_OK) == 0;
}

// The result points into one static buffer and holds only until the next call, so use one path at
// a time.
const char *ipc(const char *file)
{
	static char path[128];
	snprintf(path, sizeof(path), "%s%s", IPC, file);
	return path;
}

void resume_latency()
{
	CHECK(reads(LATENCY, "0\n"));
	CHECK(check::write_errno(LATENCY, "n/a") == 0);
	CHECK(reads(LATENCY, "n/a\n"));
	CHECK(check::write_errno(LATENCY, "0\n") == 0);
	CHECK(reads(LATENCY, "0\n"));
	CHECK(check::write_errno(LATENCY, "250") == 0);
	CHECK(reads(LATENCY, "250\n"));
	// The prefix selects the base: 0x10 is 1 * 16 + 0, read back in decimal as 16.
	CHECK(check::write_errno(LATENCY, "0x10") == 0);
	CHECK(reads(LATENCY, "16\n"));
	// Out-of-range numbers, plain words, and valid beginnings with trailing characters ("n/a2",
	// "12x") are all refused.
	const char *bad[] = {"-1", "2147483647", "abc", "n/a2", "12x"};
	for (const char *text : bad) {
		if (!CHECK(check::write_errno(LATENCY, text) == EINVAL))
			printf("  write \"%s\"\n", text);
	}
	// The refused writes must leave the last accepted value in place.
	CHECK(reads(LATENCY, "16\n"));
	CHECK(check::write_errno(LATENCY, "0") == 0);
	CHECK(reads(LATENCY, "0\n"));
}

void runtime_files()
{
	CHECK(reads(ipc("runtime_status"), "unsupported\n"));
	CHECK(reads(ipc("control"), "auto\n"));
	CHECK(check::write_errno(ipc("control"), "on") == 0);
	CHECK(reads(ipc("control"), "on\n"));
	CHECK(check::write_errno(ipc("control"), "on\n") == 0);
	CHECK(reads(ipc("control"), "on\n"));
	CHECK(check::write_errno(ipc("control"), "auto\n") == 0);
	CHECK(reads(ipc("control"), "auto\n"));
	CHECK(check::write_errno(ipc("control"), "bogus") == EINVAL);
	CHECK(reads(ipc("control"), "auto\n"));
	// Switching control between "on" and "auto" must not change the status read at the start.
	CHECK(reads(ipc("runtime_status"), "unsupported\n"));
	// The file is present, but both reading and writing it fail with EIO.
	CHECK(read_errno(ipc("autosuspend_delay_ms")) == EIO);
	CHECK(check::write_errno(ipc("autosuspend_delay_ms"), "100") == EIO);
	CHECK(reads(ipc("runtime_active_time"), "0\n"));
	CHECK(reads(ipc("runtime_suspended_time"), "0\n"));
	CHECK(!exists(ipc("wakeup")));
	CHECK(!exists(ipc("pm_qos_resume_latency_us")));
}

void directories()
{
	CHECK(exists("/sys/class/mem/null/power"));
	CHECK(exists("/sys/class/wakeup"));
}

} // namespace

int main(int, char **, char **)
{
	resume_latency();
	runtime_files();
	directories();
	return check::finish("power");
}
