/*
 * Test module "key_b": jump sites on key_a's static key, one of them in
 * its initialisation code, and call sites of key_a's static call. Its
 * parameters report the path each site takes ("on" or "off") and the value
 * its call sites return.
 */
#include <asm/static_call_site.h>
#include <norva/init.h>
#include <norva/jump_label.h>
#include <norva/module_def.h>
#include <norva/sprintf.h>
#include <norva/static_call.h>

extern "C" {
extern static_key_false key_a_switch;
extern static_call_target key_a_call;
extern u32 key_a_tramp[];
}

namespace
{

const char *init_seen = "?";

int path_get(char *buffer, const kernel_param *)
{
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%s\n",
			static_branch_unlikely(&key_a_switch) ? "on" : "off");
}

int init_path_get(char *buffer, const kernel_param *)
{
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%s\n", init_seen);
}

int call_get(char *buffer, const kernel_param *)
{
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%lu\n",
			static_call_site_run(&key_a_call, key_a_tramp));
}

int call_twice_get(char *buffer, const kernel_param *)
{
	/* A second site of the same call. */
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%lu\n",
			static_call_site_run(&key_a_call, key_a_tramp) * 10);
}

} // namespace

extern "C" {
const param_ops param_ops_site_path = {0, nullptr, path_get, nullptr};
const param_ops param_ops_init_site_path = {0, nullptr, init_path_get, nullptr};
const param_ops param_ops_call_site = {0, nullptr, call_get, nullptr};
const param_ops param_ops_call_site_tenfold = {0, nullptr, call_twice_get, nullptr};
}

namespace
{
int path, init_path, call, call_tenfold;
} // namespace
MODULE_PARAM(path, site_path, 0444);
MODULE_PARAM(init_path, init_site_path, 0444);
MODULE_PARAM(call, call_site, 0444);
MODULE_PARAM(call_tenfold, call_site_tenfold, 0444);

namespace
{
__init int key_b_init(void)
{
	init_seen = static_branch_unlikely(&key_a_switch) ? "on" : "off";
	return 0;
}
void key_b_exit(void) {}
} // namespace

MODULE_DEFINE(key_b, key_b_init, key_b_exit);
