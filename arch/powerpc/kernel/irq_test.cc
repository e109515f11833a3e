/*
 * The architecture's interrupt pieces: patchable-call encodings for the
 * trampoline and for call sites, the extra /proc/interrupts rows, the
 * dispatch of the board's pending line, and soft interrupts run on
 * hard-interrupt exit.
 */
#include <string>

#include <gtest/gtest.h>

#include <asm/code_patching.h>
#include <asm/hw_irq.h>
#include <asm/machdep.h>
#include <asm/static_call.h>
#include <norva/interrupt.h>
#include <norva/preempt.h>

namespace
{
/* Code lives in one array: a trampoline at 0, call sites far enough apart for every case. */
alignas(16) u32 text[4096];

u32 branch_to(const u32 *at, const void *target, bool link)
{
	long d = reinterpret_cast<const char *>(target) - reinterpret_cast<const char *>(at);
	return 0x48000000u | (u32(d) & 0x03fffffcu) | (link ? 1u : 0u);
}

TEST(StaticCall, TrampolineEncodings)
{
	u32 *t = text;
	static_call_tramp_init(t);
	EXPECT_EQ(t[0], branch_to(t, &t[STATIC_CALL_TRAMP_RET0], false)); /* returns 0 at first */
	EXPECT_EQ(t[3], PPC_INST_MTCTR_R12);

	void *near = &text[100];
	/* Far: more than 32 MB away from the trampoline, either way. */
	void *far = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(t) ^ 0x40000000u);
	struct {
		void *func;
		u32 word0;
		u32 data;
	} cases[] = {
	    {nullptr, PPC_INST_BLR, 0},
	    {reinterpret_cast<void *>(static_call_return_zero),
	     branch_to(t, &t[STATIC_CALL_TRAMP_RET0], false), 0},
	    {near, branch_to(t, near, false), 0},
	    {far, PPC_INST_NOP, u32(reinterpret_cast<uintptr_t>(far))},
	};
	for (auto &c : cases) {
		t[STATIC_CALL_TRAMP_DATA] = 0;
		ASSERT_EQ(arch_static_call_transform(nullptr, t, c.func, false), 0);
		EXPECT_EQ(t[0], c.word0) << c.func;
		EXPECT_EQ(t[STATIC_CALL_TRAMP_DATA], c.data) << c.func;
	}
	/* The long branch loads its target from word 7. */
	u32 data = u32(reinterpret_cast<uintptr_t>(&t[STATIC_CALL_TRAMP_DATA]));
	EXPECT_EQ(t[1], 0x3d800000u | (((data + 0x8000) >> 16) & 0xffff));
	EXPECT_EQ(t[2], 0x818c0000u | (data & 0xffff));

	EXPECT_EQ(arch_static_call_transform(nullptr, reinterpret_cast<char *>(t) + 2, near, false),
		  -22);
	EXPECT_EQ(arch_static_call_transform(nullptr, nullptr, near, false), 0);
}

TEST(StaticCall, SiteEncodings)
{
	u32 *t = text, *site = &text[200];
	static_call_tramp_init(t);
	void *near = &text[300];
	void *ret0 = reinterpret_cast<void *>(static_call_return_zero);
	void *far = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(site) ^ 0x40000000u);
	struct {
		void *func;
		bool tail;
		u32 want;
	} cases[] = {
	    {nullptr, false, PPC_INST_NOP},
	    {nullptr, true, PPC_INST_BLR},
	    {ret0, false, PPC_INST_LI_R3_0},
	    {ret0, true, branch_to(site, &t[STATIC_CALL_TRAMP_RET0], false)},
	    {near, false, branch_to(site, near, true)},
	    {near, true, branch_to(site, near, false)},
	    {far, false, branch_to(site, t, true)},
	    {far, true, branch_to(site, t, false)},
	};
	for (auto &c : cases) {
		*site = 0;
		ASSERT_EQ(arch_static_call_transform(site, t, c.func, c.tail), 0);
		EXPECT_EQ(*site, c.want) << c.func << " tail " << c.tail;
	}
}

TEST(PpcIrq, ArchitectureRows)
{
	ppc_irq_stat = {};
	ppc_irq_stat.timer_irqs_event = 7;
	ppc_irq_stat.timer_irqs_others = 2;
	ppc_irq_stat.spurious_irqs = 3;
	char buf[1024];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(ppc_show_interrupts(&s, 4), 0);
	std::string text(seq_buf_str(&s));
	EXPECT_EQ(text, " LOC:          7  Local timer interrupts for timer event device\n"
			" BCT:          0  Broadcast timer interrupts for timer event device\n"
			" LOC:          2  Local timer interrupts for others\n"
			" SPU:          3  Spurious interrupts\n"
			" PMI:          0  Performance monitoring interrupts\n"
			" MCE:          0  Machine check exceptions\n"
			" NMI:          0  System Reset interrupts\n");
	EXPECT_EQ(ppc_irq_stat_sum(), 12u);
}

unsigned board_pending;
unsigned board_get_irq(void)
{
	return board_pending;
}

int soft_runs, soft_count_seen;
void soft_action(void)
{
	soft_runs++;
	soft_count_seen = preempt_count();
}

TEST(PpcIrq, DispatchAndSoftInterrupts)
{
	auto saved = ppc_md.get_irq;
	ppc_md.get_irq = board_get_irq;
	ppc_irq_stat = {};
	/* Nothing pending, or a number with no descriptor: spurious. */
	board_pending = 0;
	ppc_irq_dispatch();
	board_pending = 4000;
	ppc_irq_dispatch();
	EXPECT_EQ(ppc_irq_stat.spurious_irqs, 2u);
	ppc_md.get_irq = saved;

	/* Raised inside a hard interrupt, a soft interrupt runs at its exit. */
	softirq_register(TIMER_SOFTIRQ, soft_action);
	soft_runs = 0;
	hardirq_enter();
	softirq_mark_pending(TIMER_SOFTIRQ);
	EXPECT_EQ(soft_runs, 0);
	hardirq_exit();
	EXPECT_EQ(soft_runs, 1);
	EXPECT_EQ(soft_count_seen & 0xff00, 0x100);
	EXPECT_EQ(softirq_pending(), 0u);
	EXPECT_EQ(preempt_count(), 0);
}
} // namespace
