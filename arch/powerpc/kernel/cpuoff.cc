/*
 * The checks and the C side of powering the processor off: the task's
 * floating-point state goes to its thread record first, the processor's
 * optional registers are named for the assembly, and the task's address
 * space is loaded again after a resume (the resume routine brings back
 * only the kernel's segments).
 */
#include <asm/cpuoff.h>
#include <asm/cputable.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/reg.h>
#include <asm/spr.h>
#include <asm/switch_to.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mm_area.h>
#include <norva/sched.h>

namespace
{
constexpr u32 CAP_HIGH_BATS = 1, CAP_L2CR = 2, CAP_PAIRED = 4, CAP_HID4 = 8;
/* Feature bit of the processors with HID2 and the quantisation registers. */
constexpr u32 CPU_FTR_GQR = 0x80000000;

u32 processor_caps(void)
{
	u32 caps = 0;
	if (mmu_has_feature(MMU_FTR_USE_HIGH_BATS))
		caps |= CAP_HIGH_BATS;
	if (cpu_has_feature(CPU_FTR_L2CR))
		caps |= CAP_L2CR;
	if (cpu_has_feature(CPU_FTR_GQR))
		caps |= CAP_PAIRED;
	if (((mfspr(SPR_PVR) >> 12) & 0xf) == 7)
		caps |= CAP_HID4;
	return caps;
}
} // namespace

extern "C" {
int cpuoff_save_power(cpuoff_fn send, cpuoff_fn power_down, void *data, u32 caps);

#if !defined(__powerpc__)
/*
 * The hosted form: nothing to save, and a power-down that returns did not
 * happen. Tests that play a resume put their own in its place.
 */
[[gnu::weak]] int cpuoff_save_power(cpuoff_fn send, cpuoff_fn power_down, void *data, u32)
{
	if (send) {
		int ret = send(data);
		if (ret)
			return ret;
	}
	int ret = power_down(data);
	return ret ? ret : -EIO;
}
[[gnu::weak]] char cpuoff_resume[4];
#endif

int cpuoff(cpuoff_fn send, cpuoff_fn power_down, void *data)
{
	if (WARN_ON(!power_down))
		return -EINVAL;
	if (WARN_ON(!arch_irqs_disabled_flags(arch_local_save_flags())))
		return -EINVAL;
	if (WARN_ON(cpu_has_feature(CPU_FTR_SPEC7450)))
		return -ENODEV;
	ppc_flush_fp_to_thread(current);
	int ret = cpuoff_save_power(send, power_down, data, processor_caps());
	mm_struct *mm = current->active_mm;
	if (mm)
		ppc_switch_mmu_context(&mm->arch.context);
	return ret;
}
}
