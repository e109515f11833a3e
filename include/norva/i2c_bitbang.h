/*
 * An I2C bus driven by setting and reading its two lines: the bit-banging
 * algorithm and the lines it needs from a bus driver.
 */
#pragma once

#include <norva/i2c.h>

struct i2c_bitbang_lines {
	void *data; /* passed to the four line callbacks */
	void (*set_sda_line)(void *data, int level);
	void (*set_scl_line)(void *data, int level);
	int (*get_sda_line)(void *data); /* null: SDA is write-only */
	int (*get_scl_line)(void *data); /* null: SCL is write-only, no clock stretching */
	int (*pre_transfer)(i2c_adapter *adap);
	void (*post_transfer)(i2c_adapter *adap);
	int half_period_us;
	int timeout; /* jiffies a target may stretch the clock */
	bool atomic_capable;
	bool skip_bus_test;
};

extern "C" {
extern const i2c_transfer_algorithm i2c_bitbang_algorithm;
/* The "i2c_algo_bit.bit_test" setting: 0 none, 1 test and report, 2 refuse a bus that fails. */
extern int i2c_bitbang_bit_test;

[[nodiscard]] int i2c_bitbang_add_bus(i2c_adapter *adap);
int i2c_bitbang_transfer(i2c_adapter *adap, i2c_message *msgs, int num);
}
