/*
 * Rate limiting of repeated events (mostly messages): at most `burst`
 * events per `interval` jiffies; refused events are counted and their
 * number reported when the next interval starts.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/spinlock.h>

/* The suppressed count is not printed at interval starts (the owner prints it on release). */
#define RATELIMIT_MSG_ON_RELEASE 0x1
/* remaining and begin are valid. */
#define RATELIMIT_INITIALIZED 0x2

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST    10

struct ratelimit_state {
	spinlock lock;
	int interval;
	int burst;
	atomic_t remaining;
	atomic_t missed;
	unsigned flags;
	unsigned long begin;
};

#define RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, flags_init)               \
	{                                                                                     \
		.lock = __SPIN_LOCK_UNLOCKED(name.lock), .interval = (interval_init),         \
		.burst = (burst_init), .remaining = ATOMIC_INIT(0), .missed = ATOMIC_INIT(0), \
		.flags = (flags_init), .begin = 0                                             \
	}
#define RATELIMIT_STATE_INIT(name, interval, burst) \
	RATELIMIT_STATE_INIT_FLAGS(name, interval, burst, 0)
#define DEFINE_RATELIMIT_STATE(name, interval, burst) \
	ratelimit_state name = RATELIMIT_STATE_INIT(name, interval, burst)

extern "C" {
/* 1 to allow the event now, 0 to refuse it; func names the caller in the suppression report. */
int ___ratelimit(ratelimit_state *rs, const char *func);
}

#define __ratelimit(state) ___ratelimit(state, __func__)

/* A message limited per call site with the default interval and burst. */
#define printk_ratelimited(fmt, ...)                                           \
	({                                                                     \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, \
					      DEFAULT_RATELIMIT_BURST);        \
		__ratelimit(&_rs) ? _printk(fmt, ##__VA_ARGS__) : 0;           \
	})
#define pr_err_ratelimited(fmt, ...)    printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...)   printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_ratelimited(fmt, ...) printk_ratelimited(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...)   printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
