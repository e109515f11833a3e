/*
 * An eMMC device in the simulator's slot (--sd IMAGE,emmc): the card's
 * attributes as its CID, CSD and EXT_CSD decode, and its EXT_CSD read by
 * a raw command showing what initialisation switched on (erase group
 * definition, power-off notification, high-speed timing, the 4-bit bus);
 * then an EXT_CSD byte written by a raw CMD6 (R1b) and read back, and a
 * sanitize started by one. Its
 * hardware partitions: the two boot partitions as disks beside the user
 * area (read-only until "force_ro" is cleared), each reached by switching
 * the card's partition access, and the RPMB partition as the character
 * device mmcblk0rpmb whose raw commands carry request and response frames.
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

bool read_ext_csd_of(const char *dev)
{
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return false;
	bool ok = read_ext_csd(fd);
	close(fd);
	return ok;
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
	/* Sanitize through the raw command: the card layer runs it and waits out its busy time. */
	CHECK(ext_csd[231] & 0x40);
	ioc_cmd c = {};
	c.opcode = 6;
	c.arg = (3u << 24) | (165u << 16) | (1u << 8) | 1;
	c.flags = RSP_R1B;
	CHECK(sys_ioctl(fd, MMC_IOC_CMD, &c) == 0);
	CHECK(read_ext_csd(fd) && ext_csd[165] == 0);
	close(fd);
}

alignas(512) unsigned char block[4096], back[4096];

void boot_partitions()
{
	char text[2048];
	CHECK(check::file_whole("/proc/partitions", text, sizeof(text)));
	CHECK(strstr(text, " 179        8        128 mmcblk0boot0\n"));
	CHECK(strstr(text, " 179       16        128 mmcblk0boot1\n"));
	CHECK(check::file_has("/sys/block/mmcblk0boot0/force_ro", "1\n"));
	CHECK(check::file_has("/sys/block/mmcblk0boot0/ro", "1\n"));
	/* Refused at the open, or at the write. */
	int fd = open("/dev/mmcblk0boot0", O_WRONLY | O_DIRECT);
	if (fd >= 0) {
		CHECK(pwrite_at(fd, block, 512, 0) == -EROFS ||
		      pwrite_at(fd, block, 512, 0) == -EPERM);
		close(fd);
	} else {
		CHECK(errno == EROFS);
	}
	CHECK(check::write_errno("/sys/block/mmcblk0boot0/force_ro", "x") == EINVAL);
	CHECK(check::write_errno("/sys/block/mmcblk0boot0/force_ro", "0") == 0);
	CHECK(check::file_has("/sys/block/mmcblk0boot0/ro", "0\n"));

	/* A pattern into boot0 near its end; boot1 and the user area keep theirs. */
	for (unsigned i = 0; i < sizeof(block); i++)
		block[i] = (unsigned char)(i * 7 + 3);
	fd = open("/dev/mmcblk0boot0", O_RDWR | O_DIRECT);
	if (!CHECK(fd >= 0))
		return;
	CHECK(pwrite_at(fd, block, sizeof(block), 124 * 1024) == long(sizeof(block)));
	close(fd);
	int user = open("/dev/mmcblk0", O_RDONLY | O_DIRECT);
	int boot1 = open("/dev/mmcblk0boot1", O_RDONLY | O_DIRECT);
	int boot0 = open("/dev/mmcblk0boot0", O_RDONLY | O_DIRECT);
	if (CHECK(user >= 0 && boot1 >= 0 && boot0 >= 0)) {
		/* The user area's first sector is its partition table's: 0x55aa at its end. */
		CHECK(pread_at(user, back, 512, 0) == 512 && back[510] == 0x55 &&
		      back[511] == 0xaa);
		CHECK(pread_at(boot1, back, sizeof(back), 124 * 1024) == long(sizeof(back)));
		bool zero = true;
		for (unsigned i = 0; i < sizeof(back); i++)
			zero &= back[i] == 0;
		CHECK(zero);
		memset(back, 0, sizeof(back));
		CHECK(pread_at(boot0, back, sizeof(back), 124 * 1024) == long(sizeof(back)));
		CHECK(memcmp(back, block, sizeof(back)) == 0);
		CHECK(pread_at(user, back, 512, 0) == 512 && back[510] == 0x55 &&
		      back[511] == 0xaa);
	}
	int fds[] = {user, boot1, boot0};
	for (int f : fds)
		if (f >= 0)
			close(f);
	CHECK(check::write_errno("/sys/block/mmcblk0boot0/force_ro", "1") == 0);

	/* Boot write protection until the next power-on, on both boot disks. */
	const char *lock = "/sys/block/mmcblk0boot0/ro_lock_until_next_power_on";
	CHECK(access("/sys/block/mmcblk0/ro_lock_until_next_power_on", F_OK) != 0);
	CHECK(check::file_has(lock, "0\n"));
	CHECK(check::write_errno(lock, "0") == 0);
	CHECK(check::file_has(lock, "0\n"));
	CHECK(check::write_errno("/sys/block/mmcblk0boot1/force_ro", "0") == 0);
	CHECK(check::write_errno(lock, "1") == 0);
	CHECK(check::file_has(lock, "1\n"));
	CHECK(check::file_has("/sys/block/mmcblk0boot1/ro_lock_until_next_power_on", "1\n"));
	CHECK(check::file_has("/sys/block/mmcblk0boot0/ro", "1\n"));
	CHECK(check::file_has("/sys/block/mmcblk0boot1/ro", "1\n"));
	if (CHECK(read_ext_csd_of("/dev/mmcblk0")))
		CHECK((ext_csd[173] & 1) == 1);
}

/* RPMB frames: big-endian fields at the end of 512 bytes. */
alignas(512) unsigned char req[512], resp[512], result_req[512];
constexpr unsigned F_MAC = 196, F_NONCE = 484, F_COUNTER = 500, F_RESULT = 508, F_TYPE = 510;

unsigned get16(const unsigned char *p)
{
	return unsigned(p[0]) << 8 | p[1];
}

/* One request frame out and, when asked, its response frame back. */
bool rpmb_exchange(int fd, unsigned type, bool reliable, bool want_response)
{
	ioc_cmd c[3] = {};
	unsigned n = 0;
	req[510] = (unsigned char)(type >> 8);
	req[511] = (unsigned char)type;
	c[n].write_flag = reliable ? int(1u << 31 | 1) : 1;
	c[n].opcode = 25;
	c[n].flags = RSP_R1 | CMD_ADTC;
	c[n].blksz = 512;
	c[n].blocks = 1;
	c[n++].data_ptr = (unsigned long)req;
	if (want_response && type == 1) {
		/* Key programming answers through a result read. */
		memset(result_req, 0, sizeof(result_req));
		result_req[511] = 5;
		c[n].write_flag = 1;
		c[n].opcode = 25;
		c[n].flags = RSP_R1 | CMD_ADTC;
		c[n].blksz = 512;
		c[n].blocks = 1;
		c[n++].data_ptr = (unsigned long)result_req;
	}
	if (want_response) {
		memset(resp, 0xee, sizeof(resp));
		c[n].opcode = 18;
		c[n].flags = RSP_R1 | CMD_ADTC;
		c[n].blksz = 512;
		c[n].blocks = 1;
		c[n++].data_ptr = (unsigned long)resp;
	}
	struct {
		unsigned long long count;
		ioc_cmd cmds[3];
	} multi = {n, {c[0], c[1], c[2]}};
	return sys_ioctl(fd, MMC_IOC_MULTI_CMD, &multi) == 0;
}

void rpmb()
{
	CHECK(check::file_has("/sys/bus/mmc_rpmb/devices/mmcblk0rpmb/uevent", "MAJOR="));
	if (!CHECK(mkdir("/mmcdev", 0700) == 0 || errno == EEXIST))
		return;
	if (!CHECK(mount("devtmpfs", "/mmcdev", "devtmpfs", 0, nullptr) == 0))
		return;
	int fd = open("/mmcdev/mmcblk0rpmb", O_RDWR);
	if (CHECK(fd >= 0)) {
		CHECK(sys_ioctl(fd, 0x1234, nullptr) == -EINVAL);
		/* The counter before any key: "key not programmed", the nonce echoed. */
		memset(req, 0, sizeof(req));
		for (unsigned i = 0; i < 16; i++)
			req[F_NONCE + i] = (unsigned char)(0xa0 + i);
		CHECK(rpmb_exchange(fd, 2, false, true));
		CHECK(get16(resp + F_RESULT) == 7);
		CHECK(get16(resp + F_TYPE) == 0x0200);
		CHECK(resp[F_NONCE] == 0xa0 && resp[F_NONCE + 15] == 0xaf);
		/* The key, by a reliable write; its result read back. */
		memset(req, 0, sizeof(req));
		for (unsigned i = 0; i < 32; i++)
			req[F_MAC + i] = (unsigned char)(i + 1);
		CHECK(rpmb_exchange(fd, 1, true, true));
		CHECK(get16(resp + F_RESULT) == 0);
		CHECK(get16(resp + F_TYPE) == 0x0100);
		/* Programmed once only. */
		CHECK(rpmb_exchange(fd, 1, true, true));
		CHECK(get16(resp + F_RESULT) == 1);
		/* Now the counter reads 0, with a MAC over the frame. */
		memset(req, 0, sizeof(req));
		req[F_NONCE] = 0x5a;
		CHECK(rpmb_exchange(fd, 2, false, true));
		CHECK(get16(resp + F_RESULT) == 0);
		CHECK(resp[F_COUNTER] == 0 && resp[F_COUNTER + 3] == 0);
		CHECK(resp[F_NONCE] == 0x5a);
		close(fd);
	}
	/* The user area is selected again afterwards. */
	int user = open("/dev/mmcblk0", O_RDONLY | O_DIRECT);
	if (CHECK(user >= 0)) {
		CHECK(pread_at(user, back, 512, 0) == 512 && back[510] == 0x55 &&
		      back[511] == 0xaa);
		close(user);
	}
	CHECK(umount2("/mmcdev", 0) == 0);
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(wait_for_disk()))
		return check::finish("emmc");
	attributes();
	registers();
	boot_partitions();
	rpmb();
	return check::finish("emmc");
}
