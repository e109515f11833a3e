/*
 * Suspend to RAM with a card in the slot, SD or eMMC (the boot presses the
 * power button after the power-down): the card is powered down with its
 * slot and initialised again as the same card when it is next used, so the
 * disk reads as before, with no removal and no new card. The card tests
 * run next and write through it.
 */
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"
#include "mmc_card.h"

namespace
{

/* The SD card's address is the model's 1234, an eMMC's always 0001. */
const char *CARD = "/sys/bus/mmc/devices/mmc0:1234";
char kind[8];
constexpr long LEN = 64 * 1024, AT = 1024 * 1024;

alignas(4096) unsigned char before[LEN];
alignas(4096) unsigned char after[LEN];

const char *attr(const char *name)
{
	static char path[96];
	snprintf(path, sizeof(path), "%s/%s", CARD, name);
	return check::file_text(path);
}

bool read_direct(unsigned char *buf)
{
	return disk_io::read_at("/dev/mmcblk0", buf, LEN, AT, O_DIRECT);
}

void sleep_once(int round)
{
	check::log_mark();
	CHECK(check::write_errno("/sys/power/state", "mem") == 0);
	CHECK(check::log_has("PM: suspend exit"));
	CHECK(!check::log_has("removed"));
	CHECK(!check::log_has("new high speed"));
	CHECK(!check::log_has("error"));
	CHECK(!strcmp(attr("type"), kind));
	/* The first use after the sleep initialises the card again: the data is the same. */
	memset(after, round, sizeof(after));
	CHECK(read_direct(after));
	CHECK(!memcmp(before, after, LEN));
	CHECK(!check::log_has("doing runtime resume"));
	CHECK(!strcmp(attr("power/runtime_status"), "active\n"));
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(mmc_card::wait_for_disk()))
		return check::finish("sdsleep");
	if (access(CARD, 0))
		CARD = "/sys/bus/mmc/devices/mmc0:0001";
	snprintf(kind, sizeof(kind), "%s", attr("type"));
	CHECK(!strcmp(kind, "SD\n") || !strcmp(kind, "MMC\n"));
	CHECK(read_direct(before));
	sleep_once(1);
	/* Twice: a card initialised again sleeps like a new one. */
	sleep_once(2);
	/* A buffered read of another place after the sleeps reaches the card too. */
	static unsigned char first[512];
	CHECK(disk_io::read_at("/dev/mmcblk0", first, sizeof(first), 0));
	CHECK(first[510] == 0x55 && first[511] == 0xaa);
	return check::finish("sdsleep");
}
