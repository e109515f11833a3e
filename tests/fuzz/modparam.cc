/*
 * Module parameters, as a module's argument string sets them at load: the
 * words of the string against a table of one parameter of each type
 * (numbers of every width, the two booleans, string pointers, a
 * fixed-buffer string, arrays of numbers and of strings), then each value
 * shown as its settings file shows it, and freed as at unload.
 */
#include "kmalloc_balance.h"
#include "../../lib/test_errno.h"

#include <string>

#include <norva/err.h>
#include <norva/moduleparam.h>
#include <norva/param_sysfs.h>

namespace
{

u8 byte_value;
s16 short_value;
u16 ushort_value;
int int_value, bool_int_value;
unsigned uint_value;
unsigned long ulong_value;
u64 ullong_value;
bool bool_value;
const char *charp_value;
char string_buffer[16];
param_string_desc string_desc = {sizeof(string_buffer), string_buffer};
int int_elems[4];
unsigned int_count;
param_array_desc int_array = {4, sizeof(int), &int_count, &param_ops_int, int_elems};
const char *charp_elems[3];
param_array_desc charp_array = {3, sizeof(const char *), nullptr, &param_ops_charp, charp_elems};

const kernel_param params[] = {
    {"byte", nullptr, &param_ops_byte, 0644, 0, 0, &byte_value},
    {"short", nullptr, &param_ops_short, 0644, 0, 0, &short_value},
    {"ushort", nullptr, &param_ops_ushort, 0644, 0, 0, &ushort_value},
    {"int", nullptr, &param_ops_int, 0644, 0, 0, &int_value},
    {"uint", nullptr, &param_ops_uint, 0644, 0, 0, &uint_value},
    {"ulong", nullptr, &param_ops_ulong, 0644, 0, 0, &ulong_value},
    {"ullong", nullptr, &param_ops_ullong, 0644, 0, 0, &ullong_value},
    {"flag", nullptr, &param_ops_bool, 0644, 0, 0, &bool_value},
    {"flag_int", nullptr, &param_ops_bool_int, 0644, 0, 0, &bool_int_value},
    {"name", nullptr, &param_ops_charp, 0644, 0, 0, &charp_value},
    {"label", nullptr, &param_ops_string, 0644, 0, 0, &string_desc},
    {"list", nullptr, &param_array_ops, 0644, 0, 0, &int_array},
    {"names", nullptr, &param_array_ops, 0644, 0, 0, &charp_array},
    {"risky", nullptr, &param_ops_int, 0644, 0, KERNEL_PARAM_FL_UNSAFE, &int_value},
};
constexpr unsigned params_count = sizeof(params) / sizeof(params[0]);

/* Words naming no parameter are ignored, as the module loader ignores them. */
int unknown_param(char *, char *, const char *, void *)
{
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	kmalloc_balance balance;
	std::string args(reinterpret_cast<const char *>(data), size);
	(void)params_parse_string("fuzz", args.data(), params, params_count, -32768, 32767, nullptr,
				  unknown_param);
	static char shown[KERNEL_PARAM_GET_SIZE];
	kernel_param_lock(nullptr);
	for (const kernel_param &kp : params)
		if (kp.ops->get(shown, &kp) > KERNEL_PARAM_GET_SIZE)
			__builtin_trap();
	kernel_param_unlock(nullptr);
	params_free_all(params, params_count);
	return 0;
}
