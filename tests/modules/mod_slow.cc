/*
 * Test module "slow": its initialisation sleeps, so that a second load of
 * the same file, or a module using its export, arrives while it is still
 * running.
 */
#include <norva/module_def.h>
#include <norva/timer.h>

extern "C" int slow_value(void)
{
	return 5;
}
KERNEL_EXPORT(slow_value);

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
