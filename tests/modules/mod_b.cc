/*
 * Test module B (out of tree): its initialisation calls module A's export,
 * so B uses A while it is loaded.
 */
#include <norva/errno.h>
#include <norva/module_def.h>

extern "C" int mod_a_answer(void);

namespace
{
int mod_b_init(void)
{
	return mod_a_answer() == 42 ? 0 : -EINVAL;
}
void mod_b_exit(void) {}
} // namespace

MODULE_DEFINE(B, mod_b_init, mod_b_exit);
