/* What the terminal layer's files share and nothing outside uses. */
#pragma once

#include <norva/bug.h>
#include <norva/err.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/tty.h>

static inline bool tty_flag_test(const tty *t, unsigned bit)
{
	return __atomic_load_n(&t->flags, __ATOMIC_ACQUIRE) & (1ul << bit);
}
static inline void tty_flag_set(tty *t, unsigned bit)
{
	__atomic_fetch_or(&t->flags, 1ul << bit, __ATOMIC_ACQ_REL);
}
static inline void tty_flag_clear(tty *t, unsigned bit)
{
	__atomic_fetch_and(&t->flags, ~(1ul << bit), __ATOMIC_ACQ_REL);
}
static inline bool tty_flag_test_and_clear(tty *t, unsigned bit)
{
	return __atomic_fetch_and(&t->flags, ~(1ul << bit), __ATOMIC_ACQ_REL) & (1ul << bit);
}

/* Characters one read call asks the discipline for, and the write pieces. */
constexpr size_t TTY_READ_CHUNK = 64;
constexpr size_t TTY_WRITE_CHUNK = 2048, TTY_LARGE_WRITE_CHUNK = 65536;

/* A file's tty private record, and whether the file was hung up. */
tty_open_file *tty_file_record(file *f);
bool tty_file_hung_up(file *f);
/* Non-blocking: opened with O_NONBLOCK, or the discipline is changing. */
bool tty_file_nonblocking(file *f);

extern "C" {
int tty_n_null_init(void);
/* The file flag bits the terminal layer reads (the open flags of the file). */
u32 tty_file_flags(file *f);
}

constexpr u32 TTY_O_RDWR = 0x2, TTY_O_NONBLOCK = 0x800, TTY_O_NOCTTY = 0x100;

/* Calls fn for each process of the session (task-list lock held). */
template <typename F>
void session_for_each(pid *session, F fn)
{
	if (!session)
		return;
	for (list_head *n = session->tasks[PIDTYPE_SID].next; n != &session->tasks[PIDTYPE_SID];
	     n = n->next)
		fn(static_cast<task_struct *>(record_of(n, task_head, pid_links[PIDTYPE_SID])));
}
