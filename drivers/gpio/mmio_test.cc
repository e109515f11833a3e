/*
 * The generic memory-mapped chip over fake registers: widths and byte
 * orders, the line count, the output shadow of a set-only register, the
 * reversed bit order, chips without direction registers or with
 * unreadable ones.
 */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <asm/host_mmio.h>
#include <norva/cdev.h>
#include <norva/faux.h>
#include <norva/gpio_consumer.h>
#include <norva/gpio_driver.h>
#include <norva/srcu.h>
#include <norva/workqueue.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "gpio_test_world.h"

namespace
{

constexpr uintptr_t REGS = 0x0d8100c0;
constexpr uintptr_t DAT = REGS, SET = REGS + 4, DIR = REGS + 8;

volatile void *reg(uintptr_t a)
{
	return reinterpret_cast<volatile void *>(a);
}

// Each test gets a fresh fixture with gc zeroed and decides for itself whether to register the
// chip. The parent device supplies the dev pointer that params() hands out, so it has to outlive
// the chip.
struct Mmio : ::testing::Test {
	faux_device *parent = nullptr;
	gpio_chip gc = {};
	static void SetUpTestSuite()
	{
		gpio_test_world_start();
		// The region is registered once per process. If the suite is set up again, as when the
		// tests are repeated, the second registration of the same addresses is skipped.
		static bool mapped;
		if (!mapped)
			ASSERT_EQ(host_mmio_register(REGS, 16, nullptr, nullptr), 0);
		mapped = true;
	}
	void SetUp() override
	{
		parent = faux_device_create("mmio-gpio", nullptr, nullptr);
		ASSERT_NE(parent, nullptr);
		// Clears the four words at REGS, so that bits left by one test cannot satisfy an
		// expectation in the next.
		for (uintptr_t a = REGS; a < REGS + 16; a += 4)
			host_mmio_poke(a, 4, 0);
	}
	void TearDown() override
	{
		// Some tests stop after gpio_mmio_chip_init and leave gpiodev null, so there is nothing to
		// remove. A chip that was added goes before its parent.
		if (gc.gpiodev)
			remove_chip(&gc);
		faux_device_destroy(parent);
	}
	gpio_mmio_init_params params(unsigned long size, unsigned long flags)
	{
		gpio_mmio_init_params p = {};
		p.dev = &parent->dev;
		p.size = size;
		p.data = reg(DAT);
		p.set = reg(SET);
		p.dir_out = reg(DIR);
		p.flags = flags;
		return p;
	}
	gpio_line_handle *line(unsigned offset)
	{
		// The handle belongs to a registered chip, so gpiochip_add_data must have succeeded first.
		// The tests give the line back with put_line before TearDown removes the chip.
		gpio_line_handle *h = gpiochip_line_handle(&gc, offset);
		EXPECT_EQ(gpiod_request(h, "mmio"), 0);
		return h;
	}
};

TEST_F(Mmio, WidthsAndByteOrders)
{
	for (unsigned long size : {3ul, 8ul, 0ul}) {
		gpio_chip bad = {};
		gpio_mmio_init_params p = params(size, 0);
		EXPECT_EQ(gpio_mmio_chip_init(&bad, &p), -EINVAL) << size;
	}
	gpio_mmio_init_params p = params(4, GPIO_MMIO_BIG_ENDIAN);
	p.data = nullptr;
	gpio_chip nodata = {};
	EXPECT_EQ(gpio_mmio_chip_init(&nodata, &p), -EINVAL) << "no data register";

	/* 32-bit big-endian: plain word accesses; the line count is the width. */
	p = params(4, GPIO_MMIO_BIG_ENDIAN);
	ASSERT_EQ(gpio_mmio_chip_init(&gc, &p), 0);
	EXPECT_EQ(gc.ngpio, 32);
	EXPECT_STREQ(gc.label, "mmio-gpio");
	host_mmio_log_clear();
	gc.mmio_write(reg(SET), 0x12345678);
	EXPECT_EQ(host_mmio_peek(SET, 4), 0x12345678u);
	EXPECT_EQ(gc.mmio_read(reg(SET)), 0x12345678u);

	/* 16-bit without the big-endian flag: byte-reversed halfwords. */
	gpio_chip half = {};
	p = params(2, 0);
	ASSERT_EQ(gpio_mmio_chip_init(&half, &p), 0);
	EXPECT_EQ(half.ngpio, 16);
	// Writing 0x1234 leaves 0x3412 in the register, and the read swaps it back, so a caller sees
	// its own value whatever the byte order.
	half.mmio_write(reg(SET), 0x1234);
	EXPECT_EQ(host_mmio_peek(SET, 2), 0x3412u);
	EXPECT_EQ(half.mmio_read(reg(SET)), 0x1234u);
}

TEST_F(Mmio, TheOutputShadowKeepsOtherLines)
{
	gpio_mmio_init_params p = params(4, GPIO_MMIO_BIG_ENDIAN);
	ASSERT_EQ(gpio_mmio_chip_init(&gc, &p), 0);
	// The init derived 32 lines from the register width. The count is narrowed here, before the
	// chip is added, while accesses stay 32 bits wide.
	gc.ngpio = 24;
	ASSERT_EQ(gpiochip_add_data(&gc, nullptr), 0);
	gpio_line_handle *h5 = line(5), *h3 = line(3);
	ASSERT_EQ(gpiod_direction_output(h5, 1), 0);
	ASSERT_EQ(gpiod_direction_output(h3, 1), 0);
	EXPECT_EQ(host_mmio_peek(SET, 4), 0x28u) << "line 3 set after line 5 keeps line 5";
	EXPECT_EQ(host_mmio_peek(DIR, 4), 0x28u);
	EXPECT_EQ(gpiod_get_direction(h3), 0);
	ASSERT_EQ(gpiod_set_value(h5, 0), 0);
	EXPECT_EQ(host_mmio_peek(SET, 4), 0x8u);
	/* Inputs are read from the data register. */
	ASSERT_EQ(gpiod_direction_input(h3), 0);
	host_mmio_poke(DAT, 4, 0x8);
	EXPECT_EQ(gpiod_get_value(h3), 1);
	put_line(h3);
	put_line(h5);
}

TEST_F(Mmio, ReversedBitOrder)
{
	gpio_mmio_init_params p = params(4, GPIO_MMIO_BIG_ENDIAN | GPIO_MMIO_BITS_REVERSED);
	ASSERT_EQ(gpio_mmio_chip_init(&gc, &p), 0);
	ASSERT_EQ(gpiochip_add_data(&gc, nullptr), 0);
	gpio_line_handle *h0 = line(0);
	ASSERT_EQ(gpiod_direction_output(h0, 1), 0);
	EXPECT_EQ(host_mmio_peek(SET, 4), 0x80000000u);
	host_mmio_poke(DAT, 4, 0x40000000);
	gpio_line_handle *h1 = line(1);
	ASSERT_EQ(gpiod_direction_input(h1), 0);
	gpio_line_handle *hs[2] = {h0, h1};
	unsigned long values = 0;
	ASSERT_EQ(gpiod_read_lines(true, true, 2, hs, &values), 0);
	EXPECT_EQ(values, 0x2ul) << "line 1 is bit 30; line 0 reads the data register's bit 31";
	put_line(h0);
	put_line(h1);
}

TEST_F(Mmio, ChipsWithoutDirectionRegisters)
{
	// Created before the chip is set up, so that it is in place for the warning searched for near
	// the end.
	printk_capture cap;
	gpio_mmio_init_params p = params(4, GPIO_MMIO_BIG_ENDIAN | GPIO_MMIO_NO_INPUT);
	p.dir_out = nullptr;
	ASSERT_EQ(gpio_mmio_chip_init(&gc, &p), 0);
	EXPECT_EQ(gc.read_direction, nullptr);
	ASSERT_EQ(gpiochip_add_data(&gc, nullptr), 0);
	gpio_line_handle *h = line(2);
	EXPECT_EQ(gpiod_direction_input(h), -EINVAL);
	ASSERT_EQ(gpiod_direction_output(h, 1), 0);
	EXPECT_EQ(host_mmio_peek(SET, 4), 0x4u);
	// The chip has no read_direction hook to ask, yet the line's own flag still records the output
	// direction.
	EXPECT_EQ(gpiod_get_direction(h), -EOPNOTSUPP);
	EXPECT_NE(cap.text().find("WARNING: "), std::string::npos);
	EXPECT_TRUE(gpio_line_test(h, GPIO_LINE_IS_OUT)) << "kept from the last direction call";
	put_line(h);
}

TEST_F(Mmio, UnreadableDirectionsStartAsInputs)
{
	// All ones in the register would read as outputs. The zero shadow checked below shows that the
	// init did not take its start value from there.
	host_mmio_poke(DIR, 4, 0xffffffff);
	gpio_mmio_init_params p = params(4, GPIO_MMIO_BIG_ENDIAN | GPIO_MMIO_DIR_UNREADABLE);
	ASSERT_EQ(gpio_mmio_chip_init(&gc, &p), 0);
	EXPECT_EQ(gc.dir_shadow, 0ul);
	// 1 means input and 0 means output. The hooks are called straight on the chip, which is not
	// registered in this test.
	EXPECT_EQ(gc.read_direction(&gc, 4), 1);
	ASSERT_EQ(gc.direction_output(&gc, 4, 0), 0);
	EXPECT_EQ(gc.read_direction(&gc, 4), 0);
}

} // namespace
