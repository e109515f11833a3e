/*
 * Memory areas on a fake address space: splits at both inner edges, the
 * refused splits (map count limit, an address outside the area, a split
 * check) leaving the tree as it was, shrinking, and the interval trees'
 * query order with insertion after an existing area.
 */
#include "area_test_fixture.h"

#include <algorithm>

#include <asm/ptrace.h>
#include <norva/file.h>
#include <norva/page_cache.h>

#include "../lib/printk_capture.h"

namespace
{

// Runs the area code on the fixture's mm, then the file interval tree on its own. The fixture
// hands each test the map lock held for writing, so tests that need it free call write_unlock()
// and take it again before they end. Most cases change the layout through one call, then compare
// the area list, the counters or the lock word. FileTree needs no mm: it has its own root and pool
// of areas and looks at query order only.
constexpr unsigned long BASE = 0x10000000;

using Areas = AddressSpace;

TEST_F(Areas, SplittingAtBothInnerEdgesGivesThreeAreas)
{
	vm_area_struct *a = add_area(BASE, 3, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
	area_iterator it;
	area_iter_init(&it, &mm, BASE);
	// With true the existing area keeps the upper part: a becomes [BASE + 0x1000, BASE + 0x3000).
	// Otherwise the next split, at BASE + 0x2000, would lie outside a and be refused.
	ASSERT_EQ(area_split(&it, a, BASE + PAGE_SIZE, true), 0);
	ASSERT_EQ(area_split(&it, a, BASE + 2 * PAGE_SIZE, false), 0);
	using P = std::pair<u32, u32>;
	std::vector<P> want = {P(BASE, BASE + 0x1000), P(BASE + 0x1000, BASE + 0x2000),
			       P(BASE + 0x2000, BASE + 0x3000)};
	EXPECT_EQ(areas(), want);
	EXPECT_EQ(mm.area_count, 3);
	/* Each part keeps its place in the anonymous index space. */
	vm_area_struct *last = mm_find_vma_at_or_after(&mm, BASE + 0x2000);
	// The area starts at index 0x10000, its own page number, and the last part begins two pages
	// in, so both indexes must read 0x10002.
	EXPECT_EQ(last->anon_index, (BASE >> 12) + 2);
	EXPECT_EQ(last->pgoff, (BASE >> 12) + 2);
	// The range lies wholly inside the middle part and touches neither of its edges, so a match on
	// bounds alone would miss it.
	EXPECT_EQ(mm_find_vma_intersecting(&mm, BASE + 0x1800, BASE + 0x1900)->start,
		  BASE + 0x1000);
}

TEST_F(Areas, RefusedSplitsLeaveTheTreeUnchanged)
{
	vm_area_struct *a = add_area(BASE, 3, VM_READ | VM_MAYREAD);
	auto before = areas();
	area_iterator it;
	area_iter_init(&it, &mm, BASE);

	int saved = max_map_count;
	// One area exists already, so a limit of 1 leaves no room for the second that a split would
	// make. The limit is a global and is put back at once for the cases below and later tests.
	max_map_count = 1;
	EXPECT_EQ(area_split_limited(&it, a, BASE + PAGE_SIZE, true), -ENOMEM);
	max_map_count = saved;
	EXPECT_EQ(areas(), before);

	printk_capture cap;
	// A split address must be page aligned and strictly between start and end; each row breaks one
	// of these. Splitting at the start or the end would leave a part with no pages.
	struct {
		unsigned long addr;
		const char *why;
	} outside[] = {
	    {BASE, "at the start"},
	    {BASE + 3 * PAGE_SIZE, "at the end"},
	    {BASE + 5 * PAGE_SIZE, "past the end"},
	    {BASE - PAGE_SIZE, "below the start"},
	    {BASE + 0x1800, "not page aligned"},
	};
	for (auto &c : outside) {
		EXPECT_EQ(area_split(&it, a, c.addr, true), -EINVAL) << c.why;
		EXPECT_EQ(areas(), before) << c.why;
		// The area's own bounds are checked besides the list, so a split that gave up after
		// changing only one of them would show.
		EXPECT_EQ(a->start, BASE) << c.why;
		EXPECT_EQ(a->end, BASE + 3 * PAGE_SIZE) << c.why;
	}
	EXPECT_EQ(mm.area_count, 1);

	// The address is a valid one here, so the missing write lock is the only reason left for the
	// refusal.
	write_unlock();
	EXPECT_EQ(area_split(&it, a, BASE + PAGE_SIZE, true), -EINVAL) << "without the map lock";
	write_lock();
	EXPECT_EQ(areas(), before);
}

// Turns down any address; the areas it is attached to can never be split.
int refuse_split(vm_area_struct *, unsigned long)
{
	return -EINVAL;
}
constexpr vm_area_operations unsplittable = {.split_check = refuse_split};

TEST_F(Areas, SplitCheckRefusalIsReturned)
{
	vm_area_struct *a = add_area(BASE, 2, VM_READ | VM_MAYREAD, &unsplittable);
	area_iterator it;
	area_iter_init(&it, &mm, BASE);
	// The address is a proper inner page boundary, so the error can only come from the hook.
	EXPECT_EQ(area_split(&it, a, BASE + PAGE_SIZE, false), -EINVAL);
	EXPECT_EQ(areas().size(), 1u);
}

TEST_F(Areas, ShrinkingTheEndFreesTheTail)
{
	vm_area_struct *a = add_area(BASE, 4, VM_READ | VM_MAYREAD);
	area_iterator it;
	area_iter_init(&it, &mm, BASE);
	// One page of four stays; the lookup below covers exactly the three that went.
	ASSERT_EQ(area_shrink_end(&it, a, BASE + PAGE_SIZE), 0);
	EXPECT_EQ(a->end, BASE + PAGE_SIZE);
	EXPECT_EQ(mm_find_vma_intersecting(&mm, BASE + PAGE_SIZE, BASE + 4 * PAGE_SIZE), nullptr);
	/* A second area may now take the freed range. */
	add_area(BASE + 2 * PAGE_SIZE, 1, VM_READ);
	EXPECT_EQ(mm.area_count, 2);
}

TEST_F(Areas, InstallRefusesAnOverlap)
{
	add_area(BASE, 2, VM_READ);
	vm_area_struct *b = area_alloc(&mm);
	b->start = BASE + PAGE_SIZE;
	// The new area covers [BASE + 0x1000, BASE + 0x3000) and shares one page with the installed
	// one. After the refusal it still belongs to the caller, who has to free it.
	b->end = BASE + 3 * PAGE_SIZE;
	EXPECT_EQ(area_install(&mm, b), -ENOMEM);
	area_free(b);
}

TEST_F(Areas, FaultLookupHoldsTheLockOnlyWithAnArea)
{
	constexpr unsigned long STACK = BASE + 0x200000; /* beyond the guard gap of BASE's area */
	add_area(BASE, 2, VM_READ | VM_MAYREAD);
	add_area(BASE + 0x3000, 1, VM_READ | VM_MAYREAD);
	add_area(STACK, 1, VM_READ | VM_MAYREAD | VM_GROWSDOWN);
	saved_regs kernel = {};
	kernel.nip = 0x1000; /* no fix-up there */
	// The test itself holds the lock for writing, so a lookup that waited here would never return.
	EXPECT_EQ(fault_area_lookup_locked(&mm, BASE, &kernel), nullptr)
	    << "a kernel fault without a fix-up does not wait for a held lock";
	write_unlock();
	// With the lock free the same registers get the area. The read lock comes back with it, and
	// the caller must release it.
	vm_area_struct *a = fault_area_lookup_locked(&mm, BASE + 0x1004, &kernel);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->start, BASE);
	EXPECT_EQ(mm.map_lock.count_word, RWSEM_READER_UNIT) << "held for reading";
	read_unlock();
	EXPECT_EQ(fault_area_lookup_locked(&mm, BASE + 0x2000, nullptr), nullptr)
	    << "a hole below an area that does not grow down";
	EXPECT_EQ(fault_area_lookup_locked(&mm, STACK + 0x1000, nullptr), nullptr)
	    << "no area above";
	EXPECT_EQ(mm.map_lock.count_word, 0u) << "released with every NULL";

	// STACK - 0xff0 lies in the page that begins at STACK - 0x1000, so the start moves down to
	// that page boundary and not to the fault address.
	vm_area_struct *stack = fault_area_lookup_locked(&mm, STACK - 0xff0, nullptr);
	ASSERT_NE(stack, nullptr) << "a fault one page below a stack grows it";
	EXPECT_EQ(stack->start, STACK - 0x1000);
	EXPECT_EQ(mm.map_lock.count_word, RWSEM_READER_UNIT) << "downgraded to reading";
	read_unlock();
	// The area below ends at BASE + 0x4000. Growing the stack down to BASE + 0x5000 would leave a
	// single page between the two.
	EXPECT_EQ(fault_area_lookup_locked(&mm, BASE + 0x5000, nullptr), nullptr)
	    << "no growth into the guard gap above the area at BASE + 0x3000";
	EXPECT_EQ(stack->start, STACK - 0x1000);
	EXPECT_EQ(mm.map_lock.count_word, 0u) << "the write lock is released too";
	write_lock();
}

TEST_F(Areas, UnlinkingIsBatchedPerFile)
{
	page_cache_mapping mappings[2] = {};
	file files[2] = {};
	for (unsigned i = 0; i < 2; i++) {
		rwsem_init(&mappings[i].area_tree_lock);
		files[i].mapping = &mappings[i];
	}
	// Shared and writable areas are counted in writable_areas, so the counter tells how many are
	// still linked.
	u32 shared = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
	std::vector<vm_area_struct *> of_first;
	// Nine is one more than a batch holds: the ninth add sends off the first eight and stays
	// queued itself.
	for (unsigned i = 0; i < 9; i++) {
		vm_area_struct *a = area_alloc(&mm);
		a->start = u32(BASE + i * 0x10000);
		a->end = a->start + PAGE_SIZE;
		a->flags = shared;
		a->ops = &area_empty_ops;
		a->file = &files[0];
		ASSERT_EQ(area_install(&mm, a), 0);
		of_first.push_back(a);
	}
	EXPECT_EQ(mappings[0].writable_areas, 9);
	area_unlink_batch batch = {};
	for (vm_area_struct *a : of_first)
		area_unlink_batch_add(&batch, a);
	EXPECT_EQ(mappings[0].writable_areas, 1) << "the first eight went at once";
	EXPECT_EQ(batch.count, 1u);
	vm_area_struct *other = area_alloc(&mm);
	other->start = u32(BASE + 0x100000);
	other->end = other->start + PAGE_SIZE;
	other->flags = VM_READ | VM_MAYREAD;
	other->ops = &area_empty_ops;
	other->file = &files[1];
	ASSERT_EQ(area_install(&mm, other), 0);
	// A batch holds areas of one file, so the ninth area of the first file must go before this one
	// can be queued.
	area_unlink_batch_add(&batch, other);
	EXPECT_EQ(mappings[0].writable_areas, 0) << "another file flushes the batch";
	EXPECT_EQ(vma_itree_first(&mappings[0].area_tree, 0, ~0u), nullptr);
	// The second file's area is still queued; without a last flush it would stay in its tree.
	area_unlink_batch_flush(&batch);
	EXPECT_EQ(vma_itree_first(&mappings[1].area_tree, 0, ~0u), nullptr);
}

/* Interval trees: areas of one file as [pgoff, pgoff + pages). */
struct FileTree : ::testing::Test {
	rbtree_root_cached root = {};
	// The pool is sized once and never grows, so pointers handed out by area() stay valid. A test
	// may take at most 16 areas.
	std::vector<vm_area_struct> areas = std::vector<vm_area_struct>(16);
	unsigned used = 0;

	// The addresses serve only to give the length: area(5, 2) covers the indexes 5 and 6.
	vm_area_struct *area(u32 pgoff, u32 pages)
	{
		vm_area_struct *a = &areas[used++];
		*a = {};
		a->start = 0x1000;
		a->end = 0x1000 + pages * 0x1000;
		a->pgoff = pgoff;
		return a;
	}
	// Both bounds are inclusive, and the walk has to go on with the same bounds it began with.
	std::vector<vm_area_struct *> query(u32 first, u32 last)
	{
		std::vector<vm_area_struct *> out;
		for (vm_area_struct *a = vma_itree_first(&root, first, last); a;
		     a = vma_itree_next(a, first, last))
			out.push_back(a);
		return out;
	}
};

TEST_F(FileTree, QueriesReturnOverlapsInOrderOfFirstIndex)
{
	EXPECT_TRUE(query(0, 100).empty()) << "an empty tree";
	vm_area_struct *c = area(20, 5), *a = area(0, 10), *b = area(5, 2), *d = area(5, 2);
	vm_area_struct *far = area(100, 1);
	// The area at index 20 goes in first, so the order of the results must come from the tree and
	// not from the order of insertion.
	for (vm_area_struct *x : {c, a, b, d, far})
		vma_itree_insert(x, &root);
	using V = std::vector<vm_area_struct *>;
	EXPECT_EQ(query(6, 6), (V{a, b, d})) << "equal ranges in insertion order";
	EXPECT_EQ(query(10, 19), V{});
	// Index 9 is the last of a and 20 to 24 belong to c; b and d end at 6 and are left out
	// although they start between the two.
	EXPECT_EQ(query(9, 22), (V{a, c}));
	EXPECT_EQ(query(0, 1000), (V{a, b, d, c, far}));
	vma_itree_remove(a, &root);
	EXPECT_EQ(query(0, 1000), (V{b, d, c, far})) << "removing the leftmost";
	// The cached leftmost node must move on to b, or the next search would start from a removed
	// node.
	EXPECT_EQ(root.leftmost, &b->file_node.rb);
}

TEST_F(FileTree, InsertAfterMakesTheSuccessor)
{
	std::vector<vm_area_struct *> same;
	for (unsigned i = 0; i < 6; i++) {
		same.push_back(area(7, 3));
		vma_itree_insert(same.back(), &root);
	}
	vm_area_struct *child = area(7, 3);
	// A plain insertion would put the child behind all six equal areas; here it must come fourth,
	// right after same[2].
	vma_itree_insert_after(child, same[2], &root);
	std::vector<vm_area_struct *> want = same;
	want.insert(want.begin() + 3, child);
	EXPECT_EQ(query(8, 8), want);
	/* A longer child raises the subtree maxima on its way in. */
	vm_area_struct *longer = area(7, 40);
	vma_itree_insert_after(longer, same[5], &root);
	// The others end at index 9 and the longer one at 46, so the search finds it only if the
	// maxima above it were raised.
	EXPECT_EQ(query(45, 45), std::vector<vm_area_struct *>{longer});
}

// No fault is raised in this test; having the hook in the operations is what makes an area
// notified.
u32 notify_write(page_fault_request *)
{
	return 0;
}
constexpr vm_area_operations notifying = {.page_mkwrite = notify_write};

TEST_F(Areas, PageProtWriteProtectsOnlyNotifiedSharedAreas)
{
	constexpr u32 SHARED_RW = VM_SHARED | VM_MAYSHARE | VM_READ | VM_WRITE | VM_MAYWRITE;
	constexpr u32 UNCACHED = _PAGE_NO_CACHE, UNCACHED_GUARDED = _PAGE_NO_CACHE | _PAGE_GUARDED;
	// The first two results differ by 0x400 alone: the write permission that a notified area must
	// not get, so that the first write faults.
	struct {
		const char *what;
		u32 flags;
		const vm_area_operations *ops;
		u32 cache;
		u32 prot;
	} cases[] = {
	    {"shared, nothing tracks writes", SHARED_RW, nullptr, 0, 0x515},
	    {"shared with page_mkwrite: read-only", SHARED_RW, &notifying, 0, 0x115},
	    {"private writable", VM_READ | VM_WRITE, &notifying, 0, 0x115},
	    {"notified, uncached kept", SHARED_RW, &notifying, UNCACHED,
	     (0x115 & ~u32(_PAGE_WIMG)) | UNCACHED},
	    {"uncached and guarded kept", SHARED_RW, nullptr, UNCACHED_GUARDED,
	     (0x515 & ~u32(_PAGE_WIMG)) | UNCACHED_GUARDED},
	    {"write-through not kept", SHARED_RW, nullptr, _PAGE_WRITETHRU, 0x515},
	};
	unsigned long at = BASE;
	for (const auto &c : cases) {
		vm_area_struct *a = add_area(at, 1, c.flags, c.ops);
		// The cache bits are planted in the old protection, because the call takes them from there
		// while the rest follows from the flags.
		a->page_prot = (a->page_prot & ~u32(_PAGE_WIMG)) | c.cache;
		area_set_page_prot(a);
		EXPECT_EQ(a->page_prot, c.prot) << c.what;
		// A step of two pages leaves a hole between cases, so no area touches the one before it.
		at += 2 * PAGE_SIZE;
	}
}

} // namespace
