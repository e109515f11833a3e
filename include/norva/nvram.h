/*
 * The NVRAM device: misc minor 144 over the machine description's NVRAM
 * hooks. Boards without a size hook have no device.
 */
#pragma once

#include <norva/types.h>

#define NVRAM_MINOR 144

extern "C" {
extern int nvram_bytes;
/* The machine's size hook, or -ENODEV without one. */
s64 nvram_size_query(void);
/* Start-up at device level: 0, or the size query's error with nothing registered. */
int nvram_dev_init(void);
extern const struct file_ops nvram_dev_ops;
}
