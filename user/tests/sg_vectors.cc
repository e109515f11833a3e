/*
 * SCSI passthrough with a vector count, on the stick as /dev/sda: the
 * header's data pointer is then an array of {address, length}. A READ(10)
 * of block 0 through two 256-byte vectors puts the partition table's
 * signature at the end of the second and leaves the array (and the bytes
 * after each buffer) alone; a WRITE(10) of block 100 through vectors of
 * 0x11 and 0x22 reads back so through a plain buffer; a vector at an
 * unmapped address gives EFAULT and more vectors than a call may carry
 * EINVAL.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "disk_io.h"

namespace
{

/* The passthrough header (64 bytes). */
struct sg_header {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len, mx_sb_len;
	unsigned short iovec_count;
	unsigned dxfer_len, dxferp, cmdp, sbp, timeout, flags;
	int pack_id;
	unsigned usr_ptr;
	unsigned char status, masked_status, msg_status, sb_len_wr;
	unsigned short host_status, driver_status;
	int resid;
	unsigned duration, info;
};
static_assert(sizeof(sg_header) == 64);
struct sg_vector {
	void *base;
	unsigned len;
};
static_assert(sizeof(sg_vector) == 8);

constexpr unsigned long SG_IO = 0x2285;
constexpr int TO_DEVICE = -2, FROM_DEVICE = -3;

/* The SCSI status, or -errno when the ioctl failed. */
int send(int fd, unsigned char op, unsigned lba, int dir, void *data, unsigned short count)
{
	unsigned char cdb[10] = {op, 0, 0, 0, 0, static_cast<unsigned char>(lba), 0, 0, 1, 0};
	static unsigned char sense[32];
	sg_header h = {};
	h.interface_id = 'S';
	h.dxfer_direction = dir;
	h.cmd_len = sizeof(cdb);
	h.mx_sb_len = sizeof(sense);
	h.iovec_count = count;
	h.dxfer_len = 512;
	h.dxferp = unsigned(long(data));
	h.cmdp = unsigned(long(cdb));
	h.sbp = unsigned(long(sense));
	h.timeout = 5000;
	return ioctl(fd, SG_IO, &h) < 0 ? -errno : h.status;
}

/* Two 256-byte buffers, each followed by guard bytes. */
unsigned char first[300], second[300];

void fill(unsigned char a, unsigned char b)
{
	memset(first, a, sizeof(first));
	memset(second, b, sizeof(second));
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(disk_io::wait_for_node("/dev/sda")))
		return check::finish("sg_vectors");
	int fd = open("/dev/sda", O_RDWR);
	if (!CHECK(fd >= 0))
		return check::finish("sg_vectors");

	sg_vector v[2] = {{first, 256}, {second, 256}};
	sg_vector saved[2];
	memcpy(saved, v, sizeof(v));
	fill(0xee, 0xee);
	CHECK(send(fd, 0x28, 0, FROM_DEVICE, v, 2) == 0);
	CHECK(second[254] == 0x55 && second[255] == 0xaa);
	CHECK(!memcmp(v, saved, sizeof(v)));
	CHECK(first[256] == 0xee && second[256] == 0xee);

	fill(0x11, 0x22);
	CHECK(send(fd, 0x2a, 100, TO_DEVICE, v, 2) == 0);
	static unsigned char plain[512];
	CHECK(send(fd, 0x28, 100, FROM_DEVICE, plain, 0) == 0);
	bool ones = true, twos = true;
	for (int i = 0; i < 256; i++) {
		ones = ones && plain[i] == 0x11;
		twos = twos && plain[256 + i] == 0x22;
	}
	CHECK(ones && twos);

	sg_vector bad[2] = {{first, 256}, {reinterpret_cast<void *>(0x10), 256}};
	CHECK(send(fd, 0x28, 0, FROM_DEVICE, bad, 2) == -EFAULT);
	CHECK(send(fd, 0x2a, 100, TO_DEVICE, bad, 2) == -EFAULT);
	CHECK(send(fd, 0x28, 0, FROM_DEVICE, v, 1025) == -EINVAL);
	close(fd);
	return check::finish("sg_vectors");
}
