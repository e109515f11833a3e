/*
 * Fake register blocks for the host tests. A test registers a block for a
 * range of device addresses; every access through the register accessors
 * reaches its callbacks (or, without callbacks, plain backing words) and is
 * appended to a log that the test can compare with the expected sequence.
 * An access outside every block aborts the test.
 */
#pragma once

#include <norva/types.h>

struct host_mmio_ops {
	u32 (*read)(void *ctx, u32 offset, unsigned size);
	void (*write)(void *ctx, u32 offset, unsigned size, u32 val);
};

struct host_mmio_access {
	uintptr_t addr;
	u8 size;
	bool write;
	u32 value;
};

/* A block with callbacks; ops = nullptr gives a block of plain backing words. */
extern "C" int host_mmio_register(uintptr_t base, size_t len, const host_mmio_ops *ops, void *ctx);
extern "C" void host_mmio_unregister(uintptr_t base);
/* Backing value of a plain block (for setting up and checking registers). */
extern "C" u32 host_mmio_peek(uintptr_t addr, unsigned size);
extern "C" void host_mmio_poke(uintptr_t addr, unsigned size, u32 val);

extern "C" size_t host_mmio_log_count(void);
extern "C" const host_mmio_access *host_mmio_log_entry(size_t index);
extern "C" void host_mmio_log_clear(void);
