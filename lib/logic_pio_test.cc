/* Logical I/O-port ranges: an empty registry refuses; a range checks the whole request. */
#include <gtest/gtest.h>

#include "printk_capture.h"
#include <norva/logic_pio.h>

namespace
{

TEST(LogicPio, EmptyRegistryRefuses)
{
	printk_capture cap;
	// The value serves only for pointer comparison and is never dereferenced.
	auto *node = reinterpret_cast<fwnode *>(0x1234);
	EXPECT_EQ(logic_pio_find_range(node), nullptr);
	EXPECT_EQ(logic_pio_translate(node, 0x100, 8), ~0UL);
	EXPECT_TRUE(cap.contains("LOGIC PIO: IO range not found or invalid"));
}

/* A range added by hand: no registration exists on this machine. */
TEST(LogicPio, TranslateChecksTheWholeRequest)
{
	auto *node = reinterpret_cast<fwnode *>(0x1234);
	logic_pio_range range = {};
	range.fwnode = node;
	range.hw_start = 0x1000;
	range.io_start = 0x40;
	range.size = 0x100;
	list_add(&range.list, &logic_pio_range_list);

	printk_capture cap;
	EXPECT_EQ(logic_pio_translate(node, 0x1010, 0x10), 0x50u);
	// Offset 0xf0 equals 0x100 - 0x10, the last start at which 0x10 bytes still fit.
	EXPECT_EQ(logic_pio_translate(node, 0x10f0, 0x10), 0x130u) << "up to the end";
	EXPECT_FALSE(cap.contains("LOGIC PIO"));
	// In turn: offset 0xf1 passes the last start 0xf0, two addresses lie below hw_start, and size
	// 0x101 exceeds the range's 0x100.
	struct {
		phys_addr_t addr, size;
	} refused[] = {{0x10f1, 0x10}, {0xff0, 0x10}, {0x0, 4}, {0x1000, 0x101}};
	for (const auto &r : refused) {
		cap.clear();
		EXPECT_EQ(logic_pio_translate(node, r.addr, r.size), ~0UL) << r.addr;
		EXPECT_TRUE(cap.contains("cannot fit in IO range size")) << r.addr;
	}
	range.flags = logic_pio_indirect;
	EXPECT_EQ(logic_pio_translate(node, 0x1010, 0x10), ~0UL);
	// The registry is global and range lives in this stack frame, so it must be unlinked before
	// returning.
	list_del(&range.list);
}

} // namespace
