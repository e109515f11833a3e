/* What the flash core, its partitions and its character device share. */
#pragma once

#include <norva/mtd.h>

struct backing_dev_info;

extern "C" {
/* Partitions (mtdpart.cc). */
[[nodiscard]] int mtd_run_partition_parsers(mtd_device *mtd, const char *const *types, void *data);
[[nodiscard]] int mtd_create_partitions(mtd_device *parent, const mtd_partition_desc *parts,
					int count);
[[nodiscard]] int mtd_delete_all_partitions(mtd_device *master);
/* Registers the two device-tree parsers (once). */
int mtd_partition_parsers_init(void);
void mtd_partition_release(mtd_device *part);
[[nodiscard]] int mtd_add_one_partition(mtd_device *parent, const char *name, s64 offset,
					s64 length);
[[nodiscard]] int mtd_delete_one_partition(mtd_device *parent, int number);
/* The bounds rule of every range from outside: no sum that can wrap. */
bool mtd_range_outside(const mtd_device *mtd, u64 offset, u64 length);
int mtd_take_reference(mtd_device *mtd);
void mtd_drop_reference(mtd_device *mtd);
backing_dev_info *mtd_backing_device(void);
}
