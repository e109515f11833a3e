/*
 * Idle power saving: the HID0 value for doze and nap on the 750CL's
 * feature word, the hook installed and removed by "powersave=off", and
 * the idle step returning with interrupts off.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include <asm/cputable.h>
#include <asm/host_irq.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/reg.h>
#include <asm/spr.h>

namespace
{
constexpr u32 FEATURES_750CL = 0x8401a008;

TEST(Idle, Hid0ForDozeAndNap)
{
	u32 base = HID0_ICE | HID0_DCE | HID0_SLEEP;
	EXPECT_EQ(ppc_idle_hid0(base, FEATURES_750CL, false),
		  HID0_ICE | HID0_DCE | HID0_DOZE | HID0_DPM);
	EXPECT_EQ(ppc_idle_hid0(base | HID0_DOZE, FEATURES_750CL, true),
		  HID0_ICE | HID0_DCE | HID0_NAP | HID0_DPM);
	EXPECT_EQ(ppc_idle_hid0(base, FEATURES_750CL | CPU_FTR_NO_DPM, false),
		  HID0_ICE | HID0_DCE | HID0_DOZE);
	EXPECT_EQ(ppc_idle_hid0(base, 0, true), 0u); /* neither doze nor nap */
}

TEST(Idle, HookAndPowersaveOff)
{
	cpu_spec specifier = {};
	specifier.cpu_features = FEATURES_750CL;
	cpu_spec *saved_spec = cur_cpu_spec;
	cur_cpu_spec = &specifier;
	auto saved_hook = ppc_md.power_save;

	ppc_idle_hook_setup();
	ASSERT_EQ(ppc_md.power_save, ppc_doze_nap_idle);
	host_spr_write(SPR_HID0, HID0_ICE);
	host_idle_halts = 0;
	for (int nap : {0, 1}) {
		ppc_powersave_nap = nap;
		arch_local_irq_enable();
		ppc_arch_cpu_idle();
		EXPECT_TRUE(arch_irqs_disabled_flags(arch_local_save_flags()));
		EXPECT_EQ(host_idle_hid0, HID0_ICE | HID0_DPM | (nap ? HID0_NAP : HID0_DOZE));
	}
	EXPECT_EQ(host_idle_halts, 2u);
	ppc_powersave_nap = 0;

	EXPECT_EQ(ppc_powersave_option("on"), -EINVAL);
	EXPECT_EQ(ppc_powersave_option("off"), 0);
	EXPECT_EQ(ppc_md.power_save, nullptr);
	ppc_idle_hook_setup();
	EXPECT_EQ(ppc_md.power_save, nullptr);
	ppc_arch_cpu_idle();
	EXPECT_EQ(host_idle_halts, 2u); /* no halt, so no POW */

	ppc_powersave_off = false;
	ppc_md.power_save = saved_hook;
	cur_cpu_spec = saved_spec;
}
} // namespace
