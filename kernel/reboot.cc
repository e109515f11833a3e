/*
 * The restart and power-off handler chains (least form): what the
 * platform's stop paths run after the board's own hooks.
 */
#include <asm/machdep.h>
#include <norva/reboot.h>

notifier_chain_atomic restart_handlers = NOTIFIER_CHAIN_ATOMIC_INIT(restart_handlers);
notifier_chain_atomic power_off_handlers = NOTIFIER_CHAIN_ATOMIC_INIT(power_off_handlers);

void reboot_run_restart_handlers(const char *cmd)
{
	atomic_notifier_chain_invoke(&restart_handlers, 0, const_cast<char *>(cmd));
}

void reboot_run_power_off_handlers(void)
{
	if (pm_power_off)
		pm_power_off();
	atomic_notifier_chain_invoke(&power_off_handlers, 0, nullptr);
}
