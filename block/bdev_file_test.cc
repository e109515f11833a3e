/*
 * Block-device files on the host: a file opened on a disk keeps the disk
 * until it is closed, even after the driver deleted and put it, and
 * closing it touches its own device, not a newer one that took the same
 * number; and the write streams that direct writes name or inherit.
 */
#include "../fs/buffer_test_fixture.h"

#include <norva/dev_number.h>
#include <norva/file.h>
#include <norva/iov_iter.h>

namespace
{

/* A disk of 1 MiB, with files to open on it. */
void make_disk(buffer_disk &d, const disk_operations *ops)
{
	static bool files;
	if (!files) {
		files = true;
		file_caches_init();
	}
	d.make(1 << 20, 12);
	d.disk->ops = ops;
}

int disks_freed;
void count_free(gendisk *)
{
	disks_freed++;
}
constexpr disk_operations counted_ops = {.submit_bio = buffer_disk::submit,
					 .free_disk = count_free};

ssize_t transfer(file *f, bool write, s64 pos)
{
	static char buf[512];
	kvec v = {buf, sizeof(buf)};
	iov_iter it;
	iov_iter_kvec(&it, write ? WRITE : READ, &v, 1, sizeof(buf));
	kiocb req;
	kiocb_init_sync(&req, f);
	req.pos = pos;
	return write ? f->ops->write_iterator(&req, &it) : f->ops->read_iterator(&req, &it);
}

/* The driver's removal: the disk is deleted and its reference put. */
gendisk *remove_disk(buffer_disk &d)
{
	gendisk *disk = d.disk;
	d.disk = nullptr;
	del_gendisk(disk);
	put_disk(disk);
	return disk;
}

TEST(DiskLifetime, OpenFileKeepsARemovedDisk)
{
	buffer_disk d;
	make_disk(d, &counted_ops);
	u32 dev = d.whole()->devnum;
	file *f = bdev_file_open_by_number(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
	ASSERT_FALSE(is_error_or_null(f));
	EXPECT_EQ(transfer(f, false, 4096), 512);
	disks_freed = 0;
	gendisk *disk = remove_disk(d);
	EXPECT_EQ(disks_freed, 0) << "the open file holds the disk";
	blk_device *bdev = file_bdev(f);
	ASSERT_NE(bdev, nullptr);
	EXPECT_EQ(bdev->disk, disk);
	EXPECT_TRUE(disk_state_test(disk, DISK_ST_DEAD));
	EXPECT_EQ(atomic_read(&bdev->openers), 1);
	/* A dead disk has no sectors: reads find its end, writes find no room. */
	EXPECT_EQ(transfer(f, false, 0), 0);
	EXPECT_EQ(transfer(f, false, 1 << 19), 0);
	EXPECT_EQ(transfer(f, true, 0), -ENOSPC);
	EXPECT_TRUE(is_error_ptr(bdev_file_open_by_number(dev, BLK_OPEN_READ, nullptr, nullptr)));
	__fput_sync(f);
	EXPECT_EQ(disks_freed, 1) << "the last close frees the disk";
}

TEST(DiskLifetime, CloseReachesItsOwnDeviceAfterTheNumberIsReused)
{
	buffer_disk old_disk;
	make_disk(old_disk, &counted_ops);
	u32 dev = old_disk.whole()->devnum;
	file *old_file = bdev_file_open_by_number(dev, BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(is_error_or_null(old_file));
	disks_freed = 0;
	(void)remove_disk(old_disk);

	/* A new disk under the same number, opened once. */
	image_disk fresh;
	fresh.make("bt", 1 << 20, 512, int(dev_major(dev)), int(dev_minor(dev)));
	ASSERT_EQ(fresh.add(), 0);
	blk_device *whole = fresh.disk->whole;
	file *new_file = bdev_file_open_by_number(dev, BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(is_error_or_null(new_file));
	EXPECT_EQ(file_bdev(new_file), whole);
	EXPECT_EQ(atomic_read(&whole->openers), 1);

	__fput_sync(old_file);
	EXPECT_EQ(disks_freed, 1);
	EXPECT_EQ(atomic_read(&whole->openers), 1)
	    << "the old file's close left the new disk alone";
	__fput_sync(new_file);
	EXPECT_EQ(atomic_read(&whole->openers), 0);
}

u8 seen_stream, seen_hint;
void record_streams(bio *b)
{
	seen_stream = b->stream_hint;
	seen_hint = b->lifetime_hint;
	buffer_disk::submit(b);
}
constexpr disk_operations stream_ops = {.submit_bio = record_streams};

TEST(WriteStreams, NamedOrTakenFromTheLifetimeHint)
{
	buffer_disk d;
	make_disk(d, &stream_ops);
	file *f = bdev_file_open_by_number(d.whole()->devnum, BLK_OPEN_READ | BLK_OPEN_WRITE,
					   nullptr, nullptr);
	ASSERT_FALSE(is_error_or_null(f));
	page *pg = alloc_page(GFP_KERNEL);
	ASSERT_NE(pg, nullptr);
	struct row {
		u16 streams;
		u8 named, hint;
		ssize_t result;
		u8 stream;
	} rows[] = {
	    {4, 0, 0, 4096, 0},    {4, 3, 0, 4096, 3}, {4, 4, 1, 4096, 4},
	    {4, 5, 0, -EINVAL, 0}, {4, 0, 2, 4096, 2}, {4, 0, 7, 4096, 0}, /* hint beyond: none */
	    {0, 1, 0, -EINVAL, 0}, {0, 0, 2, 4096, 0},
	};
	for (const row &r : rows) {
		d.disk->queue->limits.max_write_streams = r.streams;
		f->f_inode->write_hint = r.hint;
		bio_segment seg = {pg, PAGE_SIZE, 0};
		iov_iter it;
		iov_iter_bvec(&it, WRITE, &seg, 1, PAGE_SIZE);
		kiocb req;
		kiocb_init_sync(&req, f);
		req.pos = 8192;
		req.flags |= IOCB_DIRECT;
		req.write_stream = r.named;
		seen_stream = seen_hint = 0xff;
		EXPECT_EQ(f->ops->write_iterator(&req, &it), r.result)
		    << r.streams << " streams, " << int(r.named) << " named, hint " << int(r.hint);
		if (r.result > 0) {
			EXPECT_EQ(seen_stream, r.stream)
			    << int(r.named) << " named, hint " << int(r.hint);
			EXPECT_EQ(seen_hint, r.hint);
		} else {
			EXPECT_EQ(seen_stream, 0xff) << "nothing was submitted";
		}
	}
	d.disk->queue->limits.max_write_streams = 0;
	f->f_inode->write_hint = 0;
	__free_pages(pg, 0);
	__fput_sync(f);
}

} // namespace
