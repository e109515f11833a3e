/*
 * Test module "slow": its initialisation sleeps, so that a second load of
 * the same file arrives while the first is still running.
 */
#include <norva/module_def.h>
#include <norva/timer.h>

namespace
{
int slow_init(void)
{
	msleep(100);
	return 0;
}
void slow_exit(void) {}
} // namespace

MODULE_DEFINE(slow, slow_init, slow_exit);
