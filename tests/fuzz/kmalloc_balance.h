/*
 * The hosted allocator keeps every kmalloc block in its own table, so a
 * block the kernel code forgets is still reachable and no leak report
 * comes from the sanitizer. A target whose parser must free everything an
 * input made holds one of these over the input: the input stops the
 * target when it leaves more kmalloc blocks than it found.
 * kmalloc_balanced runs the parser twice and measures the second run, for
 * parsers whose first use of an algorithm may make its cached instance.
 */
#pragma once

#include <cstdio>
#include <cstdlib>

#include <asm/host_slab.h>

struct kmalloc_balance {
	size_t before = host_kmalloc_in_use();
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
			abort();
		}
	}
};

template <class F>
void kmalloc_balanced(F run)
{
	run();
	kmalloc_balance balance;
	run();
}
