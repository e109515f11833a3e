/*
 * What the start-up code asks of the block layer: the root device's
 * number from its "root=" name, and the list of disks and partitions shown
 * after a failed root mount.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/*
 * A root name ("PARTUUID=", "PARTLABEL=", a device name, a major:minor
 * pair or a hexadecimal number) as a device number: 0 or a negative error.
 */
[[nodiscard]] int root_dev_lookup(const char *name, u32 *devnum);
void partitions_print(void);
}
