/*
 * The read-only services of the block-mapping walk over a file whose
 * mappings come from a table: extent reports (the last flag, a full array,
 * holes, the type and sharing flags), the one-block mapping, hole and data
 * seeking (unwritten extents decided by the page cache) and swap-file
 * activation against the swap layer's extent list, with its refusals.
 */
#include "../vfs_names_fixture.h"

#include "../../lib/printk_capture.h"
#include "extent_table.h"

#include <norva/byteorder.h>
#include <norva/ioctl.h>
#include <norva/iomap_report.h>
#include <norva/mm.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/swap_area.h>

#include <vector>

namespace
{

/* The table the callback answers from; -ENOENT stands for "no mapping at all". */
std::vector<extent> table;
// While it is nonzero, a request for a mapping gets this error, even where the table has an
// extent.
int table_error;
/* What the swap area and the mapped extents lie on (never dereferenced). */
u8 main_device_tag, other_device_tag;
// Only the two addresses matter: they make two device pointers that compare unequal.
blk_device *const main_device = reinterpret_cast<blk_device *>(&main_device_tag);
blk_device *const other_device = reinterpret_cast<blk_device *>(&other_device_tag);
bool on_other_device;

int table_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	// A length left in map means an earlier mapping must be finished first. A result of 0 or less
	// from that ends the walk before the table is asked.
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	if (table_error)
		return table_error;
	if (map_from_table(table, it->pos, on_other_device ? other_device : main_device, map))
		return 1;
	/* Between or past the extents: a hole to the next one or the walk's end. */
	s64 next = it->pos + s64(it->len);
	// The nearest extent past the position bounds the hole, so the table needs no particular
	// order. With extents at 0 and 8192, a request at 4096 gets a hole of 4096 bytes.
	for (const extent &e : table)
		if (e.offset > it->pos && e.offset < next)
			next = e.offset;
	map->offset = it->pos;
	map->length = u64(next - it->pos);
	map->type = IOMAP_TYPE_HOLE;
	map->addr = IOMAP_NULL_ADDR;
	return 1;
}

constexpr iomap_callbacks table_ops = {.iterate = table_iterate};

constexpr u64 MiB = 1 << 20;

struct Report : Names {
	inode *i = nullptr;
	void SetUp() override
	{
		Names::SetUp();
		// The table, the error and the device choice are globals that outlive a test, so each test
		// starts by resetting them.
		table.clear();
		table_error = 0;
		on_other_device = false;
		ASSERT_EQ(mknod("data"), 0);
		i = inode_at("data");
		ASSERT_NE(i, nullptr);
		// Blocks of 4096 bytes; the block numbers in the one-block mapping test count in this
		// unit.
		i->blkbits = 12;
	}
	void TearDown() override
	{
		// Pages that cache_page left in the mapping are dropped before the base fixture is torn
		// down.
		truncate_inode_pages(i->mapping, 0);
		Names::TearDown();
	}

	struct reported {
		u64 logical, physical, length;
		u32 flags;
		bool operator==(const reported &) const = default;
	};
	/* The extent report of the whole file into an array of n entries. */
	int fiemap(u32 n, std::vector<reported> *out)
	{
		// One entry takes 56 bytes. For n of 0 there is still room for one, so the request never
		// gets an empty vector's pointer.
		std::vector<u8> array(56 * (n ? n : 1), 0);
		fiemap_request req = {};
		req.max_extents = n;
		req.extents = array.data();
		// The length is the largest possible, so the report is bounded by the file and the array
		// and not by the request.
		int ret = iomap_fiemap(i, &req, 0, ~0ull, &table_ops);
		out->clear();
		for (u32 k = 0; k < req.mapped && k < n; k++) {
			// The logical offset, the physical offset and the length are 64-bit big-endian values
			// at bytes 0, 8 and 16; the 32-bit flags are at byte 40.
			const u8 *e = array.data() + 56 * k;
			out->push_back({get_unaligned_be64(e), get_unaligned_be64(e + 8),
					get_unaligned_be64(e + 16), get_unaligned_be32(e + 40)});
		}
		return ret;
	}
	/* A cached, up-to-date page at index. */
	void cache_page(u32 index)
	{
		// The folio comes back locked and referenced. Both are given up below, and the page cache
		// keeps the page until TearDown truncates it.
		folio *f = __filemap_get_folio_mpol(i->mapping, index, GETF_LOCK | GETF_CREATE,
						    GFP_KERNEL, nullptr);
		ASSERT_FALSE(is_error_or_null(f));
		folio_set_flag(f, PG_uptodate);
		folio_unlock(f);
		folio_put(f);
	}
};

TEST_F(Report, ExtentsAreReportedWithTheirKindAndTheLastFlagAtTheEnd)
{
	// Leaves a hole from 8192 to 16384, which gets no entry in the report. The last two extents
	// have no device address and are reported with physical 0.
	table = {{0, 8192, IOMAP_TYPE_MAPPED, 0, 1 * MiB},
		 {16384, 4096, IOMAP_TYPE_UNWRITTEN, IOMAP_MF_SHARED, 2 * MiB},
		 {20480, 4096, IOMAP_TYPE_DELAYED, IOMAP_MF_MERGED},
		 {24576, 60, IOMAP_TYPE_INLINE}};
	// The file ends with the inline extent's 60 bytes, so that extent carries the last flag.
	i->size = 24576 + 60;
	std::vector<reported> got;
	EXPECT_EQ(fiemap(8, &got), 0);
	const std::vector<reported> want = {
	    {0, 1 * MiB, 8192, 0},
	    {16384, 2 * MiB, 4096, 0x800 | 0x2000},
	    {20480, 0, 4096, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN | 0x1000},
	    {24576, 0, 60, FIEMAP_EXTENT_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST}};
	EXPECT_EQ(got, want);
}

TEST_F(Report, AFullArrayEndsTheReportWithoutTheLastFlag)
{
	table = {{0, 4096, IOMAP_TYPE_MAPPED, 0, 1 * MiB},
		 {4096, 4096, IOMAP_TYPE_MAPPED, 0, 5 * MiB}};
	i->size = 8192;
	std::vector<reported> got;
	// One slot for two extents: the call still succeeds, and the missing last flag tells the
	// caller that more follows.
	EXPECT_EQ(fiemap(1, &got), 0);
	EXPECT_EQ(got, (std::vector<reported>{{0, 1 * MiB, 4096, 0}}));
}

TEST_F(Report, HolesAndMissingMappingsGiveAnEmptyReport)
{
	struct row {
		const char *what;
		std::vector<extent> extents;
		int error;
		int want;
	};
	const row rows[] = {
	    {"only a hole", {{0, 65536, IOMAP_TYPE_HOLE}}, 0, 0},
	    {"no mapping at all", {}, -ENOENT, 0},
	    {"a mapping error", {}, -EIO, -EIO},
	};
	// Only -ENOENT is turned into an empty, successful report; another error such as -EIO reaches
	// the caller.
	for (const row &r : rows) {
		table = r.extents;
		table_error = r.error;
		i->size = 65536;
		std::vector<reported> got;
		EXPECT_EQ(fiemap(4, &got), r.want) << r.what;
		EXPECT_TRUE(got.empty()) << r.what;
	}
}

TEST_F(Report, AHoleOfFourGibibytesDoesNotEndTheWalk)
{
	// The hole is exactly 2^32 bytes long, which becomes 0 when cut to 32 bits and would then look
	// like a step without progress.
	const s64 far = 4096 + (s64(1) << 32);
	table = {{0, 4096, IOMAP_TYPE_MAPPED, 0, 1 * MiB},
		 {far, 4096, IOMAP_TYPE_MAPPED, 0, 5 * MiB}};
	i->size = far + 4096;
	std::vector<reported> got;
	EXPECT_EQ(fiemap(8, &got), 0);
	EXPECT_EQ(got, (std::vector<reported>{{0, 1 * MiB, 4096, 0},
					      {u64(far), 5 * MiB, 4096, FIEMAP_EXTENT_LAST}}));
	// The seek has to cross the same hole in one step.
	EXPECT_EQ(iomap_seek_data(i, 4096, &table_ops), far);
}

TEST_F(Report, BlockMappingGivesTheDeviceBlockOrZero)
{
	// The extent starts at file block 1 and device block 1 MiB / 4096 = 256, so file block 2 maps
	// to 257.
	table = {{4096, 8192, IOMAP_TYPE_MAPPED, 0, 1 * MiB},
		 {12288, 4096, IOMAP_TYPE_UNWRITTEN, 0, 2 * MiB}};
	i->size = 16384;
	struct row {
		u64 block;
		int error;
		u64 want;
	} rows[] = {
	    {0, 0, 0},          /* a hole */
	    {1, 0, MiB / 4096}, /* the mapped extent's first block */
	    {2, 0, MiB / 4096 + 1},
	    {3, 0, 0}, /* unwritten: not mapped */
	    {1, -EIO, 0},
	};
	for (const row &r : rows) {
		// Zero stands for a hole, an unwritten block and a failed mapping alike; the caller cannot
		// tell them apart.
		table_error = r.error;
		EXPECT_EQ(iomap_bmap(i->mapping, r.block, &table_ops), r.want)
		    << "block " << r.block << " error " << r.error;
	}
}

TEST_F(Report, SeekingFindsHolesAndData)
{
	// The layout is data up to 4096, a hole up to 8192, data up to 12288, then an unwritten extent
	// up to the end of the file at 28672.
	table = {{0, 4096, IOMAP_TYPE_MAPPED, 0, 1 * MiB},
		 {8192, 4096, IOMAP_TYPE_MAPPED, 0, 2 * MiB},
		 {12288, 16384, IOMAP_TYPE_UNWRITTEN, 0, 3 * MiB}};
	i->size = 28672;
	/* Unwritten pages 4 and 5 hold cached data. */
	cache_page(4);
	cache_page(5);
	struct row {
		bool hole;
		s64 pos;
		s64 want;
	} rows[] = {
	    {true, 0, 4096},        {false, 4096, 8192},  {true, 8192, 12288},
	    {false, 12288, 16384}, /* inside the unwritten extent: the first cached page */
	    {true, 16384, 24576},  /* the first page past the cached ones */
	    {false, 24576, -ENXIO}, {true, 28671, 28671}, {true, 28672, -ENXIO},
	    {false, 28672, -ENXIO}, {true, -1, -ENXIO},   {false, -1, -ENXIO},
	};
	// Positions below zero or at the file size and beyond give -ENXIO for both kinds of seek. The
	// last byte, 28671, is still a valid start.
	for (const row &r : rows) {
		s64 got = r.hole ? iomap_seek_hole(i, r.pos, &table_ops)
				 : iomap_seek_data(i, r.pos, &table_ops);
		EXPECT_EQ(got, r.want) << (r.hole ? "hole" : "data") << " from " << r.pos;
	}
}

TEST_F(Report, SeekingAtTheEndsOfWhollyMappedAndWhollyEmptyFiles)
{
	// The extent reaches past the end of the file at 10000, so the walk finds no hole and the
	// answer is the file size, not 16384.
	table = {{0, 16384, IOMAP_TYPE_MAPPED, 0, 1 * MiB}};
	i->size = 10000;
	EXPECT_EQ(iomap_seek_hole(i, 0, &table_ops), 10000) << "the end of file is a hole";
	EXPECT_EQ(iomap_seek_data(i, 9999, &table_ops), 9999);
	table = {};
	EXPECT_EQ(iomap_seek_data(i, 0, &table_ops), -ENXIO);
	// With no extents the whole file is one hole, and a seek that starts inside a hole returns its
	// own position.
	EXPECT_EQ(iomap_seek_hole(i, 5, &table_ops), 5);
	table_error = -EIO;
	EXPECT_EQ(iomap_seek_hole(i, 0, &table_ops), -EIO);
	EXPECT_EQ(iomap_seek_data(i, 0, &table_ops), -EIO);
}

// Adds an open file and a swap area to the report fixture; the base SetUp must run first because
// it creates the file that is looked up here.
struct Swap : Report {
	swap_area area = {};
	file *f = nullptr;
	u64 span = 0;
	void SetUp() override
	{
		Report::SetUp();
		area.bdev = main_device;
		// More pages than the files in these tests have, so the limit matters only where a test
		// lowers it.
		area.max = 1000;
		path p;
		ASSERT_EQ(lookup("data", &p), 0);
		f = dentry_open(&p, OPEN_RDWR, current_cred());
		path_put(&p);
		ASSERT_FALSE(is_error_ptr(f));
	}
	void TearDown() override
	{
		fput(f);
		swap_extents_free(&area);
		Report::TearDown();
	}
	// Copies the records out in tree order, so a test can index them and compare them after the
	// tree has changed.
	std::vector<area_extent> extents()
	{
		std::vector<area_extent> out;
		for (rbtree_node *n = rb_first(&area.extents); n; n = rb_next(n))
			out.push_back(*record_of(n, area_extent, node));
		return out;
	}
};

TEST_F(Swap, ContiguousExtentsBecomeOneRange)
{
	// The first extent ends on the device at 1 MiB + 8192, exactly where the second begins.
	// Together they are 24576 / 4096 = 6 pages, and the unwritten type does not keep them apart.
	table = {{0, 8192, IOMAP_TYPE_MAPPED, 0, 1 * MiB},
		 {8192, 16384, IOMAP_TYPE_UNWRITTEN, 0, 1 * MiB + 8192}};
	i->size = 24576 + 100; /* the partial last page is left out */
	EXPECT_EQ(iomap_swapfile_activate(&area, f, &span, &table_ops), 1);
	std::vector<area_extent> got = extents();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].start_page, 0u);
	EXPECT_EQ(got[0].nr_pages, 6u);
	EXPECT_EQ(got[0].start_block, MiB / 4096);
	EXPECT_EQ(area.max, 6u);
	EXPECT_EQ(area.pages, 5u) << "the header page is not usable";
	// The range covers device pages 256 to 261. Without the header page, 257 to 261 remain, which
	// makes 5.
	EXPECT_EQ(span, 5u) << "from the page after the header to the last";
}

TEST_F(Swap, SeparateRangesUseOnlyWholePagesWithinTheAreaLimit)
{
	/* The second extent starts 512 bytes into a device page: that page is lost. */
	table = {{0, 8192, IOMAP_TYPE_MAPPED, 0, 1 * MiB},
		 {8192, 12288, IOMAP_TYPE_MAPPED, 0, 3 * MiB + 512}};
	i->size = 20480;
	EXPECT_EQ(iomap_swapfile_activate(&area, f, &span, &table_ops), 2);
	std::vector<area_extent> got = extents();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[1].start_page, 2u);
	EXPECT_EQ(got[1].nr_pages, 2u);
	// The start, 3 MiB + 512, is rounded up to page 769 and the end, 3 MiB + 12800, down to page
	// 771, so two of the three pages remain.
	EXPECT_EQ(got[1].start_block, 3 * MiB / 4096 + 1);
	EXPECT_EQ(area.max, 4u);
	// From device page 257, the first after the header, to 770: a span of 514 pages, although only
	// four are used.
	EXPECT_EQ(span, (3 * MiB / 4096 + 2) - (MiB / 4096 + 1) + 1);

	/* An area of three pages takes three and stops. */
	swap_extents_free(&area);
	// The first activation set max to 4, so the limit is set anew. The extents were freed above so
	// that the old ones do not mix with the new.
	area.max = 3;
	EXPECT_EQ(iomap_swapfile_activate(&area, f, &span, &table_ops), 2);
	got = extents();
	ASSERT_EQ(got.size(), 2u);
	// The first range uses two of the three pages, which leaves one for the second.
	EXPECT_EQ(got[1].nr_pages, 1u);
	EXPECT_EQ(area.max, 3u);
}

TEST_F(Swap, UnsuitableExtentsAreRefusedWithTheirReason)
{
	struct row {
		extent second;
		bool other_device;
		const char *reason;
	} rows[] = {
	    {{4096, 4096, IOMAP_TYPE_MAPPED, IOMAP_MF_SHARED, 2 * MiB},
	     false,
	     "has shared extents"},
	    {{4096, 4096, IOMAP_TYPE_HOLE}, false, "has unallocated extents"},
	    {{4096, 4096, IOMAP_TYPE_DELAYED}, false, "has unallocated extents"},
	    {{4096, 4096, IOMAP_TYPE_INLINE}, false, "is inline"},
	    {{4096, 4096, IOMAP_TYPE_MAPPED, IOMAP_MF_DIRTY, 2 * MiB}, false, "is not committed"},
	    {{4096, 4096, IOMAP_TYPE_MAPPED, 0, 2 * MiB}, true, "outside the main device"},
	};
	i->size = 8192;
	for (const row &r : rows) {
		// The first extent is acceptable, so the refusal comes while it is still pending and
		// nothing has been handed to the swap layer.
		table = {{0, 4096, IOMAP_TYPE_MAPPED, 0, 1 * MiB}, r.second};
		// Moves both extents to the other device, so in that row the first one is already refused.
		on_other_device = r.other_device;
		printk_capture cap;
		EXPECT_EQ(iomap_swapfile_activate(&area, f, &span, &table_ops), -EINVAL)
		    << r.reason;
		// The message names the file by its full path and ends with the reason.
		EXPECT_NE(cap.text().find(std::string("swapon: file /data ") + r.reason + "\n"),
			  std::string::npos)
		    << cap.text();
		EXPECT_TRUE(extents().empty()) << r.reason;
	}
}

TEST_F(Swap, AFileWithoutAWholeDevicePageIsRefused)
{
	// The bytes run from 512 to 4608 on the device. Rounded inwards, the range both starts and
	// ends at page 1, so it is empty.
	table = {{0, 4096, IOMAP_TYPE_MAPPED, 0, 512}};
	i->size = 4096;
	printk_capture cap;
	EXPECT_EQ(iomap_swapfile_activate(&area, f, &span, &table_ops), -EINVAL);
	EXPECT_NE(cap.text().find("swapon: Cannot find a single usable page in file.\n"),
		  std::string::npos)
	    << cap.text();
}

} // namespace
