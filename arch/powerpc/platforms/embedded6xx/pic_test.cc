/*
 * The Flipper and Dodavaziv controllers against fake register blocks with
 * write-1-to-clear flags: the pending-line hook, the cascade, unmask
 * taking a line from the co-processor, and suspend/resume of the masks.
 */
#include <gtest/gtest.h>

#include <asm/host_mmio.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/maple_tree.h>
#include <norva/of.h>
#include <norva/reboot.h>

#include <asm/machdep.h>

#include "../../../../lib/printk_capture.h"
#include "gcn_rsw.h"
#include "pic.h"

namespace
{
constexpr uintptr_t PI_BASE = 0x0c003000, HLWD_BASE = 0x0d800030;

/* Four registers; offset 0 of each block and 8 of the second clear on writing 1. */
struct fake_pic {
	u32 r[4] = {};
	bool two_flags;
	static u32 read(void *ctx, u32 off, unsigned)
	{
		return static_cast<fake_pic *>(ctx)->r[off / 4];
	}
	static void write(void *ctx, u32 off, unsigned, u32 val)
	{
		auto *p = static_cast<fake_pic *>(ctx);
		if (off == 0 || (p->two_flags && off == 8))
			p->r[off / 4] &= ~val;
		else
			p->r[off / 4] = val;
	}
};
constexpr host_mmio_ops fake_ops = {fake_pic::read, fake_pic::write};

fake_pic pi{{}, false}, hlwd{{}, true};
irq_domain *fdom, *hdom;
unsigned parent_irq;
/* The controllers' device-tree nodes: only their handles matter here. */
of_node pi_pic = {}, hlwd_pic = {};
fwnode &pi_node = pi_pic.fwnode, &hlwd_node = hlwd_pic.fwnode;

int runs;
irqreturn_t handler(int, void *)
{
	runs++;
	/* The device drops its request once served. */
	hlwd.r[0] &= ~(1u << 30);
	return IRQ_HANDLED;
}

struct Pic : ::testing::Test {
	static void SetUpTestSuite()
	{
		maple_tree_boot_init();
		ASSERT_EQ(early_irq_init(), 0);
		pi_pic.full_name = "pic";
		hlwd_pic.full_name = "pic";
		fwnode_setup(&pi_node, &of_fwnode_ops);
		fwnode_setup(&hlwd_node, &of_fwnode_ops);
		ASSERT_EQ(host_mmio_register(PI_BASE, 8, &fake_ops, &pi), 0);
		ASSERT_EQ(host_mmio_register(HLWD_BASE, 16, &fake_ops, &hlwd), 0);
		pi.r[0] = 0xffffffff;
		fdom = flipper_pic_init(&pi_node, reinterpret_cast<volatile void *>(PI_BASE));
		ASSERT_NE(fdom, nullptr);
		EXPECT_EQ(pi.r[0], 0u); /* quiesced */
		EXPECT_EQ(irq_domain_get_default(), fdom);
		parent_irq = irq_create_mapping(nullptr, 14);
		ASSERT_NE(parent_irq, 0u);
		hdom = hlwd_pic_init(&hlwd_node, reinterpret_cast<volatile void *>(HLWD_BASE),
				     parent_irq);
		ASSERT_NE(hdom, nullptr);
	}
	void SetUp() override { runs = 0; }
	/* The processor's view: Flipper's pending line, run through its flow. */
	void deliver()
	{
		unsigned irq = flipper_pending_irq();
		ASSERT_NE(irq, 0u);
		ASSERT_EQ(irq_desc_run_flow(irq_desc_lookup(irq)), 0);
	}
};

TEST_F(Pic, FlipperPendingLine)
{
	unsigned irq3 = irq_create_mapping(fdom, 3), irq9 = irq_create_mapping(fdom, 9);
	ASSERT_NE(irq3, 0u);
	u32 parent_bit = 1u << 14;
	struct {
		u32 cause, mask;
		unsigned want;
	} cases[] = {
	    {1u << 3, 1u << 9 | parent_bit, 0},           /* disjoint */
	    {1u << 3 | 1u << 9, 1u << 3 | 1u << 9, irq3}, /* lowest first */
	    {1u << 5, 1u << 5, 0},                        /* no mapping */
	};
	u32 saved = pi.r[1];
	for (auto &c : cases) {
		pi.r[0] = c.cause;
		pi.r[1] = c.mask;
		EXPECT_EQ(flipper_pending_irq(), c.want) << std::hex << c.cause;
	}
	EXPECT_NE(irq9, 0u);
	pi.r[0] = 0;
	pi.r[1] = saved;
}

TEST_F(Pic, ResumeRestoresMasks)
{
	u32 fmask = pi.r[1], hmask = hlwd.r[1], amask = hlwd.r[3];
	pi.r[1] = 0x4321;
	hlwd.r[1] = 0x55;
	hlwd.r[3] = 0xaa00;
	ASSERT_EQ(flipper_pic_suspend(), 0);
	ASSERT_EQ(hlwd_pic_suspend(), 0);
	pi.r[0] = 0xff;
	pi.r[1] = 0;
	hlwd.r[0] = 0xf0;
	hlwd.r[1] = 0;
	hlwd.r[3] = 0;
	flipper_pic_resume();
	hlwd_pic_resume();
	EXPECT_EQ(pi.r[0], 0u);
	EXPECT_EQ(pi.r[1], 0x4321u);
	EXPECT_EQ(hlwd.r[0], 0u);
	EXPECT_EQ(hlwd.r[1], 0x55u);
	EXPECT_EQ(hlwd.r[3], 0xaa00u);
	pi.r[1] = fmask;
	hlwd.r[1] = hmask;
	hlwd.r[3] = amask;
}

TEST_F(Pic, CascadeDeliversOneLinePerParentEvent)
{
	unsigned ipc = irq_create_mapping(hdom, 30);
	ASSERT_NE(ipc, 0u);
	hlwd.r[3] = 1u << 30; /* the co-processor had the line */
	int cookie;
	ASSERT_EQ(request_irq(ipc, handler, 0, "ipc", &cookie), 0);
	EXPECT_TRUE(hlwd.r[1] & (1u << 30));
	EXPECT_FALSE(hlwd.r[3] & (1u << 30)); /* unmask took it from the co-processor */
	EXPECT_TRUE(pi.r[1] & (1u << 14));    /* the cascade line started at once */

	/* A second line pending as well: two parent events, lowest first. */
	unsigned low = irq_create_mapping(hdom, 2);
	int lows = 0;
	auto low_handler = [](int, void *c) -> irqreturn_t {
		++*static_cast<int *>(c);
		hlwd.r[0] &= ~(1u << 2);
		return IRQ_HANDLED;
	};
	ASSERT_EQ(request_irq(low, low_handler, 0, "low", &lows), 0);
	hlwd.r[0] = 1u << 30 | 1u << 2;
	pi.r[0] = 1u << 14;
	deliver();
	EXPECT_EQ(lows, 1);
	EXPECT_EQ(runs, 0);
	pi.r[0] = 1u << 14;
	deliver();
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(pi.r[0], 0u);              /* the parent acknowledged */
	EXPECT_TRUE(pi.r[1] & (1u << 14));   /* and unmasked */
	EXPECT_TRUE(hlwd.r[1] & (1u << 30)); /* the child unmasked after its handler */

	/* Nothing pending: spurious, once per event, parent still unmasked. */
	printk_capture cap;
	pi.r[0] = 1u << 14;
	deliver();
	EXPECT_EQ(cap.all().size(), 1u);
	EXPECT_TRUE(cap.contains("hlwd-pic: spurious interrupt!"));
	EXPECT_TRUE(pi.r[1] & (1u << 14));

	/* A disabled parent stays masked after the acknowledge. */
	irq_desc *pd = irq_desc_lookup(parent_irq);
	pd->common_state |= IRQD_DISABLED;
	hlwd.r[0] = 1u << 30;
	pi.r[0] = 1u << 14;
	deliver();
	EXPECT_EQ(runs, 2);
	EXPECT_FALSE(pi.r[1] & (1u << 14));
	pd->common_state &= ~IRQD_DISABLED;
	pi.r[1] |= 1u << 14;

	(void)free_irq(low, &lows);
	(void)free_irq(ipc, &cookie);
	EXPECT_FALSE(hlwd.r[1] & (1u << 30));
}
int restarts;
void fake_restart(char *)
{
	restarts++;
}

TEST_F(Pic, ResetSwitchPressRestarts)
{
	rsw_drvdata rsw = {reinterpret_cast<volatile u32 *>(PI_BASE), irq_create_mapping(fdom, 1)};
	ASSERT_NE(rsw.irq, 0u);
	ASSERT_EQ(gcn_rsw_attach(&rsw), 0);
	EXPECT_TRUE(pi.r[1] & 0x2);
	struct {
		u32 cause;
		unsigned requests;
	} events[] = {
	    {0x2, 1},                /* pressed */
	    {0x2 | RSW_RELEASED, 1}, /* released: nothing */
	    {0x2, 2},                /* held: one action per interrupt */
	};
	for (auto &e : events) {
		pi.r[0] = e.cause;
		deliver();
		EXPECT_EQ(reboot_cad_pending(), e.requests) << std::hex << e.cause;
	}
	/* Process context runs the restart once. */
	auto saved = ppc_md.restart;
	ppc_md.restart = fake_restart;
	reboot_cad_run();
	reboot_cad_run();
	EXPECT_EQ(restarts, 1);
	ppc_md.restart = saved;
	pi.r[0] = 0;
	gcn_rsw_detach(&rsw);
	EXPECT_FALSE(pi.r[1] & 0x2);
}
} // namespace
