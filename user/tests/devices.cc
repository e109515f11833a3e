/*
 * The device core in the settings file system: the "mem" and "tty" class
 * devices with their "dev" and "uevent" files, the /sys/dev/char links and
 * the "subsystem" links, the console's "active" file, synthetic events
 * written to "uevent" (counted by /sys/kernel/uevent_seqnum) and refused
 * when malformed, the driver model's top directories, and the settings
 * files of the clock sources and clock-event devices, and the "workqueue"
 * bus with the console's visible unbound queues, and the "bdi" class.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

/* The whole contents of a file (at most 1023 bytes), or "error N". */
const char *contents(const char *path)
{
	static char buf[1024];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(buf, sizeof(buf), "error %d", errno);
		return buf;
	}
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n < 0 ? 0 : n] = 0;
	return buf;
}

/* The result of one write of text to path: the count, or -errno. */
long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	long ret = n < 0 ? -errno : long(n);
	close(fd);
	return ret;
}

/* Drops the last component of path (in place). */
void drop_last(char *path)
{
	char *slash = strrchr(path, '/');
	if (slash)
		*slash = 0;
}

/*
 * The path with every link and every "." and ".." resolved, into out
 * (512 bytes); false when a component is missing or links loop.
 */
bool resolve(const char *in, char *out)
{
	char path[512];
	snprintf(path, sizeof(path), "%s", in);
	for (int round = 0; round < 40; round++) {
		char cur[512] = "";
		const char *p = path;
		bool replaced = false;
		while (*p) {
			while (*p == '/')
				p++;
			if (!*p)
				break;
			const char *end = strchr(p, '/');
			size_t len = end ? size_t(end - p) : strlen(p);
			char comp[256];
			snprintf(comp, sizeof(comp), "%.*s", int(len), p);
			p += len;
			if (!strcmp(comp, "."))
				continue;
			if (!strcmp(comp, "..")) {
				drop_last(cur);
				continue;
			}
			size_t at = strlen(cur);
			snprintf(cur + at, sizeof(cur) - at, "/%s", comp);
			char target[256];
			ssize_t n = readlink(cur, target, sizeof(target) - 1);
			if (n < 0) {
				if (errno != EINVAL)
					return false; /* missing */
				continue;             /* not a link */
			}
			target[n] = 0;
			char next[512];
			if (target[0] == '/') {
				snprintf(next, sizeof(next), "%s%s", target, p);
			} else {
				drop_last(cur);
				snprintf(next, sizeof(next), "%s/%s%s", cur, target, p);
			}
			snprintf(path, sizeof(path), "%s", next);
			replaced = true;
			break;
		}
		if (!replaced) {
			snprintf(out, 512, "%s", cur[0] ? cur : "/");
			return true;
		}
	}
	return false;
}

bool resolves_to(const char *path, const char *want)
{
	char got[512];
	if (!resolve(path, got)) {
		printf("%s does not resolve\n", path);
		return false;
	}
	if (strcmp(got, want))
		printf("%s resolves to %s\n", path, got);
	return !strcmp(got, want);
}

bool has_line(const char *text, const char *line)
{
	size_t len = strlen(line);
	for (const char *p = text; (p = strstr(p, line)); p += len)
		if ((p == text || p[-1] == '\n') && p[len] == '\n')
			return true;
	return false;
}

bool is_directory(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

unsigned long seqnum()
{
	return strtoul(contents("/sys/kernel/uevent_seqnum"), nullptr, 10);
}

void mem_devices()
{
	CHECK(!strcmp(contents("/sys/class/mem/null/dev"), "1:3\n"));
	CHECK(!strcmp(contents("/sys/class/mem/kmsg/dev"), "1:11\n"));
	CHECK(resolves_to("/sys/dev/char/1:3", "/sys/devices/virtual/mem/null"));
	CHECK(resolves_to("/sys/class/mem/null", "/sys/devices/virtual/mem/null"));
	CHECK(resolves_to("/sys/devices/virtual/mem/null/subsystem", "/sys/class/mem"));
	CHECK(is_directory("/sys/devices/virtual/mem/null/power"));
	/* Minors without a device have neither a directory nor a number link. */
	CHECK(!strcmp(contents("/sys/class/mem/nosuch/dev"), "error 2"));
	CHECK(!strcmp(contents("/sys/dev/char/1:2"), "error 2"));
	/* "dev" is read-only. */
	CHECK(write_text("/sys/class/mem/null/dev", "1:4") == -EACCES);

	const char *null_vars = contents("/sys/class/mem/null/uevent");
	CHECK(has_line(null_vars, "MAJOR=1"));
	CHECK(has_line(null_vars, "MINOR=3"));
	CHECK(has_line(null_vars, "DEVNAME=null"));
	CHECK(has_line(null_vars, "DEVMODE=0666"));
	CHECK(!strstr(null_vars, "ACTION=") && !strstr(null_vars, "SEQNUM="));
	CHECK(has_line(contents("/sys/class/mem/kmsg/uevent"), "DEVMODE=0644"));
	const char *mem_vars = contents("/sys/class/mem/mem/uevent");
	CHECK(has_line(mem_vars, "DEVNAME=mem"));
	CHECK(!strstr(mem_vars, "DEVMODE="));
}

void tty_devices()
{
	CHECK(!strcmp(contents("/sys/class/tty/console/active"), "tty0 ttyGC0\n"));
	CHECK(!strcmp(contents("/sys/class/tty/tty/dev"), "5:0\n"));
	CHECK(!strcmp(contents("/sys/class/tty/console/dev"), "5:1\n"));
	CHECK(resolves_to("/sys/dev/char/5:1", "/sys/devices/virtual/tty/console"));
	CHECK(has_line(contents("/sys/class/tty/tty/uevent"), "DEVMODE=0666"));
	CHECK(!strstr(contents("/sys/class/tty/console/uevent"), "DEVMODE="));
	CHECK(write_text("/sys/class/tty/console/active", "ttyGC1") == -EACCES);
}

void synthetic_events()
{
	const char *uevent = "/sys/class/mem/null/uevent";
	unsigned long before = seqnum();
	CHECK(write_text(uevent, "add") == 3);
	CHECK(seqnum() == before + 1);
	CHECK(write_text(uevent, "change\n") == 7);
	CHECK(seqnum() == before + 2);
	before = seqnum();
	CHECK(write_text(uevent, "bogus") == -EINVAL);
	CHECK(write_text(uevent, "add not-a-uuid") == -EINVAL);
	CHECK(write_text(uevent, "\n") == -EINVAL);
	CHECK(seqnum() == before);
}

void top_directories()
{
	const char *dirs[] = {"/sys/devices",  "/sys/devices/virtual", "/sys/devices/system",
			      "/sys/bus",      "/sys/class",           "/sys/dev/block",
			      "/sys/dev/char", "/sys/firmware",        "/sys/class/mem",
			      "/sys/class/tty"};
	for (const char *d : dirs)
		if (!CHECK(is_directory(d)))
			printf("missing: %s\n", d);
}

void clock_files()
{
	const char *cs = "/sys/devices/system/clocksource/clocksource0/";
	const char *ce = "/sys/devices/system/clockevents/clockevent0/";
	char current[128], unbind[128], avail[128], dev[128], dev_unbind[128];
	snprintf(current, sizeof(current), "%scurrent_clocksource", cs);
	snprintf(unbind, sizeof(unbind), "%sunbind_clocksource", cs);
	snprintf(avail, sizeof(avail), "%savailable_clocksource", cs);
	snprintf(dev, sizeof(dev), "%scurrent_device", ce);
	snprintf(dev_unbind, sizeof(dev_unbind), "%sunbind_device", ce);
	CHECK(is_directory("/sys/bus/clocksource/devices"));
	CHECK(resolves_to("/sys/bus/clocksource/devices/clocksource0",
			  "/sys/devices/system/clocksource/clocksource0"));

	CHECK(!strcmp(contents(current), "timebase\n"));
	/* The tick runs one-shot: only sources valid for high resolution are offered. */
	CHECK(!strcmp(contents(avail), "timebase\n"));
	/* Names are 1 to 31 bytes with one optional newline. */
	const char *bad_names[] = {"", "\n", "0123456789012345678901234567890\n",
				   "0123456789abcdef0123456789abcdef"};
	for (const char *name : bad_names) {
		CHECK(write_text(current, name) == (*name ? -EINVAL : 0));
		CHECK(write_text(unbind, name) == (*name ? -EINVAL : 0));
		CHECK(write_text(dev_unbind, name) == (*name ? -EINVAL : 0));
	}
	CHECK(write_text(current, "timebase\n") == 9);
	CHECK(!strcmp(contents(current), "timebase\n"));
	CHECK(write_text(unbind, "nosuch") == -ENODEV);
	/* Jiffies cannot serve a one-shot tick: the override is deferred. */
	CHECK(write_text(current, "jiffies\n") == 8);
	CHECK(!strcmp(contents(current), "timebase\n"));
	/* The time base is the only usable source, so it stays bound. */
	CHECK(write_text(unbind, "timebase\n") == -EBUSY);
	CHECK(write_text(current, "timebase") == 8);
	CHECK(write_text(avail, "timebase") == -EACCES);
	CHECK(!strcmp(contents(current), "timebase\n"));

	CHECK(!strcmp(contents(dev), "decrementer\n"));
	CHECK(write_text(dev, "decrementer") == -EACCES);
	CHECK(write_text(dev_unbind, "nosuch\n") == -ENODEV);
	/* The tick's only device cannot be replaced, so it stays. */
	CHECK(write_text(dev_unbind, "decrementer\n") == -EBUSY);
	CHECK(!strcmp(contents(dev), "decrementer\n"));
}

void workqueue_files()
{
	const char *bus = "/sys/bus/workqueue/";
	const char *q = "/sys/devices/virtual/workqueue/ttyGC-usbgecko/";
	char path[128];
	auto at = [&](const char *dir, const char *name) {
		snprintf(path, sizeof(path), "%s%s", dir, name);
		return path;
	};
	CHECK(resolves_to("/sys/bus/workqueue/devices/ttyGC-usbgecko",
			  "/sys/devices/virtual/workqueue/ttyGC-usbgecko"));
	CHECK(!strcmp(contents(at(bus, "cpumask")), "1\n"));
	CHECK(!strcmp(contents(at(bus, "cpumask_requested")), "0\n"));
	CHECK(!strcmp(contents(at(bus, "cpumask_isolated")), "0\n"));
	/* The unbound mask must keep a possible CPU. */
	CHECK(write_text(at(bus, "cpumask"), "0") == -EINVAL);
	CHECK(write_text(at(bus, "cpumask"), "xyz") == -EINVAL);
	CHECK(write_text(at(bus, "cpumask"), "1\n") == 2);
	CHECK(!strcmp(contents(at(bus, "cpumask_requested")), "1\n"));
	CHECK(!strcmp(contents(at(bus, "cpumask")), "1\n"));
	CHECK(write_text(at(bus, "cpumask_requested"), "1") == -EACCES);

	CHECK(!strcmp(contents(at(q, "per_cpu")), "0\n"));
	CHECK(write_text(at(q, "per_cpu"), "1") == -EACCES);
	CHECK(!strcmp(contents(at(q, "max_active")), "1024\n"));
	CHECK(!strcmp(contents(at(q, "nice")), "0\n"));
	CHECK(!strcmp(contents(at(q, "cpumask")), "1\n"));
	CHECK(!strcmp(contents(at(q, "affinity_strict")), "0\n"));
	CHECK(!strncmp(contents(at(q, "affinity_scope")), "default (", 9));

	struct {
		const char *file, *text;
		long result;
		const char *reads;
	} writes[] = {
	    {"max_active", "0", -EINVAL, "1024\n"},
	    {"max_active", "many", -EINVAL, "1024\n"},
	    {"max_active", "16\n", 3, "16\n"},
	    {"max_active", "1024", 4, "1024\n"},
	    {"nice", "20", -EINVAL, "0\n"},
	    {"nice", "-21", -EINVAL, "0\n"},
	    {"nice", "-20", 3, "-20\n"},
	    {"nice", "0", 1, "0\n"},
	    {"affinity_scope", "nowhere", -EINVAL, nullptr},
	    {"affinity_scope", "numa\n", 5, "numa\n"},
	    {"affinity_scope", "default", 7, nullptr},
	    {"affinity_strict", "strict", -EINVAL, "0\n"},
	    {"affinity_strict", "5", 1, "1\n"},
	    {"affinity_strict", "0", 1, "0\n"},
	    {"cpumask", "q", -EINVAL, "1\n"},
	    {"cpumask", "1", 1, "1\n"},
	};
	for (auto &w : writes) {
		long got = write_text(at(q, w.file), w.text);
		if (!CHECK(got == w.result))
			printf("%s <- %s: %ld\n", w.file, w.text, got);
		if (w.reads && !CHECK(!strcmp(contents(at(q, w.file)), w.reads)))
			printf("%s reads %s\n", w.file, contents(at(q, w.file)));
	}
	CHECK(!strncmp(contents(at(q, "affinity_scope")), "default (", 9));

	/* The backing devices' writeback queue is visible too; their class is there. */
	CHECK(resolves_to("/sys/bus/workqueue/devices/writeback",
			  "/sys/devices/virtual/workqueue/writeback"));
	CHECK(!strcmp(contents("/sys/devices/virtual/workqueue/writeback/per_cpu"), "0\n"));
	CHECK(is_directory("/sys/class/bdi"));
}

} // namespace

/* The firmware loader's first directory is a 0644 parameter, empty by default. */
void firmware_path_parameter()
{
	const char *path = "/sys/module/firmware_class/parameters/path";
	struct stat64 st;
	CHECK(stat64(path, &st) == 0 && (st.st_mode & 0777) == 0644);
	CHECK(!strcmp(contents(path), "\n"));
	CHECK(write_text(path, "/tmp/fw") == 7);
	CHECK(!strcmp(contents(path), "/tmp/fw\n"));
	/* Stored as written; the loader ignores the text from the newline on. */
	CHECK(write_text(path, "\n") == 1);
	CHECK(!strcmp(contents(path), "\n\n"));
}

int main(int, char **, char **)
{
	mem_devices();
	firmware_path_parameter();
	tty_devices();
	synthetic_events();
	top_directories();
	clock_files();
	workqueue_files();
	return check::finish("devices");
}
