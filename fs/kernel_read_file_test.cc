/*
 * Whole-file reading over a ramfs file: the size limits, a file open for
 * writing, a caller's buffer smaller than the file, an offset without a
 * size pointer, and a file that shrinks while it is read.
 */
#include "vfs_names_fixture.h"

#include <norva/kernel_read_file.h>
#include <norva/open.h>
#include <norva/vmalloc.h>

#include <cstring>
#include <string>

namespace
{

/* The image's contents: 'q' up to the inode's size. */
ssize_t image_read(kiocb *req, iov_iter *to)
{
	// At or past the end, left is zero or negative and the read returns 0, which the reader takes
	// as the end of the file.
	s64 left = req->f->f_inode->size - req->pos;
	size_t n = left > 0 ? size_t(left) : 0;
	if (n > iov_iter_count(to))
		n = iov_iter_count(to);
	std::string text(n, 'q');
	n = _copy_to_iter(text.data(), n, to);
	req->pos += s64(n);
	return ssize_t(n);
}

constexpr file_ops image_ops = {.seek = generic_file_llseek, .read_iterator = image_read};

// Opens /image read-only with its operations and size replaced, so each test can set the size at
// will without storing any data. TearDown closes the file before the base fixture is taken down.
struct WholeFile : Names {
	file *f = nullptr;
	inode *i = nullptr;
	void SetUp() override
	{
		Names::SetUp();
		ASSERT_EQ(mknod("/image"), 0);
		i = inode_at("/image");
		i->fops = &image_ops;
		// One byte more than the 100-byte buffer used below, so that the whole file just fails to
		// fit.
		i->size = 101;
		f = file_open_kernel_path("/image", OPEN_RDONLY, 0);
		ASSERT_FALSE(is_error_ptr(f));
	}
	void TearDown() override
	{
		fput(f);
		Names::TearDown();
	}
};

TEST_F(WholeFile, SizesAndBuffers)
{
	char buf[100];
	void *mine = buf;
	size_t size = 0;
	EXPECT_EQ(kernel_read_file(f, 0, &mine, 100, nullptr, READING_FIRMWARE), -EFBIG)
	    << "101 bytes do not fit and the caller wants the whole file";
	EXPECT_EQ(kernel_read_file(f, 0, &mine, 100, &size, READING_FIRMWARE), 100);
	EXPECT_EQ(size, 101u);
	EXPECT_EQ(kernel_read_file(f, 10, &mine, 100, nullptr, READING_FIRMWARE), -EINVAL);
	// 101 bytes less the offset of 10 leave 91, fewer than the buffer holds.
	EXPECT_EQ(kernel_read_file(f, 10, &mine, 100, &size, READING_FIRMWARE), 91);

	void *fresh = nullptr;
	EXPECT_EQ(kernel_read_file(f, 0, &fresh, 0x7fffffff, nullptr, READING_MODULE), 101);
	ASSERT_NE(fresh, nullptr);
	// Index 100 is the last byte of the file, which shows that the allocated buffer was filled to
	// its end.
	EXPECT_EQ(static_cast<char *>(fresh)[100], 'q');
	vfree(fresh);

	s64 real = i->size;
	// Only the inode's number changes. The read still stops at the 100 bytes of the buffer, so
	// nothing of that size is allocated.
	i->size = 0x7fffffff;
	EXPECT_EQ(kernel_read_file(f, 0, &mine, 100, &size, READING_FIRMWARE), 100)
	    << "the largest size passes";
	i->size = 0x80000000ll;
	EXPECT_EQ(kernel_read_file(f, 0, &mine, 100, &size, READING_FIRMWARE), -EFBIG);
	i->size = 0;
	EXPECT_EQ(kernel_read_file(f, 0, &mine, 100, &size, READING_FIRMWARE), -EINVAL);
	i->size = real;
}

TEST_F(WholeFile, WritersAreKeptOutAndLetBackIn)
{
	file *w = file_open_kernel_path("/image", OPEN_WRONLY, 0);
	ASSERT_FALSE(is_error_ptr(w));
	void *buf = nullptr;
	EXPECT_EQ(kernel_read_file(f, 0, &buf, 1000, nullptr, READING_FIRMWARE), -ETXTBSY);
	EXPECT_EQ(buf, nullptr);
	// Closed synchronously, because fput may put off the final release and the next read would
	// still find a writer.
	__fput_sync(w);
	EXPECT_EQ(kernel_read_file(f, 0, &buf, 1000, nullptr, READING_FIRMWARE), 101);
	vfree(buf);
	w = file_open_kernel_path("/image", OPEN_WRONLY, 0);
	EXPECT_FALSE(is_error_ptr(w)) << "the read gave its hold back";
	if (!is_error_ptr(w))
		__fput_sync(w);
}

/* A read that finds the file shorter than it was when the read began. */
ssize_t shrinking_read(kiocb *req, iov_iter *)
{
	// The reader keeps the size of 101 it took at the start. Getting 0 bytes leaves its position
	// at 0, which differs from 101 and gives -EIO.
	req->f->f_inode->size = 50;
	return 0;
}

TEST_F(WholeFile, AFileThatShrinksGivesEioAndNoBuffer)
{
	file_ops shrinking = image_ops;
	shrinking.read_iterator = shrinking_read;
	const file_ops *own = f->ops;
	f->ops = &shrinking;
	void *buf = nullptr;
	EXPECT_EQ(kernel_read_file(f, 0, &buf, 1000, nullptr, READING_FIRMWARE), -EIO);
	EXPECT_EQ(buf, nullptr);
	// The replaced operations live on this stack frame, and the size must be 101 again for the
	// read by path below.
	f->ops = own;
	i->size = 101;
	EXPECT_EQ(kernel_read_file_from_path("", 0, &buf, 1000, nullptr, READING_FIRMWARE),
		  -EINVAL);
	EXPECT_EQ(kernel_read_file_from_path("/none", 0, &buf, 1000, nullptr, READING_FIRMWARE),
		  -ENOENT);
	EXPECT_EQ(kernel_read_file_from_path("/image", 0, &buf, 1000, nullptr, READING_FIRMWARE),
		  101);
	vfree(buf);
}

} // namespace
