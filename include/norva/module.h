/*
 * Loadable modules: the pins on the module that owns an operation table
 * and the request to load one. A null module is the kernel itself, which
 * is always pinned.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/errno.h>

struct module;

extern "C" {
/* Takes a reference unless the module is going or unused; true for null. */
bool try_module_get(module *mod);
/* Takes a reference the caller knows can be taken. */
void __module_get(module *mod);
/* Drops a reference; below 1 it warns and changes nothing. */
void module_put(module *mod);
}

/* Asks user space to load a module; non-zero when that failed. */
__printf(2, 3) static inline int __request_module(bool, const char *, ...)
{
	return -ENOENT;
}

extern "C" {
/* The loaded-modules line of the oops, warning and scheduling-while-atomic reports. */
void module_print_loaded(void);
}
