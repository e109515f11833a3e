/*
 * MS-DOS partition tables: the four entries of the first sector, the chain
 * of extended boot records behind an extended entry (links anywhere on the
 * disk, loops included), and the first sector's refusals and acceptances.
 */
#include "kmalloc_balance.h"
#include "partition_world.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	partition_world_ready();
	kmalloc_balance balance;
	partition_world_read(data, size, msdos_partition_probe);
	return 0;
}
