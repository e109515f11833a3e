/*
 * The console's NAND flash over a prepared chip with writes on: block 7
 * bad from its factory marker, block 20 failing its erase, blocks 8-11
 * holding a pattern whose page 515 has one flipped bit that the code
 * corrects, erasing, writing and reading back block 12 with the write
 * refusals, marking block 13 bad, a run-time partition over blocks
 * 6-9, and on block 14 (erased again afterwards) the OOB commands, the raw
 * file mode and a combined write. The host checks the image afterwards.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

struct erase_info_user {
	unsigned start, length;
};
struct read_request {
	unsigned long long start, len, ooblen, data, oob;
	unsigned char mode, pad[7];
	unsigned uncorrectable, corrected, max_flips, pad2;
};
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

struct oob_buffer {
	unsigned start, length;
	unsigned char *ptr;
};
struct oob_buffer64 {
	unsigned long long start;
	unsigned pad, length;
	unsigned long long ptr;
};
struct oob_selection {
	unsigned useecc, eccbytes, oobfree[8][2], eccpos[32];
};

constexpr unsigned long ERASE = 0x80084d02, GET_BAD = 0x80084d0b, SET_BAD = 0x80084d0c,
			READ_COMBINED = 0xc0404d1a, PARTITION = 0x20001269, WRITE_OOB = 0xc00c4d03,
			READ_OOB = 0xc00c4d04, WRITE_OOB64 = 0xc0184d15, READ_OOB64 = 0xc0184d16,
			OOB_SELECTION = 0x40c84d0a, OTP_SELECT = 0x40044d0d, OTP_COUNT = 0x80044d0e,
			FILE_MODE = 0x20004d13, WRITE_COMBINED = 0xc0304d18;
constexpr unsigned SIZE = 0x20000000, PAGE = 2048, BLOCK = 0x20000;

long attr_number(const char *dev, const char *name)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/mtd/%s/%s", dev, name);
	long v = -1;
	sscanf(check::file_text(path), "%ld", &v);
	return v;
}

int erase_block(int fd, unsigned block)
{
	erase_info_user e = {block * BLOCK, BLOCK};
	return check::err_of(ioctl(fd, ERASE, &e));
}

int is_bad(int fd, unsigned block)
{
	long long ofs = (long long)block * BLOCK;
	return int(ioctl(fd, GET_BAD, &ofs));
}

unsigned char page[PAGE], back[PAGE];

long pwrite64(int fd, const void *buf, unsigned n, long long at)
{
	if (lseek(fd, off_t(at), SEEK_SET) < 0)
		return -1;
	return write(fd, buf, n);
}

void bad_blocks(int fd)
{
	CHECK(is_bad(fd, 7) == 1);
	CHECK(is_bad(fd, 8) == 0);
	CHECK(attr_number("mtd0", "bad_blocks") == 1);
	CHECK(erase_block(fd, 7) == EIO);
	CHECK(erase_block(fd, 20) == EIO);
}

void pattern_and_correction(int fd)
{
	long corrected = attr_number("mtd0", "corrected_bits");
	bool all = true;
	for (unsigned p = 8 * 64; p < 12 * 64; p++) {
		if (pread64(fd, page, PAGE, (long long)p * PAGE) != PAGE) {
			printf("flash: page %u errno %d\n", p, errno);
			all = false;
			break;
		}
		for (unsigned o = 0; o < PAGE; o++)
			if (page[o] != ((p + o) & 0xff)) {
				if (all)
					printf("flash: page %u byte %u is %u\n", p, o, page[o]);
				all = false;
			}
	}
	CHECK(all);
	CHECK(attr_number("mtd0", "corrected_bits") == corrected + 1);

	read_request r = {};
	r.start = 515ull * PAGE;
	r.len = PAGE;
	r.data = reinterpret_cast<unsigned long>(page);
	CHECK(check::err_of(ioctl(fd, READ_COMBINED, &r)) == EUCLEAN);
	CHECK(r.corrected == 1 && r.uncorrectable == 0 && r.max_flips == 1);
	CHECK(page[42] == ((515 + 42) & 0xff));
}

void write_and_read_back(int fd)
{
	CHECK(erase_block(fd, 12) == 0);
	CHECK(pread64(fd, back, PAGE, 12ll * BLOCK) == PAGE);
	bool erased = true;
	for (unsigned char b : back)
		erased = erased && b == 0xff;
	CHECK(erased);
	for (unsigned i = 0; i < PAGE; i++)
		page[i] = (unsigned char)(i * 7 + 3);
	CHECK(pwrite64(fd, page, PAGE, 12ll * BLOCK + PAGE) == PAGE);
	CHECK(pread64(fd, back, PAGE, 12ll * BLOCK + PAGE) == PAGE);
	CHECK(!memcmp(page, back, PAGE));
	CHECK(pwrite64(fd, page, PAGE / 2, 12ll * BLOCK + 2 * PAGE) < 0 && errno == EINVAL);
	CHECK(pwrite64(fd, page, PAGE, SIZE) < 0 && errno == ENOSPC);
}

void mark_bad(int fd)
{
	long long ofs = 13ll * BLOCK;
	CHECK(ioctl(fd, SET_BAD, &ofs) == 0);
	CHECK(is_bad(fd, 13) == 1);
	CHECK(attr_number("mtd0", "bad_blocks") == 2);
	CHECK(erase_block(fd, 13) == EIO);
}

int partition(int fd, int op, long long start, long long length, int pno, const char *name)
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

void runtime_partition(int fd)
{
	if (!CHECK(partition(fd, 1, 6ll * BLOCK, 4ll * BLOCK, 0, "blocks6") == 0))
		return;
	CHECK(attr_number("mtd1", "bad_blocks") == 1);
	int part = open("/dev/mtd1", O_RDWR);
	if (CHECK(part >= 0)) {
		CHECK(erase_block(part, 0) == 0);
		CHECK(pwrite64(part, page, PAGE, 0) == PAGE);
		CHECK(pread64(part, back, PAGE, 0) == PAGE);
		CHECK(!memcmp(page, back, PAGE));
		CHECK(erase_block(part, 1) == EIO);
		close(part);
	}
	CHECK(partition(fd, 2, 0, 0, 1, "") == 0);
	/* Not on an erase-block boundary: the partition cannot be written. */
	if (CHECK(partition(fd, 1, 0x10000, 4ll * BLOCK, 0, "unaligned") == 0)) {
		CHECK(open("/dev/mtd1", O_RDWR) < 0 && errno == EACCES);
		CHECK(partition(fd, 2, 0, 0, 1, "") == 0);
	}
}

} // namespace

/*
 * On block 14: OOB bytes written and read back by the 32- and 64-bit
 * commands (each count where the command puts it), the refusals, the raw
 * file mode reading a patterned page as it is, the OTP modes absent, a
 * combined write of data and OOB read back, and the legacy OOB selection.
 */
void oob_and_modes(int fd)
{
	constexpr unsigned long long AT = 14ull * BLOCK;
	CHECK(erase_block(fd, 14) == 0);
	unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8}, got[8] = {};
	oob_buffer w = {unsigned(AT) + 16, sizeof(bytes), bytes};
	CHECK(ioctl(fd, WRITE_OOB, &w) == 0 && w.length == 8);
	oob_buffer r = {unsigned(AT) + 16, sizeof(got), got};
	CHECK(ioctl(fd, READ_OOB, &r) == 0 && r.start == 8 && !memcmp(got, bytes, 8));
	memset(got, 0, sizeof(got));
	oob_buffer64 r64 = {AT + 16, 0, sizeof(got), reinterpret_cast<unsigned long>(got)};
	CHECK(ioctl(fd, READ_OOB64, &r64) == 0 && r64.length == 8 && !memcmp(got, bytes, 8));
	oob_buffer64 w64 = {AT + PAGE, 0, 4097, reinterpret_cast<unsigned long>(bytes)};
	CHECK(check::err_of(ioctl(fd, WRITE_OOB64, &w64)) == EINVAL);
	int ro = open("/dev/mtd0ro", O_RDONLY);
	CHECK(ro >= 0 && check::err_of(ioctl(ro, WRITE_OOB, &w)) == EPERM);
	close(ro);

	/* The raw mode reads a patterned page without the ECC. */
	CHECK(check::err_of(ioctl(fd, FILE_MODE, reinterpret_cast<void *>(9))) == EINVAL);
	CHECK(check::err_of(ioctl(fd, FILE_MODE, reinterpret_cast<void *>(1))) == EOPNOTSUPP);
	int user_area = 2;
	CHECK(check::err_of(ioctl(fd, OTP_SELECT, &user_area)) == EOPNOTSUPP);
	unsigned regions = 0;
	CHECK(check::err_of(ioctl(fd, OTP_COUNT, &regions)) == EINVAL);
	CHECK(ioctl(fd, FILE_MODE, reinterpret_cast<void *>(3)) == 0);
	CHECK(pread64(fd, back, PAGE, 8ll * 64 * PAGE) == PAGE);
	bool same = true;
	for (unsigned o = 0; o < PAGE; o++)
		same = same && back[o] == ((8 * 64 + o) & 0xff);
	CHECK(same);
	CHECK(ioctl(fd, FILE_MODE, reinterpret_cast<void *>(0)) == 0);

	/* Data and OOB in one request, placed in the free OOB bytes. */
	for (unsigned i = 0; i < PAGE; i++)
		page[i] = (unsigned char)(i * 11 + 5);
	unsigned char oob[16], oob_back[16] = {};
	for (unsigned i = 0; i < sizeof(oob); i++)
		oob[i] = (unsigned char)(0xa0 + i);
	read_request c = {};
	c.start = AT + 2 * PAGE;
	c.len = PAGE;
	c.ooblen = sizeof(oob);
	c.data = reinterpret_cast<unsigned long>(page);
	c.oob = reinterpret_cast<unsigned long>(oob);
	c.mode = 1;
	CHECK(ioctl(fd, WRITE_COMBINED, &c) == 0);
	c.data = reinterpret_cast<unsigned long>(back);
	c.oob = reinterpret_cast<unsigned long>(oob_back);
	CHECK(ioctl(fd, READ_COMBINED, &c) == 0 && c.len == PAGE && c.ooblen == sizeof(oob));
	CHECK(!memcmp(back, page, PAGE) && !memcmp(oob_back, oob, sizeof(oob)));

	oob_selection sel = {};
	CHECK(ioctl(fd, OOB_SELECTION, &sel) == 0 && sel.useecc == 2 && sel.eccbytes > 0 &&
	      sel.eccbytes <= 32);
	CHECK(erase_block(fd, 14) == 0);
}

int main(int, char **, char **)
{
	int fd = open("/dev/mtd0", O_RDWR);
	if (!CHECK(fd >= 0))
		return check::finish("flash");
	bad_blocks(fd);
	pattern_and_correction(fd);
	write_and_read_back(fd);
	mark_bad(fd);
	runtime_partition(fd);
	oob_and_modes(fd);
	close(fd);
	return check::finish("flash");
}
