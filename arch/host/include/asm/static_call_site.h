/*
 * Static-call sites in the host tests: the code cannot be patched, so a
 * site calls the key's current function, as a rewritten site would.
 */
#pragma once

#include <norva/compiler.h>

struct static_call_target;

static inline unsigned long static_call_site_run(static_call_target *key, void *)
{
	auto fn = reinterpret_cast<unsigned long (*)(void)>(*reinterpret_cast<void *const *>(key));
	return fn ? fn() : 0;
}

/* The trampoline is plain memory here. */
#define STATIC_CALL_TRAMP_DEFINE(name) alignas(32) u32 name[8]
