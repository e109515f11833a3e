/*
 * The signal vocabulary the task record itself needs: signal numbers and
 * sets, a handler table entry and a pending queue. The rest of the signal
 * records are in signal.h.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

#define SIGNAL_COUNT 64

#define SIGHUP  1
#define SIGINT  2
#define SIGQUIT 3
#define SIGILL  4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS  7
#define SIGFPE  8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGSYS  31

/* Handler words of a signal action. */
#define SIGNAL_HANDLER_DEFAULT 0ul
#define SIGNAL_HANDLER_IGNORE  1ul

/* A 64-bit signal set: signal n is bit (n - 1) % 32 of word (n - 1) / 32. */
struct signal_set {
	u32 sig[2];
};
static_assert(sizeof(signal_set) == 8);

static inline void signal_set_add(signal_set *s, int sig)
{
	s->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
}

static inline void signal_set_del(signal_set *s, int sig)
{
	s->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32));
}

static inline bool signal_set_has(const signal_set *s, int sig)
{
	return s->sig[(sig - 1) / 32] & (1u << ((sig - 1) % 32));
}

static inline bool signal_set_empty(const signal_set *s)
{
	return !(s->sig[0] | s->sig[1]);
}

/* One handler table entry (20 bytes). */
struct signal_action {
	unsigned long handler;
	u32 flags;
	u32 restorer;
	signal_set mask;
};
static_assert(sizeof(signal_action) == 20);

/* A pending queue: queued records in arrival order and the set they make. */
struct pending_signals {
	list_head list;
	signal_set signal;
};
