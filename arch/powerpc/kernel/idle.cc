/*
 * Idle power saving for the 6xx family: choosing doze or nap, the
 * architecture's idle step, and the boot option that turns it off. The
 * halt itself (ppc_idle_enter) is assembly, so that the interrupt that
 * ends it can return straight to this routine.
 */
#include <asm/cputable.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/reg.h>
#include <asm/spr.h>
#include <norva/errno.h>
#include <norva/string.h>

extern "C" {
constinit int ppc_powersave_nap;
constinit bool ppc_powersave_off;

u32 ppc_idle_hid0(u32 hid0, u32 features, bool nap)
{
	u32 mode = 0;
	if (features & CPU_FTR_CAN_DOZE)
		mode = HID0_DOZE;
	if ((features & CPU_FTR_CAN_NAP) && nap)
		mode = HID0_NAP;
	if (!mode)
		return 0;
	hid0 &= ~(HID0_NAP | HID0_SLEEP);
	if (features & CPU_FTR_CAN_DOZE)
		hid0 &= ~HID0_DOZE;
	hid0 |= mode;
	if (!(features & CPU_FTR_NO_DPM))
		hid0 |= HID0_DPM;
	return hid0;
}

void ppc_doze_nap_idle(void)
{
	u32 features = cur_cpu_spec ? cur_cpu_spec->cpu_features : 0;
	/* Processors that need MSSCR0, HID1 or data streams handled around nap are not supported.
	 */
	u32 hid0 = ppc_idle_hid0(u32(mfspr(SPR_HID0)), features, ppc_powersave_nap != 0);
	if (hid0)
		ppc_idle_enter(hid0);
}

void ppc_arch_cpu_idle(void)
{
	if (!ppc_md.power_save)
		return;
	ppc_md.power_save();
	if (!arch_irqs_disabled_flags(arch_local_save_flags()))
		arch_local_irq_disable();
}

/* The idle loop's architecture step. */
void arch_idle_enter(void)
{
	ppc_arch_cpu_idle();
}

void ppc_idle_hook_setup(void)
{
	u32 features = cur_cpu_spec ? cur_cpu_spec->cpu_features : 0;
	if (!ppc_powersave_off && (features & (CPU_FTR_CAN_DOZE | CPU_FTR_CAN_NAP)))
		ppc_md.power_save = ppc_doze_nap_idle;
}

int ppc_powersave_option(const char *value)
{
	if (!value || KLIBC(strcmp)(value, "off") != 0)
		return -EINVAL;
	ppc_powersave_off = true;
	ppc_md.power_save = nullptr;
	return 0;
}
}
