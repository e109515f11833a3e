/*
 * Timer descriptors: an anonymous-inode file carrying one timer, readable
 * with the count of its expirations since the last read.
 */
#pragma once

#include <norva/alarmtimer.h>
#include <norva/hrtimer.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/types.h>
#include <norva/wait.h>

struct file;
struct seq_file;

struct timerfd_state {
	union {
		hrtimer timer;
		alarmtimer_alarm alarm;
	};
	ktime_t interval;
	ktime_t real_offset; /* KTIME_MAX: the clock was set */
	waitqueue_head wqh;
	u64 ticks;
	s32 clockid;
	u16 expired;
	u16 settime_flags;
	rcu_callback rcu;
	list_head cancel_link;
	u8 might_cancel;
};

extern "C" {
/* Calls 306, 411, 410, 311 and 312. */
[[nodiscard]] long timerfd_create_call(s32 clockid, u32 flags);
[[nodiscard]] long timerfd_settime64_call(int fd, u32 flags, const void *unew, void *uold);
[[nodiscard]] long timerfd_gettime64_call(int fd, void *ucur);
[[nodiscard]] long timerfd_settime32_call(int fd, u32 flags, const void *unew, void *uold);
[[nodiscard]] long timerfd_gettime32_call(int fd, void *ucur);
/* The real-time clock was set: cancel-on-set descriptors are told. */
void timerfd_clocks_changed(void);
/* After a resume: the same scan from the system work queue. */
void timerfd_resume_work(void);
void timerfd_show_fdinfo(seq_file *m, file *f);
}
