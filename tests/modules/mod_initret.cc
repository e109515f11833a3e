/*
 * Test module "initret": its initialisation returns its "result"
 * parameter. Before that it checks that a weak undefined symbol was left
 * at 0, and calls a function of the per-function section ".text.init_x":
 * core text despite the ".init" in its name, so its far calls to the
 * kernel take the core trampolines.
 */
#include <norva/errno.h>
#include <norva/module_def.h>
#include <norva/sprintf.h>

extern "C" [[gnu::weak]] int initret_nowhere(void);

namespace
{
int result;
} // namespace
MODULE_PARAM(result, int, 0444);

namespace
{
[[gnu::section(".text.init_x"), gnu::noinline]] int result_text(char *buf, size_t size)
{
	return snprintf(buf, size, "%d", result);
}

int initret_init(void)
{
	if (&initret_nowhere != nullptr)
		return -EINVAL;
	char text[16];
	if (result_text(text, sizeof(text)) <= 0 || text[0] == '\0')
		return -EINVAL;
	return result;
}
void initret_exit(void) {}
} // namespace

MODULE_DEFINE(initret, initret_init, initret_exit);
