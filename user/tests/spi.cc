/*
 * The SPI bus as the booted console shows it: the EXI bus's three
 * controllers, the USB Gecko adapter's device with its files, the
 * statistics that its terminal's output moves, the driver override, and
 * the flash layer's files that exist before any flash chip does.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const GECKO = "/sys/bus/spi/devices/spi0.0/";
const char *const CHANNEL = "/sys/class/spi_master/spi0/";

/* The whole contents of a file (at most 1023 bytes), or "error N". */
const char *contents(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(buf, size, "error %d", errno);
		return buf;
	}
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	buf[n < 0 ? 0 : n] = 0;
	return buf;
}

const char *contents(const char *path)
{
	static char buf[1024];
	return contents(path, buf, sizeof(buf));
}

/* The result of one write: the count, or -errno. */
long write_bytes(const char *path, const char *text, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, len);
	long ret = n < 0 ? -errno : long(n);
	close(fd);
	return ret;
}

bool exists(const char *path)
{
	struct stat64 st;
	return lstat64(path, &st) == 0;
}

/* A counter of a "statistics" directory, or -1. */
long long stat_of(const char *dir, const char *name)
{
	char path[256], buf[64];
	snprintf(path, sizeof(path), "%sstatistics/%s", dir, name);
	const char *text = contents(path, buf, sizeof(buf));
	if (!strncmp(text, "error", 5))
		return -1;
	return strtoll(text, nullptr, 10);
}

void controllers_and_device()
{
	static const char *const buses[] = {"spi0", "spi1", "spi2"};
	for (const char *c : buses) {
		char path[128];
		snprintf(path, sizeof(path), "/sys/class/spi_master/%s", c);
		if (!CHECK(exists(path)))
			printf("missing %s\n", path);
	}
	CHECK(!exists("/sys/class/spi_master/spi3"));
	char path[256];
	snprintf(path, sizeof(path), "%smodalias", GECKO);
	CHECK(!strcmp(contents(path), "spi:exi-usb-gecko\n"));
	snprintf(path, sizeof(path), "%sdriver", GECKO);
	char target[256];
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	CHECK(n > 0);
	target[n > 0 ? n : 0] = 0;
	const char *slash = strrchr(target, '/');
	CHECK(slash && !strcmp(slash + 1, "exi-usb-gecko"));
	snprintf(path, sizeof(path), "%suevent", GECKO);
	CHECK(strstr(contents(path), "MODALIAS=spi:exi-usb-gecko\n") != nullptr);
	/* Chip select 1 holds the clock; chip select 2 nothing. */
	CHECK(!strcmp(contents("/sys/bus/spi/devices/spi0.1/modalias"), "spi:gamecube-rtc\n"));
	CHECK(exists("/sys/bus/spi/devices/spi0.1/driver"));
	CHECK(!exists("/sys/bus/spi/devices/spi0.2"));
	/* The counters are there, with 28 files, and a write to one is refused. */
	static const char *const counters[] = {"messages",
					       "transfers",
					       "errors",
					       "timedout",
					       "spi_sync",
					       "spi_sync_immediate",
					       "spi_async",
					       "bytes",
					       "bytes_rx",
					       "bytes_tx",
					       "transfer_bytes_histo_0-1",
					       "transfer_bytes_histo_65536+",
					       "transfers_split_maxsize"};
	for (const char *name : counters)
		if (!CHECK(stat_of(GECKO, name) >= 0 && stat_of(CHANNEL, name) >= 0))
			printf("no counter %s\n", name);
	snprintf(path, sizeof(path), "%sstatistics/messages", GECKO);
	CHECK(write_bytes(path, "0\n", 2) < 0);
}

void console_output_counts()
{
	static const char *const names[] = {"messages", "transfers", "bytes_tx",
					    "transfer_bytes_histo_4-7"};
	long long dev_before[4], ctl_before[4];
	for (int i = 0; i < 4; i++) {
		dev_before[i] = stat_of(GECKO, names[i]);
		ctl_before[i] = stat_of(CHANNEL, names[i]);
	}
	int fd = open("/dev/console", O_WRONLY);
	CHECK(fd >= 0);
	char line[1000];
	memset(line, '.', sizeof(line));
	line[sizeof(line) - 1] = '\n';
	CHECK(write(fd, line, sizeof(line)) == ssize_t(sizeof(line)));
	close(fd);
	for (int i = 0; i < 4; i++) {
		long long d = stat_of(GECKO, names[i]), c = stat_of(CHANNEL, names[i]);
		if (!CHECK(d > dev_before[i] && c > ctl_before[i]))
			printf("%s: device %lld -> %lld, controller %lld -> %lld\n", names[i],
			       dev_before[i], d, ctl_before[i], c);
	}
	/* Each byte is at least a status exchange and a send exchange of 4 bytes. */
	CHECK(stat_of(GECKO, "bytes_tx") - dev_before[2] >= 8 * 1000);
	CHECK(stat_of(GECKO, "errors") == 0 && stat_of(CHANNEL, "errors") == 0);
	CHECK(stat_of(GECKO, "timedout") == 0 && stat_of(CHANNEL, "timedout") == 0);
	CHECK(stat_of(GECKO, "spi_sync_immediate") > 0);
}

void override_file()
{
	char path[256];
	snprintf(path, sizeof(path), "%sdriver_override", GECKO);
	CHECK(write_bytes(path, "x\n", 2) == 2);
	CHECK(!strcmp(contents(path), "x\n"));
	/* The bound driver stays bound: an override only steers later matches. */
	snprintf(path, sizeof(path), "%sdriver", GECKO);
	CHECK(exists(path));
	snprintf(path, sizeof(path), "%sdriver_override", GECKO);
	CHECK(write_bytes(path, "\n", 1) == 1);
	CHECK(!strcmp(contents(path), "(null)\n"));
	CHECK(write_bytes(path, "y", 1) == 1);
	CHECK(!strcmp(contents(path), "y\n"));
	/* A write of no bytes reaches no file: the override stays. */
	CHECK(write_bytes(path, "", 0) == 0);
	CHECK(!strcmp(contents(path), "y\n"));
	CHECK(write_bytes(path, "\n", 1) == 1);
	CHECK(!strcmp(contents(path), "(null)\n"));
	/* An override as long as a page does not fit. */
	static char long_name[5000];
	memset(long_name, 'a', sizeof(long_name));
	CHECK(write_bytes(path, long_name, sizeof(long_name)) < 0);
	CHECK(!strcmp(contents(path), "(null)\n"));
}

void flash_files()
{
	const char *mtd = contents("/proc/mtd");
	CHECK(!strncmp(mtd, "dev:    size   erasesize  name\n", 31));
	const char *devices = contents("/proc/devices");
	CHECK(strstr(devices, "\n 90 mtd\n") != nullptr);
	CHECK(exists("/sys/class/mtd"));
	/* The console's NAND chip is mtd0 (tests/mtd goes on from here). */
	CHECK(exists("/sys/class/mtd/mtd0"));
}

} // namespace

int main(int, char **, char **)
{
	controllers_and_device();
	console_output_counts();
	override_file();
	flash_files();
	return check::finish("spi");
}
