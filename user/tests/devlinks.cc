/*
 * Device links on the booted console. Over the default tree: the one link
 * is the GPIO bus's to the GPIO block whose lines it uses, active, no
 * device still waits for a supplier, and a bound device has no
 * "waiting_for_supplier" file. Over the fixture tree (devlink_fixture=1),
 * where the processor interface names the control block as a supplier that no
 * driver takes: the consumer waits behind a dormant link with its files
 * and cross links, and once the deferred-probe timeout has relaxed the
 * link it binds, the link having only held back sync_state.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const PDEV = "/sys/bus/platform/devices/";
const char *const LINK = "/sys/class/devlink/platform:d800100.control--platform:c003000.pi";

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

bool is(const char *path, const char *want)
{
	const char *got = contents(path);
	if (strcmp(got, want))
		printf("%s: \"%s\"\n", path, got);
	return !strcmp(got, want);
}

bool exists(const char *path)
{
	struct stat64 st;
	return lstat64(path, &st) == 0;
}

/* The names in a directory other than "." and "..", each after the last; false when unreadable. */
bool entries(const char *dir, char *names, size_t size, int *count)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return false;
	char buf[4096];
	size_t used = 0;
	*count = 0;
	names[0] = 0;
	for (int n; (n = getdents64(fd, buf, sizeof(buf))) > 0;) {
		for (int at = 0; at < n;) {
			auto *e = reinterpret_cast<dirent64 *>(buf + at);
			at += e->d_reclen;
			if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
				continue;
			size_t len = strlen(e->d_name);
			if (used + len + 2 > size)
				continue;
			memcpy(names + used, e->d_name, len + 1);
			used += len + 1;
			names[used] = 0;
			(*count)++;
		}
	}
	close(fd);
	return true;
}

/* The directory a link resolves to, by its last component ("" when it does not resolve). */
const char *link_target_name(const char *path)
{
	static char target[512];
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	if (n < 0)
		return "";
	target[n] = 0;
	const char *slash = strrchr(target, '/');
	return slash ? slash + 1 : target;
}

void default_tree()
{
	CHECK(exists("/sys/class/devlink"));
	char names[4096];
	int count = -1;
	CHECK(entries("/sys/class/devlink", names, sizeof(names), &count) && count == 1);
	CHECK(!strcmp(names, "platform:d8000c0.gpio--platform:i2c-gpio"));
	CHECK(is("/sys/class/devlink/platform:d8000c0.gpio--platform:i2c-gpio/status", "active\n"));
	CHECK(exists("/sys/kernel/software_nodes"));
	CHECK(is("/sys/class/devcoredump/disabled", "0\n"));

	int devices = 0;
	CHECK(entries(PDEV, names, sizeof(names), &devices) && devices > 0);
	int waiting_files = 0;
	for (const char *name = names; *name; name += strlen(name) + 1) {
		char path[256], driver[256];
		snprintf(path, sizeof(path), "%s%s/waiting_for_supplier", PDEV, name);
		snprintf(driver, sizeof(driver), "%s%s/driver", PDEV, name);
		if (!exists(path))
			continue;
		waiting_files++;
		CHECK(is(path, "0\n"));
		if (!CHECK(!exists(driver)))
			printf("bound %s keeps waiting_for_supplier\n", name);
	}
	/* The chipset's driverless blocks keep theirs; the bound ones lost it. */
	CHECK(waiting_files > 0);
	char bound[256];
	snprintf(bound, sizeof(bound), "%sd000000.ipc/waiting_for_supplier", PDEV);
	CHECK(!exists(bound));
	CHECK(exists("/sys/bus/platform/devices/d000000.ipc/driver"));
}

void fixture_tree()
{
	char path[512];
	CHECK(!exists("/sys/bus/platform/devices/c003000.pi/driver"));
	/* The dependency became the link below: nothing waits on a missing device. */
	CHECK(is("/sys/bus/platform/devices/c003000.pi/waiting_for_supplier", "0\n"));
	snprintf(path, sizeof(path), "%s/status", LINK);
	CHECK(is(path, "dormant\n"));
	snprintf(path, sizeof(path), "%s/auto_remove_on", LINK);
	CHECK(is(path, "never\n"));
	snprintf(path, sizeof(path), "%s/runtime_pm", LINK);
	CHECK(is(path, "1\n"));
	snprintf(path, sizeof(path), "%s/sync_state_only", LINK);
	CHECK(is(path, "0\n"));
	snprintf(path, sizeof(path), "%s/supplier", LINK);
	CHECK(!strcmp(link_target_name(path), "d800100.control"));
	snprintf(path, sizeof(path), "%s/consumer", LINK);
	CHECK(!strcmp(link_target_name(path), "c003000.pi"));
	CHECK(!strcmp(link_target_name("/sys/bus/platform/devices/c003000.pi/"
				       "supplier:platform:d800100.control"),
		      "platform:d800100.control--platform:c003000.pi"));
	CHECK(!strcmp(link_target_name("/sys/bus/platform/devices/d800100.control/"
				       "consumer:platform:c003000.pi"),
		      "platform:d800100.control--platform:c003000.pi"));
	/* Files of a link cannot be written. */
	snprintf(path, sizeof(path), "%s/status", LINK);
	CHECK(open(path, O_WRONLY) < 0 && errno == EACCES);

	/* The deferred-probe timeout (2 s) relaxes the link: the consumer binds. */
	timespec three = {3, 0};
	CHECK(nanosleep(&three, nullptr) == 0);
	CHECK(!strcmp(link_target_name("/sys/bus/platform/devices/c003000.pi/driver"), "gcn-rsw"));
	/* Relaxed to sync-state-only, the link went when its consumer bound. */
	CHECK(!exists(LINK));
	CHECK(!exists("/sys/bus/platform/devices/c003000.pi/supplier:platform:d800100.control"));
	CHECK(!exists("/sys/bus/platform/devices/c003000.pi/waiting_for_supplier"));
}

} // namespace

int main(int, char **, char **)
{
	const char *fixture = getenv("devlink_fixture");
	if (fixture && !strcmp(fixture, "1"))
		fixture_tree();
	else
		default_tree();
	return check::finish("devlinks");
}
