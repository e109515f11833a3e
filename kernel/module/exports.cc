/*
 * Kernel services exported to modules that are not exported beside their
 * definitions: the basic ones every module calls (messages, allocation,
 * memory and string helpers, sleeping, the read-write semaphores that
 * guard lists modules join), and the check sites' entry
 * points, which every WARN_ON, WARN and BUG_ON of module code reaches.
 */
#include <norva/bug.h>
#include <norva/export.h>
#include <norva/module.h>
#include <norva/rwsem.h>

KERNEL_EXPORT(_printk);
KERNEL_EXPORT(kfree);
KERNEL_EXPORT(__kmalloc_noprof);
KERNEL_EXPORT(memcpy);
KERNEL_EXPORT(memset);
KERNEL_EXPORT(msleep);
KERNEL_EXPORT(down_write);
KERNEL_EXPORT(up_write);
KERNEL_EXPORT(strcmp);
KERNEL_EXPORT(snprintf);
KERNEL_EXPORT(__request_module);
KERNEL_EXPORT(param_ops_int);
KERNEL_EXPORT(param_ops_charp);
KERNEL_EXPORT(__symbol_get);
KERNEL_EXPORT(__symbol_put);
KERNEL_EXPORT(module_put_by_address);
KERNEL_EXPORT(__module_put_and_kthread_exit);
KERNEL_EXPORT(bug_site_warn);
KERNEL_EXPORT(bug_site_fatal);
KERNEL_EXPORT(__warn_printk);
