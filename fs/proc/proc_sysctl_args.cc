/*
 * Settings from the kernel command line: "sysctl.<path>=value" (or
 * "sysctl/<path>") and four alias names, applied once after the start-up
 * calls. Each is written to its file below a private mount of /proc (to
 * the tree directly while no "proc" type is registered); every outcome is
 * logged and the boot goes on.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/open.h>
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

/* What opening, writing and closing a setting's file gave. */
struct setting_outcome {
	int open_err;
	ssize_t written; /* the write's count, or its error */
	int close_err;
};

/*
 * The private /proc mount of the command-line settings, made on first
 * use: null when it cannot be had. While no "proc" type is registered the
 * settings are written to the tree directly (direct is set).
 */
vfsmount *private_proc;
bool private_proc_tried, direct;

vfsmount *private_proc_mount(void)
{
	if (private_proc_tried)
		return private_proc;
	private_proc_tried = true;
	fs_type *type = fs_type_find("proc");
	if (!type) {
		direct = true;
		return nullptr;
	}
	vfsmount *m = kern_mount_type(type);
	fs_type_put(type);
	if (is_error_ptr(m))
		_printk(KERN_ERR "Failed to mount procfs to set sysctl from command line\n");
	else
		private_proc = m;
	return private_proc;
}

/* The value written to "sys/<path>" below the private mount, opened for writing only. */
setting_outcome write_through_mount(vfsmount *m, const char *path, const char *value)
{
	setting_outcome out = {0, 0, 0};
	struct path p;
	out.open_err = vfs_path_lookup(m->root, m, path, WALK_FOLLOW, &p);
	if (out.open_err)
		return out;
	out.open_err = d_is_dir(p.dentry)
			   ? -EISDIR
			   : inode_permission(&nop_mnt_idmap, p.dentry->d_inode, PERM_WRITE);
	file *f = out.open_err ? nullptr : dentry_open(&p, OPEN_WRONLY, current_cred());
	path_put(&p);
	if (is_error_ptr(f))
		out.open_err = ptr_error(f);
	if (out.open_err)
		return out;
	s64 pos = 0;
	out.written = kernel_write(f, value, strlen(value), &pos);
	out.close_err = filp_close(f, nullptr);
	return out;
}

/* The same write straight into the tree (path without "sys/"). */
setting_outcome write_direct(const char *path, const char *value)
{
	setting_outcome out = {0, 0, 0};
	sysctl_table_header *head;
	const sysctl_table_entry *e = sysctl_walk(path, &head);
	if (!e) {
		out.open_err = -ENOENT;
		return out;
	}
	out.open_err = (e->mode & MODE_TYPE) == MODE_DIR
			   ? -EISDIR
			   : sysctl_permission_check(head, e, PERM_WRITE);
	if (!out.open_err) {
		size_t len = strlen(value);
		char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!buf) {
			out.written = -ENOMEM;
		} else {
			memcpy(buf, value, len + 1);
			s64 pos = 0;
			out.written = sysctl_entry_rw(head, e, buf, len, &pos, true);
			kfree(buf);
		}
	}
	sysctl_head_unuse(head);
	return out;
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
	vfsmount *m = private_proc_mount();
	if (!m && !direct) {
		kfree(path);
		return 0;
	}
	setting_outcome out = m ? write_through_mount(m, path, val) : write_direct(path + 4, val);
	if (out.open_err == -ENOENT)
		_printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': parameter not found\n",
			param, val);
	else if (out.open_err == -EACCES)
		_printk(KERN_ERR
			"Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n",
			param, val);
	else if (out.open_err)
		_printk(KERN_ERR "Error %pe opening proc file to set sysctl parameter '%s=%s'\n",
			error_ptr<void>(out.open_err), param, val);
	else if (out.written == -EINVAL)
		_printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': invalid value\n", param,
			val);
	else if (out.written < 0)
		_printk(KERN_ERR "Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
			error_ptr<void>(int(out.written)), param, val);
	else if (size_t(out.written) != strlen(val))
		_printk(KERN_ERR "Wrote only %zd bytes of %d writing to proc file %s to set sysctl "
				 "parameter '%s=%s\n",
			out.written, int(strlen(val)), path, param, val);
	if (!out.open_err && out.close_err)
		_printk(KERN_ERR "Error %pe closing proc file to set sysctl parameter '%s=%s\n",
			error_ptr<void>(out.close_err), param, val);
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
	if (private_proc) {
		kern_unmount(private_proc);
		private_proc = nullptr;
	}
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
