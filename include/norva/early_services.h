/*
 * Services of other subsystems that the library calls before those
 * subsystems exist, in their least form (lib/early_services.cc). Each goes
 * when its owner supplies the real one.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>

struct task_struct;
struct path;
struct device;
struct file;

extern "C" {
/* The call trace of a task (null = current) from a stack pointer (0 = current). */
void ppc_show_stack(task_struct *task, unsigned long *sp, const char *log_lvl);

/*
 * Copies between user and kernel memory; the bytes not copied. The copy
 * from user zero-fills what it could not copy.
 */
[[nodiscard]] unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long _copy_to_user(void *to, const void *from, unsigned long n);

/* Copies of strings in kmalloc memory, or null. */
char *kstrdup(const char *s, gfp_mask gfp);
char *kstrndup(const char *s, size_t max, gfp_mask gfp);

/*
 * The path name of a mount point and directory entry, built at the end of
 * buf: its start, or an error pointer.
 */
char *d_path(const path *path, char *buf, int buflen);
/*
 * Copies the name at p down to s (p lies inside the same buffer, at or
 * behind s), escaping the characters of esc as backslash and three octal
 * digits; the end of the copy, or null when it would overtake p.
 */
char *mangle_path(char *s, const char *p, const char *esc);

/* Registers an action run when the device is released: 0 or -ENOMEM. */
[[nodiscard]] int __devm_add_action(device *dev, void (*action)(void *), void *data,
				    const char *name);

/* Copies from a buffer of `available` bytes at *pos into to: the count, 0 at the end, -EINVAL. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
				size_t available);

/*
 * The page cache of a file, one folio (PAGE_CACHE_FOLIO_SIZE bytes) at a
 * time: the folio's data or an error pointer (-EFAULT when it is not in
 * memory and may_wait is false); each successful get is put back.
 */
#define PAGE_CACHE_FOLIO_SIZE size_t(4096)
const void *page_cache_folio_get(file *f, u64 index, bool may_wait);
void page_cache_folio_put(const void *folio);

/* Prints the work-queue worker description when the task is a worker. */
void workqueue_print_worker_info(const char *log_lvl, task_struct *task);

/* Identity of the running task for reports. */
const char *early_task_comm(void);
int early_task_pid(void);
unsigned early_task_uid(void);

/* The kernel's release and version texts and its preemption model. */
extern const char kernel_release[];
extern const char kernel_version[];
extern const char kernel_preempt_model[];

/* The tick counter (HZ = 1000); it stands still until the tick exists. */
extern volatile unsigned long jiffies;
}

#define HZ 1000
