/*
 * The preemption count on the console until the scheduler brings its own:
 * one word, as the one processor needs. Spin locks (the zone lock above
 * all) and the rate limits raise and lower it.
 */
#include <norva/preempt.h>

namespace
{
int boot_preempt_count;
}

extern "C" {

void preempt_count_add(int val)
{
	boot_preempt_count += val;
}

void preempt_count_sub(int val)
{
	boot_preempt_count -= val;
}

int preempt_count(void)
{
	return boot_preempt_count;
}

} // extern "C"
