/*
 * The SCSI core as a program sees it without a host: /proc/scsi/scsi and
 * its commands, /proc/scsi/device_info with its writes and their limits,
 * the logging-level setting, the bus with the disk driver, the classes
 * and the disk majors. Booted with SCSI_CORE=absent (and a refused
 * "scsi_mod.dev_flags"), it checks that the core did not start.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

char text[16384];

/* The whole file into text: its length. */
int slurp(const char *path)
{
	return int(strlen(check::file_whole(path, text, sizeof(text))));
}

/* A write of len bytes: the count or -errno. */
long put(const char *path, const char *data, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, data, len);
	long r = n < 0 ? -errno : long(n);
	close(fd);
	return r;
}

long put(const char *path, const char *s)
{
	return put(path, s, strlen(s));
}

int lines(const char *s)
{
	int n = 0;
	for (; *s; s++)
		n += *s == '\n';
	return n;
}

bool starts(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}

bool exists(const char *path)
{
	return access(path, 0) == 0;
}

void core_absent()
{
	CHECK(!exists("/proc/scsi/scsi"));
	CHECK(!exists("/proc/scsi/device_info"));
	CHECK(!exists("/proc/sys/dev/scsi/logging_level"));
	CHECK(!exists("/sys/bus/scsi"));
	CHECK(!exists("/sys/class/scsi_host"));
}

void listing()
{
	/* No host: the bus holds no object, so the listing is empty. */
	CHECK(slurp("/proc/scsi/scsi") == 0);
	CHECK(put("/proc/scsi/scsi", "scsi add-single-device 0 0 1 0") == -ENXIO);
	CHECK(put("/proc/scsi/scsi", "scsi add-single-device") == -ENXIO);
	CHECK(put("/proc/scsi/scsi", "scsi remove-single-device 0 0 5 0") == -ENXIO);
	CHECK(put("/proc/scsi/scsi", "scsi add-device 0 0 1 0") == -EINVAL);
	CHECK(put("/proc/scsi/scsi", "hello") == -EINVAL);
}

void device_info()
{
	CHECK(slurp("/proc/scsi/device_info") > 0);
	CHECK(lines(text) == 183);
	/* Built-in entries are NUL-padded, so they print without blanks. */
	CHECK(starts(text, "'Aashima' 'IMAGERY 2400SP' 0x1\n"));
	CHECK(strstr(text, "\n'Promise' 'VTrak E310' 0x20000040\n'Promise' 'VTrak E610' "
			   "0x20000040\n'Promise' '' 0x40\n"));

	const char entry[] = "VENDOR:MODEL:0x1";
	CHECK(put("/proc/scsi/device_info", entry) == long(strlen(entry)));
	CHECK(slurp("/proc/scsi/device_info") > 0);
	CHECK(lines(text) == 184);
	CHECK(starts(text, "'VENDOR  ' 'MODEL           ' 0x1\n'Aashima' "));

	/* A bad text is printed, taken whole, and adds nothing. */
	CHECK(put("/proc/scsi/device_info", "a:b") == 3);
	CHECK(put("/proc/scsi/device_info", "X:Y:0x4000") == 10);
	CHECK(put("/proc/scsi/device_info", "X:Y:zz") == 6);
	CHECK(slurp("/proc/scsi/device_info") > 0);
	CHECK(lines(text) == 184);
	CHECK(starts(text, "'VENDOR  ' "));

	/* Two entries in one text, the later one in front. */
	CHECK(put("/proc/scsi/device_info", "\"ONE:M1:2,TWO:M2:0x40\"") == 22);
	CHECK(slurp("/proc/scsi/device_info") > 0);
	CHECK(lines(text) == 186);
	CHECK(starts(text,
		     "'TWO     ' 'M2              ' 0x40\n'ONE     ' 'M1              ' 0x2\n"));

	static char big[4097];
	memset(big, 'x', sizeof(big));
	CHECK(put("/proc/scsi/device_info", big, 4097) == -EINVAL);
	CHECK(put("/proc/scsi/device_info", big, 4096) == -EINVAL);
	CHECK(put("/proc/scsi/scsi", big, 4097) == -EINVAL);
	CHECK(put("/proc/scsi/device_info", reinterpret_cast<const char *>(16), 8) == -EFAULT);
}

void settings()
{
	CHECK(slurp("/proc/sys/dev/scsi/logging_level") == 2);
	CHECK(!strcmp(text, "0\n"));
	CHECK(put("/proc/sys/dev/scsi/logging_level", "7\n") == 2);
	CHECK(slurp("/proc/sys/dev/scsi/logging_level") > 0 && !strcmp(text, "7\n"));
	CHECK(slurp("/sys/module/scsi_mod/parameters/scsi_logging_level") > 0 &&
	      !strcmp(text, "7\n"));
	CHECK(put("/proc/sys/dev/scsi/logging_level", "-1\n") == -EINVAL);
	CHECK(put("/proc/sys/dev/scsi/logging_level", "0\n") == 2);
	CHECK(!exists("/sys/module/scsi_mod/parameters/dev_flags"));
	CHECK(slurp("/sys/module/scsi_mod/parameters/eh_deadline") > 0 && !strcmp(text, "-1\n"));
	CHECK(slurp("/sys/module/scsi_mod/parameters/scan") > 0 && !strcmp(text, "sync\n"));
}

void driver_model()
{
	CHECK(exists("/sys/bus/scsi/drivers/sd"));
	CHECK(exists("/sys/class/scsi_host"));
	CHECK(exists("/sys/class/scsi_device"));
	CHECK(exists("/sys/class/scsi_disk"));
	CHECK(slurp("/proc/devices") > 0);
	const char *block = strstr(text, "Block devices:");
	CHECK(block && strstr(block, "\n  8 sd\n") && strstr(block, "\n 65 sd\n") &&
	      strstr(block, "\n135 sd\n"));
}

} // namespace

int main(int, char **, char **)
{
	const char *mode = getenv("SCSI_CORE");
	if (mode && !strcmp(mode, "absent")) {
		core_absent();
	} else {
		listing();
		device_info();
		settings();
		driver_model();
	}
	return check::finish("scsi");
}
