/*
 * Descriptor tables: the numbers a task uses for its open files, their
 * open and close-on-exec bits, the lowest-free allocation, growth, sharing
 * and copying, the lock-free lookups, and the descriptor calls.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/file.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>

#include <asm/current.h>

struct task_struct;

/* The slots of the table embedded in every fd_table. */
#define FD_FIRST_SLOTS 32u
/* The capacity of a first grown table. */
#define FD_FIRST_GROWTH 256u

struct fd_slot_table {
	u32 capacity;
	file **files;
	u32 *close_on_exec;
	u32 *open_bits;
	u32 *full_bits; /* one bit per word of open bits: that word is all ones */
	rcu_callback rcu;
};

struct fd_table {
	atomic_t users;
	u8 resizing;
	waitqueue_head resize_wait;
	fd_slot_table *slots;
	fd_slot_table first_slots;
	[[no_unique_address]] spinlock lock;
	u32 next_free GUARDED_BY(lock);
	u32 first_close_on_exec, first_open, first_full;
	file *first_files[FD_FIRST_SLOTS];
};

extern "C" {
/* The "files_cache"; start-up makes it once. */
void fd_table_cache_init(void);
[[nodiscard]] fd_table *fd_table_new(void);
/* A copy of old; a hole [first, last] (or null) leaves those numbers out. */
[[nodiscard]] fd_table *fd_table_dup(fd_table *old, const u32 *hole);
fd_table *fd_table_get(fd_table *t);
void fd_table_put(fd_table *t);
void task_files_exit(task_struct *t);
void fd_table_close_on_exec(fd_table *t);
/* Creation's share or copy of the caller's table for child t. */
[[nodiscard]] int fd_table_copy_for_fork(task_struct *t, u64 clone_flags);
[[nodiscard]] int fd_table_iterate(fd_table *t, u32 start,
				   int (*callback)(const void *data, file *f, u32 fd),
				   const void *data);

[[nodiscard]] int get_unused_fd_flags(u32 flags);
void put_unused_fd(u32 fd);
void fd_install(u32 fd, file *f);
[[nodiscard]] int close_fd(u32 fd);
file *fd_take_file(u32 fd);
void fd_set_cloexec(u32 fd, bool on);
bool fd_get_cloexec(u32 fd);
/* A copy of fd on the lowest free number at or above start: the number or a negative error. */
[[nodiscard]] long fd_dup_from(u32 fd, u32 start, u32 flags);
[[nodiscard]] int fd_replace(u32 fd, file *f, u32 flags);
[[nodiscard]] int fd_receive(file *f, int *user_fd, u32 flags);

file *fd_table_fget_rcu(fd_table *t, u32 fd, u32 mask);
file *fget(u32 fd);
file *fget_raw(u32 fd);
file *task_file_get(task_struct *t, u32 fd);
file *task_next_file(task_struct *t, u32 *fd);
/* The lookup of a table shared with other tasks: a counted reference. */
fd_ref fd_get_shared(fd_table *t, u32 fd, u32 mask);
}

/*
 * The light lookup of descriptor fd (0 when it names no file, or one
 * with a mode bit of mask): while the table is the caller's alone, the
 * file without a reference. Inline: every descriptor call starts here.
 */
static inline fd_ref fd_get_light(u32 fd, u32 mask)
{
	fd_table *t = get_current()->files;
	if (!t)
		return 0;
	if (atomic_read(&t->users) != 1)
		return fd_get_shared(t, fd, mask);
	fd_slot_table *s = t->slots;
	if (fd >= s->capacity)
		return 0;
	file *f = s->files[fd];
	if (!f || (f->mode & mask))
		return 0;
	return reinterpret_cast<fd_ref>(f);
}

static inline fd_ref fdget(u32 fd)
{
	return fd_get_light(fd, FM_PATH_ONLY);
}

static inline fd_ref fdget_raw(u32 fd)
{
	return fd_get_light(fd, 0);
}

extern "C" {
/* fdget, and the position lock of a shared file with the position-lock bit. */
fd_ref fdget_pos(u32 fd);
bool file_seek_needs_lock(const file *f);
file *file_get_rcu(file *const *slot);

/* Calls 41, 63, 316 and 436. */
[[nodiscard]] long dup_call(u32 fd);
[[nodiscard]] long dup2_call(u32 oldfd, u32 newfd);
[[nodiscard]] long dup3_call(u32 oldfd, u32 newfd, u32 flags);
/* Calls 55 and 204, least form: duplication and the close-on-exec flag. */
[[nodiscard]] long fcntl_call(u32 fd, u32 cmd, unsigned long arg);
[[nodiscard]] long fcntl64_call(u32 fd, u32 cmd, unsigned long arg);
[[nodiscard]] long close_range_call(u32 first, u32 last, u32 flags);
}
