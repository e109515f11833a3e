/*
 * Settings from the kernel command line: "sysctl.<path>=value" (or
 * "sysctl/<path>") and four alias names, applied once after the start-up
 * calls. Each is written as a write of its /proc/sys file would be; every
 * outcome is logged and the boot goes on.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/moduleparam.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "proc_sysctl_internal.h"

namespace
{

/* Command-line names that stand for a setting. */
struct sysctl_alias {
	const char *name;
	const char *setting;
};
constexpr sysctl_alias aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

const char *alias_setting(const char *name)
{
	for (const sysctl_alias &a : aliases)
		if (!strcmp(a.name, name))
			return a.setting;
	return nullptr;
}

/*
 * Writes value to the setting at path (slashes): -ENOENT, -EACCES at the
 * open's permission check, else what the write gives (its length in *written).
 */
int setting_write(const char *path, const char *value, size_t *written)
{
	sysctl_table_header *head;
	const sysctl_table_entry *e = sysctl_walk(path, &head);
	if (!e)
		return -ENOENT;
	int err = (e->mode & MODE_TYPE) == MODE_DIR ? -EISDIR
						    : sysctl_permission_check(head, e, PERM_WRITE);
	if (!err) {
		size_t len = strlen(value);
		char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!buf) {
			err = -ENOMEM;
		} else {
			memcpy(buf, value, len + 1);
			s64 pos = 0;
			ssize_t n = sysctl_entry_rw(head, e, buf, len, &pos, true);
			kfree(buf);
			if (n < 0)
				err = int(n);
			else
				*written = size_t(n);
		}
	}
	sysctl_head_unuse(head);
	return err;
}

} // namespace

extern "C" {

bool sysctl_cmdline_alias_known(const char *name)
{
	return alias_setting(name) != nullptr;
}

int process_sysctl_arg(char *param, char *val, const char *, void *)
{
	const char *setting;
	if (!strncmp(param, "sysctl", 6)) {
		if (param[6] != '.' && param[6] != '/')
			return 0;
		setting = param + 7;
	} else {
		setting = alias_setting(param);
		if (!setting)
			return 0;
	}
	if (!val || !*val)
		return -EINVAL;

	size_t len = strlen(setting) + 5;
	char *path = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!path)
		panic("%s: Failed to allocate path for %s\n", "process_sysctl_arg", setting);
	(void)snprintf(path, len, "sys/%s", setting);
	for (char *p = path; *p; p++)
		if (*p == '.')
			*p = '/';
	size_t written = 0;
	int ret = setting_write(path + 4, val, &written);
	if (ret == -ENOENT)
		_printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': parameter not found\n",
			param, val);
	else if (ret == -EACCES)
		_printk(KERN_ERR
			"Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n",
			param, val);
	else if (ret == -EINVAL)
		_printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': invalid value\n", param,
			val);
	else if (ret < 0)
		_printk(KERN_ERR "Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
			error_ptr<void>(ret), param, val);
	else if (written != strlen(val))
		_printk(KERN_ERR "Wrote only %zd bytes of %d writing to proc file %s to set sysctl "
				 "parameter '%s=%s\n",
			ssize_t(written), int(strlen(val)), path, param, val);
	kfree(path);
	return 0;
}

void do_sysctl_args(const char *command_line)
{
	size_t len = strlen(command_line);
	char *copy = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!copy)
		panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
	memcpy(copy, command_line, len + 1);
	(void)params_parse_string("Setting sysctl args", copy, nullptr, 0, s16(-32768), s16(32767),
				  nullptr, process_sysctl_arg);
	kfree(copy);
}
}

namespace
{
int sysctl_base_init(void)
{
	(void)sysctl_register_init_table("kernel", sysctl_subsys_table, "sysctl_subsys_table", 3);
	return 0;
}
} // namespace
core_initcall(sysctl_base_init);
