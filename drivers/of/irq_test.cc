/*
 * Interrupt parsing over fixtures: the console's controllers, interrupt
 * maps (a disabled controller skipped, thirteen unit-address cells with a
 * one-word mask), a controller without a domain, specifiers wider than
 * the 16 cells a result holds, and walks that go round.
 */
#include <memory>

#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/maple_tree.h>
#include <norva/of_irq.h>

#include "../../lib/printk_capture.h"
#include "../../lib/test_errno.h"
#include "of_test_tree.h"

namespace
{

// Parses interrupts of fixture trees and, where a test needs numbers, maps them through simple
// domains set up on the tree's controllers. A test loads a tree with use(), registers a domain for
// each controller that should be reachable, then compares parsed specifiers or mapped numbers.
// Controllers left without a domain are how the deferral cases arise. TearDown undoes this in
// reverse: mappings, then domains, then the tree whose nodes the domains were created for.
int map_plain(irq_domain *, unsigned irq, unsigned long)
{
	// Clears the flag that bars an interrupt from being requested.
	irq_modify_status(irq, IRQ_NOREQUEST, 0);
	return 0;
}
const irq_domain_operations plain_ops = {.map = map_plain};

struct Interrupts : ::testing::Test {
	std::unique_ptr<test_tree> tree;
	// Remembered so that TearDown can remove them, also when a test stops at a failed assertion.
	std::vector<irq_domain *> domains;
	const test_tree &use(const char *fixture)
	{
		tree = std::make_unique<test_tree>(fixture);
		return *tree;
	}
	// Runs once for the suite: the interrupt core's state is global and is not rebuilt between
	// tests.
	static void SetUpTestSuite()
	{
		maple_tree_boot_init();
		ASSERT_EQ(early_irq_init(), 0);
	}
	irq_domain *domain_for(of_node *controller)
	{
		// 32 hardware lines and no fixed first interrupt number, so mappings are made on demand.
		irq_domain *d =
		    irq_domain_create_simple(&controller->fwnode, 32, 0, &plain_ops, nullptr);
		EXPECT_NE(d, nullptr);
		domains.push_back(d);
		return d;
	}
	void TearDown() override
	{
		for (irq_domain *d : domains) {
			// The bound equals the domain size given in domain_for; change both together. Hardware
			// lines that were never mapped give 0 and are skipped.
			for (unsigned hw = 0; hw < 32; hw++)
				if (unsigned irq = irq_find_mapping(d, hw))
					irq_dispose_mapping(irq);
			irq_domain_remove(d);
		}
		// Last, because the domains were created with handles that lie inside the tree's nodes.
		tree.reset();
	}
};

TEST_F(Interrupts, ConsoleLinesReachTheirControllers)
{
	const test_tree &t = use("console");
	of_node *flipper = t.path("/pi@c003000/interrupt-controller@c003000");
	of_node *hollywood = t.path("/dodavaziv/interrupt-controller@d800030");
	irq_domain *fd = domain_for(flipper), *hd = domain_for(hollywood);

	of_reference_args args;
	ASSERT_EQ(of_irq_parse_index(t.path("/dodavaziv/usb@d040000"), 0, &args), 0);
	EXPECT_EQ(args.node, hollywood);
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 4u);
	unsigned usb = irq_of_parse_and_map(t.path("/dodavaziv/usb@d040000"), 0);
	EXPECT_NE(usb, 0u);
	EXPECT_EQ(usb, irq_find_mapping(hd, 4));

	/* No "interrupt-parent" of its own: the bus's, the Flipper controller. */
	of_node *pe = t.path("/dodavaziv/gx-pixel-engine@c001000");
	ASSERT_EQ(of_irq_parse_index(pe, 1, &args), 0);
	EXPECT_EQ(args.node, flipper);
	EXPECT_EQ(args.args[0], 10u);
	int pe_irq = of_irq_resolve(pe, 1);
	EXPECT_GT(pe_irq, 0);
	EXPECT_EQ(unsigned(pe_irq), irq_find_mapping(fd, 10));
	// The node has two interrupts, so index 2 reads past the end of the property and its error is
	// passed on.
	EXPECT_EQ(of_irq_parse_index(pe, 2, &args), -EOVERFLOW);
	// The search starts above the node it is given, so a controller finds its own parent and not
	// itself.
	EXPECT_EQ(of_irq_parent_node(hollywood), flipper);
}

TEST_F(Interrupts, MapSkipsADisabledController)
{
	const test_tree &t = use("irq");
	domain_for(t.path("/main-pic"));
	of_reference_args args;
	of_node *dev = t.path("/nexus/dev@0");
	ASSERT_EQ(of_irq_parse_index(dev, 0, &args), 0);
	EXPECT_EQ(args.node, t.path("/main-pic"));
	EXPECT_EQ(args.args[0], 21u);
}

TEST_F(Interrupts, MissingDomainDefersOnlyTheResolve)
{
	const test_tree &t = use("irq");
	domain_for(t.path("/main-pic"));
	of_node *dev = t.path("/nexus/dev@0");
	// Parsing succeeds and names a controller, but no domain serves it yet, so the caller is told
	// to try again later.
	EXPECT_EQ(of_irq_resolve(dev, 1), -EPROBE_DEFER) << "the lonely controller has no domain";
	// This call has no way to report an error, so the same case gives 0, meaning no interrupt.
	EXPECT_EQ(irq_of_parse_and_map(dev, 1), 0u);
	EXPECT_EQ(of_irq_resolve(t.path("/uses-lonely"), 0), -EPROBE_DEFER);
	// The device's other interrupt is not affected by the missing domain.
	EXPECT_GT(of_irq_resolve(dev, 0), 0);
	of_reference_args args;
	EXPECT_EQ(of_irq_parse_index(t.path("/orphan"), 0, &args), -EINVAL)
	    << "an interrupt parent that does not resolve";
}

/* Thirteen unit-address cells: the key takes three "reg" cells and zeros, the mask its one word. */
TEST_F(Interrupts, WideUnitAddressStaysInItsBuffers)
{
	const test_tree &t = use("irq");
	domain_for(t.path("/main-pic"));
	of_reference_args args;
	// "reg" fills at most three address cells of the key and the others stay 0, so the map entry
	// must hold zeros there wherever the mask is all ones.
	ASSERT_EQ(of_irq_parse_index(t.path("/widebus/dev@0"), 0, &args), 0);
	EXPECT_EQ(args.node, t.path("/main-pic"));
	EXPECT_EQ(args.args[0], 31u);
	// The mask covers the first cell alone; the cells after it, interrupt cells included, must
	// match exactly.
	ASSERT_EQ(of_irq_parse_index(t.path("/shortmask/dev@0"), 0, &args), 0);
	EXPECT_EQ(args.args[0], 21u) << "all ones beyond the mask's one word";
}

TEST_F(Interrupts, SpecifiersWiderThanSixteenCellsAreRefused)
{
	const test_tree &t = use("irq");
	// Captures the log so that the expected warning can be checked below.
	printk_capture cap;
	of_reference_args args;
	// Here the parent's own cell count is too large; in the next case it is that of a parent named
	// inside a map.
	EXPECT_EQ(of_irq_parse_index(t.path("/uses-wide"), 0, &args), -EINVAL);
	EXPECT_EQ(of_irq_parse_index(t.path("/widemap/dev"), 0, &args), -EINVAL);
	// The sum of two 32-bit counts can wrap: 0xffffffff plus 1 is 0, which would seem to fit. The
	// limit is therefore checked by subtraction, and any error is accepted here.
	EXPECT_NE(of_irq_parse_index(t.path("/uses-wrap"), 0, &args), 0)
	    << "unit-address cells whose sum with the interrupt cells wraps";
	EXPECT_TRUE(cap.contains("WARNING")) << "the map entry's parent cells";
}

/* A tree whose links go round gives no interrupt; the walk ends. */
TEST_F(Interrupts, WalksThatGoRoundEnd)
{
	const test_tree &t = use("irq");
	domain_for(t.path("/main-pic"));
	of_node *selfish = t.path("/selfish");
	// The links never reach a node with "#interrupt-cells", so the search gives up after its 256
	// steps.
	EXPECT_EQ(of_irq_parent_node(selfish), nullptr);
	of_reference_args args;
	EXPECT_EQ(of_irq_parse_index(selfish, 0, &args), -EINVAL);
	EXPECT_EQ(irq_of_parse_and_map(selfish, 0), 0u);

	of_node *uses_ping = t.path("/uses-ping");
	// The parent itself is found at once; it is the translation through the maps that goes round.
	EXPECT_EQ(of_irq_parent_node(uses_ping), t.path("/ping-nexus"));
	EXPECT_EQ(of_irq_parse_index(uses_ping, 0, &args), -EINVAL);
	// The resolve returns the parse error and does not ask for a later try, as waiting would not
	// end the cycle.
	EXPECT_EQ(of_irq_resolve(uses_ping, 0), -EINVAL);
}

TEST_F(Interrupts, ByName)
{
	const test_tree &t = use("console");
	// A null name is refused before any property is read.
	EXPECT_EQ(of_irq_get_byname(t.path("/dodavaziv/usb@d040000"), nullptr), -EINVAL);
	EXPECT_EQ(of_irq_get_byname(t.path("/dodavaziv/usb@d040000"), "ehci"), -EINVAL)
	    << "no interrupt-names";
	EXPECT_EQ(of_irq_affinity(t.path("/dodavaziv/usb@d040000"), 0), nullptr);
}

} // namespace
