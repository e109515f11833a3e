/*
 * The mapping entry points of the memory utilities over a fake current
 * address space: the lock taken around the creation, population of what
 * asks for it, and the byte-offset form's checks before anything maps.
 */
#include "area_test_fixture.h"

#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mm_helpers.h>

namespace
{

constexpr unsigned long AT = 0x20000000;

struct CurrentMaps : CurrentSpace {
	void SetUp() override
	{
		CurrentSpace::SetUp();
		write_unlock(); /* the entry points take the lock themselves */
	}
};

TEST_F(CurrentMaps, AnonymousMemoryIsMappedAndPopulatedOnRequest)
{
	const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
	ASSERT_EQ(vm_mmap_by_pgoff(nullptr, AT, 0x2000, PROT_READ | PROT_WRITE, anon, 0), long(AT));
	EXPECT_EQ(entry_at(AT), 0u) << "not populated unless asked";
	ASSERT_EQ(vm_mmap_by_pgoff(nullptr, AT + 0x10000, 0x2000, PROT_READ | PROT_WRITE,
				   anon | MAP_POPULATE, 0),
		  long(AT + 0x10000));
	EXPECT_NE(entry_at(AT + 0x10000), 0u);
	EXPECT_NE(entry_at(AT + 0x11000), 0u);
	EXPECT_EQ(load_once(mm.map_lock.count_word), 0u) << "the lock is released";
	write_lock();
	EXPECT_EQ(areas().size(), 2u);
	write_unlock();
}

int prepare_nothing(vm_area_descriptor *)
{
	return 0;
}
constexpr file_ops preparing_ops = {.prepare_map = prepare_nothing};

TEST_F(CurrentMaps, AFileMapsAtItsPageOffset)
{
	file f = {};
	f.ops = &preparing_ops;
	f.mode = FM_READ;
	f.refs = 0x1000; /* the test's own file, never released */
	EXPECT_EQ(vm_mmap_by_offset(&f, AT, 0x1000, PROT_READ, MAP_PRIVATE, 0x1001), -EINVAL);
	ASSERT_EQ(vm_mmap_by_offset(&f, AT, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0x3000),
		  long(AT));
	write_lock();
	vm_area_struct *a = mm_find_vma_intersecting(&mm, AT, AT + 1);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->file, &f);
	EXPECT_EQ(a->pgoff, 3u);
	write_unlock();
}

} // namespace
