/*
 * What the card tests share: positional reads and writes, a short nap,
 * the wait for the slot's disk, and the raw-command ioctl's record.
 */
#pragma once

#include <unistd.h>

namespace mmc_card
{

inline long pread_at(int fd, void *buf, long n, long long offset)
{
	return call_kernel(179, fd, long(buf), n, 0, long(offset >> 32), long(offset & 0xffffffff));
}

inline long pwrite_at(int fd, const void *buf, long n, long long offset)
{
	return call_kernel(180, fd, long(buf), n, 0, long(offset >> 32), long(offset & 0xffffffff));
}

inline void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* The card is found by the detect work: wait for its last partition. */
inline bool wait_for_disk()
{
	for (int i = 0; i < 200; i++) {
		int fd = open("/dev/mmcblk0p3", O_RDONLY);
		if (fd >= 0) {
			close(fd);
			return true;
		}
		nap_ms(50);
	}
	return false;
}

/* One raw card command (72 bytes). */
struct ioc_cmd {
	int write_flag;
	int is_acmd;
	unsigned opcode;
	unsigned arg;
	unsigned response[4];
	unsigned flags;
	unsigned blksz;
	unsigned blocks;
	unsigned postsleep_min_us;
	unsigned postsleep_max_us;
	unsigned data_timeout_ns;
	unsigned cmd_timeout_ms;
	unsigned pad;
	unsigned long long data_ptr;
};
static_assert(sizeof(ioc_cmd) == 72);

constexpr unsigned long MMC_IOC_CMD = 0xc048b300, MMC_IOC_MULTI_CMD = 0xc008b301;
constexpr unsigned RSP_R1 = 0x15, RSP_R1B = 0x1d, CMD_ADTC = 0x20;

inline long sys_ioctl(int fd, unsigned long cmd, const void *arg)
{
	return call_kernel(54, fd, long(cmd), long(arg), 0, 0, 0);
}

} // namespace mmc_card
