/*
 * The device tree as files: /proc/device-tree links to
 * /sys/firmware/devicetree/base; property files hold the raw values (the
 * root's "compatible" with its terminator, "#address-cells", the memory
 * node's three pairs, synthesised names, the kernel end /chosen gets at
 * set-up) and are 0444; /sys/firmware/fdt is the blob, 0400.
 *
 * With "dt_fixture=1" in the environment the boot's tree also had an
 * "rng-seed" in /chosen and a root "security-key": the seed is in neither
 * view, and the secret is listed 0400 with size 0. It also had a
 * "simple-pm-bus" node with a child, whose device is runtime-managed with
 * the child under it, and a "simple-bus" node bound without runtime power
 * management.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr char BASE[] = "/sys/firmware/devicetree/base";
/* The fixture's seed: the words it must never be seen with again. */
constexpr unsigned char SEED[] = {0x5e, 0xed, 0xc0, 0xde, 0x5e, 0xed, 0xc0, 0xde};

/* The whole of a file (at most size bytes): its length, or -1. */
ssize_t slurp(const char *path, void *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t got = 0;
	for (;;) {
		ssize_t n = read(fd, static_cast<char *>(buf) + got, size - got);
		if (n <= 0)
			break;
		got += size_t(n);
		if (got == size)
			break;
	}
	(void)close(fd);
	return ssize_t(got);
}

/* The property file's bytes equal want (len bytes). */
bool holds(const char *path, const void *want, size_t len)
{
	unsigned char buf[64];
	return slurp(path, buf, sizeof(buf)) == ssize_t(len) && memcmp(buf, want, len) == 0;
}

bool mode_is(const char *path, unsigned mode, long long size)
{
	struct stat64 st;
	return stat64(path, &st) == 0 && (st.st_mode & 07777) == mode &&
	       (st.st_mode & S_IFMT) == S_IFREG && st.st_size == size;
}

bool found_in(const unsigned char *hay, size_t n, const void *needle, size_t len)
{
	for (size_t i = 0; i + len <= n; i++)
		if (!memcmp(hay + i, needle, len))
			return true;
	return false;
}

void the_link()
{
	char target[64] = {};
	CHECK(readlink("/proc/device-tree", target, sizeof(target) - 1) == ssize_t(strlen(BASE)));
	CHECK(strcmp(target, BASE) == 0);
	struct stat64 st;
	CHECK(stat64("/proc/device-tree/compatible", &st) == 0);
}

void property_files()
{
	CHECK(holds("/sys/firmware/devicetree/base/compatible", "nintendo,wii", 13));
	CHECK(mode_is("/sys/firmware/devicetree/base/compatible", 0444, 13));
	CHECK(holds("/sys/firmware/devicetree/base/#address-cells", "\0\0\0\1", 4));
	CHECK(mode_is("/sys/firmware/devicetree/base/memory@0/reg", 0444, 24));
	CHECK(holds("/sys/firmware/devicetree/base/hollywood@d000000/exi@d006800/name", "exi", 4));
	CHECK(holds("/sys/firmware/devicetree/base/name", "", 1));
	CHECK(mode_is("/sys/firmware/devicetree/base/chosen/norva,kernel-end", 0444, 4));
	unsigned char end[4];
	CHECK(slurp("/sys/firmware/devicetree/base/chosen/norva,kernel-end", end, 4) == 4 &&
	      (end[0] | end[1] | end[2] | end[3]) != 0);
	struct stat64 st;
	CHECK(stat64("/sys/firmware/devicetree/base/hollywood@d000000", &st) == 0 &&
	      (st.st_mode & S_IFMT) == S_IFDIR);
	errno = 0;
	CHECK(stat64("/sys/firmware/devicetree/base/absent", &st) < 0 && errno == ENOENT);
}

void raw_blob(bool fixture)
{
	static unsigned char blob[65536];
	ssize_t n = slurp("/sys/firmware/fdt", blob, sizeof(blob));
	CHECK(n >= 40);
	if (n < 40)
		return;
	CHECK(blob[0] == 0xd0 && blob[1] == 0x0d && blob[2] == 0xfe && blob[3] == 0xed);
	long long total = (blob[4] << 24) | (blob[5] << 16) | (blob[6] << 8) | blob[7];
	CHECK(n == total);
	CHECK(mode_is("/sys/firmware/fdt", 0400, total));
	if (fixture)
		CHECK(!found_in(blob, size_t(n), SEED, sizeof(SEED)));
}

/* The text of a settings file, terminated, or empty when it cannot be read. */
const char *text_of(const char *path, char *buf, size_t size)
{
	ssize_t n = slurp(path, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

void fixture_tree()
{
	struct stat64 st;
	errno = 0;
	CHECK(stat64("/sys/firmware/devicetree/base/chosen/rng-seed", &st) < 0 && errno == ENOENT);
	CHECK(mode_is("/sys/firmware/devicetree/base/security-key", 0400, 0));
	char buf[64];
	CHECK(slurp("/sys/firmware/devicetree/base/security-key", buf, sizeof(buf)) == 0);

	/* The power-managed bus: bound, runtime-managed, its child populated under it. */
	const char *status =
	    text_of("/sys/bus/platform/devices/pm-bus/power/runtime_status", buf, sizeof(buf));
	CHECK(!strcmp(status, "active\n") || !strcmp(status, "suspended\n"));
	char target[128] = {};
	CHECK(readlink("/sys/bus/platform/devices/pm-bus/driver", target, sizeof(target) - 1) > 0 &&
	      strstr(target, "/simple-pm-bus"));
	CHECK(stat64("/sys/devices/platform/pm-bus/pm-bus:kid", &st) == 0);
	/* The plain bus is bound as a bus only, without runtime power management. */
	CHECK(readlink("/sys/bus/platform/devices/plain-bus/driver", target, sizeof(target) - 1) >
	      0);
	CHECK(!strcmp(
	    text_of("/sys/bus/platform/devices/plain-bus/power/runtime_status", buf, sizeof(buf)),
	    "unsupported\n"));
}

} // namespace

int main(int, char **, char **)
{
	const char *fixture = getenv("dt_fixture");
	bool with_fixture = fixture && !strcmp(fixture, "1");
	the_link();
	property_files();
	raw_blob(with_fixture);
	if (with_fixture)
		fixture_tree();
	return check::finish("devicetree");
}
