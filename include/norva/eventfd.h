/*
 * Event counters: an anonymous-inode file holding an unsigned 64-bit
 * count that writers add to and readers take, readable while non-zero.
 * The kernel side signals counters named by asynchronous I/O.
 */
#pragma once

#include <norva/types.h>
#include <norva/wait.h>

struct file;
struct seq_file;

constexpr u32 EVENTFD_SEMAPHORE = 0x1;
constexpr u32 EVENTFD_FLAGS = 0x80801;
/* The task flag of a task inside a counter's wake-up (a bit no other task flag uses). */
#define TASK_FLAG_EVENTFD_WAKE 0x02000000u

struct eventfd_counter {
	atomic_t refs;
	waitqueue_head wqh;
	u64 count;
	u32 flags;
	int id;
};

extern "C" {
/* Calls 314 and 307. */
[[nodiscard]] long eventfd2_call(u32 initval, u32 flags);
[[nodiscard]] long eventfd_call(u32 initval);
/* The kernel side: lookups take a reference (-EBADF, -EINVAL for another kind of file). */
[[nodiscard]] eventfd_counter *eventfd_ctx_fdget(int fd);
[[nodiscard]] eventfd_counter *eventfd_ctx_fileget(file *f);
void eventfd_signal_mask(eventfd_counter *ctx, u32 mask);
void eventfd_ctx_put(eventfd_counter *ctx);
/* The descriptor-information text. */
void eventfd_show_fdinfo(seq_file *m, file *f);
}
