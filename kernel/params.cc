/*
 * Component parameters: the typed set operations and the argument-string
 * parser the command-line passes run.
 */
#include <asm/irqflags.h>
#include <norva/cmdline.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/moduleparam.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/ctype.h>

#include "printk/printk_internal.h"
#include "workqueue_internal.h"

extern "C" {
/* "initcall_debug": report every initialisation call. */
bool initcall_debug;
}

namespace
{

constexpr unsigned TAINT_USER = 6;

char dash_fold(char c)
{
	return c == '-' ? '_' : c;
}

int param_set_bool(const char *val, const kernel_param *kp)
{
	if (!val)
		val = "1";
	return kstrtobool(val, static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const kernel_param *kp)
{
	buffer[0] = *static_cast<bool *>(kp->arg) ? 'Y' : 'N';
	buffer[1] = '\n';
	buffer[2] = '\0';
	return 2;
}

int param_set_int(const char *val, const kernel_param *kp)
{
	return kstrtoint(val, 0, static_cast<int *>(kp->arg));
}

int param_get_int(char *buffer, const kernel_param *kp)
{
	return KLIBC(snprintf)(buffer, 4096, "%i\n", *static_cast<int *>(kp->arg));
}

int param_set_uint(const char *val, const kernel_param *kp)
{
	return kstrtouint(val, 0, static_cast<unsigned *>(kp->arg));
}

int param_get_uint(char *buffer, const kernel_param *kp)
{
	return KLIBC(snprintf)(buffer, 4096, "%u\n", *static_cast<unsigned *>(kp->arg));
}

/* Before the slab allocator the pointer refers to the command line itself. */
int param_set_charp(const char *val, const kernel_param *kp)
{
	if (KLIBC(strnlen)(val, KERNEL_PARAM_CHARP_MAX + 1) > KERNEL_PARAM_CHARP_MAX) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	*static_cast<const char **>(kp->arg) = val;
	return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp)
{
	return KLIBC(snprintf)(buffer, 4096, "%s\n", *static_cast<const char **>(kp->arg));
}

int parse_one(char *param, char *val, const char *doing, const kernel_param *params, unsigned num,
	      s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown)
{
	for (unsigned i = 0; i < num; i++) {
		const kernel_param *kp = &params[i];
		if (!param_name_equal(param, kp->name))
			continue;
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
			pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
			taint_add(TAINT_USER, LOCK_DEBUG_STILL_OK);
		}
		return kp->ops->set(val, kp);
	}
	if (unknown)
		return unknown(param, val, doing, arg);
	return -ENOENT;
}

} // namespace

extern "C" {

const param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool,
				  nullptr};
const param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
const param_ops param_ops_uint = {0, param_set_uint, param_get_uint, nullptr};
const param_ops param_ops_charp = {0, param_set_charp, param_get_charp, nullptr};

bool param_name_equal_n(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash_fold(a[i]) != dash_fold(b[i]))
			return false;
		if (!a[i])
			break;
	}
	return true;
}

bool param_name_equal(const char *a, const char *b)
{
	size_t la = KLIBC(strlen)(a), lb = KLIBC(strlen)(b);
	return la == lb && param_name_equal_n(a, b, la);
}

char *params_parse_string(const char *doing, char *args, const kernel_param *params, unsigned num,
			  s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	while (isspace(*args))
		args++;
	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && !KLIBC(strcmp)(param, "--"))
			return err ?: args;
		bool irqs_off = arch_irqs_disabled_flags(arch_local_save_flags());
		int ret =
		    parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irqs_off && !arch_irqs_disabled_flags(arch_local_save_flags()))
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		err = error_ptr<char>(ret);
	}
	return err;
}

#define KERNEL_PARAM(pname, pops, parg)                                            \
	{                                                                          \
		pname, nullptr, &pops, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0, parg \
	}

const kernel_param kernel_params_builtin[] = {
    KERNEL_PARAM("initcall_debug", param_ops_bool, &initcall_debug),
    KERNEL_PARAM("panic", param_ops_int, &panic_timeout),
    KERNEL_PARAM("printk.time", param_ops_bool, &printk_time),
    KERNEL_PARAM("printk.ignore_loglevel", param_ops_bool, &printk_ignore_loglevel),
    KERNEL_PARAM("slab_min_objects", param_ops_uint, &slab_min_objects),
    KERNEL_PARAM("slub_min_objects", param_ops_uint, &slab_min_objects),
    KERNEL_PARAM("slab_max_order", slab_order_param_ops, &slab_max_order),
    KERNEL_PARAM("slub_max_order", slab_order_param_ops, &slab_max_order),
    KERNEL_PARAM("slab_min_order", slab_order_param_ops, &slab_min_order),
    KERNEL_PARAM("slub_min_order", slab_order_param_ops, &slab_min_order),
    KERNEL_PARAM("workqueue.default_affinity_scope", workqueue_scope_param_ops, nullptr),
    KERNEL_PARAM("workqueue.debug_force_rr_cpu", param_ops_bool, &wq_debug_force_rr_cpu),
    {"workqueue.cache_shard_size", nullptr, &param_ops_uint, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &wq_cache_shard_size},
    {"workqueue.power_efficient", nullptr, &param_ops_bool, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &wq_power_efficient},
    KERNEL_PARAM("workqueue.cpu_intensive_thresh_us", param_ops_uint, &wq_cpu_heavy_thresh_us),
};
static_assert(sizeof(wq_cpu_heavy_thresh_us) == sizeof(unsigned));
const unsigned kernel_params_builtin_count = ARRAY_SIZE(kernel_params_builtin);

} // extern "C"
