/*
 * Test module "key_a": defines a static key (initially false) and a
 * static call with its trampoline, and exports them. Writing its "enable"
 * parameter counts the key up (1) or down (0); writing "target" retargets
 * the static call to the function of that number (1 or 2).
 */
#include <asm/static_call_site.h>
#include <norva/errno.h>
#include <norva/jump_label.h>
#include <norva/module_def.h>
#include <norva/sprintf.h>
#include <norva/static_call.h>

extern "C" {
DEFINE_STATIC_KEY_FALSE(key_a_switch);
STATIC_CALL_TRAMP_DEFINE(key_a_tramp);
static_call_target key_a_call = {nullptr, 0};

unsigned long key_a_one(void)
{
	return 1;
}
unsigned long key_a_two(void)
{
	return 2;
}
}
KERNEL_EXPORT(key_a_switch);
KERNEL_EXPORT(key_a_call);
KERNEL_EXPORT(key_a_tramp);

namespace
{

int number_of(const char *val)
{
	if ((val[0] == '0' || val[0] == '1' || val[0] == '2') && (!val[1] || val[1] == '\n'))
		return val[0] - '0';
	return -1;
}

int enable_set(const char *val, const kernel_param *)
{
	int n = number_of(val);
	if (n == 1)
		(void)static_key_slow_inc(&key_a_switch.key);
	else if (n == 0)
		static_key_slow_dec(&key_a_switch.key);
	else
		return -EINVAL;
	return 0;
}

int enable_get(char *buffer, const kernel_param *)
{
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%d\n",
			static_key_count_get(&key_a_switch.key));
}

int target_set(const char *val, const kernel_param *)
{
	int n = number_of(val);
	if (n != 1 && n != 2)
		return -EINVAL;
	__static_call_update(&key_a_call, key_a_tramp,
			     reinterpret_cast<void *>(n == 1 ? key_a_one : key_a_two));
	return 0;
}

int target_get(char *buffer, const kernel_param *)
{
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%d\n",
			key_a_call.func == reinterpret_cast<void *>(key_a_two) ? 2 : 1);
}

} // namespace

extern "C" {
const param_ops param_ops_key_switch = {0, enable_set, enable_get, nullptr};
const param_ops param_ops_call_target = {0, target_set, target_get, nullptr};
}

namespace
{
int enable, target;
} // namespace
MODULE_PARAM(enable, key_switch, 0644);
MODULE_PARAM(target, call_target, 0644);

namespace
{
int key_a_init(void)
{
	__static_call_update(&key_a_call, key_a_tramp, reinterpret_cast<void *>(key_a_one));
	return 0;
}
void key_a_exit(void) {}
} // namespace

MODULE_DEFINE(key_a, key_a_init, key_a_exit);
