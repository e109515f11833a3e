/*
 * Event polling: one descriptor that waits for many. The calls, the
 * release of a watched file and the start-up of the caches and settings.
 */
#pragma once

#include <norva/types.h>

struct file;

/* The events word of a watch: the file's poll bits plus these private flags. */
#define EPOLL_EXCLUSIVE    0x10000000u
#define EPOLL_WAKEUP       0x20000000u
#define EPOLL_ONESHOT      0x40000000u
#define EPOLL_EDGE         0x80000000u
#define EPOLL_PRIVATE_BITS 0xF0000000u

/* Control operations. */
#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

/* The busy-poll parameter ioctls of an epoll file. */
#define EPOLL_IOC_SET_BUSY_POLL 0x80088A01u
#define EPOLL_IOC_GET_BUSY_POLL 0x40088A02u

/* One event as user space passes and receives it (native byte order). */
struct epoll_event_record {
	u32 events;
	u32 padding;
	u64 data;
} __attribute__((aligned(4)));
static_assert(sizeof(epoll_event_record) == 16);
static_assert(__builtin_offsetof(epoll_event_record, data) == 8);

struct epoll_busy_poll_params {
	u32 usecs;
	u16 budget;
	u8 prefer;
	u8 padding;
};
static_assert(sizeof(epoll_busy_poll_params) == 8);

extern "C" {
/* "max_user_watches". */
extern unsigned long epoll_max_user_watches;

/* Whether f is an epoll file. */
bool is_file_epoll(const file *f);
/* The final release of a watched file (its epoll pointer set): drops every watch of it. */
void epoll_release_file(file *f);
/* The caches and the setting; run at the fs level of start-up. */
void eventpoll_init(void);

/* Calls 236, 315, 237, 238, 303 and 441. */
[[nodiscard]] long epoll_create_call(int size);
[[nodiscard]] long epoll_create1_call(u32 flags);
[[nodiscard]] long epoll_ctl_call(int epfd, int op, int fd, epoll_event_record *event);
[[nodiscard]] long epoll_wait_call(int epfd, epoll_event_record *events, int maxevents,
				   int timeout);
[[nodiscard]] long epoll_pwait_call(int epfd, epoll_event_record *events, int maxevents,
				    int timeout, const void *sigmask, u32 sigsetsize);
[[nodiscard]] long epoll_pwait2_call(int epfd, epoll_event_record *events, int maxevents,
				     const void *timeout, const void *sigmask, u32 sigsetsize);
}
