/*
 * Test module A (out of tree): an int and a string parameter, an
 * initialisation and an exit function that log their call, and two
 * exports, one of them in a namespace.
 */
#include <norva/module_def.h>
#include <norva/printk.h>

extern "C" {
int mod_a_answer(void)
{
	return 42;
}
int mod_a_secret(void)
{
	return 7;
}
}
KERNEL_EXPORT(mod_a_answer);
KERNEL_EXPORT_NS(mod_a_secret, "NORVA_TEST");

namespace
{
int answer = 1;
char *greeting;
} // namespace
MODULE_PARAM(answer, int, 0644);
MODULE_PARAM(greeting, charp, 0444);

namespace
{
int mod_a_init(void)
{
	pr_info("A: initialised\n");
	return 0;
}
void mod_a_exit(void)
{
	pr_info("A: leaving\n");
}
} // namespace

MODULE_DEFINE(A, mod_a_init, mod_a_exit);
