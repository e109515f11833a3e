/*
 * The signal system calls (37, 173-177, 185, 208, 250, 322, 424) and the steps
 * they share with delivery and the signal return: the action change, the
 * blocked set, the alternate stack and waiting for a signal.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/signal.h>
#include <norva/types.h>

/* Target kinds of a send through a process handle (none: the handle's own kind). */
#define PIDFD_SEND_THREAD  0x1u
#define PIDFD_SEND_PROCESS 0x2u
#define PIDFD_SEND_PGROUP  0x4u
#define PIDFD_SEND_KINDS   0x7u

/* The kernel form of an alternate stack request. */
struct user_altstack_args {
	u32 base;
	u32 size;
	u32 flags;
};

extern "C" {
[[nodiscard]] int signal_change_action(int sig, const signal_action *new_action,
				       signal_action *old);
/* A kernel thread's own handler for sig (SIGNAL_HANDLER_DEFAULT or _IGNORE). */
void kernel_sigaction(int sig, unsigned long handler);
/* Reads a 128-byte user record and checks its tail: 0, -EFAULT or -E2BIG. */
[[nodiscard]] int signal_info_from_user(signal_info *info, unsigned long uinfo);
/* Writes the record in its 128-byte user form: 0 or -EFAULT. */
[[nodiscard]] int signal_info_to_user(unsigned long uinfo, const signal_info *info);
/* Installs the blocked set with SIGKILL and SIGSTOP removed. */
void signal_set_blocked(const signal_set *mask);
[[nodiscard]] int signal_altstack_change(const user_altstack_args *fresh, user_altstack_args *old,
					 unsigned long sp, unsigned long min_size);
/* A signal of which, waiting at most timeout_ns (none: forever); -EAGAIN or -EINTR. */
[[nodiscard]] int signal_wait_timed(const signal_set *which, signal_info *info,
				    const s64 *timeout_ns);

[[nodiscard]] long kill_call(int upid, int sig);
[[nodiscard]] long tkill_call(int tid, int sig);
[[nodiscard]] long tgkill_call(int tgid, int tid, int sig);
[[nodiscard]] long rt_sigqueueinfo_call(int tgid, int sig, unsigned long uinfo);
[[nodiscard]] long rt_tgsigqueueinfo_call(int tgid, int tid, int sig, unsigned long uinfo);
/* Call 424: a signal through a process handle; flags pick one target kind at most. */
[[nodiscard]] long pidfd_send_signal_call(int pidfd, int sig, unsigned long uinfo, unsigned flags);
[[nodiscard]] long rt_sigaction_call(int sig, unsigned long act, unsigned long oact,
				     unsigned long size);
[[nodiscard]] long rt_sigprocmask_call(int how, unsigned long set, unsigned long oset,
				       unsigned long size);
[[nodiscard]] long rt_sigpending_call(unsigned long set, unsigned long size);
[[nodiscard]] long rt_sigtimedwait_call(unsigned long set, unsigned long uinfo,
					unsigned long timeout, unsigned long size);
[[nodiscard]] long rt_sigtimedwait_time64_call(unsigned long set, unsigned long uinfo,
					       unsigned long timeout, unsigned long size);
[[nodiscard]] long sigaltstack_call(unsigned long fresh, unsigned long old);

/* Installs the set, sleeps until a signal is pending; -ERESTARTNOHAND. */
[[nodiscard]] long signal_suspend(const signal_set *set);
[[nodiscard]] long pause_call(void);
[[nodiscard]] long signal_call(int sig, unsigned long handler);
[[nodiscard]] long sigaction_old_call(int sig, unsigned long act, unsigned long oact);
[[nodiscard]] long sgetmask_call(void);
[[nodiscard]] long ssetmask_call(unsigned long mask);
[[nodiscard]] long sigsuspend_old_call(unsigned long mask);
[[nodiscard]] long sigpending_old_call(unsigned long set);
[[nodiscard]] long sigprocmask_old_call(int how, unsigned long set, unsigned long oset);
[[nodiscard]] long rt_sigsuspend_call(unsigned long set, unsigned long size);
}
