/*
 * The Ctrl-Alt-Del action, least form. The restart must not run in the
 * interrupt that asked for it: the request is recorded, and the kernel
 * thread that waits for it (once kernel threads exist) calls
 * reboot_cad_run.
 */
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <norva/reboot.h>

namespace
{
constinit unsigned cad_requests;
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
