/*
 * For the crypto framework's host tests: page memory for scatter lists, the
 * built-in algorithms and templates, and a builder in the crypto manager's
 * place that runs the probe in the requesting thread (the host tests make
 * no kernel threads; the booted kernel runs the real probe thread).
 */
#pragma once

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include <asm/linear_map.h>
#include <norva/crypto/api.h>
#include <norva/gfp.h>
#include <norva/interrupt.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>

#include "builtin.h"
#include "internal.h"
#include "test_builder.h"

/* The built-in algorithms and templates over page memory already set up, once per program. */
inline void crypto_test_algorithms()
{
	static bool ready;
	if (ready)
		return;
	ready = true;
	/* Work queues take the instances' deferred frees (no worker runs them here). */
	kmem_cache_init();
	radix_tree_boot_init();
	bit_waitqueues_init();
	softirq_start_early();
	workqueue_start_early();
	static notifier_entry builder = {crypto_test_builder, nullptr, 0};
	ASSERT_EQ(crypto_notifier_register(&builder), 0);
	ASSERT_EQ(crypto_ecb_template_register(), 0);
	ASSERT_EQ(crypto_cbc_template_register(), 0);
	ASSERT_EQ(crypto_aes_family_register(), 0);
	ASSERT_EQ(crypto_lzo_register(), 0);
	ASSERT_EQ(crypto_lzo_rle_register(), 0);
}

/*
 * Page memory whose page records cover the whole address space. The
 * kernel takes the page record of every buffer it gives a scatter list (a
 * signature's buffer among them) and kmalloc's blocks come from the host
 * heap here, outside the allocator's pages: with a map of the allocator's
 * pages alone, such a record would lie outside the map. Every page but the
 * allocator's is reserved, as memory the kernel does not hand out.
 */
inline void crypto_test_memory()
{
	constexpr unsigned long pages = 16384; /* 64 MB, half of it the page records */
	constexpr phys_addr_t top = 0xfffff000;
	auto base = reinterpret_cast<uintptr_t>(aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE));
	if (!base)
		__builtin_trap();
	const phys_addr_t end = phys_addr_t(base + pages * PAGE_SIZE);
	host_linear_offset = 0;
	memblock_reset();
	/* Page 0 stays out: a null pointer is no page of memory. */
	if (memblock_add(PAGE_SIZE, top - PAGE_SIZE) ||
	    memblock_reserve(PAGE_SIZE, phys_addr_t(base) - PAGE_SIZE) ||
	    memblock_reserve(end, top - end))
		__builtin_trap();
	memory_set_up(top >> PAGE_SHIFT);
	memory_core_set_up();
}

/* Page memory and the built-in algorithms, once per test program. */
inline void crypto_test_world()
{
	static bool ready;
	if (ready)
		return;
	ready = true;
	crypto_test_memory();
	crypto_test_algorithms();
}

/* A buffer of page memory (addressable through scatter lists), zeroed. */
inline u8 *crypto_test_pages(size_t bytes)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	auto *p = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL | __GFP_ZERO, order));
	EXPECT_NE(p, nullptr);
	return p;
}

inline void crypto_test_pages_free(u8 *p, size_t bytes)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	free_pages(reinterpret_cast<unsigned long>(p), order);
}

/* A list over pieces of buf of the given lengths, in order. */
inline void crypto_test_sg(std::vector<scatterlist> &sg, u8 *buf, std::vector<u32> lengths)
{
	sg.assign(lengths.size(), scatterlist{});
	sg_init_table(sg.data(), unsigned(sg.size()));
	for (size_t i = 0; i < lengths.size(); i++) {
		sg_set_page(&sg[i], virt_to_page(buf), lengths[i],
			    u32(reinterpret_cast<uintptr_t>(buf) % PAGE_SIZE));
		buf += lengths[i];
	}
}
