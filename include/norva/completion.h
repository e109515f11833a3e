/*
 * Completions: a count of signals not yet consumed over a simple wait
 * queue. The count 0xffffffff means done for every present and future
 * waiter (complete_all) and is never changed by complete or a wait.
 */
#pragma once

#include <norva/swait.h>

#define COMPLETION_ALL_DONE 0xffffffffu

struct completion {
	u32 done_count;
	swait_queue_head swait;
};

#define COMPLETION_INIT(name)                                          \
	{                                                              \
		.done_count = 0, .swait = SWAIT_QUEUE_INIT(name.swait) \
	}
#define DEFINE_COMPLETION(name) completion name = COMPLETION_INIT(name)

static inline void completion_init(completion *x)
{
	x->done_count = 0;
	swait_queue_init(&x->swait);
}

static inline void completion_reinit(completion *x)
{
	x->done_count = 0;
}

extern "C" {
void complete(completion *x);
void complete_current_cpu(completion *x);
void complete_all(completion *x);
bool completion_try_wait(completion *x);
bool completion_done(completion *x);
void wait_for_completion(completion *x);
void wait_for_completion_io(completion *x);
[[nodiscard]] unsigned long wait_for_completion_io_timed(completion *x, unsigned long timeout);
[[nodiscard]] unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_interruptible(completion *x);
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(completion *x);
[[nodiscard]] long wait_for_completion_killable_timed(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_in_state(completion *x, unsigned state);
}
