/*
 * The flash character devices /dev/mtdN (read-write, even minors) and
 * /dev/mtdNro (odd minors): reads and writes at the file position through
 * a buffer that halves when memory is short, seeking within the device,
 * and the commands for the geometry, erasing, bad blocks, erase regions
 * and ECC statistics. Records crossing to user space are big-endian with
 * 32-bit pointers; their layouts are pinned below.
 */
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>
#include <norva/mtd.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "mtdcore.h"

namespace
{

/* The device information record. */
struct mtd_user_info {
	// One byte of type and three of padding put flags at offset 4; the five 32-bit fields then end
	// at 24, and reserved fills the record to 32.
	u8 type;
	u8 pad[3];
	be32 flags;
	be32 size;
	be32 erasesize;
	be32 writesize;
	be32 oobsize;
	u8 reserved[8];
};
static_assert(sizeof(mtd_user_info) == 32 && offsetof(mtd_user_info, flags) == 4 &&
	      offsetof(mtd_user_info, oobsize) == 20);

struct mtd_user_erase {
	be32 start;
	be32 length;
};
static_assert(sizeof(mtd_user_erase) == 8);

// The 64-bit counterpart of mtd_user_erase, for ranges that start or end beyond what 32 bits can
// hold.
struct mtd_user_erase64 {
	be64 start;
	be64 length;
};
static_assert(sizeof(mtd_user_erase64) == 16);

struct mtd_user_region {
	be32 offset;
	be32 erasesize;
	be32 numblocks;
	be32 regionindex;
};
static_assert(sizeof(mtd_user_region) == 16);

struct mtd_user_ecc_stats {
	be32 corrected;
	be32 failed;
	be32 badblocks;
	be32 bbtblocks;
};
static_assert(sizeof(mtd_user_ecc_stats) == 16);

/* A run-time partition request and its data. */
struct mtd_user_partition_request {
	be32 op;
	be32 flags;
	be32 datalen;
	be32 data;
};
static_assert(sizeof(mtd_user_partition_request) == 16);

// The names end at 20 + 64 + 64 = 148, so four bytes of explicit padding bring the size to 152, a
// multiple of 8 as the be64 fields require.
struct mtd_user_partition {
	be64 start;
	be64 length;
	be32 pno;
	char devname[64];
	char volname[64];
	u8 pad[4];
};
static_assert(sizeof(mtd_user_partition) == 152 && offsetof(mtd_user_partition, devname) == 20);

/* An OOB transfer: start, length and the user's data pointer. */
struct mtd_user_oob_buffer {
	be32 start;
	be32 length;
	be32 ptr;
};
static_assert(sizeof(mtd_user_oob_buffer) == 12);

// Unlike in the 32-bit record, padding comes before length, which puts length at 12 and the 64-bit
// pointer at 16.
struct mtd_user_oob_buffer64 {
	be64 start;
	u8 pad[4];
	be32 length;
	be64 ptr;
};
static_assert(sizeof(mtd_user_oob_buffer64) == 24);

/* An OTP region: start, length, locked. */
struct mtd_user_otp_region {
	be32 start;
	be32 length;
	be32 locked;
};
static_assert(sizeof(mtd_user_otp_region) == 12);

/* The legacy OOB selection. */
struct mtd_user_oob_selection {
	be32 useecc;
	be32 eccbytes;
	struct {
		be32 offset;
		be32 length;
	} oobfree[8];
	be32 eccpos[32];
};
static_assert(sizeof(mtd_user_oob_selection) == 200);

// Twice as many ECC positions as mtd_user_oob_selection, and the free byte total in oobavail.
struct mtd_user_ecc_layout {
	be32 eccbytes;
	be32 eccpos[64];
	be32 oobavail;
	struct {
		be32 offset;
		be32 length;
	} oobfree[8];
};
static_assert(sizeof(mtd_user_ecc_layout) == 328);

/* A combined data-and-OOB write. */
struct mtd_user_write_request {
	be64 start;
	be64 len;
	be64 ooblen;
	be64 data;
	be64 oob;
	u8 mode;
	u8 pad[7];
};
static_assert(sizeof(mtd_user_write_request) == 48);

/* A combined data-and-OOB read with its statistics. */
struct mtd_user_read_request {
	be64 start;
	be64 len;
	be64 ooblen;
	be64 data;
	be64 oob;
	u8 mode;
	u8 pad[7];
	be32 uncorrectable;
	be32 corrected;
	be32 max_flips;
	u8 pad2[4];
};
static_assert(sizeof(mtd_user_read_request) == 64 &&
	      offsetof(mtd_user_read_request, uncorrectable) == 48);

constexpr s32 PARTITION_ADD = 1;
constexpr s32 PARTITION_DELETE = 2;

// As is usual for ioctl numbers, the record size is part of the value: 0x20 in CMD_GET_INFO is the
// 32 bytes of mtd_user_info, 0xc8 in CMD_OOB_SELECTION the 200 of its record. Resizing a record
// would therefore change its command number too.
constexpr unsigned CMD_GET_INFO = 0x40204d01;
constexpr unsigned CMD_ERASE = 0x80084d02;
constexpr unsigned CMD_WRITE_OOB = 0xc00c4d03;
constexpr unsigned CMD_READ_OOB = 0xc00c4d04;
constexpr unsigned CMD_LOCK = 0x80084d05;
constexpr unsigned CMD_UNLOCK = 0x80084d06;
constexpr unsigned CMD_REGION_COUNT = 0x40044d07;
constexpr unsigned CMD_REGION_INFO = 0xc0104d08;
constexpr unsigned CMD_BLOCK_IS_BAD = 0x80084d0b;
constexpr unsigned CMD_BLOCK_MARK_BAD = 0x80084d0c;
constexpr unsigned CMD_OOB_SELECTION = 0x40c84d0a;
constexpr unsigned CMD_OTP_SELECT = 0x40044d0d;
constexpr unsigned CMD_OTP_COUNT = 0x80044d0e;
constexpr unsigned CMD_OTP_LIST = 0x800c4d0f;
constexpr unsigned CMD_OTP_LOCK = 0x400c4d10;
constexpr unsigned CMD_ECC_LAYOUT = 0x41484d11;
constexpr unsigned CMD_ECC_STATS = 0x40104d12;
constexpr unsigned CMD_FILE_MODE = 0x20004d13;
constexpr unsigned CMD_ERASE64 = 0x80104d14;
constexpr unsigned CMD_WRITE_OOB64 = 0xc0184d15;
constexpr unsigned CMD_READ_OOB64 = 0xc0184d16;
constexpr unsigned CMD_IS_LOCKED = 0x40084d17;
constexpr unsigned CMD_WRITE_COMBINED = 0xc0304d18;
constexpr unsigned CMD_OTP_ERASE = 0x800c4d19;
constexpr unsigned CMD_READ_COMBINED = 0xc0404d1a;

/* File modes: normal, the factory or user OTP area, raw data without ECC. */
constexpr u32 MODE_NORMAL = 0, MODE_OTP_FACTORY = 1, MODE_OTP_USER = 2, MODE_RAW = 3;
constexpr unsigned CMD_NOTHING = 0x2000125f;
constexpr unsigned CMD_PARTITION = 0x20001269;

constexpr size_t MAX_KMALLOC = 4194304;

// The state of one open file: the device whose reference it holds until release, and the MODE_
// value that steers reads, writes and the OOB and OTP commands.
struct mtd_file {
	mtd_device *mtd;
	u32 mode;
};

// Valid from a successful open until release, which frees the structure.
mtd_file *file_mtd(file *f)
{
	return static_cast<mtd_file *>(f->private_data);
}

int mtd_char_open(inode *i, file *f)
{
	// Two minors share a device: minors 4 and 5 both give device 2, and the odd one refuses
	// writers before any reference is taken.
	unsigned minor = dev_minor(i->rdev);
	bool writing = f->mode & FM_WRITE;
	if ((minor & 1) && writing)
		return -EACCES;
	mtd_device *mtd = get_mtd_device_num(nullptr, int(minor / 2));
	if (is_error_ptr(mtd))
		return int(ptr_error(mtd));
	int err = 0;
	if (mtd->type == MTD_TYPE_ABSENT)
		err = -ENODEV;
	else if (writing && !(mtd->flags & MTD_FLAG_WRITEABLE))
		err = -EACCES;
	// Zeroed memory leaves mode at 0, which is MODE_NORMAL. The allocation is skipped when an
	// error is already set, so the error path below has just the device reference to give back.
	mtd_file *mf =
	    err ? nullptr : static_cast<mtd_file *>(kzalloc(sizeof(mtd_file), GFP_KERNEL));
	if (!err && !mf)
		err = -ENOMEM;
	if (err) {
		put_mtd_device(mtd);
		return err;
	}
	mf->mtd = mtd;
	f->private_data = mf;
	return 0;
}

int mtd_char_release(inode *, file *f)
{
	mtd_file *mf = file_mtd(f);
	// The sync operation is taken from the master, since a partition's file may be the one being
	// closed. Files opened just for reading have nothing to flush.
	mtd_device *master = mtd_get_master(mf->mtd);
	if ((f->mode & FM_WRITE) && master->sync)
		master->sync(master);
	// The device pointer lives in mf, so the reference has to be dropped before mf is freed.
	put_mtd_device(mf->mtd);
	kfree(mf);
	return 0;
}

s64 mtd_char_seek(file *f, s64 offset, int whence)
{
	// The size is passed both as the largest allowed position and as the end of file that
	// end-relative seeks count from.
	s64 size = s64(file_mtd(f)->mtd->size);
	return generic_file_llseek_size(f, offset, whence, size, size);
}

/* A transfer buffer: as large as asked (up to 4 MiB), halved while memory is short. */
void *transfer_buffer(mtd_device *mtd, size_t *size)
{
	// On entry *size is the wanted length, on return the length of the buffer; callers must cut
	// their pieces to the returned value, which may be much smaller.
	size_t want = *size < MAX_KMALLOC ? *size : MAX_KMALLOC;
	// The halving stops at one page of the flash or 4096 bytes, whichever is larger, so that a
	// buffer can still take a full write page.
	size_t floor = mtd->writesize > 4096 ? mtd->writesize : 4096;
	while (want > floor) {
		// These attempts may fail cheaply and quietly, because a smaller size is tried next.
		void *b = kmalloc(want, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
		if (b) {
			*size = want;
			return b;
		}
		want >>= 1;
		// Rounding up keeps the pieces whole pages. With a writesize of 2048, 5000 bytes halve to
		// 2500 and round up to 4096, which is the floor and ends the loop.
		if (mtd->writesize)
			want = (want + mtd->writesize - 1) / mtd->writesize * mtd->writesize;
	}
	// The last attempt runs without the flags for a quiet, early failure; if it fails, the caller
	// gets null and reports -ENOMEM.
	void *b = kmalloc(want ? want : 1, GFP_KERNEL);
	*size = want;
	return b;
}

/* Whether the position is inside the device; the count is then cut to its end. */
bool clip_to_device(const mtd_device *mtd, s64 pos, size_t *count)
{
	if (pos < 0 || u64(pos) >= mtd->size)
		return false;
	// On a 1048576-byte device, a request for 4096 bytes at 1048000 is cut to 576. The subtraction
	// can't wrap, as the position was just found to be below the size.
	if (*count > mtd->size - u64(pos))
		*count = size_t(mtd->size - u64(pos));
	return true;
}

/* A read by the file's mode: an OTP area, raw data without ECC, or the data. */
int read_piece(const mtd_file *mf, u64 from, size_t len, u64 *got, u8 *buf)
{
	switch (mf->mode) {
	case MODE_OTP_FACTORY:
		return mtd_read_factory_otp(mf->mtd, from, len, got, buf);
	case MODE_OTP_USER:
		return mtd_read_user_otp(mf->mtd, from, len, got, buf);
	case MODE_RAW: {
		// The zeroed request has no OOB buffer, so the raw mode moves page data alone. The count
		// comes from data_done, even when an error is returned.
		mtd_oob_request req = {};
		req.mode = MTD_OOB_RAW;
		req.data_len = u32(len);
		req.data = buf;
		int ret = mtd_read_with_oob(mf->mtd, from, &req);
		*got = req.data_done;
		return ret;
	}
	}
	// Reached in MODE_NORMAL, as the three other modes return inside the switch.
	return mtd_read(mf->mtd, from, len, got, buf);
}

int write_piece(const mtd_file *mf, u64 to, size_t len, u64 *done, const u8 *buf)
{
	switch (mf->mode) {
	case MODE_OTP_FACTORY:
		// The factory area can be selected for reading but takes no writes from here.
		return -EROFS;
	case MODE_OTP_USER:
		return mtd_write_user_otp(mf->mtd, to, len, done, buf);
	case MODE_RAW: {
		mtd_oob_request req = {};
		req.mode = MTD_OOB_RAW;
		req.data_len = u32(len);
		// The request type serves reads as well, so its data pointer isn't const and the cast is
		// needed.
		req.data = const_cast<u8 *>(buf);
		int ret = mtd_write_with_oob(mf->mtd, to, &req);
		*done = req.data_done;
		return ret;
	}
	}
	return mtd_write_bytes(mf->mtd, to, len, done, buf);
}

ssize_t mtd_char_read(file *f, char *buf, size_t count, s64 *pos)
{
	mtd_device *mtd = file_mtd(f)->mtd;
	// A position at or past the end reads as end of file, whereas mtd_char_write answers -ENOSPC
	// for the same position.
	if (!clip_to_device(mtd, *pos, &count) || !count)
		return 0;
	size_t size = count;
	u8 *kbuf = static_cast<u8 *>(transfer_buffer(mtd, &size));
	if (!kbuf)
		return -ENOMEM;
	ssize_t total = 0;
	while (count) {
		// With 10000 bytes asked and a 4096-byte buffer, the pieces are 4096, 4096 and 1808.
		size_t piece = count < size ? count : size;
		u64 got = 0;
		int ret = read_piece(file_mtd(f), u64(*pos), piece, &got, kbuf);
		// Corrected bit flips (-EUCLEAN) and uncorrectable data (-EBADMSG) don't stop a read: the
		// bytes are handed over and the return value doesn't show the event. Programs that care
		// can compare the CMD_ECC_STATS counters before and after.
		if (ret && ret != -EUCLEAN && ret != -EBADMSG) {
			kfree(kbuf);
			return ret;
		}
		*pos += s64(got);
		if (_copy_to_user(buf, kbuf, got)) {
			kfree(kbuf);
			return -EFAULT;
		}
		total += ssize_t(got);
		count -= size_t(got);
		buf += got;
		// A read that succeeds with no bytes would otherwise repeat forever, since count no longer
		// shrinks.
		if (!got)
			break;
	}
	kfree(kbuf);
	return total;
}

ssize_t mtd_char_write(file *f, const char *buf, size_t count, s64 *pos)
{
	mtd_device *mtd = file_mtd(f)->mtd;
	if (!clip_to_device(mtd, *pos, &count))
		return -ENOSPC;
	if (!count)
		return 0;
	size_t size = count;
	u8 *kbuf = static_cast<u8 *>(transfer_buffer(mtd, &size));
	if (!kbuf)
		return -ENOMEM;
	ssize_t total = 0;
	while (count) {
		size_t piece = count < size ? count : size;
		if (_copy_from_user(kbuf, buf, piece)) {
			kfree(kbuf);
			return -EFAULT;
		}
		u64 done = 0;
		int ret = write_piece(file_mtd(f), u64(*pos), piece, &done, kbuf);
		// Running out of space after earlier pieces went in gives a short count, not an error. If
		// the very first piece meets -ENOSPC, total is still 0 and the error is returned.
		if (ret == -ENOSPC && total)
			break;
		if (ret) {
			kfree(kbuf);
			return ret;
		}
		*pos += s64(done);
		total += ssize_t(done);
		count -= piece;
		buf += piece;
	}
	kfree(kbuf);
	return total;
}

int erase_range(mtd_device *mtd, u64 start, u64 length)
{
	// The failure address starts out as none and is dropped with the request; the ioctl caller
	// learns just the error code.
	mtd_erase_request req = {start, length, MTD_NO_FAIL_ADDR};
	return mtd_erase_range(mtd, &req);
}

long partition_request(mtd_device *mtd, void *arg)
{
	mtd_user_partition_request req;
	if (_copy_from_user(&req, arg, sizeof(req)))
		return -EFAULT;
	// The capability is checked after the outer record is copied, so a bad argument pointer gives
	// -EFAULT even to an unprivileged caller. The partition data is fetched after the check.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	mtd_user_partition p;
	// The record's data field is a 32-bit user address, widened here to a pointer.
	if (_copy_from_user(&p, reinterpret_cast<void *>(uintptr_t(be32_to_cpu(req.data))),
			    sizeof(p)))
		return -EFAULT;
	switch (s32(be32_to_cpu(req.op))) {
	case PARTITION_ADD:
		// A partition can be added to a whole device, not inside another partition.
		if (mtd_is_partition(mtd))
			return -EINVAL;
		// User space may fill all 64 bytes, so the name is terminated before it is used as a
		// string.
		p.devname[63] = 0;
		return mtd_add_one_partition(mtd, p.devname, s64(be64_to_cpu(p.start)),
					     s64(be64_to_cpu(p.length)));
	case PARTITION_DELETE:
		if (s32(be32_to_cpu(p.pno)) < 0)
			return -EINVAL;
		return mtd_delete_one_partition(mtd, s32(be32_to_cpu(p.pno)));
	}
	return -EINVAL;
}

/*
 * One OOB transfer at start (in the page at start rounded down, from the
 * OOB offset start mod the page size): *count gets the OOB bytes moved.
 */
int oob_transfer(const mtd_file *mf, bool write, u64 start, u32 length, void *user, u32 *count)
{
	mtd_device *mtd = mf->mtd;
	// Bounds the kernel allocation that user space can ask for.
	if (length > 4096)
		return -EINVAL;
	if (write && !mtd_get_master(mtd)->write_oob)
		return -EOPNOTSUPP;
	mtd_oob_request req = {};
	// A file in raw mode moves OOB bytes raw too; the other modes place them at the given offset.
	req.mode = mf->mode == MODE_RAW ? MTD_OOB_RAW : MTD_OOB_PLACE;
	req.oob_len = length;
	// The mask works because the page size is a power of two. For a start of 0x20810 and 2048-byte
	// pages, the OOB offset is 0x10 and the page address passed below is 0x20800.
	req.oob_offset = u32(start & (mtd->writesize - 1));
	if (req.oob_offset && length > mtd->oobsize - req.oob_offset)
		return -EINVAL;
	// A length of 0 still allocates one byte, so that a null result means lack of memory and
	// nothing else.
	u8 *buf = static_cast<u8 *>(kmalloc(length ? length : 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	req.oob = buf;
	int ret;
	if (write && _copy_from_user(buf, user, length))
		ret = -EFAULT;
	else if (write)
		ret = mtd_write_with_oob(mtd, start & ~u64(mtd->writesize - 1), &req);
	else
		ret = mtd_read_with_oob(mtd, start & ~u64(mtd->writesize - 1), &req);
	*count = req.oob_done;
	// A read copies out what arrived even when it reports an ECC error. Just oob_done bytes go to
	// the user, because the rest of the buffer was never filled.
	if (!write && ret != -EFAULT && _copy_to_user(user, buf, req.oob_done))
		ret = -EFAULT;
	kfree(buf);
	// ECC results count as success for a read, as in mtd_char_read; a write returns its code
	// unchanged.
	return !write && (ret == -EUCLEAN || ret == -EBADMSG) ? 0 : ret;
}

/* The 32-bit OOB commands: a read's count goes into the start field, a write's into the length. */
int oob_command(const mtd_file *mf, bool write, void *arg)
{
	mtd_user_oob_buffer b;
	if (_copy_from_user(&b, arg, sizeof(b)))
		return -EFAULT;
	u32 count = 0;
	int ret = oob_transfer(mf, write, be32_to_cpu(b.start), be32_to_cpu(b.length),
			       reinterpret_cast<void *>(uintptr_t(be32_to_cpu(b.ptr))), &count);
	// After a fault the user's record stays as it was. With other errors the count is still
	// written back, and then the error is returned.
	if (ret == -EFAULT)
		return ret;
	if (write)
		b.length = cpu_to_be32(count);
	else
		b.start = cpu_to_be32(count);
	return _copy_to_user(arg, &b, sizeof(b)) ? -EFAULT : ret;
}

// Differs from oob_command in that the count goes into length for both directions and start is
// left alone.
int oob_command64(const mtd_file *mf, bool write, void *arg)
{
	mtd_user_oob_buffer64 b;
	if (_copy_from_user(&b, arg, sizeof(b)))
		return -EFAULT;
	u32 count = 0;
	int ret = oob_transfer(mf, write, be64_to_cpu(b.start), be32_to_cpu(b.length),
			       reinterpret_cast<void *>(uintptr_t(be64_to_cpu(b.ptr))), &count);
	if (ret == -EFAULT)
		return ret;
	b.length = cpu_to_be32(count);
	return _copy_to_user(arg, &b, sizeof(b)) ? -EFAULT : ret;
}

/* OTP mode selection: 0, or an area whose read operation the master has. */
int select_otp(mtd_file *mf, s32 value)
{
	// The mode is reset first, so a refused selection leaves the file in normal mode and not in
	// its previous one.
	mf->mode = MODE_NORMAL;
	u64 got = 0;
	int ret = 0;
	// A zero-length read with no buffer asks whether the area is supported without moving data.
	// Just -EOPNOTSUPP refuses the mode; other results of this probe are ignored.
	if (value == MODE_OTP_FACTORY)
		ret = mtd_read_factory_otp(mf->mtd, 0, 0, &got, nullptr);
	else if (value == MODE_OTP_USER)
		ret = mtd_read_user_otp(mf->mtd, 0, 0, &got, nullptr);
	else if (value != MODE_NORMAL)
		return -EINVAL;
	if (ret == -EOPNOTSUPP)
		return ret;
	mf->mode = u32(value);
	return 0;
}

/* File mode: normal, an OTP area, or raw on a master with both OOB operations. */
int set_file_mode(file *f, mtd_file *mf, unsigned long value)
{
	// As in select_otp, a failed change ends in normal mode.
	mf->mode = MODE_NORMAL;
	int ret = 0;
	if (value == MODE_OTP_FACTORY || value == MODE_OTP_USER) {
		ret = select_otp(mf, s32(value));
	} else if (value == MODE_RAW) {
		mtd_device *master = mtd_get_master(mf->mtd);
		if (!master->read_oob || !master->write_oob)
			return -EOPNOTSUPP;
		mf->mode = MODE_RAW;
	} else if (value != MODE_NORMAL) {
		return -EINVAL;
	}
	// Positions in the data, an OTP area and the raw view aren't related, so the file starts again
	// at 0. This also happens when select_otp fails, but not on the early returns above.
	f->pos = 0;
	return ret;
}

/* The OTP regions of the selected area: their count, or their records. */
int otp_regions(const mtd_file *mf, bool list, void *arg)
{
	// The 4096 bytes limit the list: at 12 bytes a record, at most 341 regions are reported.
	auto *buf = static_cast<mtd_otp_region_info *>(kmalloc(4096, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	u64 filled = 0;
	// This value stands when neither OTP mode is selected, so the commands need a mode change
	// first.
	int ret = -EINVAL;
	if (mf->mode == MODE_OTP_FACTORY)
		ret = mtd_get_factory_otp_info(mf->mtd, 4096, &filled, buf);
	else if (mf->mode == MODE_OTP_USER)
		ret = mtd_get_user_otp_info(mf->mtd, 4096, &filled, buf);
	if (!ret) {
		// The count is worked out from the bytes filled in: 36 bytes make 3 regions.
		u32 n = u32(filled / sizeof(mtd_user_otp_region));
		if (!list) {
			be32 count = cpu_to_be32(n);
			ret = _copy_to_user(arg, &count, sizeof(count)) ? -EFAULT : 0;
		} else {
			ret = _copy_to_user(arg, buf, filled) ? -EFAULT : 0;
		}
	}
	kfree(buf);
	return ret;
}

/* Locking or erasing a user OTP range: only in user OTP mode. */
int otp_range(const mtd_file *mf, bool erase, void *arg)
{
	mtd_user_otp_region r;
	if (_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	// The factory area is refused as well as the normal and raw modes. The record's locked field
	// isn't read.
	if (mf->mode != MODE_OTP_USER)
		return -EINVAL;
	u64 start = be32_to_cpu(r.start), len = be32_to_cpu(r.length);
	return erase ? mtd_erase_user_otp(mf->mtd, start, len)
		     : mtd_lock_user_otp(mf->mtd, start, len);
}

/* The legacy OOB selection: up to 32 ECC positions and 8 free areas. */
int oob_selection(mtd_device *mtd, void *arg)
{
	// Zeroed because the whole record is copied out: unused positions and free areas read as 0,
	// and no stack bytes reach the user.
	mtd_user_oob_selection sel = {};
	u32 count = 0;
	mtd_oob_section r;
	// Sections are walked until -ERANGE marks the end or all 32 positions are filled.
	for (int section = 0; count < 32; section++) {
		int err = mtd_oob_ecc_region(mtd, section, &r);
		if (err == -ENOTSUPP)
			return -EOPNOTSUPP;
		if (err == -ERANGE)
			break;
		if (err)
			return err;
		// A layout that doesn't fit is refused whole, not cut: 30 positions so far and a section
		// of 4 give -EINVAL. CMD_ECC_LAYOUT has room for 64.
		if (count + r.length > 32)
			return -EINVAL;
		// Each section is a range, expanded to single positions: offset 2 and length 3 become 2, 3
		// and 4.
		for (u32 i = 0; i < r.length; i++)
			sel.eccpos[count++] = cpu_to_be32(r.offset + i);
	}
	sel.eccbytes = cpu_to_be32(count);
	for (int section = 0; section < 8; section++) {
		int err = mtd_oob_free_region(mtd, section, &r);
		if (err == -ERANGE)
			break;
		if (err)
			return err;
		sel.oobfree[section].offset = cpu_to_be32(r.offset);
		sel.oobfree[section].length = cpu_to_be32(r.length);
	}
	sel.useecc = cpu_to_be32(2);
	return _copy_to_user(arg, &sel, sizeof(sel)) ? -EFAULT : 0;
}

int ecc_layout(mtd_device *mtd, void *arg)
{
	mtd_user_ecc_layout l = {};
	u32 count = 0, avail = 0;
	mtd_oob_section r;
	// More lenient than oob_selection: errors other than -ENOTSUPP just end the list, and
	// positions beyond 64 are cut off without an error.
	for (int s = 0; count < 64; s++) {
		int err = mtd_oob_ecc_region(mtd, s, &r);
		if (err == -ENOTSUPP)
			return -EOPNOTSUPP;
		if (err)
			break;
		for (u32 i = 0; i < r.length && count < 64; i++)
			l.eccpos[count++] = cpu_to_be32(r.offset + i);
	}
	for (int s = 0; s < 8; s++) {
		if (mtd_oob_free_region(mtd, s, &r))
			break;
		l.oobfree[s].offset = cpu_to_be32(r.offset);
		l.oobfree[s].length = cpu_to_be32(r.length);
		// Sums the free areas listed in the record, so areas after the eighth aren't counted in
		// oobavail.
		avail += r.length;
	}
	// The number of positions actually listed, thus at most 64 even if the device has more ECC
	// bytes.
	l.eccbytes = cpu_to_be32(count);
	l.oobavail = cpu_to_be32(avail);
	return _copy_to_user(arg, &l, sizeof(l)) ? -EFAULT : 0;
}

/* A combined transfer's lengths, user pointers and bounce buffers. */
struct combined_transfer {
	u64 start;
	// The lengths are totals for the whole request; the rooms are the sizes of the two bounce
	// buffers, which limit one round.
	u32 len, ooblen, data_room, oob_room;
	u8 *data, *oob;
	u8 *udata, *uoob;
};

/*
 * The lengths (none without their pointer, cut to 32 bits) checked against
 * the device and buffers of up to an erase block each: 0 or an error.
 */
int combined_begin(mtd_device *mtd, be64 start, be64 len, be64 ooblen, be64 data, be64 oob,
		   combined_transfer *t)
{
	*t = {};
	t->start = be64_to_cpu(start);
	t->udata = reinterpret_cast<u8 *>(uintptr_t(be64_to_cpu(data)));
	t->uoob = reinterpret_cast<u8 *>(uintptr_t(be64_to_cpu(oob)));
	t->len = t->udata ? u32(be64_to_cpu(len)) : 0;
	t->ooblen = t->uoob ? u32(be64_to_cpu(ooblen)) : 0;
	// The buffers aren't allocated yet, but the structure was cleared, so both pointers are null
	// and not garbage when combined_end runs.
	if (mtd_range_outside(mtd, t->start, t->len))
		return -EINVAL;
	t->data_room = t->len < mtd->erasesize ? t->len : mtd->erasesize;
	t->oob_room = t->ooblen < mtd->erasesize ? t->ooblen : mtd->erasesize;
	t->data = static_cast<u8 *>(kmalloc(t->data_room ? t->data_room : 1, GFP_KERNEL));
	t->oob = static_cast<u8 *>(kmalloc(t->oob_room ? t->oob_room : 1, GFP_KERNEL));
	// One buffer may exist when the other failed. It isn't freed here: the caller has to run
	// combined_end after a failure too.
	return t->data && t->oob ? 0 : -ENOMEM;
}

// Both callers run this once after combined_begin, whatever that returned.
void combined_end(combined_transfer *t)
{
	kfree(t->data);
	kfree(t->oob);
}

/* Whether a round remains after done data and oob_done OOB bytes. */
bool combined_more(const combined_transfer *t, u32 done, u32 oob_done)
{
	// When there is a data pointer, the data alone decides: OOB bytes left over once the data is
	// done aren't moved. Without one, the OOB count drives the loop.
	return done < t->len || (!t->udata && oob_done < t->ooblen);
}

/*
 * One round's request: as much as the buffers hold, a whole block's worth
 * ending on a page boundary, and with both parts the OOB cut to the pages
 * the data touches.
 */
void combined_round(const mtd_device *mtd, const combined_transfer *t, u32 done, u32 oob_done,
		    u8 mode, mtd_oob_request *req)
{
	*req = {};
	req->mode = mode;
	req->data_len = t->len - done < t->data_room ? t->len - done : t->data_room;
	req->oob_len = t->ooblen - oob_done < t->oob_room ? t->ooblen - oob_done : t->oob_room;
	u64 at = t->start + done;
	// An unaligned start would otherwise leave each full round ending inside a page. With
	// 131072-byte blocks, 2048-byte pages and a start of 512, the end 131584 is 512 past a page,
	// so the round shrinks to 130560 and the next begins aligned at 131072.
	if (req->data_len == mtd->erasesize)
		req->data_len -= u32((at + req->data_len) % mtd->writesize);
	if (req->data_len && req->oob_len) {
		// Counts the pages touched, including partial ones: 2048 bytes at 512 with 2048-byte pages
		// give 2559 / 2048 - 0 + 1 = 2 pages, so with 64 OOB bytes per page at most 128 go along.
		u64 pages = (at + req->data_len - 1) / mtd->writesize - at / mtd->writesize + 1;
		// Automatic placement uses just the free OOB bytes of a page; the other modes address the
		// whole OOB area.
		u32 per_page = mode == MTD_OOB_AUTO ? mtd->oobavail : mtd->oobsize;
		if (u64(req->oob_len) > pages * per_page)
			req->oob_len = u32(pages * per_page);
	}
	// A part with no bytes in this round gets a null pointer, although its bounce buffer exists.
	req->data = req->data_len ? t->data : nullptr;
	req->oob = req->oob_len ? t->oob : nullptr;
}

/* A combined write of data and OOB, an erase block (or less) a round. */
int write_combined(mtd_device *mtd, void *arg)
{
	mtd_user_write_request r;
	if (_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (!mtd_get_master(mtd)->write_oob)
		return -EOPNOTSUPP;
	combined_transfer t;
	int ret = combined_begin(mtd, r.start, r.len, r.ooblen, r.data, r.oob, &t);
	u32 done = 0, oob_done = 0;
	// A failed combined_begin skips the loop and falls through to the cleanup.
	while (!ret && combined_more(&t, done, oob_done)) {
		mtd_oob_request req;
		combined_round(mtd, &t, done, oob_done, r.mode, &req);
		if (_copy_from_user(t.data, t.udata + done, req.data_len) ||
		    _copy_from_user(t.oob, t.uoob + oob_done, req.oob_len)) {
			ret = -EFAULT;
			break;
		}
		ret = mtd_write_with_oob(mtd, t.start + done, &req);
		// A success that moved nothing ends the loop, which would otherwise never finish.
		if (ret || (!req.data_done && !req.oob_done))
			break;
		// The counts come from what the device reports, not from what was asked, so a short round
		// resumes where it stopped.
		done += req.data_done;
		oob_done += req.oob_done;
	}
	combined_end(&t);
	return ret;
}

/* A combined read with its statistics, the data and OOB copied out round by round. */
int read_combined(mtd_device *mtd, void *arg)
{
	mtd_user_read_request r;
	if (_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (!mtd_get_master(mtd)->read_oob)
		return -EOPNOTSUPP;
	combined_transfer t;
	int ret = combined_begin(mtd, r.start, r.len, r.ooblen, r.data, r.oob, &t);
	// An out-of-range request returns before the statistics are written, leaving the user's record
	// untouched.
	if (ret == -EINVAL) {
		combined_end(&t);
		return ret;
	}
	u32 uncorrectable = 0, corrected = 0, most = 0, done = 0, oob_done = 0;
	while (!ret && combined_more(&t, done, oob_done)) {
		// Fresh statistics for each round; the bit counts are summed over the rounds, while
		// max_flips keeps the largest value seen.
		mtd_read_stats stats = {};
		mtd_oob_request req;
		combined_round(mtd, &t, done, oob_done, r.mode, &req);
		req.stats = &stats;
		ret = mtd_read_with_oob(mtd, t.start + done, &req);
		uncorrectable += stats.uncorrectable_count;
		corrected += stats.corrected_count;
		most = stats.max_flips > most ? stats.max_flips : most;
		if (ret && ret != -EUCLEAN && ret != -EBADMSG)
			break;
		// An ECC result must not end the loop, so it is cleared here; the summed counters bring it
		// back at the end, with uncorrectable errors taking precedence over corrected ones.
		ret = 0;
		if (_copy_to_user(t.udata + done, t.data, req.data_done) ||
		    _copy_to_user(t.uoob + oob_done, t.oob, req.oob_done)) {
			ret = -EFAULT;
			break;
		}
		done += req.data_done;
		oob_done += req.oob_done;
		if (!req.data_done && !req.oob_done)
			break;
	}
	combined_end(&t);
	if ((ret && ret != -EUCLEAN) || uncorrectable)
		ret = -EBADMSG;
	else if (corrected)
		ret = -EUCLEAN;
	// The requested lengths are replaced by the bytes actually delivered, and the record goes back
	// to the user even when the result is an ECC code.
	r.len = cpu_to_be64(done);
	r.ooblen = cpu_to_be64(oob_done);
	r.uncorrectable = cpu_to_be32(uncorrectable);
	r.corrected = cpu_to_be32(corrected);
	r.max_flips = cpu_to_be32(most);
	if (_copy_to_user(arg, &r, sizeof(r)))
		return -EFAULT;
	return ret;
}

// Runs with the master's char_dev_lock held and the write permission already checked by
// mtd_char_ioctl. Results of the lock and bad block queries are passed on as they come.
long ioctl_locked(file *f, mtd_device *mtd, unsigned cmd, void *arg)
{
	switch (cmd) {
	case CMD_GET_INFO: {
		// Cleared so that the padding and reserved bytes reach the user as zeros.
		mtd_user_info info = {};
		info.type = mtd->type;
		info.flags = cpu_to_be32(mtd->flags);
		info.size = cpu_to_be32(u32(mtd->size));
		info.erasesize = cpu_to_be32(mtd->erasesize);
		info.writesize = cpu_to_be32(mtd->writesize);
		info.oobsize = cpu_to_be32(mtd->oobsize);
		return _copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case CMD_ERASE:
	case CMD_LOCK:
	case CMD_UNLOCK:
	case CMD_IS_LOCKED: {
		mtd_user_erase e;
		if (_copy_from_user(&e, arg, sizeof(e)))
			return -EFAULT;
		u64 start = be32_to_cpu(e.start), len = be32_to_cpu(e.length);
		if (cmd == CMD_ERASE)
			return erase_range(mtd, start, len);
		if (cmd == CMD_LOCK)
			return mtd_lock_range(mtd, start, len);
		if (cmd == CMD_UNLOCK)
			return mtd_unlock_range(mtd, start, len);
		return mtd_range_is_locked(mtd, start, len);
	}
	case CMD_ERASE64: {
		mtd_user_erase64 e;
		if (_copy_from_user(&e, arg, sizeof(e)))
			return -EFAULT;
		return erase_range(mtd, be64_to_cpu(e.start), be64_to_cpu(e.length));
	}
	case CMD_REGION_COUNT: {
		be32 n = cpu_to_be32(u32(mtd->numeraseregions));
		return _copy_to_user(arg, &n, sizeof(n)) ? -EFAULT : 0;
	}
	case CMD_REGION_INFO: {
		mtd_user_region r;
		if (_copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		u32 index = be32_to_cpu(r.regionindex);
		// The index comes from user space and must be checked before it reaches the array; with no
		// erase regions, each index is refused.
		if (index >= u32(mtd->numeraseregions))
			return -EINVAL;
		const mtd_erase_region &reg = mtd->erase_regions[index];
		// The record is reused for the answer, so regionindex returns as it was sent.
		r.offset = cpu_to_be32(u32(reg.offset));
		r.erasesize = cpu_to_be32(reg.erasesize);
		r.numblocks = cpu_to_be32(reg.numblocks);
		return _copy_to_user(arg, &r, sizeof(r)) ? -EFAULT : 0;
	}
	case CMD_BLOCK_IS_BAD:
	case CMD_BLOCK_MARK_BAD: {
		be64 v;
		if (_copy_from_user(&v, arg, sizeof(v)))
			return -EFAULT;
		u64 ofs = be64_to_cpu(v);
		return cmd == CMD_BLOCK_IS_BAD ? mtd_block_is_bad(mtd, ofs)
					       : mtd_block_mark_bad(mtd, ofs);
	}
	case CMD_ECC_STATS: {
		// The counters belong to the device, not to this open file, and aren't reset by reading
		// them.
		mtd_user_ecc_stats s = {cpu_to_be32(mtd->ecc_counters.corrected_bits),
					cpu_to_be32(mtd->ecc_counters.ecc_failures),
					cpu_to_be32(mtd->ecc_counters.bad_blocks),
					cpu_to_be32(mtd->ecc_counters.bbt_blocks)};
		return _copy_to_user(arg, &s, sizeof(s)) ? -EFAULT : 0;
	}
	case CMD_WRITE_OOB:
	case CMD_READ_OOB:
		return oob_command(file_mtd(f), cmd == CMD_WRITE_OOB, arg);
	case CMD_WRITE_OOB64:
	case CMD_READ_OOB64:
		return oob_command64(file_mtd(f), cmd == CMD_WRITE_OOB64, arg);
	case CMD_OOB_SELECTION:
		return oob_selection(mtd, arg);
	case CMD_OTP_SELECT: {
		be32 v;
		if (_copy_from_user(&v, arg, sizeof(v)))
			return -EFAULT;
		// The position goes back to 0 before the selection, so it is lost even if the area is
		// refused.
		f->pos = 0;
		return select_otp(file_mtd(f), s32(be32_to_cpu(v)));
	}
	case CMD_OTP_COUNT:
	case CMD_OTP_LIST:
		return otp_regions(file_mtd(f), cmd == CMD_OTP_LIST, arg);
	case CMD_OTP_LOCK:
	case CMD_OTP_ERASE:
		return otp_range(file_mtd(f), cmd == CMD_OTP_ERASE, arg);
	case CMD_FILE_MODE:
		// Here the argument is the mode itself, not a user pointer, so nothing is copied.
		return set_file_mode(f, file_mtd(f), reinterpret_cast<unsigned long>(arg));
	case CMD_WRITE_COMBINED:
		return write_combined(mtd, arg);
	case CMD_ECC_LAYOUT:
		return ecc_layout(mtd, arg);
	case CMD_READ_COMBINED:
		return read_combined(mtd, arg);
	case CMD_NOTHING:
		return 0;
	case CMD_PARTITION:
		return partition_request(mtd, arg);
	}
	return -ENOTTY;
}

// Commands that need a file opened for writing. One that isn't listed runs on a read-only file as
// well, so a new command that changes the flash has to be added here.
bool needs_write(unsigned cmd)
{
	switch (cmd) {
	case CMD_ERASE:
	case CMD_LOCK:
	case CMD_UNLOCK:
	case CMD_BLOCK_MARK_BAD:
	case CMD_ERASE64:
	case CMD_WRITE_OOB:
	case CMD_WRITE_OOB64:
	case CMD_WRITE_COMBINED:
	case CMD_OTP_LOCK:
	case CMD_OTP_ERASE:
		return true;
	}
	return false;
}

long mtd_char_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	mtd_device *mtd = file_mtd(f)->mtd;
	if (needs_write(cmd) && !(f->mode & FM_WRITE))
		return -EPERM;
	// The lock is the master's, so commands on different partitions of one chip exclude each other
	// too.
	mtd_device *master = mtd_get_master(mtd);
	mutex_lock(&master->char_dev_lock);
	long ret = ioctl_locked(f, mtd, cmd, reinterpret_cast<void *>(arg));
	mutex_unlock(&master->char_dev_lock);
	return ret;
}

int mtd_char_map(file *, vm_area_struct *)
{
	return -ENODEV;
}

} // namespace

extern "C" {

// One handler serves both ioctl entries: the records have fixed sizes and carry addresses as
// 32-bit or 64-bit integers, so they look the same to 32-bit and 64-bit programs.
const file_ops mtd_char_fops = {
    .seek = mtd_char_seek,
    .read = mtd_char_read,
    .write = mtd_char_write,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(mtd_char_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(mtd_char_ioctl)),
    .map = mtd_char_map,
    .open = mtd_char_open,
    .release = mtd_char_release,
};

} // extern "C"
