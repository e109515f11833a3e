/*
 * For the certificate and key targets: the crypto tests' algorithms with
 * RSA, its padding templates and SHA-256, so that signatures are checked
 * as the kernel checks them, over page memory whose page records cover the
 * whole address space. The kernel takes the page record of every buffer it
 * gives a scatter list (a signature's buffer among them) and kmalloc's
 * blocks come from the host heap here, outside the allocator's pages: with
 * a map of the allocator's pages alone, such a record would lie outside
 * the map. Every page but the allocator's is reserved, as memory the
 * kernel does not hand out.
 */
#pragma once

#include "../../lib/test_errno.h"

#include "../../crypto/test_fixture.h"

#include "../../crypto/rsa/rsa_internal.h"

inline void crypto_world_memory()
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

inline void crypto_world_once()
{
	static bool ready;
	if (ready)
		return;
	ready = true;
	crypto_world_memory();
	crypto_test_algorithms();
	if (crypto_rsa_register() || crypto_sha256_register())
		__builtin_trap();
}
