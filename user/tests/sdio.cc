/*
 * The SDIO card on the second SD host controller (the default boot): its
 * card device on "mmc" reads as type "SDIO" with the common CIS's ids, and
 * its one function is mmc1:0001:1 on the "sdio" bus with the class, vendor
 * and device of its FBR and CIS and the matching module alias.
 */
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
	/* Attributes are read-only, and only the first function exists. */
	char path[128];
	snprintf(path, sizeof(path), "%s/class", func);
	CHECK(check::write_errno(path, "0x01") == EACCES);
	CHECK(access("/sys/bus/sdio/devices/mmc1:0001:2", F_OK) < 0 && errno == ENOENT);
	return check::finish("sdio");
}
