/*
 * The fake system-call layer under the host build of the user C library:
 * a break area in a host buffer, mappings from the host heap and a
 * descriptor whose reads come from a script of chunks.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct fake_kernel {
	uintptr_t brk_start, brk_cur, brk_limit;
	int brk_calls;
	int maps, unmaps;
	bool mmap_fails;
	uintptr_t last_unmap;
	size_t last_unmap_len;
	std::vector<std::string> read_chunks; /* what each read of descriptor 0 returns */
};

/* Resets the fake: a break area of `size` bytes, nothing mapped. */
fake_kernel &fake_kernel_reset(size_t size = 1 << 20);
