/*
 * Deferred static keys: a key whose final disable waits for its timeout,
 * so that a key switched on and off in quick succession is rewritten at
 * most once per timeout.
 */
#pragma once

#include <norva/jump_label.h>
#include <norva/workqueue.h>

struct static_key_deferred {
	static_key key;
	unsigned long timeout;
	delayed_work_item work;
};
