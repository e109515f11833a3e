/*
 * GUID partition tables: the protective record, the primary header and
 * its backup at the last block, their checks and comparison, and the entry
 * array with names; read as by default and with "gpt" given, which accepts
 * a disk without a protective record and a valid backup for a broken
 * primary.
 */
#include "kmalloc_balance.h"
#include "partition_world.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	partition_world_ready();
	kmalloc_balance balance;
	partition_world_read(data, size, gpt_partition_probe);
	force_gpt = true;
	partition_world_read(data, size, gpt_partition_probe);
	force_gpt = false;
	return 0;
}
