/*
 * The IPC limits under /proc/sys/kernel, one copy per IPC namespace: the
 * shared-memory, message and semaphore limits, the accepted and ignored
 * "auto_msgmni", and "sem" with its range rule on the set count. Each
 * namespace registers a copy of the template table, pointed at its own
 * fields, in a set of its own; a task reaches the set of its IPC
 * namespace through the links in the shared "kernel" directory.
 */
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/ipc.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include <asm/current.h>

namespace
{

int zero = 0, one = 1, int_max = 0x7fffffff;

int auto_msgmni_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	int value = 0;
	sysctl_table_entry copy = *e;
	copy.data = &value;
	int err = proc_dointvec(&copy, write, buf, lenp, ppos);
	if (err || !write)
		return err;
	if (value != 0 && value != 1)
		return -EINVAL;
	pr_info_once("writing to auto_msgmni has no effect");
	return 0;
}

int sem_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	ipc_namespace *ns = record_of(static_cast<int *>(e->data), ipc_namespace, sem_per_set);
	int old_sets = ns->sem_sets;
	int err = proc_dointvec(e, write, buf, lenp, ppos);
	if (!write)
		return err;
	if (err) {
		ns->sem_sets = old_sets;
		return err;
	}
	if (ns->sem_sets < 0 || ns->sem_sets > ipc_mni) {
		ns->sem_sets = old_sets;
		return -ERANGE;
	}
	return 0;
}

int shm_rmid_forced_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			    s64 *ppos)
{
	ipc_namespace *ns = record_of(static_cast<int *>(e->data), ipc_namespace, shm_rmid_forced);
	int err = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	if (!err && write && ns->shm_rmid_forced)
		shm_orphans_destroy(ns);
	return err;
}

/* The template: its data point into the initial namespace, and each copy into its own. */
const sysctl_table_entry ipc_table[] = {
    {"shmmax", &init_ipc_ns.shmmax, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"shmall", &init_ipc_ns.shmall, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"shmmni", &init_ipc_ns.shmmni, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &zero,
     &ipc_mni},
    {"shm_rmid_forced", &init_ipc_ns.shm_rmid_forced, sizeof(int), 0644, shm_rmid_forced_handler,
     nullptr, &zero, &one},
    {"msgmax", &init_ipc_ns.msgmax, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"msgmni", &init_ipc_ns.msgmni, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &zero,
     &ipc_mni},
    {"auto_msgmni", nullptr, sizeof(int), 0644, auto_msgmni_handler, nullptr, nullptr, nullptr},
    {"msgmnb", &init_ipc_ns.msgmnb, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"sem", &init_ipc_ns.sem_per_set, 4 * sizeof(int), 0644, sem_handler, nullptr, nullptr,
     nullptr},
};
constexpr size_t IPC_TABLE_COUNT = ARRAY_SIZE(ipc_table);

extern sysctl_root ipc_settings_root;

sysctl_set *ipc_set_for_caller(sysctl_root *root)
{
	ipc_namespace *ns = current_ipc_ns();
	return ns->settings ? &ns->settings_set : &root->default_set;
}

int ipc_set_visible(sysctl_set *set)
{
	return &current_ipc_ns()->settings_set == set;
}

/* The namespace a registered copy belongs to (its set is embedded in the record). */
ipc_namespace *ns_of_header(sysctl_table_header *head)
{
	return record_of(head->set, ipc_namespace, settings_set);
}

/* uid 0 and gid 0 of the namespace's user namespace, or global root where they do not map. */
kuid_t root_uid(ipc_namespace *ns)
{
	kuid_t u = make_kuid(ns->user_ns, 0);
	return uid_valid(u) ? u : kuid_t{0};
}

kgid_t root_gid(ipc_namespace *ns)
{
	kgid_t g = make_kgid(ns->user_ns, 0);
	return gid_valid(g) ? g : kgid_t{0};
}

void ipc_owner_for_inode(sysctl_table_header *head, u32 *uid, u32 *gid)
{
	if (head->set == &ipc_settings_root.default_set)
		return;
	ipc_namespace *ns = ns_of_header(head);
	*uid = root_uid(ns).val;
	*gid = root_gid(ns).val;
}

/* The owner bits for the namespace's root, the group bits for its root group, else the others'. */
int ipc_mode_for_caller(sysctl_table_header *head, const sysctl_table_entry *e)
{
	int mode = e->mode;
	if (head->set == &ipc_settings_root.default_set)
		return mode;
	ipc_namespace *ns = ns_of_header(head);
	int bits;
	if (uid_eq(current_cred()->euid, root_uid(ns)))
		bits = (mode >> 6) & 7;
	else if (in_egroup_p(root_gid(ns)))
		bits = (mode >> 3) & 7;
	else
		bits = mode & 7;
	return (mode & ~0777) | bits << 6 | bits << 3 | bits;
}

sysctl_root ipc_settings_root = {.set_for_caller = ipc_set_for_caller,
				 .owner_for_inode = ipc_owner_for_inode,
				 .mode_for_caller = ipc_mode_for_caller};
/* The shared tree's "kernel" directory, which the sets' links live in. */
const sysctl_table_entry ipc_dir_table[1] = {};
sysctl_table_header *ipc_settings_dir;

} // namespace

extern "C" {

int ipc_namespace_settings_register(ipc_namespace *ns)
{
	if (!ipc_settings_dir) {
		sysctl_set_init(&ipc_settings_root.default_set, &ipc_settings_root, nullptr);
		ipc_settings_dir = register_sysctl_sz("kernel", ipc_dir_table, 0);
		if (!ipc_settings_dir)
			return -ENOMEM;
	}
	auto *table = static_cast<sysctl_table_entry *>(
	    kcalloc(IPC_TABLE_COUNT, sizeof(sysctl_table_entry), GFP_KERNEL));
	if (!table)
		return -ENOMEM;
	for (size_t i = 0; i < IPC_TABLE_COUNT; i++) {
		table[i] = ipc_table[i];
		if (table[i].data) {
			size_t offset = size_t(static_cast<char *>(table[i].data) -
					       reinterpret_cast<char *>(&init_ipc_ns));
			table[i].data = reinterpret_cast<char *>(ns) + offset;
		}
	}
	sysctl_set_init(&ns->settings_set, &ipc_settings_root, ipc_set_visible);
	sysctl_table_header *h =
	    sysctl_register_table_in_set(&ns->settings_set, "kernel", table, IPC_TABLE_COUNT);
	if (!h) {
		sysctl_set_retire(&ns->settings_set);
		kfree(table);
		return -ENOMEM;
	}
	ns->settings_table = table;
	ns->settings = h;
	return 0;
}

void ipc_namespace_settings_retire(ipc_namespace *ns)
{
	if (!ns->settings)
		return;
	unregister_sysctl_table(ns->settings);
	sysctl_set_retire(&ns->settings_set);
	kfree(ns->settings_table);
	ns->settings = nullptr;
	ns->settings_table = nullptr;
}

} // extern "C"
