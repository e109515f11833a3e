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

/* The kernel form of the signal information record (32 bytes). */
struct signal_info {
	s32 signo;
	s32 errno_value;
	s32 code;
	union {
		struct {
			s32 pid;
			u32 uid;
			s32 value; /* the real-time layout's value word */
		} kill;
		struct {
			s32 pid;
			u32 uid;
			s32 status;
			s32 utime;
			s32 stime;
		} child;
		struct {
			u32 addr;
			s32 trapno;
		} fault;
		struct {
			s32 band;
			s32 fd;
		} poll;
		struct {
			s32 tid;
			s32 overrun;
			s32 value;
		} timer;
		struct {
			u32 call_addr; /* the saved instruction pointer of the call */
			s32 nr;
			u32 arch;
		} sys;
		u32 words[5];
	};
};
static_assert(sizeof(signal_info) == 32);

/* A queued signal (48 bytes). */
struct sigqueue {
	list_head list;
	u32 flags; /* SIGQUEUE_IN_TIMER */
	signal_info info;
	struct ucounts *ucounts_ref;
};
#define SIGQUEUE_IN_TIMER 0x1u
static_assert(sizeof(struct sigqueue) == 48 || sizeof(void *) != 4);

/* Codes of signal_info. */
#define SIGINFO_USER   0
#define SIGINFO_KERNEL 0x80
/* The bad-system-call code of a filter's verdict. */
#define SIGINFO_SYS_SECCOMP 1
#define SIGINFO_QUEUE       (-1)
#define SIGINFO_TIMER       (-2)
#define SIGINFO_MESGQ       (-3)
#define SIGINFO_ASYNCIO     (-4)
#define SIGINFO_SIGIO       (-5)
#define SIGINFO_TKILL       (-6)
#define SIGINFO_DETHREAD    (-7)
#define SIGINFO_ASYNCNL     (-60)
#define SIGNAL_FIRST_RT     32
