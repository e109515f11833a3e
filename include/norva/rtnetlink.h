/*
 * The routing-netlink lock: the mutex that serialises every configuration
 * change of the network code (devices, disciplines, addresses, routes).
 * Buffers freed under it can be deferred until it is released, and the
 * devices unregistered under it are finished (their last references
 * awaited, then freed) when it is released.
 */
#pragma once

#include <norva/printk.h>
#include <norva/types.h>

struct skbuff;

extern "C" {
void rtnl_lock(void);
void rtnl_unlock(void);
/* 1 when the lock was taken, 0 when it is busy. */
[[nodiscard]] int rtnl_trylock(void);
bool rtnl_is_locked(void);
/* Appends a chain (first to last, linked through next) to the buffers freed at unlock. */
void rtnl_defer_free_skbs(skbuff *first, skbuff *last);
/* Waits for the devices unregistered so far to lose their last references, and frees them. */
void netdev_run_todo(void);
}

/* A warning once per site when the routing-netlink lock is not held; the operation goes on. */
#define ASSERT_RTNL()                                                                     \
	do {                                                                              \
		static bool rtnl_warned_;                                                 \
		if (!rtnl_is_locked() && !rtnl_warned_) {                                 \
			rtnl_warned_ = true;                                              \
			_printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, \
				__LINE__);                                                \
		}                                                                         \
	} while (0)
