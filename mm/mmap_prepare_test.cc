/*
 * Mapping preparation over a fake address space: the prepare step's checks
 * and conversions by action type, the physical-range rewrite, the frame and
 * kernel-page bounds, and both users of the steps: the mapping creation of
 * a file that prepares a descriptor, and an existing area.
 */
#include "area_test_fixture.h"

#include <asm/host_timens.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mm_helpers.h>
#include <norva/mmap_prepare.h>
#include <norva/page_cache.h>

namespace
{

constexpr unsigned long AT = 0x20000000;
constexpr u32 SHARED_RW = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
// Writable in principle but not shared, which makes the area copy-on-write; frame remaps treat
// such areas more strictly than shared ones.
constexpr u32 PRIVATE_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
// A successful preparation of a frame remap adds these to the descriptor's flags.
constexpr u32 FRAME_FLAGS = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

/* A descriptor of pages pages at AT with flags, and an action of type. */
vm_area_descriptor descriptor(unsigned pages, u32 flags, u32 type, unsigned long pgoff = 0)
{
	vm_area_descriptor d = {};
	d.start = AT;
	d.end = AT + pages * PAGE_SIZE;
	d.flags = flags;
	d.pgoff = pgoff;
	// A recognizable value, checked later to show that a converted physical range takes its
	// protection from the descriptor.
	d.page_prot = 0x191;
	d.action.type = type;
	return d;
}

TEST(MmapPrepareStep, ByTypeAndErrorCode)
{
	// The error code is checked before the type: -4095 to 0 is accepted, so -4096 and 1 fail even
	// where the action itself is valid, and no flag is gained. Both I/O types end as plain frame
	// remaps, because the completion step accepts no others. Type 5 has no case in the switch and
	// is refused.
	const struct {
		u32 type;
		int error_code;
		int result;
		u32 type_after, flags_gained;
	} rows[] = {
	    {MMAP_ACTION_NOTHING, 0, 0, MMAP_ACTION_NOTHING, 0},
	    {MMAP_ACTION_REMAP_PFN, 0, 0, MMAP_ACTION_REMAP_PFN, FRAME_FLAGS},
	    {MMAP_ACTION_IOREMAP_PFN, 0, 0, MMAP_ACTION_REMAP_PFN, FRAME_FLAGS},
	    {MMAP_ACTION_IOREMAP_PHYS, 0, 0, MMAP_ACTION_REMAP_PFN, FRAME_FLAGS},
	    {MMAP_ACTION_INSERT_KERNEL_PAGES, 0, 0, MMAP_ACTION_INSERT_KERNEL_PAGES, VM_MIXEDMAP},
	    {5, 0, -EINVAL, 5, 0},
	    {MMAP_ACTION_NOTHING, -1, 0, MMAP_ACTION_NOTHING, 0},
	    {MMAP_ACTION_REMAP_PFN, -4095, 0, MMAP_ACTION_REMAP_PFN, FRAME_FLAGS},
	    {MMAP_ACTION_REMAP_PFN, -4096, -EINVAL, MMAP_ACTION_REMAP_PFN, 0},
	    {MMAP_ACTION_NOTHING, 1, -EINVAL, MMAP_ACTION_NOTHING, 0},
	};
	for (const auto &r : rows) {
		vm_area_descriptor d = descriptor(2, SHARED_RW, r.type);
		d.action.error_code = r.error_code;
		if (r.type == MMAP_ACTION_IOREMAP_PHYS) {
			d.action.phys.start = 0x0d000000;
			d.action.phys.length = 2 * PAGE_SIZE;
		} else if (r.type == MMAP_ACTION_INSERT_KERNEL_PAGES) {
			d.action.kernel_pages.start = AT;
			d.action.kernel_pages.count = 2;
		} else {
			d.action.remap.start = AT;
			d.action.remap.first_pfn = 0xd000;
			d.action.remap.size = 2 * PAGE_SIZE;
		}
		EXPECT_EQ(mmap_action_prepare_step(&d), r.result) << r.type << " " << r.error_code;
		EXPECT_EQ(d.action.type, r.type_after) << r.type;
		// The comparison is exact, so a flag gained without need fails as well.
		EXPECT_EQ(d.flags, SHARED_RW | r.flags_gained) << r.type << " " << r.error_code;
	}
}

TEST(MmapPrepareStep, PhysicalRangeCoversTheAreaAfterItsOffset)
{
	// The page count includes the offset into the first page: 0x100 + 6000 is 6256 bytes, hence
	// two pages. The area's page offset is taken off that count, and an offset beyond it is
	// refused before the subtraction could wrap. The sum of start and length is formed in 64 bits,
	// so 0xfffff000 + 0x1000 just reaches the 32-bit limit and passes, while 0x1000 + 0xffffffff
	// exceeds it.
	const struct {
		phys_addr_t start;
		unsigned long length, pgoff;
		unsigned area_pages;
		int result;
		unsigned long first_pfn;
	} rows[] = {
	    {0x0c000100, 6000, 0, 2, 0, 0xc000},    /* 6000 bytes from 0x100: two pages */
	    {0x0c000100, 6000, 0, 3, -EINVAL, 0},   /* an area longer than the range */
	    {0x0c000100, 6000, 1, 1, 0, 0xc001},    /* the offset moves the first frame */
	    {0x0c000100, 6000, 1, 2, -EINVAL, 0},   /* too few pages left after the offset */
	    {0x0c000100, 6000, 3, 1, -EINVAL, 0},   /* offset past the range */
	    {0xfffff000, 0x1000, 0, 1, 0, 0xfffff}, /* ends exactly at the top */
	    {0xfffff000, 0x2000, 0, 1, -EINVAL, 0}, /* wraps */
	    {0x1000, 0xffffffff, 0, 1, -EINVAL, 0}, /* wraps however it is counted */
	};
	for (const auto &r : rows) {
		vm_area_descriptor d =
		    descriptor(r.area_pages, SHARED_RW, MMAP_ACTION_IOREMAP_PHYS, r.pgoff);
		d.action.phys.start = r.start;
		d.action.phys.length = r.length;
		EXPECT_EQ(mmap_action_prepare_step(&d), r.result) << std::hex << r.start;
		// A refused range returns before the remap fields are written, so there is nothing to
		// compare.
		if (r.result)
			continue;
		EXPECT_EQ(d.action.type, MMAP_ACTION_REMAP_PFN);
		EXPECT_EQ(d.action.remap.start, AT);
		EXPECT_EQ(d.action.remap.first_pfn, r.first_pfn) << std::hex << r.start;
		// The remap covers the area's length, not the length of the physical range, which may be
		// longer.
		EXPECT_EQ(d.action.remap.size, r.area_pages * PAGE_SIZE);
		EXPECT_EQ(d.action.remap.prot, 0x191u) << "the descriptor's protection";
	}
}

TEST(MmapPrepareStep, FrameRemapBounds)
{
	// The area is two pages long and starts with page offset 7. A shared area may be remapped in
	// part and keeps its offset; a private one must be covered whole, and its offset becomes the
	// first frame. The size 0xfffff001 rounds up to 0x100000000 and would wrap to an empty range,
	// so it must be caught and not accepted as fitting.
	const struct {
		u32 flags;
		unsigned long start, size;
		int result;
		unsigned long pgoff_after;
	} rows[] = {
	    {SHARED_RW, AT + PAGE_SIZE, PAGE_SIZE, 0, 7},           /* a part of a shared area */
	    {SHARED_RW, AT + PAGE_SIZE, 3 * PAGE_SIZE, -EFAULT, 7}, /* past its end */
	    {SHARED_RW, AT - PAGE_SIZE, PAGE_SIZE, -EFAULT, 7},     /* before it */
	    {SHARED_RW, AT + PAGE_SIZE, 0xfffff001, -EFAULT, 7},    /* wraps when rounded */
	    {PRIVATE_RW, AT + PAGE_SIZE, PAGE_SIZE, -EINVAL, 7},    /* part of a private one */
	    {PRIVATE_RW, AT, 2 * PAGE_SIZE, 0, 0xd000},             /* all of it: the frame */
	};
	for (const auto &r : rows) {
		vm_area_descriptor d = descriptor(2, r.flags, MMAP_ACTION_REMAP_PFN, 7);
		d.action.remap.start = r.start;
		d.action.remap.first_pfn = 0xd000;
		d.action.remap.size = r.size;
		EXPECT_EQ(mmap_action_prepare_step(&d), r.result)
		    << std::hex << r.start << " " << r.size;
		EXPECT_EQ(d.pgoff, r.pgoff_after);
		// The frame-map flag appears on success alone, so a refused request leaves the descriptor
		// unmarked.
		EXPECT_EQ(bool(d.flags & VM_PFNMAP), r.result == 0);
	}
	EXPECT_EQ(vma_desc_prepare_pfn_remap(nullptr, AT, 0xd000, PAGE_SIZE), -EFAULT);
}

TEST(MmapPrepareStep, KernelPagesStayInsideTheArea)
{
	// The bound has to be compared in pages. 0x100001 pages are 0x100001000 bytes, which in 32
	// bits is 0x1000 and would pass for a single page.
	const struct {
		unsigned long start, count;
		int result;
	} rows[] = {
	    {AT, 4, 0},
	    {AT + PAGE_SIZE, 3, 0},
	    {AT + PAGE_SIZE, 4, -EFAULT},
	    {AT - PAGE_SIZE, 1, -EFAULT},
	    {AT, 0x100001, -EFAULT}, /* a count whose bytes would wrap */
	};
	for (const auto &r : rows) {
		vm_area_descriptor d = descriptor(4, SHARED_RW, MMAP_ACTION_INSERT_KERNEL_PAGES);
		d.action.kernel_pages.start = r.start;
		d.action.kernel_pages.count = r.count;
		EXPECT_EQ(mmap_action_prepare_step(&d), r.result)
		    << std::hex << r.start << " " << r.count;
		EXPECT_TRUE(d.flags & VM_MIXEDMAP) << "marked mixed either way";
	}
}

/* What the fake file's preparation does, set by each test. */
struct prepare_plan {
	int result = 0;
	mmap_action action = {};
	file *replacement = nullptr;
	const vm_area_operations *ops = nullptr;
	void *private_data = nullptr;
	unsigned calls = 0;
	vm_area_descriptor seen = {};
};
prepare_plan plan;

int fake_prepare(vm_area_descriptor *desc)
{
	plan.calls++;
	// The copy is taken before the outputs are written, so tests see the descriptor as the caller
	// filled it.
	plan.seen = *desc;
	// A refusal leaves the descriptor as it came, including any planned replacement file.
	if (plan.result)
		return plan.result;
	desc->action = plan.action;
	if (plan.replacement)
		desc->file = plan.replacement;
	// Without planned operations the preset ones stay: the empty table for a new area, the area's
	// own for an existing one.
	if (plan.ops)
		desc->ops = plan.ops;
	// Stored without a check, so a plan that sets no private data clears what the descriptor
	// carried.
	desc->private_data = plan.private_data;
	return 0;
}

// A preparation hook in the file's operations is what both users of the steps call to have the
// area described.
constexpr file_ops preparing_ops = {.prepare_map = fake_prepare};

/* The mapped hook: replaces the private data, returns what the test chose. */
int mapped_result;
void *mapped_seen;
// The address serves just as a marker that differs from any private data the plans set.
int *mapped_replacement = &mapped_result;
int fake_mapped(unsigned long, unsigned long, unsigned long, file *, void **data)
{
	// The incoming value must be recorded before it is overwritten. The replacement is handed over
	// even when the hook fails, and the caller stores it in the area before it looks at the error.
	mapped_seen = *data;
	*data = mapped_replacement;
	return mapped_result;
}
constexpr vm_area_operations hooked_ops = {.mapped = fake_mapped};

// Joins the fake address space with two files that use the same preparation hook. The plan and the
// hook's variables are globals, so the set-up resets them; the derived set-up runs the base one
// first.
struct Preparing : AddressSpace {
	page_cache_mapping m = {};
	file f = {};
	file other = {};
	unsigned long populate = 0;

	void SetUp() override
	{
		AddressSpace::SetUp();
		plan = prepare_plan();
		mapped_result = 0;
		mapped_seen = nullptr;
		for (file *x : {&f, &other}) {
			x->ops = &preparing_ops;
			x->mode = FM_READ | FM_WRITE;
			// Both files share one mapping, so the reverse-map lock check holds whichever file an
			// area ends up with.
			x->mapping = &m;
			x->refs = 0x1000; /* the test's own files, never released */
		}
	}

	long map(unsigned long pages, unsigned long pgoff = 0)
	{
		return mmap_create_mapping(&mm, &f, AT, pages * PAGE_SIZE, PROT_READ | PROT_WRITE,
					   MAP_SHARED | MAP_FIXED, 0, pgoff, &populate);
	}
	vm_area_struct *area_at(unsigned long addr)
	{
		// The range of one byte makes this an exact test: it gives null for a hole, where a search
		// for the next area would return a later one.
		return mm_find_vma_intersecting(&mm, addr, addr + 1);
	}
	bool rmap_lock_free() { return load_once(m.area_tree_lock.count_word) == 0; }
};

TEST_F(Preparing, CreationRemapsAPhysicalRangeAndCallsTheHook)
{
	plan.action.type = MMAP_ACTION_IOREMAP_PHYS;
	plan.action.phys.start = 0x0d006000;
	// The range has 16 pages, and 14 remain after the page offset of 2, enough for the area's
	// three. The first frame is 0xd006 + 2 = 0xd008.
	plan.action.phys.length = 0x10000;
	// With this flag the reverse-map lock stays held until the completion step releases it, so
	// other users of the mapping cannot find a half-filled area.
	plan.action.flags = MMAP_ACTION_HIDE_FROM_RMAP;
	plan.ops = &hooked_ops;
	plan.private_data = &populate;
	s32 refs = f.refs;
	ASSERT_EQ(map(3, 2), long(AT));
	EXPECT_EQ(plan.seen.mapped_file, &f);
	EXPECT_EQ(plan.seen.file, &f);
	EXPECT_EQ(plan.seen.end, AT + 3 * PAGE_SIZE);
	EXPECT_EQ(plan.seen.ops, &area_empty_ops) << "preset to the empty table";
	vm_area_struct *a = area_at(AT);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->flags & FRAME_FLAGS, FRAME_FLAGS);
	EXPECT_EQ(a->ops, &hooked_ops);
	EXPECT_EQ(a->file, &f);
	// The area keeps a reference of its own to the mapped file.
	EXPECT_EQ(f.refs, refs + 1);
	for (unsigned i = 0; i < 3; i++)
		EXPECT_EQ(entry_at(AT + i * PAGE_SIZE),
			  ((0xd008u + i) << PAGE_SHIFT) | plan.seen.page_prot | _PAGE_SPECIAL)
		    << "page offset 2 past frame 0xd006, page " << i;
	EXPECT_EQ(entry_at(AT + 3 * PAGE_SIZE), 0u);
	EXPECT_EQ(mapped_seen, &populate) << "the hook sees the prepared private data";
	EXPECT_EQ(a->private_data, mapped_replacement) << "and may replace it";
	EXPECT_TRUE(rmap_lock_free()) << "the hidden area is shown once the action is done";
}

TEST_F(Preparing, CreationFailuresLeaveNothingMapped)
{
	// The first two rows fail before an area exists. In the last two the area is installed and its
	// hook fails, so the completion step unmaps it again; a non-zero error code from the action
	// then takes the place of the hook's error.
	const struct {
		int prepare_result;
		u32 type;
		int hook_result, error_code;
		long result;
		const char *why;
	} rows[] = {
	    {-ENOSPC, 0, 0, 0, -ENOSPC, "the preparation refuses"},
	    {0, 5, 0, 0, -EINVAL, "an unknown action"},
	    {0, MMAP_ACTION_NOTHING, -EIO, 0, -EIO, "the hook fails"},
	    {0, MMAP_ACTION_NOTHING, -EIO, -EAGAIN, -EAGAIN, "its error code instead"},
	};
	for (const auto &r : rows) {
		plan = prepare_plan();
		plan.result = r.prepare_result;
		plan.action.type = r.type;
		plan.action.error_code = r.error_code;
		// Hiding is requested in each row because the failure path has to drop the reverse-map
		// lock as well, and before it unmaps the area.
		plan.action.flags = MMAP_ACTION_HIDE_FROM_RMAP;
		plan.ops = &hooked_ops;
		mapped_result = r.hook_result;
		s32 refs = f.refs;
		EXPECT_EQ(map(2), r.result) << r.why;
		EXPECT_EQ(area_at(AT), nullptr) << r.why;
		// An equal count shows that an area which was installed and then unmapped gave its file
		// reference back.
		EXPECT_EQ(f.refs, refs) << r.why;
		EXPECT_TRUE(rmap_lock_free()) << r.why;
	}
}

TEST_F(Preparing, AReplacementFileIsTheAreasAndDroppedOnFailure)
{
	// The preparation hands over a counted reference, which the new area takes without adding
	// another. The count is read after this, so it should not move.
	plan.replacement = get_file(&other);
	s32 refs = f.refs, other_refs = other.refs;
	ASSERT_EQ(map(1), long(AT));
	EXPECT_EQ(area_at(AT)->file, &other);
	EXPECT_EQ(f.refs, refs) << "the mapped file gains no reference";
	EXPECT_EQ(other.refs, other_refs) << "the area holds the replacement's own";

	plan = prepare_plan();
	plan.replacement = get_file(&other);
	// The unknown type passes the file's hook and fails in the next step, when the replacement is
	// already in the descriptor but no area can take it. The creation path has to release that
	// reference itself.
	plan.action.type = 5;
	other_refs = other.refs;
	EXPECT_EQ(mmap_create_mapping(&mm, &f, AT + 0x100000, PAGE_SIZE, PROT_READ, MAP_SHARED, 0,
				      0, &populate),
		  -EINVAL);
	EXPECT_EQ(other.refs, other_refs - 1) << "dropped with the failed preparation";
}

TEST_F(Preparing, AnExistingAreaTakesTheDescriptor)
{
	vm_area_struct *a = add_area(AT, 4, SHARED_RW);
	// The area needs a reference of its own here, because applying the descriptor releases the old
	// file when it is replaced.
	a->file = get_file(&f);
	a->pgoff = 9;
	std::vector<page *> pages(3, pfn_to_page(zero_page_pfn));
	plan.action.type = MMAP_ACTION_INSERT_KERNEL_PAGES;
	// Three pages from the second page on fill the four-page area exactly to its end.
	plan.action.kernel_pages = {AT + PAGE_SIZE, pages.data(), 3};
	// This area was linked without the reverse-map lock being kept. The flag has to be cleared on
	// the way, or completion would release a lock that nobody holds.
	plan.action.flags = MMAP_ACTION_HIDE_FROM_RMAP;
	// Unlike on creation, no reference is handed over: applying to an existing area takes its own,
	// which the count below confirms.
	plan.replacement = &other;
	plan.ops = &hooked_ops;
	s32 refs = f.refs, other_refs = other.refs;
	unsigned calls = host_insert_calls;
	host_insert_result = 0;
	ASSERT_EQ(mmap_prepare_apply_to_vma(&f, a), 0);
	EXPECT_EQ(plan.seen.pgoff, 9u);
	EXPECT_EQ(plan.seen.file, &f);
	EXPECT_EQ(plan.seen.action.type, 0u);
	EXPECT_EQ(host_insert_calls, calls + 3);
	EXPECT_EQ(host_insert_addr, AT + 3 * PAGE_SIZE) << "the last of the three";
	EXPECT_TRUE(a->flags & VM_MIXEDMAP);
	EXPECT_EQ(a->file, &other);
	EXPECT_EQ(f.refs, refs - 1) << "the old file is released";
	EXPECT_EQ(other.refs, other_refs + 1) << "the new one gains a reference";
	EXPECT_EQ(a->ops, &hooked_ops);
	EXPECT_EQ(a->private_data, mapped_replacement);
	EXPECT_TRUE(rmap_lock_free()) << "an existing area was never hidden";

	/* A failed insertion keeps the area: the caller owns it. */
	plan = prepare_plan();
	plan.action.type = MMAP_ACTION_INSERT_KERNEL_PAGES;
	plan.action.kernel_pages = {AT, pages.data(), 2};
	// The override applies just where a failed area is unmapped. An existing area is kept, so the
	// caller gets the insertion's own -EBUSY.
	plan.action.error_code = -EAGAIN;
	host_insert_result = -EBUSY;
	EXPECT_EQ(mmap_prepare_apply_to_vma(&other, a), -EBUSY);
	host_insert_result = 0;
	EXPECT_EQ(area_at(AT), a);
	// A refusal by the file's hook returns before any field of the area is written.
	plan.result = -ENODEV;
	EXPECT_EQ(mmap_prepare_apply_to_vma(&other, a), -ENODEV);
}

TEST_F(Preparing, UnpreparedIoTypesAreRefusedOnCompletion)
{
	vm_area_struct *a = add_area(AT, 1, SHARED_RW);
	// The completion step is called directly, without the preparation that would have turned these
	// types into frame remaps. The keep argument is 1, so the area survives each refusal and can
	// be used again.
	for (u32 type : {MMAP_ACTION_IOREMAP_PFN, MMAP_ACTION_IOREMAP_PHYS}) {
		mmap_action action = {};
		action.type = type;
		EXPECT_EQ(mmap_action_complete_step(a, &action, 1), -EINVAL) << type;
	}
	mmap_action nothing = {};
	EXPECT_EQ(mmap_action_complete_step(a, &nothing, 1), 0);
}

} // namespace

namespace
{

using FrameRemap = AddressSpace;
// Shared, so that a remap may cover part of the area and leaves its page offset as set.
constexpr u32 SHARED_FRAMES =
    VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;

TEST_F(FrameRemap, IomapCountsThePagesOfTheRegionFromTheAreaOffset)
{
	/* 6000 bytes from 0x100 into frame 0xd000 touch 2 frames. */
	const struct {
		unsigned pages;
		u32 pgoff;
		int result;
		u32 first_frame;
	} cases[] = {
	    {2, 0, 0, 0xd000},  {3, 0, -EINVAL, 0}, {1, 1, 0, 0xd001},
	    {2, 1, -EINVAL, 0}, {1, 3, -EINVAL, 0},
	};
	// The areas lie 1 MB apart, so that the entries of one case cannot be taken for those of
	// another.
	unsigned long at = AT;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.pages << " pages at offset " << c.pgoff);
		vm_area_struct *a = add_area(at, c.pages, SHARED_FRAMES);
		a->pgoff = c.pgoff;
		EXPECT_EQ(vm_iomap_memory(a, 0x0d000100, 6000), c.result);
		for (unsigned i = 0; i < c.pages; i++) {
			// A refused region must leave the entries empty. Otherwise page i holds the first
			// frame plus i, with the area's own protection and the special bit.
			ppc_pte want = c.result ? 0
						: ((c.first_frame + i) << PAGE_SHIFT) |
						      a->page_prot | _PAGE_SPECIAL;
			EXPECT_EQ(entry_at(at + i * PAGE_SIZE), want) << "page " << i;
		}
		at += 0x100000;
	}
	vm_area_struct *a = add_area(at, 1, SHARED_FRAMES);
	// The start lies 100 bytes under the highest address, so adding 200 goes past the top.
	EXPECT_EQ(vm_iomap_memory(a, ~0ull - 100, 200), -EINVAL) << "a wrapping region";
}

TEST_F(FrameRemap, ALiveEntryStopsTheRemapAndOnlyItsOwnEntriesGo)
{
	vm_area_struct *a = add_area(AT, 4, SHARED_FRAMES);
	ASSERT_EQ(remap_pfn_range(a, AT + 2 * PAGE_SIZE, 0xe000, PAGE_SIZE, a->page_prot), 0);
	ppc_pte live = entry_at(AT + 2 * PAGE_SIZE);
	// The remap fills the first two pages, meets the live entry at the third and stops. It then
	// takes back its own two entries, leaves the one it found, and does not reach the fourth.
	EXPECT_EQ(remap_pfn_range(a, AT, 0xd000, 4 * PAGE_SIZE, a->page_prot), -EBUSY);
	EXPECT_EQ(entry_at(AT), 0u);
	EXPECT_EQ(entry_at(AT + PAGE_SIZE), 0u);
	EXPECT_EQ(entry_at(AT + 2 * PAGE_SIZE), live) << "the entry found is left alone";
	EXPECT_EQ(entry_at(AT + 3 * PAGE_SIZE), 0u);
	EXPECT_EQ(a->flags & (VM_IO | VM_PFNMAP), VM_IO | VM_PFNMAP);

	/* Kernel pages are refused in a raw-frame area. */
	page *p = pfn_to_page(zero_page_pfn);
	unsigned long count = 1;
	// The earlier remap marked the area as raw frames, and that mark excludes the mixed one, so
	// the insertion must fail without setting it.
	EXPECT_EQ(vma_insert_pages(a, AT, &p, &count), -EINVAL);
	EXPECT_FALSE(a->flags & VM_MIXEDMAP);
}

TEST_F(FrameRemap, ACopyOnWriteAreaIsRemappedOnlyWhole)
{
	vm_area_struct *a = add_area(AT, 2, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
	// Half of a copy-on-write area is refused, since one page offset can describe the frames just
	// when they run through the whole area.
	EXPECT_EQ(remap_pfn_range(a, AT, 0xd000, PAGE_SIZE, a->page_prot), -EINVAL);
	EXPECT_EQ(entry_at(AT), 0u);
	EXPECT_EQ(remap_pfn_range(a, AT, 0xd000, 2 * PAGE_SIZE, a->page_prot), 0);
	// Page n of the area is expected at frame 0xd000 + n; a page found at another frame is a
	// private copy.
	EXPECT_EQ(a->pgoff, 0xd000u) << "private copies are told from the frames by the offset";
}

} // namespace
