/*
 * The console's NAND flash as mtd0 "wii-nand" on an erased chip with
 * writes off: /proc/mtd, the geometry command, the attribute files, the
 * read-only refusals, reads at the page, the end and past it, OOB reads,
 * the ECC layout, the combined read, refused commands and mappings, and a
 * run-time partition added and deleted.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "mtd_partitions.h"

namespace
{

// These records cross the kernel boundary, so field order and sizes are fixed. Each command number
// carries its argument's size in its upper half: 0x4020 means 32 bytes here, 0x4148 means 328 for
// ecc_layout, and 0xc040 means 64 for read_request.
struct mtd_info_user {
	unsigned char type, pad[3];
	unsigned flags, size, erasesize, writesize, oobsize;
	unsigned char reserved[8];
};
struct erase_info_user {
	unsigned start, length;
};
// The 0x0c in READ_OOB's number is 12 bytes, which fits this struct only where pointers are four
// bytes wide.
struct oob_buffer {
	unsigned start, length;
	unsigned char *ptr;
};
struct ecc_layout {
	unsigned eccbytes, eccpos[64], oobavail;
	struct {
		unsigned offset, length;
	} oobfree[8];
};
struct read_request {
	unsigned long long start, len, ooblen, data, oob;
	unsigned char mode, pad[7];
	unsigned uncorrectable, corrected, max_flips, pad2;
};
static_assert(sizeof(mtd_info_user) == 32 && sizeof(ecc_layout) == 328 &&
	      sizeof(read_request) == 64);

constexpr unsigned long GET_INFO = 0x40204d01, ERASE = 0x80084d02, READ_OOB = 0xc00c4d04,
			GET_BAD = 0x80084d0b, ECC_LAYOUT = 0x41484d11, READ_COMBINED = 0xc0404d1a;
constexpr unsigned SIZE = 0x20000000, PAGE = 2048;
constexpr const char *SYS = "/sys/class/mtd/mtd0/";

const char *attr(const char *dev, const char *name)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/mtd/%s/%s", dev, name);
	return check::file_text(path);
}

void attributes()
{
	// /proc/mtd prints hex without a prefix: 0x20000000 bytes in all, in erase blocks of 0x20000,
	// or 64 pages each.
	CHECK(check::file_has("/proc/mtd", "mtd0: 20000000 00020000 \"wii-nand\""));
	CHECK(!strcmp(attr("mtd0", "type"), "nand\n"));
	CHECK(!strcmp(attr("mtd0", "ecc_strength"), "1\n"));
	CHECK(!strcmp(attr("mtd0", "subpagesize"), "2048\n"));
	CHECK(!strcmp(attr("mtd0", "oobavail"), "47\n"));
	CHECK(!strcmp(attr("mtd0", "bitflip_threshold"), "1\n"));
	char path[96];
	snprintf(path, sizeof(path), "%sbitflip_threshold", SYS);
	// The store accepts hex while the file reads back in decimal, so 0x10 returns as 16. The last
	// write puts back the 1 found above.
	CHECK(check::write_errno(path, "0x10") == 0);
	CHECK(!strcmp(attr("mtd0", "bitflip_threshold"), "16\n"));
	CHECK(check::write_errno(path, "abc") == EINVAL);
	CHECK(check::write_errno(path, "1") == 0);
}

void refusals()
{
	CHECK(open("/dev/mtd0", O_RDWR) < 0 && errno == EACCES);
	CHECK(open("/dev/mtd0ro", O_WRONLY) < 0 && errno == EACCES);
}

void geometry_and_reads(int fd)
{
	mtd_info_user info = {};
	CHECK(ioctl(fd, GET_INFO, &info) == 0);
	CHECK(info.type == 4);
	CHECK(!(info.flags & 0x400));
	CHECK(info.size == SIZE && info.erasesize == 0x20000);
	CHECK(info.writesize == PAGE && info.oobsize == 64);

	erase_info_user e = {0, 0x20000};
	CHECK(check::err_of(ioctl(fd, ERASE, &e)) == EPERM);
	long long block0 = 0;
	CHECK(ioctl(fd, GET_BAD, &block0) == 0);

	static unsigned char page[PAGE];
	CHECK(pread64(fd, page, PAGE, 0) == PAGE);
	// Folding the page into one flag gives a single check instead of 2048.
	bool erased = true;
	for (unsigned char b : page)
		erased = erased && b == 0xff;
	CHECK(erased);
	// A read crossing the end is cut to the 50 bytes left; one starting at the end returns 0, like
	// end of file.
	CHECK(pread64(fd, page, 100, SIZE - 50) == 50);
	CHECK(pread64(fd, page, 100, SIZE) == 0);

	unsigned char oob[64];
	// Cleared first, so that any 0xff found below must have come from the command.
	memset(oob, 0, sizeof(oob));
	oob_buffer ob = {0, 64, oob};
	CHECK(ioctl(fd, READ_OOB, &ob) == 0);
	// The command overwrites start, which went in as 0, with the number of bytes it read.
	CHECK(ob.start == 64);
	CHECK(oob[0] == 0xff && oob[63] == 0xff);

	static ecc_layout l;
	CHECK(ioctl(fd, ECC_LAYOUT, &l) == 0);
	CHECK(l.eccbytes == 16 && l.eccpos[0] == 48 && l.eccpos[15] == 63);
	// Byte 0 is neither free nor ECC: 1 + 47 free + 16 ECC = 64.
	CHECK(l.oobavail == 47 && l.oobfree[0].offset == 1 && l.oobfree[0].length == 47);

	read_request r = {};
	r.start = PAGE * 3;
	r.len = PAGE;
	r.data = reinterpret_cast<unsigned long>(page);
	r.ooblen = 64;
	r.oob = reinterpret_cast<unsigned long>(oob);
	CHECK(ioctl(fd, READ_COMBINED, &r) == 0);
	// len and ooblen come back as the amounts actually read, so a short read would show here.
	CHECK(r.len == PAGE && r.ooblen == 64 && r.corrected == 0 && r.uncorrectable == 0);

	CHECK(check::err_of(ioctl(fd, 0x4d7f, nullptr)) == ENOTTY);
	void *m = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(m == MAP_FAILED && errno == ENODEV);
}

// For op 1 the callers pass 0 as pno; for op 2 pno picks the partition to delete, and start and
// length are 0.
int partition(int fd, int op, long long start, long long length, int pno)
{
	return mtd_test::partition(fd, op, start, length, pno, "part");
}

void runtime_partition(int fd)
{
	CHECK(partition(fd, 1, 0x100000, 0x100000, 0) == 0);
	CHECK(check::file_has("/proc/mtd", "mtd1: 00100000 00020000 \"part\""));
	// The offset is in decimal: 0x100000 is 1048576.
	CHECK(!strcmp(attr("mtd1", "offset"), "1048576\n"));
	int part = open("/dev/mtd1ro", O_RDONLY);
	if (CHECK(part >= 0)) {
		// A partition cannot be divided further through its own node; the request must go to the
		// whole chip.
		CHECK(partition(part, 1, 0, 0x20000, 0) == EINVAL);
		close(part);
	}
	CHECK(partition(fd, 2, 0, 0, 1) == 0);
	CHECK(!check::file_has("/proc/mtd", "mtd1:"));
}

} // namespace

int main(int, char **, char **)
{
	attributes();
	refusals();
	int fd = open("/dev/mtd0ro", O_RDONLY);
	// Everything after this needs the descriptor, so a failed open ends the run but still reports
	// the result.
	if (!CHECK(fd >= 0))
		return check::finish("mtd");
	geometry_and_reads(fd);
	runtime_partition(fd);
	close(fd);
	return check::finish("mtd");
}
