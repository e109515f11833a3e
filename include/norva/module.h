/*
 * Loadable modules: the pins on the module that owns an operation table
 * and the request to load one. This kernel is built without module
 * loading, so every table belongs to the kernel itself (a null owner), a
 * pin always holds and a load request fails at once.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/errno.h>

struct module;

static inline bool try_module_get(module *)
{
	return true;
}
static inline void __module_get(module *) {}
static inline void module_put(module *) {}

/* Asks user space to load a module; non-zero when that failed. */
__printf(2, 3) static inline int __request_module(bool, const char *, ...)
{
	return -ENOENT;
}

extern "C" {
/* The loaded-modules line of the oops, warning and scheduling-while-atomic reports. */
void module_print_loaded(void);
}
