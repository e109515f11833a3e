/*
 * The card layer on the booted console: the buses "mmc", "sdio" and
 * "mmc_rpmb", the class "mmc_host", the card block driver "mmcblk" with
 * block major 179 and its read-only "perdev_minors" parameter, and the
 * hosts of both SD host controllers; no eMMC card, so no RPMB device. The
 * host over SPI, "mmc_spi", is registered on the bus "spi", with no device
 * to bind: the EXI bus driver creates none for the memory-card slots.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

bool exists(const char *path)
{
	return access(path, F_OK) == 0;
}

bool dir_empty(const char *path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return false;
	alignas(8) char buf[512];
	int n = getdents64(fd, buf, sizeof(buf));
	close(fd);
	/* Nothing but "." and "..". */
	for (int at = 0; at < n;) {
		const dirent64 *d = reinterpret_cast<const dirent64 *>(buf + at);
		if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
			return false;
		at += d->d_reclen;
	}
	return n > 0;
}

} // namespace

int main(int, char **, char **)
{
	CHECK(exists("/sys/bus/mmc/drivers/mmcblk"));
	CHECK(exists("/sys/bus/mmc/drivers/mmcblk/bind"));
	CHECK(exists("/sys/class/mmc_host"));
	CHECK(exists("/sys/bus/sdio"));
	CHECK(exists("/sys/bus/sdio/drivers"));
	CHECK(exists("/sys/bus/mmc_rpmb"));
	/* Both SD host controllers registered their hosts. */
	CHECK(exists("/sys/class/mmc_host/mmc0"));
	CHECK(exists("/sys/class/mmc_host/mmc1"));
	CHECK(dir_empty("/sys/bus/mmc_rpmb/devices"));
	CHECK(exists("/sys/bus/spi/drivers/mmc_spi"));
	CHECK(exists("/sys/bus/spi/drivers/mmc_spi/bind"));

	/* The parameter reads the default and cannot be written. */
	const char *minors = "/sys/module/mmcblk/parameters/perdev_minors";
	CHECK(strcmp(check::file_text(minors), "8\n") == 0);
	int err = check::write_errno(minors, "16");
	if (!CHECK(err == EACCES || err == EPERM))
		printf("mmc: writing perdev_minors: errno %d\n", err);
	CHECK(strcmp(check::file_text(minors), "8\n") == 0);

	/* Block major 179 is the card layer's; no card gives no disk. */
	char devices[4096];
	const char *block = strstr(check::file_whole("/proc/devices", devices, sizeof(devices)),
				   "\nBlock devices:\n");
	if (!CHECK(block && strstr(block, "\n179 mmc\n")))
		printf("/proc/devices:\n%s", devices);
	CHECK(!exists("/sys/block/mmcblk0"));
	int fd = open("/dev/mmcblk0", O_RDONLY);
	CHECK(fd < 0 && (errno == ENOENT || errno == ENXIO));
	return check::finish("mmc");
}
