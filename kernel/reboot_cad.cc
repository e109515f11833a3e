/*
 * The Ctrl-Alt-Del action, least form. The restart must not run in the
 * interrupt that asked for it: the request is recorded and wakes the
 * kernel thread "cad" (started once the scheduler runs), which calls
 * reboot_cad_run; work queues will take its place.
 */
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/reboot.h>
#include <norva/sched.h>

namespace
{
constinit unsigned cad_requests;
constinit task_struct *cad_worker;

int cad_worker_main(void *)
{
	store_once(cad_worker, get_current());
	for (;;) {
		store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
		if (!reboot_cad_pending()) {
			schedule();
			continue;
		}
		store_once(get_current()->run_state, u32(TASK_RUNNING));
		reboot_cad_run();
	}
	return 0;
}

/* Started from the initial task, which must not wait: the thread records itself. */
int cad_worker_start(void)
{
	int pid = kernel_thread_create(cad_worker_main, nullptr, "cad", 0);
	return pid < 0 ? pid : 0;
}
core_initcall(cad_worker_start);
} // namespace

extern "C" {
constinit int reboot_cad_setting = 1;

void reboot_ctrl_alt_del(void)
{
	if (!reboot_cad_setting)
		return; /* SIGINT to the init process: with signals */
	unsigned long flags = arch_local_irq_save();
	cad_requests++;
	arch_local_irq_restore(flags);
	task_struct *worker = load_once(cad_worker);
	if (worker)
		(void)wake_up_process(worker);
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
}
