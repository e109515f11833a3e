/*
 * Run-time settings of the core services whose values live elsewhere:
 * "threads-max", the signal reports, the UTS strings of the caller's
 * namespace (host and domain names pollable), the memory layout's
 * switches, the memory-file scope of the caller's pid namespace, and the
 * "pid_max" setting each pid namespace keeps in a set of its own.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mm_helpers.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/task_create.h>
#include <norva/uts_namespace.h>

#include <asm/signal.h>

namespace
{

/* A copy of an entry that works on a value of the caller's own. */
sysctl_table_entry entry_on(const sysctl_table_entry *e, void *data)
{
	sysctl_table_entry copy = *e;
	copy.data = data;
	return copy;
}

int threads_max_min = 1, threads_max_max = 0x3fffffff;

/* "threads-max": parsed into a temporary, stored only when the write succeeds. */
int threads_max_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	int value = int(task_limit);
	sysctl_table_entry t = entry_on(e, &value);
	t.range_min = &threads_max_min;
	t.range_max = &threads_max_max;
	int ret = proc_dointvec_minmax(&t, write, buf, lenp, ppos);
	if (ret == 0 && write)
		task_limit = u32(value);
	return ret;
}

const sysctl_table_entry fork_sysctl_table[1] = {{"threads-max", &task_limit, sizeof(int), 0644,
						  threads_max_handler, nullptr, nullptr, nullptr}};

int exception_trace = 1;

/* The architecture reads its switch; the setting is an integer. */
int exception_trace_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			    s64 *ppos)
{
	exception_trace = show_unhandled_signals ? 1 : 0;
	int ret = proc_dointvec(e, write, buf, lenp, ppos);
	if (ret == 0 && write)
		show_unhandled_signals = exception_trace != 0;
	return ret;
}

const sysctl_table_entry signal_table[1] = {{"print-fatal-signals", &print_fatal_signals,
					     sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
					     nullptr}};
const sysctl_table_entry signal_debug_table[1] = {{"exception-trace", &exception_trace, sizeof(int),
						   0644, exception_trace_handler, nullptr, nullptr,
						   nullptr}};

/* The change records of the six UTS strings; only the host and domain names are polled. */
sysctl_poll_record uts_hostname_poll = SYSCTL_POLL_RECORD_INIT(uts_hostname_poll);
sysctl_poll_record uts_domainname_poll = SYSCTL_POLL_RECORD_INIT(uts_domainname_poll);

char *uts_field(uts_fields *f, int slot)
{
	switch (slot) {
	case 0:
		return f->machine;
	case 1:
		return f->sysname;
	case 2:
		return f->release;
	case 3:
		return f->version;
	case 4:
		return f->nodename;
	default:
		return f->domainname;
	}
}

int uts_string_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos);

const sysctl_table_entry uts_kern_table[6] = {
    {"arch", reinterpret_cast<void *>(0), UTS_FIELD_SIZE, 0444, uts_string_handler, nullptr,
     nullptr, nullptr},
    {"ostype", reinterpret_cast<void *>(1), UTS_FIELD_SIZE, 0444, uts_string_handler, nullptr,
     nullptr, nullptr},
    {"osrelease", reinterpret_cast<void *>(2), UTS_FIELD_SIZE, 0444, uts_string_handler, nullptr,
     nullptr, nullptr},
    {"version", reinterpret_cast<void *>(3), UTS_FIELD_SIZE, 0444, uts_string_handler, nullptr,
     nullptr, nullptr},
    {"hostname", reinterpret_cast<void *>(4), UTS_FIELD_SIZE, 0644, uts_string_handler,
     &uts_hostname_poll, nullptr, nullptr},
    {"domainname", reinterpret_cast<void *>(5), UTS_FIELD_SIZE, 0644, uts_string_handler,
     &uts_domainname_poll, nullptr, nullptr},
};

/* The caller's namespace's field, copied out and (on a write) back under its semaphore. */
int uts_string_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	int slot = int(reinterpret_cast<uintptr_t>(e->data));
	uts_namespace *uts = current_uts_ns();
	char value[UTS_FIELD_SIZE];
	down_read(&uts->sem);
	memcpy(value, uts_field(&uts->name, slot), sizeof(value));
	up_read(&uts->sem);
	sysctl_table_entry t = entry_on(e, value);
	int ret = proc_dostring(&t, write, buf, lenp, ppos);
	if (ret == 0 && write) {
		random_add_device_data(value, sizeof(value));
		down_write(&uts->sem);
		memcpy(uts_field(&uts->name, slot), value, sizeof(value));
		up_write(&uts->sem);
		uts_change_notify(slot);
	}
	return ret;
}

int layout_zero = 0, rnd_bits_min = MMAP_RND_BITS_MIN, rnd_bits_max = 17;

const sysctl_table_entry vm_layout_sysctls[2] = {
    {"legacy_va_layout", &sysctl_legacy_va_layout, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &layout_zero, nullptr},
    {"mmap_rnd_bits", &mmap_rnd_bits, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &rnd_bits_min, &rnd_bits_max},
};

int scope_max = 2;

/* "memfd_noexec": the caller's active pid namespace's scope, never below its ancestors'. */
int memfd_noexec_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	pid_namespace *ns = task_active_pid_ns(get_current());
	if (write && !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	int floor = 0;
	for (pid_namespace *a = ns->parent; a; a = a->parent)
		if (int(a->memfd_noexec_scope) > floor)
			floor = int(a->memfd_noexec_scope);
	int value = int(ns->memfd_noexec_scope) > floor ? int(ns->memfd_noexec_scope) : floor;
	sysctl_table_entry t = entry_on(e, &value);
	t.range_min = &floor;
	t.range_max = &scope_max;
	int ret = proc_dointvec_minmax(&t, write, buf, lenp, ppos);
	if (ret == 0 && write)
		ns->memfd_noexec_scope = u32(value);
	return ret;
}

const sysctl_table_entry memfd_noexec_table[1] = {{"memfd_noexec", &scope_max, sizeof(int), 0644,
						   memfd_noexec_handler, nullptr, nullptr,
						   nullptr}};

/* Each pid namespace's own "pid_max", visible to the tasks whose active namespace it is. */
int pid_max_min = PID_LIMIT_MIN, pid_max_max = PID_LIMIT_MAX;

sysctl_set *pid_set_for_caller(sysctl_root *root)
{
	pid_namespace *ns = task_active_pid_ns(get_current());
	return ns && ns->settings_set ? ns->settings_set : &root->default_set;
}

int pid_set_visible(sysctl_set *set)
{
	pid_namespace *ns = task_active_pid_ns(get_current());
	return ns && ns->settings_set == set;
}

/* The namespace whose "pid_max" an entry of these sets shows. */
pid_namespace *pid_ns_of_entry(const sysctl_table_entry *e)
{
	return record_of(static_cast<int *>(e->data), pid_namespace, pid_max);
}

/* The namespace's root user and group, where its user namespace maps them. */
void pid_owner_for_inode(sysctl_table_header *head, u32 *uid, u32 *gid)
{
	pid_namespace *ns = pid_ns_of_entry(&head->entries[0]);
	kuid_t u = make_kuid(ns->user_ns, 0);
	kgid_t g = make_kgid(ns->user_ns, 0);
	if (uid_valid(u))
		*uid = u.val;
	if (gid_valid(g))
		*gid = g.val;
}

/* The owner bits for its administrators and root, the group bits for its root group. */
int pid_mode_for_caller(sysctl_table_header *head, const sysctl_table_entry *e)
{
	pid_namespace *ns = pid_ns_of_entry(e);
	int mode = e->mode;
	const cred *c = current_cred();
	int bits;
	if (ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN) ||
	    uid_eq(c->euid, make_kuid(ns->user_ns, 0)))
		bits = (mode >> 6) & 7;
	else if (in_egroup_p(make_kgid(ns->user_ns, 0)))
		bits = (mode >> 3) & 7;
	else
		bits = mode & 7;
	(void)head;
	return (mode & ~0777) | bits << 6 | bits << 3 | bits;
}

sysctl_root pid_settings_root = {.set_for_caller = pid_set_for_caller,
				 .owner_for_inode = pid_owner_for_inode,
				 .mode_for_caller = pid_mode_for_caller};
/* The shared tree's "kernel" directory, which the sets' links live in. */
const sysctl_table_entry pid_dir_table[1] = {};
sysctl_table_header *pid_settings_dir;

int core_settings_init(void)
{
	(void)sysctl_register_init_table("kernel", fork_sysctl_table, "fork_sysctl_table", 1);
	(void)sysctl_register_init_table("kernel", signal_table, "signal_table", 1);
	(void)sysctl_register_init_table("debug", signal_debug_table, "signal_debug_table", 1);
	(void)sysctl_register_init_table("kernel", uts_kern_table, "uts_kern_table", 6);
	(void)sysctl_register_init_table("vm", vm_layout_sysctls, "vm_layout_sysctls", 2);
	(void)sysctl_register_init_table("vm", memfd_noexec_table, "memfd_noexec_table", 1);
	if (pid_ns_settings_register(&init_pid_ns))
		_printk(KERN_ERR "failed when register_sysctl_sz %s to %s\n", "pid_max", "kernel");
	return 0;
}

} // namespace

extern "C" {

void uts_change_notify(int slot)
{
	if (slot == 4)
		sysctl_notify_pollers(&uts_hostname_poll);
	else if (slot == 5)
		sysctl_notify_pollers(&uts_domainname_poll);
}

int pid_ns_settings_register(pid_namespace *ns)
{
	if (!pid_settings_dir) {
		sysctl_set_init(&pid_settings_root.default_set, &pid_settings_root, nullptr);
		pid_settings_dir = register_sysctl_sz("kernel", pid_dir_table, 0);
		if (!pid_settings_dir)
			return -ENOMEM;
	}
	auto *set = static_cast<sysctl_set *>(kzalloc(sizeof(sysctl_set), GFP_KERNEL));
	auto *table =
	    static_cast<sysctl_table_entry *>(kzalloc(sizeof(sysctl_table_entry), GFP_KERNEL));
	if (!set || !table) {
		kfree(set);
		kfree(table);
		return -ENOMEM;
	}
	sysctl_set_init(set, &pid_settings_root, pid_set_visible);
	*table = {"pid_max", &ns->pid_max, sizeof(int), 0644, proc_dointvec_minmax,
		  nullptr,   &pid_max_min, &pid_max_max};
	sysctl_table_header *h = sysctl_register_table_in_set(set, "kernel", table, 1);
	if (!h) {
		kfree(set);
		kfree(table);
		return -ENOMEM;
	}
	ns->settings_set = set;
	ns->settings = h;
	return 0;
}

void pid_ns_settings_unregister(pid_namespace *ns)
{
	if (!ns->settings)
		return;
	const sysctl_table_entry *table = ns->settings->table_arg;
	unregister_sysctl_table(ns->settings);
	sysctl_set_retire(ns->settings_set);
	kfree(ns->settings_set);
	kfree(table);
	ns->settings = nullptr;
	ns->settings_set = nullptr;
}
}

late_initcall(core_settings_init);
