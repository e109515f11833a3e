/*
 * The card in the simulator's SD slot as mmcblk0, on the boot with --sd:
 * the shared disk checks (sd_disk.h) on the slot's card at address 1234,
 * its register files, and no SDIO identity files on a memory-only card.
 * With the write-protect switch closed (,ro) the disk is read-only and a
 * write open fails with EROFS.
 */
#include "sd_disk.h"

using namespace sd_disk;

namespace
{

constexpr const char *CARD = "/sys/bus/mmc/devices/mmc0:1234";

const char *attr(const char *name)
{
	static char path[96];
	snprintf(path, sizeof(path), "%s/%s", CARD, name);
	return check::file_text(path);
}

/*
 * The SD Status as read at attach (before the 4-bit switch): 4 MiB
 * allocation units (byte 10), which become the preferred erase size; the
 * CSD's erase size is a sector.
 */
void registers()
{
	const char *ssr = attr("ssr");
	CHECK(strlen(ssr) == 129 && !strncmp(ssr, "00000000", 8) && !strncmp(ssr + 20, "90", 2));
	CHECK(strlen(attr("scr")) == 17);
	CHECK(!strcmp(attr("preferred_erase_size"), "4194304\n"));
	CHECK(!strcmp(attr("erase_size"), "512\n"));
	/* The SDIO identity files belong to combo cards only. */
	char path[96];
	static const char *const sdio_files[] = {"vendor", "device", "revision", "info1", "info4"};
	for (const char *name : sdio_files) {
		snprintf(path, sizeof(path), "%s/%s", CARD, name);
		CHECK(access(path, F_OK) < 0 && errno == ENOENT);
	}
	CHECK(!strcmp(attr("rca"), "0x1234\n"));
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(wait_for_disk()))
		return check::finish("sdcard");
	partitions(CARD, "0x1234\n");
	registers();
	fat_mount();
	if (check::file_has("/sys/block/mmcblk0/ro", "1\n")) {
		read_only();
	} else {
		direct_write();
		buffered_write();
	}
	return check::finish("sdcard");
}
