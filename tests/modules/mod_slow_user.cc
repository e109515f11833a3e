/*
 * Test module "slow_user": links to the export of "slow", so a load that
 * meets "slow" still initialising waits for it to finish.
 */
#include <norva/errno.h>
#include <norva/module_def.h>

extern "C" int slow_value(void);

namespace
{
int slow_user_init(void)
{
	return slow_value() == 5 ? 0 : -EINVAL;
}
void slow_user_exit(void) {}
} // namespace

MODULE_DEFINE(slow_user, slow_user_init, slow_user_exit);
