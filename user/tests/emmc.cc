/*
 * An eMMC device in the simulator's slot (--sd IMAGE,emmc): the card's
 * attributes as its CID, CSD and EXT_CSD decode, and its EXT_CSD read by
 * a raw command showing what initialisation switched on (erase group
 * definition, power-off notification, high-speed timing, the 4-bit bus);
 * then an EXT_CSD byte written by a raw CMD6 (R1b) and read back.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "mmc_card.h"

namespace
{

using namespace mmc_card;

alignas(512) unsigned char ext_csd[512];

void attributes()
{
	const char *card = "/sys/bus/mmc/devices/mmc0:0001";
	struct {
		const char *name, *text;
	} attrs[] = {
	    {"type", "MMC\n"},
	    {"name", "MODEL1\n"},
	    {"manfid", "0x000015\n"},
	    {"oemid", "0x0101\n"}, /* device type 1 (BGA) and OEM 0x01 */
	    {"prv", "0x10\n"},
	    {"serial", "0x12345678\n"},
	    /* Year code 12 of a revision-8 card: 1997 + 12 + 16. */
	    {"date", "01/2025\n"},
	    {"rev", "0x8\n"},
	    {"rca", "0x0001\n"},
	    {"erase_size", "524288\n"},
	    {"preferred_erase_size", "524288\n"},
	    {"fwrev", "0x0000000000000000\n"},
	    {"life_time", "0x00 0x00\n"},
	    {"cmdq_en", "0\n"},
	    {"dsr", "0x404\n"},
	};
	char path[96];
	for (auto &a : attrs) {
		snprintf(path, sizeof(path), "%s/%s", card, a.name);
		if (!CHECK(check::file_has(path, a.text)))
			printf("emmc: %s: %s\n", a.name, check::file_text(path));
	}
	char text[2048];
	CHECK(check::file_whole("/proc/partitions", text, sizeof(text)));
	CHECK(strstr(text, " 179        0      32768 mmcblk0\n"));
	CHECK(strstr(text, " 179        3      15360 mmcblk0p3\n"));
}

bool read_ext_csd(int fd)
{
	ioc_cmd c = {};
	c.opcode = 8;
	c.flags = RSP_R1 | CMD_ADTC;
	c.blksz = 512;
	c.blocks = 1;
	c.data_ptr = (unsigned long)ext_csd;
	memset(ext_csd, 0xee, sizeof(ext_csd));
	return sys_ioctl(fd, MMC_IOC_CMD, &c) == 0;
}

bool write_byte(int fd, unsigned index, unsigned value)
{
	ioc_cmd c = {};
	c.opcode = 6;
	c.arg = (3u << 24) | (index << 16) | (value << 8) | 1;
	c.flags = RSP_R1B;
	if (sys_ioctl(fd, MMC_IOC_CMD, &c) != 0)
		return false;
	/* The busy wait's status: back in the transfer state, no switch error. */
	return ((c.response[0] >> 9) & 0xf) == 4 && !(c.response[0] & 0x80);
}

void registers()
{
	int fd = open("/dev/mmcblk0", O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	if (CHECK(read_ext_csd(fd))) {
		CHECK(ext_csd[192] == 8); /* revision */
		CHECK(ext_csd[196] == 7); /* card type */
		CHECK(ext_csd[175] == 1); /* erase group definition on */
		CHECK(ext_csd[34] == 1);  /* power-off notification on */
		CHECK(ext_csd[185] == 1); /* high-speed timing */
		CHECK(ext_csd[183] == 1); /* 4-bit bus */
		CHECK(ext_csd[187] == 0); /* power class untouched (the card lists none) */
	}
	CHECK(write_byte(fd, 187, 2));
	CHECK(read_ext_csd(fd) && ext_csd[187] == 2);
	CHECK(write_byte(fd, 187, 0));
	CHECK(read_ext_csd(fd) && ext_csd[187] == 0);
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(wait_for_disk()))
		return check::finish("emmc");
	attributes();
	registers();
	return check::finish("emmc");
}
