/*
 * The IPC limits under /proc/sys/kernel, for the initial namespace's
 * values: the shared-memory, message and semaphore limits, the accepted
 * and ignored "auto_msgmni", and "sem" with its range rule on the set
 * count. Per-namespace copies of the table come with the settings tree's
 * per-namespace sets.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/ipc.h>
#include <norva/printk.h>
#include <norva/sysctl.h>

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
	ipc_namespace *ns = &init_ipc_ns;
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
	int err = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	if (!err && write && init_ipc_ns.shm_rmid_forced)
		shm_orphans_destroy(&init_ipc_ns);
	return err;
}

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

} // namespace

SYSCTL_TABLE_LATE(ipc_sysctl_init, "kernel", ipc_table, ARRAY_SIZE(ipc_table));
