/*
 * The readiness bits a file reports to pollers and passes as the key of
 * its wake-ups, as user space sees them.
 */
#pragma once

#include <norva/types.h>

struct file;
struct waitqueue_head;

constexpr u32 POLL_EVENT_IN = 0x1;
constexpr u32 POLL_EVENT_PRI = 0x2;
constexpr u32 POLL_EVENT_OUT = 0x4;
constexpr u32 POLL_EVENT_ERR = 0x8;
constexpr u32 POLL_EVENT_HUP = 0x10;
constexpr u32 POLL_EVENT_NVAL = 0x20;
constexpr u32 POLL_EVENT_RDNORM = 0x40;
constexpr u32 POLL_EVENT_RDBAND = 0x80;
constexpr u32 POLL_EVENT_WRNORM = 0x100;
constexpr u32 POLL_EVENT_WRBAND = 0x200;
constexpr u32 POLL_EVENT_MSG = 0x400;
constexpr u32 POLL_EVENT_RDHUP = 0x2000;
/* In a registration's key: the poller asks for busy polling; in a mask: the file supports it. */
constexpr u32 POLL_EVENT_BUSY_LOOP = 0x8000;
/* In a registration's key: the poller is edge-triggered. */
constexpr u32 POLL_EVENT_EDGE = 0x80000000u;

constexpr u32 POLL_READABLE = POLL_EVENT_IN | POLL_EVENT_RDNORM;
constexpr u32 POLL_WRITABLE = POLL_EVENT_OUT | POLL_EVENT_WRNORM;

/* A wake-up key carrying readiness bits. */
static inline void *poll_key(u32 bits)
{
	return reinterpret_cast<void *>(static_cast<unsigned long>(bits));
}

/*
 * What a file's poll operation receives: the callback that registers each
 * wait queue it may wake (none: do not register) and the events the caller
 * is interested in.
 */
struct poll_registration;
typedef void (*poll_queue_fn)(file *f, waitqueue_head *head, poll_registration *reg);
struct poll_registration {
	poll_queue_fn queue;
	u32 key;
};

static inline void poll_wait(file *f, waitqueue_head *head, poll_registration *reg)
{
	if (reg && reg->queue && head)
		reg->queue(f, head, reg);
}

/* The key a poll operation should look at (all events without a registration). */
static inline u32 poll_requested_events(const poll_registration *reg)
{
	return reg ? reg->key : ~0u;
}

extern "C" {
/* The network busy-poll setting in microseconds; 0 is off. */
extern unsigned busy_poll;
/* The slack of a poll sleep until end (monotonic): a share of the wait, at least the task's. */
u64 poll_slack_estimate(s64 end);
/* An absolute monotonic end time sec and nsec from now (0: do not block); -EINVAL when invalid. */
[[nodiscard]] int poll_timeout_from_relative(s64 *end, s64 sec, s64 nsec);
/*
 * A user signal mask of size bytes (none when null) installed for the call,
 * the old one saved for the return: 0, -EINVAL or -EFAULT.
 */
[[nodiscard]] int install_sigmask(const void *user_mask, u32 size, bool *installed);
/* The file's readiness: its poll operation, or IN|OUT|RDNORM|WRNORM without one. */
u32 vfs_poll(file *f, poll_registration *reg);

/* Calls 82, 142, 280, 413, 167, 281 and 414. */
[[nodiscard]] long old_select_call(const void *args);
[[nodiscard]] long select_call(int n, u32 *inp, u32 *outp, u32 *exp, void *tvp);
[[nodiscard]] long pselect6_time32_call(int n, u32 *inp, u32 *outp, u32 *exp, void *tsp, void *sig);
[[nodiscard]] long pselect6_call(int n, u32 *inp, u32 *outp, u32 *exp, void *tsp, void *sig);
[[nodiscard]] long poll_call(void *records, u32 count, int timeout_ms);
[[nodiscard]] long ppoll_time32_call(void *records, u32 count, void *tsp, const void *sigmask,
				     u32 sigsetsize);
[[nodiscard]] long ppoll_call(void *records, u32 count, void *tsp, const void *sigmask,
			      u32 sigsetsize);
}
