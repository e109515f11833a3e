/* Kernel address lookups: start-up text counts as kernel text only during start-up. */
#include <gtest/gtest.h>

/* After the test library: the start-up markers clash with its names. */
#include <norva/init.h>
#include <norva/kernel_text.h>

#include <asm/host_tables.h>

namespace
{

TEST(KernelText, StartUpTextOnlyDuringStartUp)
{
	constexpr unsigned long core = 0x10000, core_end = 0x20000, init = 0x30000,
				init_end = 0x31000;
	kernel_text_set(core, core_end, init, init_end);
	kernel_phase_t saved = kernel_phase;
	struct {
		kernel_phase_t phase;
		unsigned long addr;
		bool text;
	} cases[] = {
	    {KERNEL_PHASE_BOOTING, core, true},
	    {KERNEL_PHASE_BOOTING, core_end - 4, true},
	    {KERNEL_PHASE_BOOTING, core_end, false},
	    {KERNEL_PHASE_BOOTING, core - 4, false},
	    {KERNEL_PHASE_BOOTING, init, true},
	    {KERNEL_PHASE_SCHEDULING, init_end - 4, true},
	    {KERNEL_PHASE_SCHEDULING, init_end, false},
	    {KERNEL_PHASE_FREEING_INIT, init, false},
	    {KERNEL_PHASE_RUNNING, init + 0x100, false},
	    {KERNEL_PHASE_RUNNING, core + 0x100, true},
	    {KERNEL_PHASE_POWER_OFF, init, false},
	};
	for (auto &c : cases) {
		kernel_phase = c.phase;
		EXPECT_EQ(kernel_text_is_core(c.addr), c.text)
		    << c.phase << " " << std::hex << c.addr;
		EXPECT_EQ(kernel_text_contains(c.addr), c.text)
		    << c.phase << " " << std::hex << c.addr;
	}
	kernel_phase = saved;
	kernel_text_set(0, 0, 0, 0);
}

} // namespace
