/*
 * The keyboard combination (the console's reset switch). The restart must
 * not run in the interrupt that asked for it: with "ctrl-alt-del" non-zero
 * the request is counted and a work item runs reboot_cad_run in process
 * context; with it 0 the process of "cad_pid" (thread 1 from start-up)
 * gets SIGINT.
 */
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <norva/errno.h>
#include <norva/pid.h>
#include <norva/rcupdate.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/sysctl.h>
#include <norva/workqueue.h>

namespace
{
constinit unsigned cad_requests;

void cad_work_run(work_item *)
{
	reboot_cad_run();
}

constinit work_item cad_work = WORK_ITEM_INIT(cad_work, cad_work_run);
} // namespace

extern "C" {
constinit int reboot_cad_setting = 1;
constinit pid *cad_pid;

void reboot_cad_pid_set(pid *p)
{
	pid *old = cad_pid;
	store_once(cad_pid, p);
	if (old) {
		synchronize_rcu();
		put_pid(old);
	}
}

void reboot_ctrl_alt_del(void)
{
	if (!reboot_cad_setting) {
		(void)signal_kill_pid(load_once(cad_pid), SIGINT, 1);
		return;
	}
	unsigned long flags = arch_local_irq_save();
	cad_requests++;
	arch_local_irq_restore(flags);
	/* A press before the work queues exist stays counted for reboot_cad_run. */
	if (system_percpu_wq)
		(void)schedule_work(&cad_work);
}

unsigned reboot_cad_pending(void)
{
	return load_once(cad_requests);
}

void reboot_cad_run(void)
{
	if (!reboot_cad_pending())
		return;
	store_once(cad_requests, 0u);
	if (ppc_md.restart)
		ppc_md.restart(nullptr);
}

int reboot_cad_pid_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	rcu_read_lock();
	int nr = pid_vnr(load_once(cad_pid));
	rcu_read_unlock();
	sysctl_table_entry entry = *e;
	entry.data = &nr;
	entry.maxlen = sizeof(nr);
	int ret = proc_dointvec(&entry, write, buf, lenp, ppos);
	if (ret || !write)
		return ret;
	pid *p = find_get_pid(nr);
	rcu_read_lock();
	bool process = pid_first_task(p, PIDTYPE_PID);
	rcu_read_unlock();
	if (!process) {
		if (p)
			put_pid(p);
		return -ESRCH;
	}
	reboot_cad_pid_set(p);
	return 0;
}
}
