/*
 * Kexec image bookkeeping over a fake page allocator: the segment checks,
 * the entry list across list pages, the source-page invariant when
 * allocated pages collide with destinations, and a segment's bytes and
 * zeros in its source pages.
 */
#include <norva/errno.h>
#include <norva/kexec.h>
#include <norva/mm.h>
#include <norva/mm_types.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

// Drives the kexec image code on host memory: a script of page numbers decides which page each
// allocation yields, and an aligned block serves as physical RAM. The Image fixture points the
// page map, linear offset and page allocator at these before each test, and afterwards checks that
// the pages handed out came back. A typical test sets the script, describes a segment, loads it,
// then reads the entry list through copies() and looks at the bytes in the source pages. The
// segment checks need no fixture and run from a table.
extern "C" uintptr_t host_linear_offset;

namespace
{

constexpr unsigned long P = 4096;

TEST(KexecSegments, Checks)
{
	struct row {
		kexec_segment a, b;
		// How many of a and b are passed as segments. With 128 pages in all the limit is 64, both
		// for one segment and for the sum: 63 + 1 passes, 64 + 1 does not.
		unsigned count;
		int ret;
	} rows[] = {
	    {{nullptr, 0, 0x100000, 4096}, {}, 1, 0},
	    {{nullptr, 0, 0x100000, 4097}, {}, 1, -EADDRNOTAVAIL},
	    {{nullptr, 0, 0x100800, 4096}, {}, 1, -EADDRNOTAVAIL},
	    {{nullptr, 0, 0xfffff000, 0x2000}, {}, 1, -EADDRNOTAVAIL}, /* wraps */
	    {{nullptr, 8192, 0x100000, 4096}, {}, 1, -EINVAL},         /* buffer beyond memsz */
	    {{nullptr, 100, 0x100000, 8192},
	     {nullptr, 0, 0x101000, 4096},
	     2,
	     -EINVAL}, /* shared page */
	    {{nullptr, 100, 0x100000, 8192}, {nullptr, 0, 0x102000, 4096}, 2, 0},
	    {{nullptr, 0, 0x100000, 65 * P}, {}, 1, -EINVAL}, /* more than half of 128 pages */
	    {{nullptr, 0, 0x100000, 64 * P}, {nullptr, 0, 0x200000, P}, 2, -EINVAL}, /* together */
	    {{nullptr, 0, 0x100000, 63 * P}, {nullptr, 0, 0x200000, P}, 2, 0},
	};
	for (const row &r : rows) {
		kexec_segment segs[2] = {r.a, r.b};
		EXPECT_EQ(kexec_segments_check(segs, r.count, 128), r.ret) << int(&r - rows);
	}
}

/* 48 pages of fake RAM at physical 0, and page records up to just past 256 MB. */
constexpr unsigned long RAM_PAGES = 48;
// The few records past the limit let a test hand out a page that is too high. Such a page has a
// record but no bytes in the 48 pages of RAM.
constexpr unsigned long MAP_PAGES = KEXEC_SOURCE_PFN_LIMIT + 4;

std::deque<unsigned long> script; /* the page numbers the allocator hands out, in order */
std::multiset<unsigned long> outstanding;

// Hands out the next scripted page. An empty script returns null, which is how a test makes an
// allocation fail at a chosen point.
page *fake_alloc(unsigned, unsigned order)
{
	EXPECT_EQ(order, 0u);
	if (script.empty())
		return nullptr;
	unsigned long pfn = script.front();
	script.pop_front();
	outstanding.insert(pfn);
	return pfn_to_page(pfn);
}

void fake_free(page *p, unsigned)
{
	auto it = outstanding.find(page_to_pfn(p));
	// The assertion returns from the function on failure, so erase never gets the end iterator.
	ASSERT_NE(it, outstanding.end()) << "freed twice: " << page_to_pfn(p);
	outstanding.erase(it);
}

constexpr kimage_page_allocator fake_pages = {fake_alloc, fake_free};

struct Image : ::testing::Test {
	// The globals are saved as the fixture is constructed, before SetUp replaces them.
	page *saved_map = mem_map;
	uintptr_t saved_offset = host_linear_offset;
	std::vector<page> records = std::vector<page>(MAP_PAGES);
	u8 *ram = static_cast<u8 *>(aligned_alloc(P, RAM_PAGES *P));
	kexec_image *image = nullptr;

	void SetUp() override
	{
		mem_map = records.data();
		// Physical address 0 now maps to the first byte of ram, so page n starts at ram + n * P.
		host_linear_offset = reinterpret_cast<uintptr_t>(ram);
		// A nonzero fill, so zeros found in a source page must have been written by the load.
		std::memset(ram, 0xa5, RAM_PAGES * P);
		kimage_pages = &fake_pages;
		script.clear();
		outstanding.clear();
		image = kimage_alloc();
		ASSERT_NE(image, nullptr);
	}
	void TearDown() override
	{
		// The image goes first: fake_free turns records back into page numbers, which needs
		// mem_map still on this fixture's records.
		kimage_free(image);
		EXPECT_TRUE(outstanding.empty()) << "every page given back";
		for (const page &p : records)
			EXPECT_FALSE(p.flags & (1ul << PG_reserved));
		mem_map = saved_map;
		host_linear_offset = saved_offset;
		std::free(ram);
	}
	unsigned long *words(unsigned long pfn)
	{
		return reinterpret_cast<unsigned long *>(ram + pfn * P);
	}
	void segment(unsigned i, const void *buf, size_t bufsz, unsigned long mem, size_t memsz)
	{
		image->segment[i] = {buf, bufsz, mem, memsz};
		// The count follows the last index set, so segments are to be filled in ascending order.
		image->nr_segments = i + 1;
	}
	/* (source page, destination page) of each source entry, in list order. */
	std::vector<std::pair<unsigned long, unsigned long>> copies()
	{
		std::vector<std::pair<unsigned long, unsigned long>> out;
		unsigned long dest = 0;
		// Ends at a zero word as well as at the done entry, so a list that was not terminated can
		// be read too.
		for (unsigned long *ptr = &image->head; *ptr && !(*ptr & KEXEC_ENTRY_DONE);) {
			unsigned long e = *ptr;
			if (e & KEXEC_ENTRY_INDIRECTION) {
				// The low 12 bits hold flags; the rest is the address of the next list page, where
				// reading goes on at slot 0.
				ptr = words((e & ~(P - 1)) / P);
				continue;
			}
			if (e & KEXEC_ENTRY_DESTINATION)
				dest = e & ~(P - 1);
			if (e & KEXEC_ENTRY_SOURCE) {
				out.push_back({(e & ~(P - 1)) / P, dest / P});
				// One destination entry covers a run: after destination page 4, sources 4, 7 and 6
				// pair with pages 4, 5 and 6.
				dest += P;
			}
			ptr++;
		}
		return out;
	}
};

TEST_F(Image, ListPagesLinkAtSlot1023)
{
	script = {1, 2};
	// The first list page takes entries 0 to 1022 and keeps slot 1023 for the link, so the last
	// two entries, 1023 and 1024, open the second page.
	for (unsigned long i = 0; i < KEXEC_ENTRIES_PER_PAGE + 2; i++)
		ASSERT_EQ(kimage_add_entry(image, (i + 100) * P | KEXEC_ENTRY_DESTINATION), 0) << i;
	kimage_terminate(image);
	EXPECT_EQ(image->head, 1 * P | KEXEC_ENTRY_INDIRECTION);
	unsigned long *first = words(1), *second = words(2);
	EXPECT_EQ(first[0], 100 * P | KEXEC_ENTRY_DESTINATION);
	EXPECT_EQ(first[1022], (1022 + 100) * P | KEXEC_ENTRY_DESTINATION);
	EXPECT_EQ(first[1023], 2 * P | KEXEC_ENTRY_INDIRECTION);
	EXPECT_EQ(second[0], (1023 + 100) * P | KEXEC_ENTRY_DESTINATION);
	EXPECT_EQ(second[1], (1024 + 100) * P | KEXEC_ENTRY_DESTINATION);
	EXPECT_EQ(second[2], KEXEC_ENTRY_DONE);
	/* The list pages are nobody's sources: freeing the image gives both back. */
	image->segment[0] = {};
}

TEST_F(Image, SourcePagesAreTheirOwnDestinationOrNobodys)
{
	/* Destinations: pages 4-6. Offered: 6 (a later destination), 4, 7 for 5, 20 above. */
	static u8 data[3 * P];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = u8(i / P + 1);
	segment(0, data, sizeof(data), 4 * P, 3 * P);
	// Page 10 becomes the list page. For destination 4, page 6 is offered and set aside, then 4
	// itself fits. Destination 5 takes 7, and destination 6 takes the 6 kept earlier without a
	// further allocation.
	script = {10, 6, 4, 7};
	ASSERT_EQ(kimage_load_segment(image, 0), 0);
	kimage_terminate(image);
	auto c = copies();
	ASSERT_EQ(c.size(), 3u);
	EXPECT_EQ(c[0], std::make_pair(4ul, 4ul));
	EXPECT_EQ(c[1], std::make_pair(7ul, 5ul));
	EXPECT_EQ(c[2], std::make_pair(6ul, 6ul))
	    << "the set-aside destination page is used for itself";
	// The contents follow the destination, not the source number: page 7 feeds destination 5 and
	// must hold 2.
	for (auto [src, dst] : c)
		EXPECT_EQ(ram[src * P + 17], u8(dst - 4 + 1));
}

TEST_F(Image, ACollidingPageTakesOverTheSourceBoundThere)
{
	/* Page 8 is first the source of destination 4; then 4 itself is offered for destination 5.
	 */
	static u8 data[2 * P];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = u8(i / P + 1);
	segment(0, data, sizeof(data), 4 * P, 2 * P);
	// Page 10 is the list page and 8 the source for destination 4. When 4 is offered for
	// destination 5, it receives the bytes of 8 and replaces it in the list, which frees 8 to
	// serve destination 5.
	script = {10, 8, 4};
	ASSERT_EQ(kimage_load_segment(image, 0), 0);
	kimage_terminate(image);
	auto c = copies();
	ASSERT_EQ(c.size(), 2u);
	EXPECT_EQ(c[0], std::make_pair(4ul, 4ul)) << "page 4 took over page 8's contents";
	EXPECT_EQ(c[1], std::make_pair(8ul, 5ul));
	EXPECT_EQ(ram[4 * P + 5], 1);
	EXPECT_EQ(ram[8 * P + 5], 2);
}

TEST_F(Image, PagesAbove256MBAreSetAside)
{
	static u8 data[16] = {1};
	segment(0, data, sizeof(data), 4 * P, P);
	// The second page offered lies above the limit, so it is passed over and 12 becomes the
	// source.
	script = {10, KEXEC_SOURCE_PFN_LIMIT + 1, 12};
	ASSERT_EQ(kimage_load_segment(image, 0), 0);
	kimage_terminate(image);
	auto c = copies();
	ASSERT_EQ(c.size(), 1u);
	EXPECT_EQ(c[0], std::make_pair(12ul, 4ul));
	EXPECT_EQ(outstanding.count(KEXEC_SOURCE_PFN_LIMIT + 1), 1u) << "kept until the image goes";
}

TEST_F(Image, ShortBufferIsFollowedByZeros)
{
	static u8 data[100];
	std::memset(data, 0x5c, sizeof(data));
	segment(0, data, sizeof(data), 20 * P, 2 * P);
	// One list page and two sources: the second page of the segment needs a source even though the
	// buffer ends at byte 100 of the first.
	script = {10, 11, 12};
	ASSERT_EQ(kimage_load_segment(image, 0), 0);
	auto c = copies();
	ASSERT_EQ(c.size(), 2u);
	const u8 *first = ram + c[0].first * P, *second = ram + c[1].first * P;
	for (unsigned i = 0; i < P; i++) {
		ASSERT_EQ(first[i], i < 100 ? 0x5c : 0) << i;
		ASSERT_EQ(second[i], 0) << i;
	}
}

TEST_F(Image, AllocationFailureIsReported)
{
	static u8 data[16];
	segment(0, data, sizeof(data), 4 * P, 2 * P);
	script = {10, 11}; /* the list page and one source: the second source finds none */
	// The half-built image is left to TearDown, which checks that pages 10 and 11 are still given
	// back.
	EXPECT_EQ(kimage_load_segment(image, 0), -ENOMEM);
}

} // namespace
