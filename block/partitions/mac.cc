/*
 * The Mac partition map: a driver descriptor in block 0 and one map entry
 * per disk block from block 1, all fields big-endian.
 */
#include <norva/byteorder.h>
#include <norva/string.h>

#include "check.h"

namespace
{

constexpr u16 MAC_DRIVER_MAGIC = 0x4552;    /* "ER" */
constexpr u16 MAC_PARTITION_MAGIC = 0x504d; /* "PM" */
constexpr unsigned MAC_ENTRY_SIZE = 136;
constexpr unsigned MAC_MAX_ENTRIES = 255;

// Assembles the value byte by byte, so neither the alignment of p nor the CPU's byte order
// matters.
u16 be16_at(const u8 *p)
{
	return u16(p[0] << 8 | p[1]);
}

u32 be32_at(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

} // namespace

// Returns 1 for a map, 0 when a signature is missing or the entry count is too large, and -1 on a
// failed read or an unusable block size.
int mac_partition_probe(partition_scan_state *state)
{
	const u8 *sector = partition_read_sector(state, 0);
	if (!sector)
		return -1;
	if (be16_at(sector) != MAC_DRIVER_MAGIC)
		return 0;
	u32 block_size = be16_at(sector + 2);
	if (!block_size || (block_size & (block_size - 1)))
		return -1;
	// Entry 1 starts block_size bytes into the disk, which need not be a sector boundary. A size
	// of 2048 gives sector 4, offset 0; a size of 256 gives sector 0, offset 256.
	u32 whole = block_size & ~511u, offset = block_size & 511u;
	if (offset + MAC_ENTRY_SIZE > 512)
		return -1;
	sector = partition_read_sector(state, whole / 512);
	if (!sector)
		return -1;
	const u8 *entry = sector + offset;
	if (be16_at(entry) != MAC_PARTITION_MAGIC)
		return 0;
	// The map's length is taken from its first entry alone.
	u32 count = be32_at(entry + 4);
	if (count > MAC_MAX_ENTRIES)
		return 0;
	partition_message(state, " [mac]");
	u64 per_block = block_size / 512;
	for (u32 n = 1; n <= count; n++) {
		u64 byte = u64(n) * block_size;
		sector = partition_read_sector(state, byte / 512);
		if (!sector)
			return -1;
		entry = sector + byte % 512;
		// An entry without the signature ends the map early, and the partitions recorded so far
		// are kept.
		if (be16_at(entry) != MAC_PARTITION_MAGIC)
			break;
		partition_record(state, int(n), u64(be32_at(entry + 8)) * per_block,
				 u64(be32_at(entry + 12)) * per_block);
	}
	partition_message(state, "\n");
	return 1;
}
