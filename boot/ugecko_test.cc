/* The wrapper's USB Gecko console: finding the adapter, transfers, output. */
#include "ugecko.h"

#include <gtest/gtest.h>

#include "devtree.h"
#include "host_test_support.h"
#include "simple_alloc.h"
#include "test_fixtures.h"

namespace
{

// Exercises the console against two simulated adapters, one per memory-card slot, with each
// register access recorded in boot_test_io.log. The fixture resets the fake hardware, publishes a
// packed tree as the built-in one and hands the same tree to the device-tree reader, so ug_probe
// accepts its EXI base by default. The tests then attach adapters, swap the tree or replace the
// read hook, and check the probe's result, the received text or the recorded accesses.
constexpr uptr SLOT_A = 0x0d006800, SLOT_B = 0x0d006814;

class Gecko : public ::testing::Test
{
protected:
	alignas(64) u8 heap[32768];
	boot_fake_gecko a{SLOT_A}, b{SLOT_B};
	// Owns the bytes that boot_test_layout points into, so it must stay alive and unchanged while
	// a test probes.
	bytes builtin;

	void SetUp() override
	{
		boot_test_reset();
		/* The built-in tree names the EXI base the wrapper trusts. */
		builtin = console_tree().packed();
		boot_test_layout.dtb_start = (uptr)builtin.data();
		boot_test_layout.dtb_end = (uptr)builtin.data() + builtin.size();
		simple_alloc_init(heap, sizeof(heap), 32, 64);
		fdt_init(console_tree().packed().data());
	}

	// Scans the log for an access in the half-open range [from, to), reads and writes alike.
	bool touched(uptr from, uptr to) const
	{
		for (const boot_io_access &io : boot_test_io.log)
			if (io.addr >= from && io.addr < to)
				return true;
		return false;
	}
};

TEST_F(Gecko, SlotAIsPreferredWhenBothAnswer)
{
	a.attach();
	b.attach();
	EXPECT_EQ(ug_probe(), SLOT_A);
	ug_console_write("x", 1);
	EXPECT_EQ(a.received, "x");
	EXPECT_EQ(b.received, "");
}

TEST_F(Gecko, SlotBIsUsedWhenAIsEmpty)
{
	b.attach();
	EXPECT_EQ(ug_probe(), SLOT_B);
	EXPECT_EQ(ug_io_base, SLOT_B);
}

TEST_F(Gecko, NoAdapterLeavesTheConsoleSilent)
{
	EXPECT_EQ(ug_probe(), 0u);
	EXPECT_EQ(ug_io_base, 0u);
	// Counted after the probe, so equality shows that ug_putc returns before it touches a register
	// when ug_io_base is 0.
	size_t accesses = boot_test_io.log.size();
	ug_putc('x');
	EXPECT_EQ(boot_test_io.log.size(), accesses);
}

TEST_F(Gecko, TheTreeMustNameTheExiBase)
{
	a.attach();
	// The empty entry removes the property. {SLOT_A, 0} starts with the right base but is eight
	// bytes long, so the probe's length check refuses it; the single cells have the right length
	// and fail because the built-in tree does not name them.
	const std::vector<u32> bad[] = {{}, {0}, {SLOT_A, 0}, {0x0d006000}, {0x20000000}};
	for (const auto &reg : bad) {
		SetUp();
		tree_builder t = console_tree();
		if (reg.empty())
			fdt_delprop(t.fdt(), fdt_path_offset(t.fdt(), "/exi"), "virtual-reg");
		else
			t.cells("/exi", "virtual-reg", reg);
		fdt_init(t.packed().data());
		EXPECT_EQ(ug_probe(), 0u);
	}
	// The range ends just below slot A, so accesses to the real channels do not count.
	EXPECT_FALSE(touched(0x0d006000, 0x0d006800)) << "a base the built-in tree does not name";
	EXPECT_FALSE(touched(0x20000000, 0x20001000));
	SetUp();
	dt_ops.find_node_by_compatible = nullptr;
	EXPECT_EQ(ug_probe(), 0u);
}

TEST_F(Gecko, ATransferThatStaysBusyIsGivenUp)
{
	boot_test_io.read32 = [](uptr addr, u32 *v) {
		if (addr != SLOT_A + 0x0c)
			return false;
		*v = 1; /* never done */
		return true;
	};
	ug_io_base = SLOT_A;
	boot_test_io.log.clear();
	EXPECT_EQ(ug_io_transaction(UG_CMD_IDENTIFY), 0u);
	size_t busy_reads = 0;
	for (const boot_io_access &io : boot_test_io.log)
		busy_reads += io.kind == 'r' && io.addr == SLOT_A + 0x0c;
	// The limit is tested after each busy read, so the 10000th one ends the wait and there is no
	// further read.
	EXPECT_EQ(busy_reads, size_t(UG_BUSY_POLLS));
	EXPECT_EQ(boot_test_io.log.back().addr, SLOT_A + 0x00) << "the adapter is deselected";
	EXPECT_EQ(boot_test_io.log.back().val, 0u);
}

TEST_F(Gecko, ATransferSelectsSendsWaitsAndDeselects)
{
	boot_test_io.regs[SLOT_A + 0x0c] = 1; /* still busy once */
	int busy_reads = 1;
	boot_test_io.read32 = [&](uptr addr, u32 *v) {
		if (addr == SLOT_A + 0x0c && busy_reads) {
			busy_reads--;
			*v = 1;
			return true;
		}
		return false;
	};
	ug_io_base = SLOT_A;
	boot_test_io.log.clear();
	ug_io_transaction(0xc0000000);
	// The first poll gets 1 from the hook and the wait goes on; the second reads 0x18, with bit 0
	// clear, and ends it. The answer is fetched after the deselect, which is why the data read
	// comes last.
	const boot_io_access want[] = {
	    {'w', 32, SLOT_A + 0x00, 0xd0},       {'w', 32, SLOT_A + 0x10, 0xc0000000},
	    {'w', 32, SLOT_A + 0x0c, 0x19},       {'r', 32, SLOT_A + 0x0c, 1},
	    {'r', 32, SLOT_A + 0x0c, 0x18},       {'w', 32, SLOT_A + 0x00, 0},
	    {'r', 32, SLOT_A + 0x10, 0xc0000000},
	};
	// A fatal check, because the loop below indexes the log by the length of want.
	ASSERT_EQ(boot_test_io.log.size(), std::size(want));
	for (size_t i = 0; i < std::size(want); i++) {
		EXPECT_EQ(boot_test_io.log[i].kind, want[i].kind) << i;
		EXPECT_EQ(boot_test_io.log[i].addr, want[i].addr) << i;
		EXPECT_EQ(boot_test_io.log[i].val, want[i].val) << i;
	}
}

TEST_F(Gecko, NewlinesGoOutAsCarriageReturnNewline)
{
	a.attach();
	ug_probe();
	ug_console_write("a\nb", 3);
	EXPECT_EQ(a.received, "a\r\nb");
}

TEST_F(Gecko, ABusyAdapterLosesTheByteAfterSeventeenQueries)
{
	a.attach();
	ug_probe();
	a.busy_polls = 16; /* ready at the 17th query */
	ug_putc('y');
	EXPECT_EQ(a.received, "y");
	a.status_queries = 0;
	// All 17 queries allowed for 'n' find the adapter busy, so it is dropped. That also uses up
	// the busy spell, and 'z' goes through.
	a.busy_polls = 17;
	ug_putc('n');
	EXPECT_EQ(a.status_queries, 17);
	ug_putc('z');
	EXPECT_EQ(a.received, "yz");
}

} // namespace
