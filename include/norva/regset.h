/*
 * Register sets: how tracing and the core-dump writer see a task's
 * registers. The architecture describes its sets in one view; the helpers
 * here fetch a set into a kernel buffer or copy it out to user space.
 */
#pragma once

#include <norva/types.h>

struct task_struct;
struct regset;

/* The output window of a get operation: where to write and how much room is left. */
struct regset_out {
	void *buf;
	unsigned left;
};

/*
 * get: fill the window, return the room left (or a negative error).
 * set: write count bytes at byte position pos from the kernel buffer, or
 * when that is null from the user buffer; 0 or a negative error.
 */
using regset_get_fn = int (*)(task_struct *task, const regset *set, regset_out out);
using regset_set_fn = int (*)(task_struct *task, const regset *set, unsigned pos, unsigned count,
			      const void *kbuf, const void *ubuf);
using regset_active_fn = int (*)(task_struct *task, const regset *set);
using regset_writeback_fn = int (*)(task_struct *task, const regset *set, int immediate);

struct regset {
	regset_get_fn get;
	regset_set_fn set;
	regset_active_fn active;
	regset_writeback_fn writeback;
	unsigned n;
	unsigned size;
	unsigned align;
	unsigned bias;
	unsigned core_note_type;
	const char *core_note_name;
};

struct regset_view {
	const char *name;
	u16 machine;
	u8 flags;
	unsigned n;
	const regset *sets;
};

extern "C" {
/*
 * Fetch at most size bytes of the set (capped at its full size) into
 * *buf, or into a new zeroed buffer when *buf is null. The bytes produced,
 * or a negative error (nothing allocated is left behind then).
 */
[[nodiscard]] int regset_fetch_common(task_struct *task, const regset *set, unsigned size,
				      void **buf);
[[nodiscard]] int regset_fetch(task_struct *task, const regset *set, unsigned size, void *buf);
/* Into a new buffer that the caller frees with kvfree. */
[[nodiscard]] int regset_fetch_alloc(task_struct *task, const regset *set, unsigned size,
				     void **buf);
/* The index-th set of the view, at most size bytes of it, to user space: 0 or an error. */
[[nodiscard]] int regset_copy_to_user(task_struct *task, const regset_view *view, unsigned index,
				      unsigned size, void *to);
}
