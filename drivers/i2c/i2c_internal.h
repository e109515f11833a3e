/* What the I2C core's files share: the static board descriptions. */
#pragma once

#include <norva/i2c.h>

/* A board description registered for a bus number before its adapter exists. */
struct i2c_board_record {
	list_head list;
	int busnum;
	i2c_board_description board_info;
};

extern "C" {
/* Lists a record; bus numbers at or below it are then left to static adapters. */
void i2c_register_board_record(i2c_board_record *record);
}
