/*
 * Stopping the machine: restart, halt and power-off combine the board's
 * hooks with the generic handler chains and end in the one endless wait.
 */
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/stop.h>
#include <asm/ppc_time.h>
#include <norva/printk.h>
#include <norva/reboot.h>

extern "C" {

void ppc_machine_hang(void)
{
	pr_emerg("System Halted, OK to turn off power\n");
	arch_local_irq_disable();
	cpu_stop_here();
}

void ppc_machine_shutdown(void)
{
	if (ppc_md.machine_shutdown)
		ppc_md.machine_shutdown();
}

void ppc_machine_restart(char *cmd)
{
	ppc_machine_shutdown();
	if (ppc_md.restart)
		ppc_md.restart(cmd);
	reboot_run_restart_handlers(cmd);
	/* A hook that returned did not restart: give the hardware a second, then stop. */
	udelay(1000000);
	ppc_machine_hang();
}

void ppc_machine_halt(void)
{
	ppc_machine_shutdown();
	if (ppc_md.halt)
		ppc_md.halt();
	ppc_machine_hang();
}

void ppc_machine_power_off(void)
{
	ppc_machine_shutdown();
	reboot_run_power_off_handlers();
	ppc_machine_hang();
}

int ppc_get_random_seed_longs(unsigned long *v, unsigned int count)
{
	if (count && ppc_md.get_random_seed)
		return ppc_md.get_random_seed(v) ? 1 : 0;
	return 0;
}
}
