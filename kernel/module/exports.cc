/*
 * Kernel services exported to modules that are not exported beside their
 * definitions: the basic ones every module calls (messages, allocation,
 * memory and string helpers, sleeping).
 */
#include <norva/export.h>

KERNEL_EXPORT(_printk);
KERNEL_EXPORT(kfree);
KERNEL_EXPORT(__kmalloc_noprof);
KERNEL_EXPORT(memcpy);
KERNEL_EXPORT(memset);
KERNEL_EXPORT(msleep);
KERNEL_EXPORT(strcmp);
KERNEL_EXPORT(snprintf);
KERNEL_EXPORT(__request_module);
KERNEL_EXPORT(param_ops_int);
KERNEL_EXPORT(param_ops_charp);
