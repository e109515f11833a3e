/* Decrement a counter, taking the lock only when it drops to zero. */
#pragma once

#include <norva/atomic.h>

extern "C" {
/*
 * True with the lock held (on this one processor: preemption disabled;
 * release with preempt_enable) when the counter dropped to 0, else false.
 */
[[nodiscard]] bool counter_dec_and_lock(atomic_t *counter);
}
