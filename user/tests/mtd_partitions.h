/*
 * Run-time flash partitions from a test: the request of command 0x20001269
 * (operation 1 adds, 2 deletes) and its 152-byte partition record.
 */
#pragma once

#include <string.h>
#include <unistd.h>

#include "check.h"

namespace mtd_test
{

struct partition_data {
	long long start, length;
	int pno;
	char devname[64], volname[64];
	unsigned char pad[4];
};
struct partition_request {
	int op, flags, datalen;
	partition_data *data;
};
static_assert(sizeof(partition_data) == 152);

constexpr unsigned long PARTITION = 0x20001269;
constexpr int PARTITION_ADD = 1, PARTITION_DELETE = 2;

/* The error of one request on the flash file fd (0 on success). */
inline int partition(int fd, int op, long long start, long long length, int pno, const char *name)
{
	static partition_data d;
	memset(&d, 0, sizeof(d));
	d.start = start;
	d.length = length;
	d.pno = pno;
	strcpy(d.devname, name);
	partition_request req = {op, 0, int(sizeof(d)), &d};
	return check::err_of(ioctl(fd, PARTITION, &req));
}

} // namespace mtd_test
