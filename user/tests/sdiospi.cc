/*
 * The SDIO card in a memory-card slot, driven over SPI: the slot's device
 * on the second EXI channel is bound to the SPI host driver, the card is
 * mmc0:0000 (no address on SPI) of type "SDIO" with its common CIS's ids,
 * and its function mmc0:0000:1 on bus "sdio" has its class, ids and
 * module alias. The test kernel's function driver claims its interrupt
 * there, which the "ksdioirqd" thread serves by polling (the console's
 * log shows it).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const card = "/sys/bus/mmc/devices/mmc0:0000";
const char *const func = "/sys/bus/sdio/devices/mmc0:0000:1";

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
	for (int i = 0; i < 200 && !found; i++) {
		found = access(func, F_OK) == 0;
		if (!found)
			nap_ms(20);
	}
	if (!CHECK(found))
		return check::finish("sdiospi");
	CHECK(access("/sys/bus/spi/drivers/mmc_spi/spi1.0", F_OK) == 0);
	CHECK(has(card, "type", "SDIO\n"));
	CHECK(has(card, "vendor", "0x4e56\n"));
	CHECK(has(card, "device", "0x5344\n"));
	CHECK(has(card, "rca", "0x0000\n"));
	CHECK(has(func, "class", "0x07\n"));
	CHECK(has(func, "vendor", "0x4e56\n"));
	CHECK(has(func, "device", "0x5344\n"));
	CHECK(has(func, "modalias", "sdio:c07v4E56d5344\n"));
	CHECK(has(func, "revision", "2.1\n"));
	/* Bound to the test kernel's function driver. */
	CHECK(access("/sys/bus/sdio/drivers/sdio-test/mmc0:0000:1", F_OK) == 0);
	CHECK(access("/sys/bus/sdio/devices/mmc0:0000:2", F_OK) < 0 && errno == ENOENT);
	return check::finish("sdiospi");
}
