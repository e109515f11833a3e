/*
 * What the HID host tests share: the boot keyboard's report descriptor
 * (as the simulator's keyboard declares it) and the classes and the bus
 * that HID devices need, registered once per test program.
 */
#pragma once

#include <norva/hid.h>
#include <norva/input.h>
#include <norva/power_supply.h>
#include <norva/timekeeping.h>
#include <norva/types.h>
#include <norva/wait.h>

#include <vector>

#include <gtest/gtest.h>

#include "../../lib/pm_ready.h"

void power_supply_init_attrs(void);

namespace hid_test
{

inline const std::vector<u8> boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

/* The input and power-supply classes and the hid bus; the clocks first unless the
 * program started them itself. */
inline void classes_ready(bool clocks = true)
{
	static bool started;
	if (started)
		return;
	started = true;
	if (clocks) {
		bit_waitqueues_init();
		timekeeping_init();
		ASSERT_EQ(pm_ready(), 0);
	}
	ASSERT_EQ(class_register(&input_class), 0);
	power_supply_init_attrs();
	ASSERT_EQ(class_register(&power_supply_class), 0);
	ASSERT_EQ(bus_register(&hid_bus_type), 0);
}

} // namespace hid_test
