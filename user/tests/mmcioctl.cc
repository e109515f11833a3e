/*
 * Raw card commands on mmcblk0 through the command and multi-command
 * ioctls, checked against the disk's own reads: a status read, single and
 * CMD23-counted multi-block reads, the limits (256 commands, 0 commands,
 * oversized data, a bad buffer, a partition), and on a writable card
 * writes by command, a discard that spans more than one erase, and the
 * "force_ro" control. Everything written is put back as it was.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "mmc_card.h"

namespace
{

using namespace mmc_card;

struct multi {
	unsigned long long count;
	ioc_cmd cmds[2];
};

constexpr unsigned long BLKDISCARD = 0x20001277, HDIO_GETGEO = 0x301;
/* Sectors used: the first of the FAT partition, and a stretch of the raw one. */
constexpr unsigned fat_start = 2048, raw_sector = 18432 + 16384 + 4096;

alignas(4096) unsigned char buf[16 * 512];
alignas(4096) unsigned char disk[16 * 512];
alignas(4096) unsigned char saved[16 * 512];

/* The card's relative address, as the card device shows it. */
unsigned RCA = 0;
/* Data commands take block numbers (SDHC), or byte addresses (the small eMMC device). */
bool byte_addressed = false;

/* Sectors straight from the card through the disk (no cache). */
bool disk_read(unsigned sector, void *p, unsigned count)
{
	int fd = open("/dev/mmcblk0", O_RDONLY | O_DIRECT);
	if (fd < 0)
		return false;
	bool ok = pread_at(fd, p, count * 512, (long long)sector * 512) == long(count) * 512;
	close(fd);
	return ok;
}

bool disk_write(unsigned sector, const void *p, unsigned count)
{
	int fd = open("/dev/mmcblk0", O_WRONLY | O_DIRECT);
	if (fd < 0)
		return false;
	bool ok = pwrite_at(fd, p, count * 512, (long long)sector * 512) == long(count) * 512;
	close(fd);
	return ok;
}

ioc_cmd data_cmd(unsigned opcode, unsigned sector, unsigned blocks, void *p, bool write)
{
	ioc_cmd c = {};
	c.write_flag = write;
	c.opcode = opcode;
	c.arg = byte_addressed ? sector * 512 : sector;
	c.flags = RSP_R1 | CMD_ADTC;
	c.blksz = 512;
	c.blocks = blocks;
	c.data_ptr = (unsigned long)p;
	return c;
}

void status_and_reads(int fd)
{
	ioc_cmd st = {};
	st.opcode = 13;
	st.arg = RCA << 16;
	st.flags = RSP_R1;
	CHECK(sys_ioctl(fd, MMC_IOC_CMD, &st) == 0);
	/* Ready for data, in the transfer state. */
	CHECK((st.response[0] & 0x100) && ((st.response[0] >> 9) & 0xf) == 4);

	CHECK(disk_read(fat_start, disk, 2));
	memset(buf, 0xee, sizeof(buf));
	ioc_cmd rd = data_cmd(17, fat_start, 1, buf, false);
	CHECK(sys_ioctl(fd, MMC_IOC_CMD, &rd) == 0);
	CHECK(memcmp(buf, disk, 512) == 0);
	CHECK(buf[510] == 0x55 && buf[511] == 0xaa);

	/* CMD23 and CMD18 as one request: the CMD23 record gets its own response. */
	multi m = {};
	m.count = 2;
	m.cmds[0].opcode = 23;
	m.cmds[0].arg = 2;
	m.cmds[0].flags = RSP_R1;
	memset(buf, 0xee, sizeof(buf));
	m.cmds[1] = data_cmd(18, fat_start, 2, buf, false);
	CHECK(sys_ioctl(fd, MMC_IOC_MULTI_CMD, &m) == 0);
	CHECK(memcmp(buf, disk, 1024) == 0);
	CHECK(((m.cmds[0].response[0] >> 9) & 0xf) == 4);
	CHECK(m.cmds[1].response[0] != 0);
}

void limits(int fd)
{
	static unsigned long long big[1 + 256 * 9];
	big[0] = 256;
	CHECK(sys_ioctl(fd, MMC_IOC_MULTI_CMD, big) == -EINVAL);
	unsigned long long none = 0;
	CHECK(sys_ioctl(fd, MMC_IOC_MULTI_CMD, &none) == 0);
	ioc_cmd huge = data_cmd(18, fat_start, 1025, buf, false);
	CHECK(sys_ioctl(fd, MMC_IOC_CMD, &huge) == -EOVERFLOW);
	ioc_cmd bad = data_cmd(17, fat_start, 1, (void *)16, false);
	CHECK(sys_ioctl(fd, MMC_IOC_CMD, &bad) == -EFAULT);
	CHECK(sys_ioctl(fd, MMC_IOC_CMD, (void *)16) == -EFAULT);
	/* Only the whole disk takes raw commands. */
	int part = open("/dev/mmcblk0p1", O_RDONLY);
	CHECK(part >= 0);
	ioc_cmd st = {};
	st.opcode = 13;
	st.arg = RCA << 16;
	st.flags = RSP_R1;
	CHECK(sys_ioctl(part, MMC_IOC_CMD, &st) == -EPERM);
	close(part);
	struct {
		unsigned char heads, sectors;
		unsigned short cylinders;
		unsigned start;
	} geo = {};
	CHECK(sys_ioctl(fd, HDIO_GETGEO, &geo) == 0);
	if (!CHECK(geo.heads == 4 && geo.sectors == 16 && geo.cylinders == 65536 / 64))
		printf("mmcioctl: geometry %u/%u/%u\n", geo.heads, geo.sectors, geo.cylinders);
}

void fill(unsigned char *p, unsigned len, unsigned seed)
{
	for (unsigned i = 0; i < len; i++)
		p[i] = (unsigned char)((i * 7 + seed) % 253);
}

/* Writes by command, read back through the disk, then the old sectors put back. */
void writes(int fd)
{
	CHECK(disk_read(raw_sector, saved, 16));
	fill(buf, 512, 1);
	ioc_cmd wr = data_cmd(24, raw_sector, 1, buf, true);
	CHECK(sys_ioctl(fd, MMC_IOC_CMD, &wr) == 0);
	/* The busy wait leaves the card's status in the first response word. */
	CHECK(((wr.response[0] >> 9) & 0xf) == 4);
	CHECK(disk_read(raw_sector, disk, 1));
	CHECK(memcmp(disk, buf, 512) == 0);

	multi m = {};
	m.count = 2;
	m.cmds[0].opcode = 23;
	m.cmds[0].arg = 3;
	m.cmds[0].flags = RSP_R1;
	fill(buf, 3 * 512, 2);
	m.cmds[1] = data_cmd(25, raw_sector + 1, 3, buf, true);
	CHECK(sys_ioctl(fd, MMC_IOC_MULTI_CMD, &m) == 0);
	CHECK(disk_read(raw_sector + 1, disk, 3));
	CHECK(memcmp(disk, buf, 3 * 512) == 0);

	/* A discard of 16 sectors (more than one erase) leaves zeros. */
	fill(buf, 16 * 512, 3);
	CHECK(disk_write(raw_sector, buf, 16));
	unsigned long long range[2] = {(unsigned long long)raw_sector * 512, 16 * 512};
	/* Discard needs a write open. */
	CHECK(sys_ioctl(fd, BLKDISCARD, range) == -EBADF);
	int rw = open("/dev/mmcblk0", O_RDWR);
	CHECK(rw >= 0);
	long r = sys_ioctl(rw, BLKDISCARD, range);
	if (!CHECK(r == 0))
		printf("mmcioctl: discard: %ld\n", r);
	close(rw);
	CHECK(disk_read(raw_sector, disk, 16));
	bool zero = true;
	for (unsigned i = 0; i < 16 * 512; i++)
		zero = zero && disk[i] == 0;
	CHECK(zero);

	CHECK(disk_write(raw_sector, saved, 16));
	CHECK(disk_read(raw_sector, disk, 16));
	CHECK(memcmp(disk, saved, 16 * 512) == 0);
}

/* "force_ro" makes the writable disk read-only and back; it takes numbers only. */
void force_ro(bool card_ro)
{
	const char *path = "/sys/block/mmcblk0/force_ro";
	CHECK(check::file_has(path, "0\n"));
	if (card_ro) {
		/* The switch wins: clearing changes nothing. */
		CHECK(check::write_text(path, "0"));
		CHECK(check::file_has("/sys/block/mmcblk0/ro", "1\n"));
		return;
	}
	CHECK(check::write_text(path, "1"));
	CHECK(check::file_has(path, "1\n"));
	CHECK(check::file_has("/sys/block/mmcblk0/ro", "1\n"));
	int fd = open("/dev/mmcblk0", O_RDWR | O_DIRECT);
	if (fd >= 0) {
		CHECK(pwrite_at(fd, saved, 512, (long long)raw_sector * 512) < 0);
		close(fd);
	}
	CHECK(check::write_errno(path, "yes") == EINVAL);
	CHECK(check::write_text(path, "0"));
	CHECK(check::file_has(path, "0\n"));
	CHECK(check::file_has("/sys/block/mmcblk0/ro", "0\n"));
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(wait_for_disk()))
		return check::finish("mmcioctl");
	int fd = open("/dev/mmcblk0", O_RDONLY);
	if (!CHECK(fd >= 0))
		return check::finish("mmcioctl");
	bool card_ro = check::file_has("/sys/block/mmcblk0/ro", "1\n");
	/* The SD card's address, or the eMMC device's. */
	const char *rca = check::file_text("/sys/bus/mmc/devices/mmc0:1234/rca");
	if (!*rca)
		rca = check::file_text("/sys/bus/mmc/devices/mmc0:0001/rca");
	RCA = unsigned(strtoul(rca, nullptr, 16));
	byte_addressed = RCA == 1;
	CHECK(RCA != 0);
	status_and_reads(fd);
	limits(fd);
	if (!card_ro)
		writes(fd);
	close(fd);
	force_ro(card_ro);
	return check::finish("mmcioctl");
}
