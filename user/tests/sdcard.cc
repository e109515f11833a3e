/*
 * The card in the simulator's SD slot as mmcblk0, on the boot with --sd:
 * the shared disk checks (sd_disk.h) on the slot's card at address 1234.
 * With the write-protect switch closed (,ro) the disk is read-only and a
 * write open fails with EROFS.
 */
#include "sd_disk.h"

using namespace sd_disk;

int main(int, char **, char **)
{
	if (!CHECK(wait_for_disk()))
		return check::finish("sdcard");
	partitions("/sys/bus/mmc/devices/mmc0:1234", "0x1234\n");
	fat_mount();
	if (check::file_has("/sys/block/mmcblk0/ro", "1\n")) {
		read_only();
	} else {
		direct_write();
		buffered_write();
	}
	return check::finish("sdcard");
}
