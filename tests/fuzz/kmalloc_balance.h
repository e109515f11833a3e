/*
 * The hosted allocator keeps every kmalloc block in its own table, so a
 * block the kernel code forgets is still reachable and no leak report
 * comes from the sanitizer. A target whose parser must free everything an
 * input made holds one of these over the input: the input stops the
 * target when it leaves more kmalloc blocks than it found.
 * kmalloc_balanced runs the parser twice and measures the second run, for
 * parsers whose first use of an algorithm may make its cached instance
 * (more runs before the measured one where caches replace what an earlier
 * run cached).
 * The blocks an input left are described with the stacks that allocated
 * them.
 */
#pragma once

#include <cstdio>
#include <cstdlib>

#include <sanitizer/asan_interface.h>

#include <asm/host_slab.h>

struct kmalloc_balance {
	size_t before = host_kmalloc_in_use();
	unsigned long serial = host_kmalloc_serial();
	kmalloc_balance() = default;
	kmalloc_balance(const kmalloc_balance &) = delete;
	kmalloc_balance &operator=(const kmalloc_balance &) = delete;
	~kmalloc_balance()
	{
		size_t after = host_kmalloc_in_use();
		if (after > before) {
			fprintf(stderr,
				"kernel memory leak: %zu kmalloc blocks left by this input\n",
				after - before);
			host_kmalloc_each_since(serial, [](const void *block, size_t size) {
				fprintf(stderr, "a block of %zu bytes, allocated since:\n", size);
				__asan_describe_address(const_cast<void *>(block));
			});
			abort();
		}
	}
};

template <class F>
void kmalloc_balanced(F run, int before = 1)
{
	while (before-- > 0)
		run();
	kmalloc_balance balance;
	run();
}
