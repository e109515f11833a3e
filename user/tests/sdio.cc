/*
 * The SDIO card on the second SD host controller (the default boot): its
 * card device on "mmc" reads as type "SDIO" with the common CIS's ids, and
 * its one function is mmc1:0001:1 on the "sdio" bus with the class, vendor
 * and device of its FBR and CIS and the matching module alias; both show
 * their version tuple's revision and product texts.
 */
#include <stdio.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const card = "/sys/bus/mmc/devices/mmc1:0001";
const char *const func = "/sys/bus/sdio/devices/mmc1:0001:1";

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

bool has(const char *dir, const char *name, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	return check::file_has(path, text);
}

/* The bytes a read of the file gives, or -errno. */
long read_length(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	char buf[64];
	long n = read(fd, buf, sizeof(buf));
	long e = n < 0 ? -errno : n;
	close(fd);
	return e;
}

} // namespace

int main(int, char **, char **)
{
	bool found = false;
	for (int i = 0; i < 100 && !found; i++) {
		found = access(func, F_OK) == 0;
		if (!found)
			nap_ms(20);
	}
	if (!CHECK(found))
		return check::finish("sdio");
	CHECK(has(card, "type", "SDIO\n"));
	CHECK(has(card, "vendor", "0x4e56\n"));
	CHECK(has(card, "device", "0x5344\n"));
	CHECK(has(card, "rca", "0x0001\n"));
	CHECK(has(func, "class", "0x07\n"));
	CHECK(has(func, "vendor", "0x4e56\n"));
	CHECK(has(func, "device", "0x5344\n"));
	CHECK(has(func, "modalias", "sdio:c07v4E56d5344\n"));
	CHECK(has(func, "uevent", "MODALIAS=sdio:c07v4E56d5344\n"));
	CHECK(has(func, "uevent", "SDIO_ID=4E56:5344\n"));
	/* The version tuples' revisions and product texts. */
	CHECK(has(card, "revision", "1.0\n"));
	CHECK(has(card, "info1", "Norva\n"));
	CHECK(has(card, "info3", "SDIO test\n"));
	CHECK(has(card, "uevent", "SDIO_INFO3=SDIO test\n"));
	CHECK(has(card, "uevent", "SDIO_REVISION=1.0\n"));
	CHECK(has(func, "revision", "2.1\n"));
	CHECK(has(func, "info1", "loop\n"));
	CHECK(has(func, "uevent", "SDIO_INFO1=loop\n"));
	char attr[96];
	snprintf(attr, sizeof(attr), "%s/info2", card);
	CHECK(read_length(attr) == 0); /* an empty text */
	snprintf(attr, sizeof(attr), "%s/info4", card);
	CHECK(read_length(attr) == -ENODATA);
	snprintf(attr, sizeof(attr), "%s/info2", func);
	CHECK(read_length(attr) == -ENODATA);
	/* Attributes are read-only, and only the first function exists. */
	char path[128];
	snprintf(path, sizeof(path), "%s/class", func);
	CHECK(check::write_errno(path, "0x01") == EACCES);
	CHECK(access("/sys/bus/sdio/devices/mmc1:0001:2", F_OK) < 0 && errno == ENOENT);
	return check::finish("sdio");
}
