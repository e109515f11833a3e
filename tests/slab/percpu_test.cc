/* The per-CPU area allocator over a boot chunk of host memory. */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <norva/gfp.h>
#include <norva/percpu.h>

#include "../../lib/printk_capture.h"
#include "../../mm/percpu_internal.h"

namespace
{

class Percpu : public ::testing::Test
{
protected:
	void *mem = nullptr;
	void SetUp() override
	{
		INIT_LIST_HEAD(&pcpu_chunks);
		pcpu_atomic_failed = false;
		mem = aligned_alloc(4096, PCPU_UNIT_SIZE);
		pcpu_setup_boot_chunk(mem);
	}
	void TearDown() override { free(mem); }
	char *base() const { return static_cast<char *>(mem); }
};

TEST_F(Percpu, SizesAndAlignment)
{
	printk_capture log;
	struct {
		size_t size, align;
		bool ok;
	} cases[] = {{1, 1, true},      {4, 8, true},  {4, 12, false},
		     {32769, 4, false}, {0, 4, false}, {4, 8192, false}};
	for (auto &t : cases) {
		void *p = pcpu_alloc_noprof(t.size, t.align, false, GFP_KERNEL);
		EXPECT_EQ(p != nullptr, t.ok) << t.size << "/" << t.align;
		if (p)
			EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % t.align, 0u);
		free_percpu(p);
	}
	EXPECT_NE(log.text().find("illegal size (32772) or align (4)"), std::string::npos);
}

TEST_F(Percpu, WholeUnitThenAtomicFailure)
{
	printk_capture log;
	void *all = pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL);
	EXPECT_EQ(all, base());
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC), nullptr);
	EXPECT_TRUE(pcpu_atomic_failed);
	EXPECT_NE(log.text().find("atomic alloc failed, no space left"), std::string::npos);
	free_percpu(all);
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC), base());
}

/* Neighbouring areas keep their bounds when one of them goes. */
TEST_F(Percpu, FreeKeepsNeighboursAndRejectsInterior)
{
	auto *a = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	auto *b = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	ASSERT_EQ(b, a + 8);
	free_percpu(b);
	auto *c = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	ASSERT_EQ(c, b);
	free_percpu(a);
	/* a's space only, c stays */
	EXPECT_EQ(pcpu_alloc_noprof(12, 4, false, GFP_KERNEL), c + 8);
	auto *d = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	EXPECT_EQ(d, a);
	/* free the later of two neighbours first, then the earlier one */
	auto *e = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	auto *f = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	auto *g = static_cast<char *>(pcpu_alloc_noprof(8, 4, false, GFP_KERNEL));
	ASSERT_EQ(f, e + 8);
	int with_efg = pcpu_boot_chunk->bytes_free;
	free_percpu(f);
	free_percpu(e);
	EXPECT_EQ(pcpu_boot_chunk->bytes_free, with_efg + 16);
	EXPECT_EQ(pcpu_alloc_noprof(20, 4, false, GFP_KERNEL), g + 8);
	int before = pcpu_boot_chunk->bytes_free;
	free_percpu(c + 4); /* not the start of an area: nothing freed */
	EXPECT_EQ(pcpu_boot_chunk->bytes_free, before);
}

} // namespace
