/*
 * The read, write and seek layer: the transfer clamp and the range and
 * user-address checks, the descriptor paths with their position, the
 * vector loop over plain operations, the per-call flags, the seeks and
 * the untorn-write check.
 */
#include "files_test_fixture.h"

#include <asm/user_limit.h>
#include <norva/fd_ops.h>

#include <cstring>

namespace
{

/* A file of 64 bytes in memory, reached through plain read and write operations. */
struct plain_file {
	// Static because the operations are plain functions with no object; SetUp refills the bytes so
	// that a write in one test does not show in the next.
	static inline char data[64];
	// Records the count the operation was handed, which shows the clamp from the outside. It stays
	// 0 if a check refused the call first.
	static inline size_t last_count;

	static ssize_t transfer(bool reading, char *buf, size_t count, s64 *pos)
	{
		last_count = count;
		// Past the end, or with a huge count, buf is not touched, so tests may pass an address
		// that is not mapped. A write then claims its full count, and the position stays put in
		// both directions.
		if (u64(*pos) >= sizeof(data) || count > 0x10000000)
			return reading ? 0
				       : ssize_t(count); /* the clamp tests never touch memory */
		size_t n =
		    count < sizeof(data) - size_t(*pos) ? count : sizeof(data) - size_t(*pos);
		if (reading)
			memcpy(buf, data + *pos, n);
		else
			memcpy(data + *pos, buf, n);
		*pos += s64(n);
		return ssize_t(n);
	}
	static ssize_t read(file *, char *buf, size_t count, s64 *pos)
	{
		return transfer(true, buf, count, pos);
	}
	static ssize_t write(file *, const char *buf, size_t count, s64 *pos)
	{
		return transfer(false, const_cast<char *>(buf), count, pos);
	}
	static s64 seek(file *f, s64 offset, int whence)
	{
		return generic_file_llseek_size(f, offset, whence, 0x7fffffffffffffffll,
						sizeof(data));
	}
};
// No iterator operations and no operation flags: transfers take the plain path, and flags that
// need support from the operations are refused.
constexpr file_ops plain_ops = {
    .seek = plain_file::seek, .read = plain_file::read, .write = plain_file::write};

struct ReadWrite : FilesWorld {
	uintptr_t saved_limit = 0;
	file *f = nullptr;
	u32 fd = 0;

	void SetUp() override
	{
		FilesWorld::SetUp();
		saved_limit = host_user_limit;
		memcpy(plain_file::data,
		       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?", 64);
		// The read and write mode bits are not added below, so they have to come from the open
		// flags given here. The capability bits are set by hand because no real open runs.
		f = file_alloc_empty(2, current_cred());
		ASSERT_FALSE(is_error_ptr(f));
		f->ops = &plain_ops;
		f->mode |= FM_OPENED | FM_SEEK | FM_PREAD | FM_PWRITE | FM_CAN_READ | FM_CAN_WRITE;
		int n = get_unused_fd_flags(0);
		ASSERT_GE(n, 0);
		fd = u32(n);
		fd_install(fd, f);
	}
	void TearDown() override
	{
		// The limit is a global of the host build, so a test that lowers it would affect later
		// ones if it were not put back.
		host_user_limit = saved_limit;
		FilesWorld::TearDown();
	}
};

TEST_F(ReadWrite, CountsAreClampedAndCheckedAgainstTheUserLimit)
{
	// The rows separate the checks by order. From 0x1000, a count of 0x80000000 ends below this
	// limit and fails the range check, while 0xc0000000 passes the limit and fails earlier with
	// -EFAULT. The two smaller counts both arrive as 0x7ffff000.
	host_user_limit = 0xafc00000;
	char *low = reinterpret_cast<char *>(0x1000);
	const struct {
		size_t count;
		long result;
		size_t seen;
	} cases[] = {
	    {0x7fffffff, 0, 0x7ffff000}, /* past the end: 0 read, but the clamped count asked */
	    {0x7ffff001, 0, 0x7ffff000},
	    {0x80000000u, -EINVAL, 0},
	    {0xc0000000u, -EFAULT, 0},
	};
	for (const auto &c : cases) {
		plain_file::last_count = 0;
		s64 pos = 1000;
		EXPECT_EQ(file_read_user(f, low, c.count, &pos), c.result) << std::hex << c.count;
		EXPECT_EQ(plain_file::last_count, c.seen) << std::hex << c.count;
	}
	s64 pos = 0;
	EXPECT_EQ(file_read_user(f, reinterpret_cast<char *>(0xafc00000 - 16), 32, &pos), -EFAULT)
	    << "the buffer's end passes the limit";
}

TEST_F(ReadWrite, RangeCheck)
{
	// The two rows near the top differ by one byte: adding 0xff lands exactly on the largest
	// position, and adding 0x100 goes one past it.
	const struct {
		s64 pos;
		size_t count;
		int err;
	} cases[] = {
	    {0, 0, 0},
	    {-1, 0, -EINVAL},
	    {0x7fffffffffffff00ll, 0x100, -EINVAL},
	    {0x7fffffffffffff00ll, 0xff, 0},
	    {0, 0x80000000u, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rw_verify_area(READ, f, &c.pos, c.count), c.err) << c.pos;
	EXPECT_EQ(rw_verify_area(READ, f, nullptr, 0x10), 0) << "a stream has no position to check";
}

TEST_F(ReadWrite, DescriptorCallsMoveThePosition)
{
	char buf[16] = {};
	EXPECT_EQ(read_call(fd, buf, 10), 10);
	EXPECT_EQ(std::string(buf, 10), "0123456789");
	EXPECT_EQ(f->pos, 10);
	EXPECT_EQ(fd_pread(fd, buf, 4, 60), 4);
	EXPECT_EQ(std::string(buf, 4), "YZ!?");
	EXPECT_EQ(f->pos, 10) << "a positioned read leaves the position";
	EXPECT_EQ(fd_pread(fd, buf, 4, 64), 0) << "at the end";
	EXPECT_EQ(fd_pread(fd, buf, 4, -1), -EINVAL);
	EXPECT_EQ(write_call(fd, "XY", 2), 2);
	EXPECT_EQ(f->pos, 12);
	EXPECT_EQ(plain_file::data[10], 'X');
	EXPECT_EQ(read_call(fd + 1, buf, 1), -EBADF);
	// The modes are taken away one at a time to tell the refusals apart: no positioned reads gives
	// -ESPIPE, not open for reading gives -EBADF, and open but not capable gives -EINVAL.
	f->mode &= ~FM_PREAD;
	EXPECT_EQ(fd_pread(fd, buf, 4, 0), -ESPIPE);
	f->mode &= ~FM_READ;
	EXPECT_EQ(read_call(fd, buf, 1), -EBADF);
	f->mode |= FM_READ;
	f->mode &= ~FM_CAN_READ;
	EXPECT_EQ(read_call(fd, buf, 1), -EINVAL);
}

TEST_F(ReadWrite, VectorsLoopOverPlainOperationsUntilAShortOne)
{
	char a[4], b[70], c[4];
	// The empty second segment must be stepped over. The third asks for 70 bytes with 60 left, so
	// the total is 4 + 60 and the fourth is not reached.
	iovec vec[4] = {{a, sizeof(a)}, {c, 0}, {b, sizeof(b)}, {c, sizeof(c)}};
	EXPECT_EQ(readv_call(fd, vec, 4), 64) << "the third segment came up short";
	EXPECT_EQ(std::string(a, 4), "0123");
	EXPECT_EQ(f->pos, 64);
	EXPECT_EQ(preadv2_call(fd, vec, 1, 0, 0, RWF_NOWAIT), -EOPNOTSUPP)
	    << "per-call flags need an iterator operation";
	// The contradictory pair would give -EINVAL from kiocb_apply_call_flags, but the plain path
	// refuses per-call flags before that function is reached.
	EXPECT_EQ(pwritev2_call(fd, vec, 1, 0, 0, RWF_APPEND | RWF_NOAPPEND), -EOPNOTSUPP);
	EXPECT_EQ(preadv_call(fd, vec, 1, 8, 0), 4);
	EXPECT_EQ(std::string(a, 4), "89ab");
}

TEST_F(ReadWrite, CallFlags)
{
	kiocb req;
	kiocb_init_sync(&req, f);
	// One request serves all the rows, which works because a refused call leaves its flags
	// unchanged. 0x30 is the contradictory append pair, and just the last row alters the request.
	const struct {
		u32 flags;
		int err;
	} cases[] = {
	    {0x30, -EINVAL},           {0x200, -EOPNOTSUPP},         {RWF_NOWAIT, -EOPNOTSUPP},
	    {RWF_ATOMIC, -EOPNOTSUPP}, {RWF_DONTCACHE, -EOPNOTSUPP}, {RWF_SYNC, 0}};
	for (const auto &c : cases)
		EXPECT_EQ(kiocb_apply_call_flags(&req, c.flags, WRITE), c.err)
		    << std::hex << c.flags;
	EXPECT_EQ(req.flags & (IOCB_SYNC | IOCB_DSYNC), IOCB_SYNC | IOCB_DSYNC);
}

TEST_F(ReadWrite, Seeks)
{
	// The rows build on each other: 10, then 10 + 5 = 15, then 64 - 4 = 60. The failed data seek
	// leaves 60, the hole seek moves to 64, and 64 - 100 is negative and refused.
	const struct {
		s64 offset;
		int whence;
		s64 result;
	} cases[] = {
	    {10, SEEK_SET, 10},      {5, SEEK_CUR, 15},  {-4, SEEK_END, 60},
	    {64, SEEK_DATA, -ENXIO}, {3, SEEK_HOLE, 64}, {-100, SEEK_CUR, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vfs_llseek(f, c.offset, c.whence), c.result)
		    << c.offset << " " << c.whence;
	EXPECT_EQ(lseek_call(fd, 0, 5), -EINVAL);
	EXPECT_EQ(lseek_call(fd, 0x7fffffff, SEEK_SET), 0x7fffffff);
	s64 result = 0;
	EXPECT_EQ(llseek_call(fd, 0, 0x7fffffff, &result, SEEK_SET), 0);
	EXPECT_EQ(result, 0x7fffffff);
	// One step from 0x7fffffff gives 0x80000000, which a 32-bit long cannot return. llseek_call
	// hands the position back through a pointer and so can report 0x100000000 below.
	EXPECT_EQ(lseek_call(fd, 1, SEEK_CUR), -EOVERFLOW);
	EXPECT_EQ(f->pos, 0x80000000ll) << "the position moved all the same";
	EXPECT_EQ(llseek_call(fd, 1, 0, &result, SEEK_SET), 0);
	EXPECT_EQ(result, 0x100000000ll);
	f->mode &= ~FM_SEEK;
	EXPECT_EQ(lseek_call(fd, 0, SEEK_SET), -ESPIPE);
}

TEST(UntornWrites, OneUserBufferOfAPowerOfTwoAtAMultipleOfItDirectOnly)
{
	static char buf[8192];
	// Two segments of 2048 add up to a valid length and are contiguous in memory, yet must be
	// refused because the check counts segments.
	iovec one = {buf, 4096}, two[2] = {{buf, 2048}, {buf + 2048, 2048}};
	const struct {
		size_t len;
		s64 pos;
		unsigned segs; /* 0: a plain user buffer */
		u32 flags;
		int result;
	} cases[] = {
	    {4096, 8192, 0, IOCB_DIRECT, 0},    {4096, 8192, 1, IOCB_DIRECT, 0},
	    {3072, 0, 0, IOCB_DIRECT, -EINVAL}, {4096, 2048, 0, IOCB_DIRECT, -EINVAL},
	    {4096, 0, 2, IOCB_DIRECT, -EINVAL}, {0, 0, 0, IOCB_DIRECT, -EINVAL},
	    {4096, 8192, 0, 0, -EOPNOTSUPP},
	};
	for (const auto &c : cases) {
		kiocb req = {};
		req.pos = c.pos;
		req.flags = c.flags;
		iov_iter it;
		// The vector forms have a fixed total of 4096, so len takes effect just in the rows with a
		// plain user buffer.
		if (c.segs)
			iov_iter_init(&it, WRITE, c.segs == 2 ? two : &one, c.segs, 4096);
		else
			iov_iter_ubuf(&it, WRITE, buf, c.len);
		EXPECT_EQ(generic_atomic_write_valid(&req, &it), c.result)
		    << c.len << " at " << c.pos << " in " << c.segs;
	}
}

} // namespace
