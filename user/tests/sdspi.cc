/*
 * The card in a memory-card slot on the EXI bus, driven over SPI: the
 * test tree describes the slot under the EXI node (its host named mmc0 by
 * an alias), or the EXI bus finds the card by itself; mmc_spi binds to it
 * and the card becomes mmcblk0, at no
 * address, with CRCs on (its noisy-line run needs them). The shared disk
 * checks (sd_disk.h) run on it, and the disk's last sector and its end
 * read as a disk's should.
 */
#include "sd_disk.h"

using namespace sd_disk;

namespace
{

/* The slot's device on the second channel's bus, bound to the SPI host driver. */
void spi_host()
{
	CHECK(access("/sys/bus/spi/devices/spi1.0", F_OK) == 0);
	CHECK(access("/sys/bus/spi/drivers/mmc_spi/spi1.0", F_OK) == 0);
}

/*
 * The card's directory: at address 0000 of its host, mmc0 when the tree
 * names it so, else after the SD host controllers.
 */
const char *card_dir()
{
	static char path[64];
	for (int n = 0; n < 4; n++) {
		snprintf(path, sizeof(path), "/sys/bus/mmc/devices/mmc%d:0000", n);
		if (access(path, F_OK) == 0)
			return path;
	}
	CHECK(!"a card at address 0000");
	return path;
}

/* Cards on SPI hosts exchange CRCs unless the parameter says otherwise. */
void spi_crc()
{
	CHECK(strcmp(check::file_text("/sys/module/mmc_core/parameters/use_spi_crc"), "Y\n") == 0);
}

/* The last sector reads alone (direct, so from the card); the end of the disk reads nothing. */
void disk_end()
{
	constexpr long size = 32L * 1024 * 1024;
	int fd = open("/dev/mmcblk0", O_RDONLY | O_DIRECT);
	if (!CHECK(fd >= 0))
		return;
	CHECK(pread_at(fd, direct_buf, 512, size - 512) == 512);
	CHECK(pread_at(fd, direct_buf, 1024, size - 512) == 512);
	CHECK(pread_at(fd, direct_buf, 512, size) == 0);
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(wait_for_disk()))
		return check::finish("sdspi");
	spi_host();
	spi_crc();
	partitions(card_dir(), "0x0000\n");
	fat_mount();
	direct_write();
	buffered_write();
	disk_end();
	return check::finish("sdspi");
}
