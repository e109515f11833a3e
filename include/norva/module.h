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
/* An exported symbol's value with a reference on its owner, or null; __symbol_put drops it. */
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
/* Drops the reference held for a function got by __symbol_get; nothing for kernel text. */
void module_put_by_address(unsigned long addr);
/* Drops a reference and ends the calling kernel thread with code. */
[[noreturn]] void __module_put_and_kthread_exit(module *mod, int code);
}

extern "C" {
/*
 * Asks user space to load the module that provides a name: 0 or the
 * loader's exit status (with wait), or -ENOENT (no loader program),
 * -ENAMETOOLONG, -ETIME (no free slot), -ENOMEM or the helper's error.
 */
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
}

extern "C" {
/* The loaded-modules line of the oops, warning and scheduling-while-atomic reports. */
void module_print_loaded(void);
}
