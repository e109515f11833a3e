/* Nothing to observe on the console when a pointer is published. */
#pragma once

#define arch_rcu_published() \
	do {                 \
	} while (0)
