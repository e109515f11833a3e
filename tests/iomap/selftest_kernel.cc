/*
 * The mapped-I/O test kernel (kimage-iomap): the real kernel with the test
 * disk's driver and one blank 16 MiB disk. After the start-up calls it
 * works a test-only inode of 1024-byte blocks whose mappings come from a
 * fixed table of extents on that disk (mapped, a hole, unwritten, one
 * marked new): buffered writes, writeback in ioends, readahead and
 * zeroing, the extent report, hole and data seeking, and direct writes and
 * reads, each checked against what the device itself holds. It prints
 * "iomap selftest: N passed, M failed" and powers off. The cases are a
 * table: each is a function run in order on the same file.
 */
#include <asm/current.h>
#include <norva/backing-dev.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/iomap.h>
#include <norva/iomap_dio.h>
#include <norva/iomap_report.h>
#include <norva/ioctl.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/readahead.h>
#include <norva/reboot.h>
#include <norva/string.h>
#include <norva/writeback.h>

#include "../../fs/iomap/extent_table.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"iomap selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* The test disk: the first of the driver's major. */
constexpr u32 TEST_DISK_MAJOR = 254;

constexpr u64 MAPPED_AT = 1 << 20;
constexpr s64 FAILING_AT = 32768; /* mapped over the disk's failing sectors 8192-8199 */
constexpr s64 FILE_SIZE = 36 * 1024;
const extent extents[] = {
    {0, 16384, IOMAP_TYPE_MAPPED, 0, MAPPED_AT},
    {16384, 8192, IOMAP_TYPE_HOLE, 0, IOMAP_NULL_ADDR},
    {24576, 4096, IOMAP_TYPE_UNWRITTEN, 0, 2 << 20},
    {28672, 4096, IOMAP_TYPE_MAPPED, IOMAP_MF_NEW, 3 << 20},
    {FAILING_AT, 4096, IOMAP_TYPE_MAPPED, 0, 4 << 20},
};

/* The file, its device, and what its callbacks saw. */
struct test_file {
	blk_device *bdev;
	inode *i;
	file f;
	unsigned chunks;
	size_t chunk_bytes[4];
	unsigned ioends;
	u32 ioend_bytes;
	unsigned read_bios;
} tf;

void map_at(s64 pos, iomap *m)
{
	if (map_from_table(extents, pos, tf.bdev, m))
		return;
	m->offset = pos;
	m->length = u64(1) << 32;
	m->type = IOMAP_TYPE_HOLE;
	m->flags = 0;
	m->addr = IOMAP_NULL_ADDR;
	m->bdev = tf.bdev;
}

int test_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	map_at(it->pos, map);
	return 1;
}
constexpr iomap_callbacks test_callbacks = {.iterate = test_iterate};

void count_chunk(inode *, s64, size_t copied, folio *f)
{
	if (tf.chunks < 4)
		tf.chunk_bytes[tf.chunks] = copied;
	tf.chunks++;
	folio_unlock(f);
	folio_put(f);
}
constexpr iomap_write_callbacks counting_writes = {.finish_folio = count_chunk};

void count_read_submit(iomap_iteration *it, iomap_read_context *ctx)
{
	tf.read_bios++;
	iomap_bio_submit_read_endio(it, ctx, iomap_bio_read_done);
}
constexpr iomap_read_callbacks counting_reads = {
    .read_range = iomap_bio_read_folio_range, .submit = count_read_submit, .bio_set = nullptr};

ssize_t test_write_range(iomap_writeback_context *wc, folio *f, s64 pos, u32 len, s64 end_pos)
{
	map_at(pos, &wc->map);
	return iomap_add_to_ioend(wc, f, pos, end_pos, len);
}
int count_ioend_submit(iomap_writeback_context *wc, int error)
{
	tf.ioends++;
	tf.ioend_bytes += wc->current_ioend->bio.pos.bytes_left;
	return iomap_ioend_writeback_submit(wc, error);
}
constexpr iomap_writeback_callbacks test_wb_callbacks = {.write_range = test_write_range,
							 .submit_ioend = count_ioend_submit};

int test_writepages(page_cache_mapping *m, writeback_request *req)
{
	iomap_writeback_context wc = {};
	wc.inode = m->host;
	wc.control = req;
	wc.callbacks = &test_wb_callbacks;
	return iomap_writepages(&wc);
}
int test_read_folio(file *, folio *f)
{
	iomap_read_context ctx = {.ops = &counting_reads, .current_folio = f};
	iomap_read_folio(&test_callbacks, &ctx);
	return 0;
}
void test_readahead(readahead_request *ra)
{
	iomap_read_context ctx = {.ops = &counting_reads, .readahead = ra};
	iomap_readahead(&test_callbacks, &ctx);
}
constexpr mapping_operations test_mapping_ops = {.read_folio = test_read_folio,
						 .writepages = test_writepages,
						 .dirty_folio = iomap_dirty_folio,
						 .readahead = test_readahead,
						 .invalidate_folio = iomap_invalidate_folio,
						 .release_folio = iomap_release_folio,
						 .is_range_uptodate = iomap_is_partially_uptodate};

/* Reads device bytes [addr, addr + len) with bios of a page each, around any cache. */
bool device_read(u64 addr, void *out, size_t len)
{
	page *p = alloc_page(GFP_KERNEL);
	if (!p)
		return false;
	bool ok = true;
	char *to = static_cast<char *>(out);
	while (len && ok) {
		bio b;
		bio_segment seg;
		bio_init(&b, tf.bdev, &seg, 1, IO_OP_READ);
		b.pos.sector = (addr & ~u64(4095)) >> 9;
		bio_add_folio_nofail(&b, page_folio(p), 4096, 0);
		ok = submit_bio_wait(&b) == 0;
		size_t in_page = size_t(addr & 4095);
		size_t n = min(len, 4096 - in_page);
		memcpy(to, static_cast<char *>(page_address(p)) + in_page, n);
		to += n;
		addr += n;
		len -= n;
	}
	__free_page(p);
	return ok;
}

/* Writes one page of bytes at a page-aligned device address. */
bool device_write_page(u64 addr, const void *data)
{
	page *p = alloc_page(GFP_KERNEL);
	if (!p)
		return false;
	memcpy(page_address(p), data, 4096);
	bio b;
	bio_segment seg;
	bio_init(&b, tf.bdev, &seg, 1, IO_OP_WRITE);
	b.pos.sector = addr >> 9;
	bio_add_folio_nofail(&b, page_folio(p), 4096, 0);
	bool ok = submit_bio_wait(&b) == 0;
	__free_page(p);
	return ok;
}

ssize_t buffered_write(s64 pos, const void *buf, size_t len, const iomap_write_callbacks *wops)
{
	kvec v = {const_cast<void *>(buf), len};
	iov_iter it;
	iov_iter_kvec(&it, 1, &v, 1, len);
	kiocb req = {};
	req.f = &tf.f;
	req.pos = pos;
	return iomap_file_buffered_write(&req, &it, &test_callbacks, wops, nullptr);
}

int write_back()
{
	return filemap_write_and_wait_range(tf.i->mapping, 0, FILE_SIZE - 1);
}

const char TEN[] = "abcdefghij";

void case_write_in_two_chunks()
{
	tf.chunks = 0;
	check("10 bytes at 4090 written", buffered_write(4090, TEN, 10, &counting_writes) == 10);
	check("two chunks of 6 and 4 bytes",
	      tf.chunks == 2 && tf.chunk_bytes[0] == 6 && tf.chunk_bytes[1] == 4);
}

void case_writeback_one_ioend()
{
	tf.ioends = tf.ioend_bytes = 0;
	check("writeback succeeds", write_back() == 0);
	/* Block 3 of folio 0 and block 0 of folio 1: one device run. */
	check("two adjacent dirty folios in one ioend", tf.ioends == 1 && tf.ioend_bytes == 2048);
	char got[10];
	check("the device holds the bytes at the mapped sectors",
	      device_read(MAPPED_AT + 4090, got, 10) && memcmp(got, TEN, 10) == 0);
}

void case_readahead_back()
{
	truncate_inode_pages(tf.i->mapping, 0);
	tf.read_bios = 0;
	readahead_state ra = {};
	file_ra_state_init(&ra, tf.i->mapping);
	readahead_request rq = {.f = &tf.f, .mapping = tf.i->mapping, .state = &ra, .index = 0};
	ra_read_forced(&rq, 6);
	check("one bio for the contiguous folios", tf.read_bios == 1);
	folio *a = filemap_get_folio(tf.i->mapping, 0);
	folio *b = filemap_get_folio(tf.i->mapping, 1);
	folio *hole = filemap_get_folio(tf.i->mapping, 4);
	bool present = !is_error_or_null(a) && !is_error_or_null(b) && !is_error_or_null(hole);
	check("readahead cached the window", present);
	if (!present)
		return;
	folio_wait_locked(a);
	folio_wait_locked(b);
	const char *pa = static_cast<const char *>(page_address(&a->head));
	const char *pb = static_cast<const char *>(page_address(&b->head));
	check("the bytes read back", memcmp(pa + 4090, TEN, 6) == 0 &&
					 memcmp(pb, TEN + 6, 4) == 0 &&
					 folio_test_flag(a, PG_uptodate));
	const u8 *ph = static_cast<const u8 *>(page_address(&hole->head));
	bool zero = folio_test_flag(hole, PG_uptodate);
	for (size_t n = 0; n < 4096 && zero; n++)
		zero = ph[n] == 0;
	check("the hole reads as zeroes", zero);
	folio_put(a);
	folio_put(b);
	folio_put(hole);
}

void case_zero_range()
{
	bool did = false;
	check("zeroing the mapped extent",
	      iomap_zero_range(tf.i, 0, 16384, &did, &test_callbacks, nullptr, nullptr) == 0 &&
		  did);
	check("zeroes written back", write_back() == 0);
	char got[10];
	static const char zeros[10] = {};
	check("the device reads back zeroes",
	      device_read(MAPPED_AT + 4090, got, 10) && memcmp(got, zeros, 10) == 0);
}

/* Failed reads and writes finish in work items, in process context. */
void case_io_errors()
{
	u32 index = u32(FAILING_AT >> PAGE_SHIFT);
	folio *fo = read_cache_folio(tf.i->mapping, index, nullptr, nullptr);
	check("a failed read is an I/O error", is_error_ptr(fo) && ptr_error(fo) == -EIO);
	if (!is_error_or_null(fo))
		folio_put(fo);
	static char page_bytes[4096];
	memset(page_bytes, 0x5a, sizeof(page_bytes));
	check("a whole page written over the failing sectors",
	      buffered_write(FAILING_AT, page_bytes, sizeof(page_bytes), nullptr) == 4096);
	check("its writeback reports the error",
	      filemap_write_and_wait_range(tf.i->mapping, FAILING_AT, FAILING_AT + 4095) == -EIO);
}

void case_extent_report()
{
	/* Counting only: an extent array of the console lives in user memory. */
	fiemap_request req = {};
	check("the extent report counts the four extents, the hole left out",
	      iomap_fiemap(tf.i, &req, 0, FILE_SIZE, &test_callbacks) == 0 && req.mapped == 4);
}

void case_seek()
{
	check("iomap_seek_hole finds the hole's start",
	      iomap_seek_hole(tf.i, 100, &test_callbacks) == 16384);
	/* The unwritten extent holds no cached data: the next data is the new extent. */
	check("iomap_seek_data finds the next data",
	      iomap_seek_data(tf.i, 16384, &test_callbacks) == 28672);
}

/* Direct I/O of count bytes at pos through the kernel buffer buf. */
ssize_t direct_io(bool writing, s64 pos, void *buf, size_t count)
{
	kvec v = {buf, count};
	iov_iter it;
	iov_iter_kvec(&it, writing ? iter_source : iter_dest, &v, 1, count);
	kiocb req = {};
	req.f = &tf.f;
	req.pos = pos;
	return iomap_dio_rw(&req, &it, &test_callbacks, nullptr, 0, nullptr, 0);
}

void case_direct_io()
{
	/* The direct-I/O cases use blocks of a page, as a file system of 4 KiB blocks would,
	 * on a file that ends inside the new extent. */
	tf.i->blkbits = 12;
	tf.i->size = 28672 + 2048;
	page *p = alloc_pages(GFP_KERNEL, 1);
	check("a buffer for direct I/O", p != nullptr);
	if (!p)
		return;
	u8 *buf = static_cast<u8 *>(page_address(p));
	memset(buf, 0xee, 4096);
	bool filled = device_write_page(3 << 20, buf);
	memset(buf, 0x5c, 512);
	check("a 512-byte direct write into the new extent",
	      filled && direct_io(true, 28672, buf, 512) == 512);
	u8 got[4096];
	bool padded = device_read(3 << 20, got, 4096);
	for (size_t n = 0; n < 4096 && padded; n++)
		padded = got[n] == (n < 512 ? 0x5c : 0);
	check("the other 3584 bytes of its block are zero on the device", padded);

	/* The read stays inside the new extent: past it lie the failing sectors. */
	memset(buf, 0xa5, 8192);
	ssize_t n = direct_io(false, 28672, buf, 4096);
	bool below =
	    n == 2048 && buf[0] == 0x5c && buf[511] == 0x5c && buf[512] == 0 && buf[2047] == 0;
	check("a direct read across the end of file returns only the bytes below it", below);
	__free_pages(p, 1);
	tf.i->blkbits = 10;
	tf.i->size = FILE_SIZE;
}

struct test_case {
	const char *name;
	void (*run)();
};
const test_case cases[] = {
    {"buffered write", case_write_in_two_chunks},
    {"writeback", case_writeback_one_ioend},
    {"readahead", case_readahead_back},
    {"zeroing", case_zero_range},
    {"extent report", case_extent_report},
    {"seeking", case_seek},
    {"direct I/O", case_direct_io},
    {"I/O errors", case_io_errors},
};

bool set_up()
{
	tf.bdev = blk_device_by_number(dev_make(TEST_DISK_MAJOR, 0));
	if (!tf.bdev)
		return false;
	/* The test file is written back and read ahead through the disk. */
	super_block *sb = tf.bdev->bd_inode->sb;
	sb->bdi = bdev_inode_to_bdi(tf.bdev->bd_inode);
	tf.i = new_inode(sb);
	if (!tf.i)
		return false;
	tf.i->mode = 0x8000 | 0644;
	tf.i->blkbits = 10;
	tf.i->size = FILE_SIZE;
	tf.i->mapping->ops = &test_mapping_ops;
	tf.i->mapping->gfp = GFP_KERNEL;
	tf.f.mapping = tf.i->mapping;
	tf.f.f_inode = tf.i;
	return true;
}

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	if (!strstr(boot_command_line, "iomap-test"))
		return;
	bool ready = set_up();
	check("the test disk and file", ready);
	if (ready) {
		for (const test_case &c : cases) {
			_printk(KERN_DEBUG "iomap selftest: %s\n", c.name);
			c.run();
		}
	}
	test_checks_report(checks);
	reboot_power_off();
}
