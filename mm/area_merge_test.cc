/*
 * Merging areas on a fake address space: a new range between two areas
 * under every combination of anonymous roots, close operations, the guard
 * marker, special bits and file indexes; changing part of an area (split
 * into three, refused at the map count limit, joining the area before);
 * and the sharing of a neighbour's anonymous root.
 */
#include "area_test_fixture.h"

#include <norva/file.h>
#include <norva/page_cache.h>

namespace
{

// Exercises area merging on a fake address space and checks the resulting list of areas, their
// offsets and their anonymous roots. Merging adds a file and its mapping to the AddressSpace
// fixture; merge_hole fills the gap between two areas through area_merge_new, while the later
// tests change part of an area through area_modify_flags. The layouts start at BASE and count in
// pages of 0x1000. Tests that run through several cases call fresh before each, so no area or root
// carries over.
constexpr unsigned long BASE = 0x10000000;
constexpr u32 RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

// The error pointer that area_modify_flags returns when a split is refused, for direct comparison.
vm_area_struct *const NOMEM = reinterpret_cast<vm_area_struct *>(intptr_t(-ENOMEM));

void noop_close(vm_area_struct *) {}
constexpr vm_area_operations closing = {.close = noop_close};

struct Merging : AddressSpace {
	page_cache_mapping mapping = {};
	file backing = {};

	void SetUp() override
	{
		AddressSpace::SetUp();
		rwsem_init(&mapping.area_tree_lock);
		backing.mapping = &mapping;
		/* The areas made by hand hold no reference: the test keeps the file alive. */
		backing.refs = 0x1000;
	}

	/* A new address space and file for the next row of a table. */
	void fresh()
	{
		// TearDown comes first because it looks at the map lock inside mm and releases the fake
		// RAM; clearing mm earlier would lose the lock's state.
		TearDown();
		mm = {};
		mapping = {};
		SetUp();
	}

	void share_root(vm_area_struct *to, vm_area_struct *from)
	{
		// The root is set before the links are made, the same order as in take_anon_root.
		to->anon_root = from->anon_root;
		ASSERT_EQ(anon_root_link_all(to, from), 0);
	}

	// Both areas must exist, since the range is taken from their inner borders. The state is
	// checked along with the result: a null pointer has to come with MERGE_NONE, not with a memory
	// failure.
	vm_area_struct *merge_hole(vm_area_struct *prev, vm_area_struct *next, u32 flags,
				   file *f = nullptr, u32 pgoff = 0, u32 anon_index = 0)
	{
		area_merge_request req = {};
		req.mm = &mm;
		req.prev = prev;
		req.next = next;
		req.start = prev->end;
		req.end = next->start;
		req.flags = flags;
		req.file = f;
		// Without a file the offsets are the page number of the address: a hole at 0x10001000 gets
		// 0x10001.
		req.pgoff = f ? pgoff : u32(req.start >> PAGE_SHIFT);
		req.anon_index = f ? anon_index : u32(req.start >> PAGE_SHIFT);
		vm_area_struct *got = area_merge_new(&req);
		EXPECT_EQ(req.state, got ? MERGE_DONE : MERGE_NONE);
		return got;
	}
};

using P = std::pair<u32, u32>;
using V = std::vector<P>;
// The layout is prev on page 0, the hole on page 1 and next on page 2. WHOLE is all three joined,
// PREV_GROWN is prev with the hole.
const P WHOLE(BASE, BASE + 0x3000), PREV_GROWN(BASE, BASE + 0x2000),
    NEXT(BASE + 0x2000, BASE + 0x3000);

TEST_F(Merging, AHoleBetweenAnonymousAreas)
{
	enum roots { none, prev_only, next_only, same, different };
	struct {
		roots r;
		const vm_area_operations *next_ops;
		u32 next_extra;
		V want;
		const char *why;
	} cases[] = {
	    {none, nullptr, 0, V{WHOLE}, "no roots"},
	    {prev_only, nullptr, 0, V{WHOLE}, "only prev has a root"},
	    {next_only, nullptr, 0, V{WHOLE}, "only next has a root"},
	    {same, nullptr, 0, V{WHOLE}, "one shared root"},
	    {different, nullptr, 0, V{PREV_GROWN, NEXT}, "two roots: only prev grows"},
	    {none, &closing, 0, V{PREV_GROWN, NEXT}, "next has a close operation"},
	    {none, nullptr, VM_GUARD_MARKER, V{WHOLE}, "the guard marker is ignored"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		fresh();
		vm_area_struct *prev = add_area(BASE, 1, RW);
		vm_area_struct *next = add_area(BASE + 0x2000, 1, RW | c.next_extra, c.next_ops);
		next->pgoff = next->start >> PAGE_SHIFT; /* continuing prev's offsets either way */
		if (c.r == prev_only || c.r == same || c.r == different)
			ASSERT_EQ(anon_root_prepare(prev), 0);
		// The hole keeps the areas from being adjacent, so for the row with two roots next gets
		// one of its own instead of sharing that of prev.
		if (c.r == next_only || c.r == different)
			ASSERT_EQ(anon_root_prepare(next), 0);
		if (c.r == same)
			share_root(next, prev);
		// Read before the merge, which can remove next. In the row where only next has a root,
		// prev has to take it over.
		anon_vma *expected_root = prev->anon_root ? prev->anon_root : next->anon_root;
		vm_area_struct *got = merge_hole(prev, next, RW);
		// prev survives in each row, even where next could have grown down instead.
		ASSERT_EQ(got, prev);
		EXPECT_EQ(areas(), c.want);
		EXPECT_EQ(mm.area_count, int(c.want.size()));
		EXPECT_EQ(got->pgoff, BASE >> 12);
		if (c.want.size() == 1) {
			EXPECT_EQ(got->anon_root, expected_root);
			EXPECT_EQ(got->flags, RW | c.next_extra)
			    << "the merged area keeps the marker";
		}
	}
}

// Equal flags do not help when one of them is special: area_merge_new refuses before it compares.
// The second call drops VM_IO and adds VM_EXEC, so it gets as far as the comparison and fails
// there.
TEST_F(Merging, RangesThatNeverMerge)
{
	vm_area_struct *prev = add_area(BASE, 1, RW | VM_IO);
	vm_area_struct *next = add_area(BASE + 0x2000, 1, RW | VM_IO);
	EXPECT_EQ(merge_hole(prev, next, RW | VM_IO), nullptr) << "a special bit";
	EXPECT_EQ(merge_hole(prev, next, RW | VM_EXEC), nullptr) << "other flags";
	EXPECT_EQ(areas(), (V{P(BASE, BASE + 0x1000), NEXT}));
}

TEST_F(Merging, PrivateWritableFileAreasNeedContiguousAnonIndexes)
{
	for (u32 flags : {RW, RW & ~(VM_WRITE | VM_MAYWRITE)}) {
		SCOPED_TRACE(flags);
		fresh();
		vm_area_struct *areas_made[2];
		for (unsigned i = 0; i < 2; i++) {
			vm_area_struct *a = area_alloc(&mm);
			a->start = u32(BASE + i * 0x2000);
			a->end = a->start + 0x1000;
			a->flags = flags;
			a->file = &backing;
			ASSERT_EQ(area_install(&mm, a), 0);
			/* File pages 10 and 12; anonymous indexes 100 and 300. */
			a->pgoff = 10 + 2 * i;
			a->anon_index = 100 + 200 * i;
			areas_made[i] = a;
		}
		// The range continues prev in both respects: 10 + 1 = 11 and 100 + 1 = 101. Towards next
		// the file page fits, 11 + 1 = 12, but the index does not, 101 + 1 = 102 against 300. That
		// mismatch counts only for the writable flags.
		vm_area_struct *got =
		    merge_hole(areas_made[0], areas_made[1], flags, &backing, 11, 101);
		if (flags & VM_WRITE) {
			/* prev grows; next's anon_index does not continue the range. */
			EXPECT_EQ(areas(), (V{PREV_GROWN, NEXT}));
		} else {
			EXPECT_EQ(areas(), V{WHOLE});
		}
		EXPECT_EQ(got, areas_made[0]);
		// Page 11 belonged to the hole, so finding prev there shows that the mapping's interval
		// tree was updated with the area.
		EXPECT_EQ(vma_itree_first(&mapping.area_tree, 11, 11), areas_made[0])
		    << "the grown area is found by its new file page";
	}
}

TEST_F(Merging, ChangingTheMiddlePageSplitsInThreeOrIsRefused)
{
	vm_area_struct *a = add_area(BASE, 3, RW);
	area_iterator it;
	area_iter_init(&it, &mm, BASE);
	u32 ro = RW & ~VM_WRITE;
	int saved = max_map_count;
	// With the limit at 1 the first split is already refused. The limit is global, so it is put
	// back before the checks, which could otherwise affect later tests.
	max_map_count = 1;
	vm_area_struct *got = area_modify_flags(&it, nullptr, a, BASE + 0x1000, BASE + 0x2000, &ro);
	max_map_count = saved;
	EXPECT_EQ(got, NOMEM);
	EXPECT_EQ(areas(), V{WHOLE}) << "refused with the tree unchanged";

	got = area_modify_flags(&it, nullptr, a, BASE + 0x1000, BASE + 0x2000, &ro);
	// Error pointers occupy the top 4095 addresses; a value below them is a real area and may be
	// dereferenced.
	ASSERT_LT(uintptr_t(got), uintptr_t(-4095));
	EXPECT_EQ(got->start, BASE + 0x1000);
	EXPECT_EQ(got->end, BASE + 0x2000);
	EXPECT_EQ(got->pgoff, (BASE >> 12) + 1);
	EXPECT_EQ(areas(), (V{P(BASE, BASE + 0x1000), P(BASE + 0x1000, BASE + 0x2000), NEXT}));
	EXPECT_EQ(mm.area_count, 3);

	/* Changed back, the middle joins both neighbours again. */
	got->flags = ro;
	area_iterator it2;
	area_iter_init(&it2, &mm, BASE);
	vm_area_struct *prev = mm_find_vma_at_or_after(&mm, BASE);
	u32 rw = RW;
	// The middle fits both sides again, so prev swallows two areas in one step and the count drops
	// from 3 to 1.
	vm_area_struct *merged = area_modify_flags(&it2, prev, got, got->start, got->end, &rw);
	EXPECT_EQ(merged, prev);
	EXPECT_EQ(areas(), V{WHOLE});
	EXPECT_EQ(mm.area_count, 1);
}

TEST_F(Merging, AChangeAtTheStartExtendsThePreviousArea)
{
	vm_area_struct *prev = add_area(BASE, 1, RW);
	vm_area_struct *a = add_area(BASE + 0x1000, 3, RW & ~VM_WRITE);
	u32 start_index = a->anon_index;
	area_iterator it;
	area_iter_init(&it, &mm, BASE);
	u32 rw = RW;
	vm_area_struct *got = area_modify_flags(&it, prev, a, a->start, a->start + 0x1000, &rw);
	EXPECT_EQ(got, prev);
	EXPECT_EQ(areas(), (V{PREV_GROWN, P(BASE + 0x2000, BASE + 0x4000)}));
	// a lost its first page to prev, so its offsets move up by one, from 0x10001 to 0x10002.
	EXPECT_EQ(a->anon_index, start_index + 1);
	EXPECT_EQ(a->pgoff, start_index + 1);
}

TEST_F(Merging, AChangeAtTheEndGrowsTheNextAreaDown)
{
	vm_area_struct *a = add_area(BASE, 3, RW & ~VM_WRITE);
	vm_area_struct *next = add_area(BASE + 0x3000, 1, RW);
	area_iterator it;
	area_iter_init(&it, &mm, BASE);
	u32 rw = RW;
	// prev can be null here: the change does not begin at the start of a, so the area before is
	// not consulted.
	vm_area_struct *got = area_modify_flags(&it, nullptr, a, BASE + 0x2000, BASE + 0x3000, &rw);
	EXPECT_EQ(got, next);
	EXPECT_EQ(areas(), (V{P(BASE, BASE + 0x2000), P(BASE + 0x2000, BASE + 0x4000)}));
	// next began at page 3 of the layout and now begins at page 2, and its offset follows it down.
	EXPECT_EQ(next->pgoff, (BASE >> 12) + 2);
}

TEST_F(Merging, ANewAreaSharesAnAdjacentRootWithOneLink)
{
	vm_area_struct *low = add_area(BASE, 1, RW);
	// The missing write bit would prevent a merge with low, yet area_find_reusable_anon_root
	// ignores access bits, so the root can still be shared.
	vm_area_struct *high = add_area(BASE + 0x1000, 1, RW & ~VM_WRITE);
	ASSERT_EQ(anon_root_prepare(low), 0);
	ASSERT_EQ(anon_root_prepare(high), 0);
	EXPECT_EQ(high->anon_root, low->anon_root) << "access bits alone may differ";
	vm_area_struct *apart = add_area(BASE + 0x3000, 1, RW);
	ASSERT_EQ(anon_root_prepare(apart), 0);
	EXPECT_NE(apart->anon_root, low->anon_root) << "not adjacent";
}

} // namespace
