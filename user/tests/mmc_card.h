/*
 * What the card tests share: the wait for the slot's disk (over disk_io), and the raw-command
 * ioctl's record.
 */
#pragma once

#include <unistd.h>

#include "disk_io.h"

namespace mmc_card
{

using disk_io::nap_ms;
using disk_io::pread_at;
using disk_io::pwrite_at;

/* The card is found by the detect work: wait for its last partition. */
inline bool wait_for_disk()
{
	return disk_io::wait_for_node("/dev/mmcblk0p3");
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
