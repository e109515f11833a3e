/*
 * The sleep files of /sys/power on the booted console: the states and
 * the state "mem" means, refused state names, the freeze time-out, the
 * wakeup-count protocol and the suspend statistics before any suspend.
 *
 * With "suspend_test" in the environment it also suspends to RAM: "1"
 * (booted with a power-button press after each power-down) suspends twice
 * while a child writes to a pipe ("sync": the same booted with
 * "pm_async=off"; "usb": woken by a USB device); "refuse" and "timeout"
 * (booted with a
 * firmware that refuses, or never powers the processor down) check the
 * failed suspend; "poweroff" powers the machine off by the system-request
 * key.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

bool reads(const char *path, const char *want)
{
	const char *got = check::file_text(path);
	if (strcmp(got, want))
		printf("%s: \"%s\"\n", path, got);
	return !strcmp(got, want);
}

/* Lines of the kernel log since the mark that hold text. */
int log_count(const char *text)
{
	if (!check::log_has(text))
		return 0;
	int n = 0;
	for (const char *p = check::log_text; (p = strstr(p, text)); p += strlen(text))
		n++;
	return n;
}

/*
 * Whether the kernel log's time stamps since the mark go on without going
 * back or leaping by a second: the scheduler clock reads the time base, so
 * a resume that did not restore it shows here.
 */
bool log_times_steady()
{
	if (!check::log_has("PM: suspend exit"))
		return false;
	long long last = -1;
	int stamps = 0;
	for (const char *p = check::log_text; (p = strchr(p, '[')); p++) {
		char *end = nullptr;
		long long sec = strtoll(p + 1, &end, 10);
		if (!end || *end != '.')
			continue;
		long long us = strtoll(end + 1, &end, 10);
		if (!end || *end != ']')
			continue;
		long long t = sec * 1000000 + us;
		if (last >= 0 && (t < last || t - last > 1000000))
			return false;
		last = t;
		stamps++;
	}
	return stamps > 10;
}

/* A child that writes a byte to the pipe every 10 ms until it is killed. */
pid_t start_writer(int fds[2])
{
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		const timespec pause = {0, 10 * 1000 * 1000};
		for (;;) {
			if (write(fds[1], "x", 1) != 1)
				_exit(3);
			(void)nanosleep(&pause, nullptr);
		}
	}
	close(fds[1]);
	return pid;
}

/* Whether the writer is still writing: a fresh byte arrives after the pipe is drained. */
bool writer_writes(int fd)
{
	char buf[512];
	int flags = fcntl(fd, F_GETFL, 0);
	(void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	(void)fcntl(fd, F_SETFL, flags);
	return read(fd, buf, 1) == 1;
}

/* Whether the writer was alive to be killed: the kill is what ends it. */
bool writer_stops(pid_t pid)
{
	if (kill(pid, SIGKILL))
		return false;
	int status = 0;
	return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
	       WTERMSIG(status) == SIGKILL;
}

constexpr int OPEN_NOCTTY = 0x100;
constexpr unsigned long VT_GETSTATE = 0x5603, VT_WAITEVENT = 0x560E, TIOCLINUX = 0x541C;
constexpr unsigned SUSPEND_CONSOLE = 63; /* 1-based: the last one */

struct vt_state_rec {
	uint16_t active, signal, state;
};
struct vt_event_rec {
	uint32_t event, old, next, pad[4];
};

int foreground(int tty)
{
	vt_state_rec st = {};
	return ioctl(tty, VT_GETSTATE, &st) ? -1 : st.active;
}

/* The console kernel messages go to (0: the foreground one). */
int kmsg_console(int tty)
{
	uint8_t b[8] = {17};
	return ioctl(tty, TIOCLINUX, b) < 0 ? -1 : b[0];
}

/* A child that waits for the next console switch and writes what it saw to the pipe. */
pid_t watch_switch(int tty, int fds[2])
{
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		vt_event_rec e = {1, 0, 0, {}};
		int r = ioctl(tty, VT_WAITEVENT, &e);
		uint32_t out[3] = {uint32_t(r), e.old, e.next};
		(void)write(fds[1], out, sizeof(out));
		_exit(0);
	}
	close(fds[1]);
	return pid;
}

/* The result of one write of "mem": the count written or -errno. */
ssize_t suspend_once()
{
	int fd = open("/sys/power/state", O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, "mem", 3);
	if (n < 0)
		n = -errno;
	close(fd);
	return n;
}

/* wake: the line each resume prints for the wake source the boot presses. */
void suspend_twice(const char *wake)
{
	const char *data = "kept across suspend\n";
	int fd = open("/suspend-data", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, data, strlen(data)) == ssize_t(strlen(data)));
	if (fd >= 0)
		close(fd);
	int fds[2];
	pid_t pid = start_writer(fds);
	CHECK(pid > 0);
	CHECK(writer_writes(fds[0]));
	/*
	 * The suspend moves the display and the kernel messages to the last
	 * console (a watcher sees the switch) and back afterwards.
	 */
	int tty = open("/dev/tty1", O_RDWR | OPEN_NOCTTY);
	CHECK(tty >= 0);
	int fg = foreground(tty), kmsg = kmsg_console(tty);
	CHECK(fg >= 1 && fg < int(SUSPEND_CONSOLE) && kmsg >= 0);
	int events[2];
	pid_t watcher = watch_switch(tty, events);
	CHECK(watcher > 0);
	const timespec settle = {0, 50 * 1000 * 1000};
	(void)nanosleep(&settle, nullptr); /* the watcher waits for the event */
	check::log_mark();
	/*
	 * The second suspend asks the firmware to keep the fan running and
	 * freezes the file systems while it sleeps.
	 */
	for (int round = 0; round < 2; round++) {
		/*
		 * The clock goes on from the time base the resume restored: it
		 * neither goes back nor jumps (the wake comes soon after the
		 * power-down).
		 */
		timespec before = {}, after = {};
		CHECK(clock_gettime(CLOCK_MONOTONIC, &before) == 0);
		CHECK(suspend_once() == 3);
		CHECK(clock_gettime(CLOCK_MONOTONIC, &after) == 0);
		long long ns = (after.tv_sec - before.tv_sec) * 1000000000LL +
			       (after.tv_nsec - before.tv_nsec);
		CHECK(ns > 0 && ns < 1000000000LL);
		CHECK(writer_writes(fds[0]));
		CHECK(foreground(tty) == fg);
		CHECK(kmsg_console(tty) == kmsg);
		if (!round) {
			CHECK(check::write_errno("/sys/module/wii_pm/parameters/fan_on_suspend",
						 "1") == 0);
			CHECK(check::write_errno("/sys/power/freeze_filesystems", "2") == EINVAL);
			CHECK(check::write_errno("/sys/power/freeze_filesystems", "1") == 0);
			CHECK(reads("/sys/power/freeze_filesystems", "1\n"));
		}
	}
	/* Thawed: the root takes writes again. */
	fd = open("/suspend-data", O_WRONLY | O_APPEND);
	CHECK(fd >= 0 && write(fd, "", 0) == 0);
	if (fd >= 0)
		close(fd);
	CHECK(check::write_errno("/sys/power/freeze_filesystems", "0") == 0);
	uint32_t seen[3] = {};
	CHECK(read(events[0], seen, sizeof(seen)) == sizeof(seen));
	CHECK(seen[0] == 0 && seen[1] == uint32_t(fg) && seen[2] == SUSPEND_CONSOLE);
	int status = 0;
	CHECK(waitpid(watcher, &status, 0) == watcher);
	close(events[0]);
	/*
	 * What the kernel said while the suspend ran is on the suspend console
	 * (read through a node of its own: the console came into being during
	 * the suspend), not on the user's.
	 */
	const char *vcs = "/suspend-vcs";
	CHECK(mknod(vcs, S_IFCHR | 0600, (7u << 8) | SUSPEND_CONSOLE) == 0);
	CHECK(check::file_has(vcs, "Freezing user space processes"));
	CHECK(unlink(vcs) == 0);
	char own[16];
	snprintf(own, sizeof(own), "/dev/vcs%d", fg);
	CHECK(check::file_has(own, "PM: suspend entry"));
	CHECK(!check::file_has(own, "Freezing user space processes"));
	close(tty);
	CHECK(reads("/sys/module/wii_pm/parameters/fan_on_suspend", "Y\n"));
	CHECK(check::write_errno("/sys/module/wii_pm/parameters/fan_on_suspend", "0") == 0);
	CHECK(writer_stops(pid));
	close(fds[0]);
	CHECK(reads("/suspend-data", data));
	CHECK(unlink("/suspend-data") == 0);
	CHECK(reads("/sys/power/suspend_stats/success", "2\n"));
	CHECK(reads("/sys/power/suspend_stats/fail", "0\n"));
	CHECK(log_count("PM: suspend entry (deep)") == 2);
	CHECK(log_count("Filesystems sync: ") == 2);
	CHECK(log_count("Freezing user space processes completed") == 2);
	CHECK(log_count(wake) == 2);
	CHECK(log_times_steady());
	CHECK(log_count("PM: suspend exit") == 2);
}

/* The system-request key "o" powers the machine off: nothing after it runs. */
void sysrq_power_off()
{
	int fd = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(fd >= 0 && write(fd, "o", 1) == 1);
	const timespec wait = {5, 0};
	(void)nanosleep(&wait, nullptr);
	CHECK(!"still running after the power-off key");
}

/* A suspend the firmware does not carry out: err, and everything runs on. */
void suspend_fails(int err, const char *line)
{
	int fds[2];
	pid_t pid = start_writer(fds);
	CHECK(pid > 0);
	check::log_mark();
	CHECK(suspend_once() == -err);
	CHECK(log_count(line) == 1);
	CHECK(writer_writes(fds[0]));
	CHECK(writer_stops(pid));
	close(fds[0]);
	CHECK(reads("/sys/power/suspend_stats/success", "0\n"));
	CHECK(reads("/sys/power/suspend_stats/fail", "1\n"));
	CHECK(log_count("PM: suspend exit") == 1);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(reads("/sys/power/state", "freeze mem\n"));
	/* The platform offers suspend to RAM, and it is what "mem" means. */
	CHECK(reads("/sys/power/mem_sleep", "s2idle [deep]\n"));
	CHECK(check::write_errno("/sys/power/state", "disk") == ENOSYS);
	CHECK(check::write_errno("/sys/power/state", "bogus") == EINVAL);
	CHECK(check::write_errno("/sys/power/state", "mem2") == EINVAL);
	CHECK(check::write_errno("/sys/power/mem_sleep", "shallow") == EINVAL);
	CHECK(check::write_errno("/sys/power/mem_sleep", "s2idle\n") == 0);
	CHECK(reads("/sys/power/mem_sleep", "[s2idle] deep\n"));
	CHECK(check::write_errno("/sys/power/mem_sleep", "deep") == 0);
	CHECK(reads("/sys/power/mem_sleep", "s2idle [deep]\n"));
	CHECK(reads("/sys/power/pm_freeze_timeout", "20000\n"));
	const char *mode = getenv("suspend_test");
	bool sync = mode && !strcmp(mode, "sync");
	CHECK(reads("/sys/power/pm_async", sync ? "0\n" : "1\n"));
	CHECK(check::write_errno("/sys/power/pm_async", "2") == EINVAL);
	CHECK(reads("/sys/power/sync_on_suspend", "1\n"));
	CHECK(reads("/sys/power/freeze_filesystems", "0\n"));

	/* The wakeup count: the number read is accepted back, any other is not. */
	const char *text = check::file_text("/sys/power/wakeup_count");
	char *end = nullptr;
	unsigned long count = strtoul(text, &end, 10);
	CHECK(end != text && *end == '\n');
	char buf[32];
	snprintf(buf, sizeof(buf), "%lu", count);
	CHECK(check::write_errno("/sys/power/wakeup_count", buf) == 0);
	snprintf(buf, sizeof(buf), "%lu", count + 1);
	CHECK(check::write_errno("/sys/power/wakeup_count", buf) == EINVAL);
	CHECK(check::write_errno("/sys/power/wakeup_count", "many") == EINVAL);

	CHECK(reads("/sys/power/suspend_stats/success", "0\n"));
	CHECK(reads("/sys/power/suspend_stats/fail", "0\n"));
	CHECK(reads("/sys/power/suspend_stats/failed_suspend", "0\n"));
	CHECK(access("/sys/power/suspend_stats/last_hw_sleep", F_OK) != 0);
	CHECK(check::write_errno("/sys/power/suspend_stats/success", "1") != 0);
	CHECK(reads("/sys/module/wii_pm/parameters/fan_on_suspend", "N\n"));

	/* The power-off key is offered among the system-request keys. */
	check::log_mark();
	CHECK(check::write_errno("/proc/sysrq-trigger", "h") == 0);
	CHECK(check::log_has("poweroff(o)"));

	if (mode && (!strcmp(mode, "1") || sync))
		suspend_twice("wii-pm: woken by the power button");
	else if (mode && !strcmp(mode, "usb"))
		suspend_twice("wii-pm: woken by USB remote wakeup (EHCI )");
	else if (mode && !strcmp(mode, "refuse"))
		suspend_fails(EINVAL, "wii-pm: MINI refused to suspend (00000000)");
	else if (mode && !strcmp(mode, "poweroff"))
		sysrq_power_off();
	else if (mode && !strcmp(mode, "timeout"))
		suspend_fails(ETIMEDOUT, "wii-pm: suspend failed: -110");
	return check::finish("suspend");
}
