/*
 * For the partition-table targets: the input is the start of a disk of the
 * disk tests (a bio-based disk over an image in memory, added through the
 * disk layer) whose capacity is the input rounded up to 4 KiB, and one
 * table reader reads it as the scan does, through its scan state; the
 * slots it records must lie on the disk's scale. Each input is read from
 * a disk of 512-byte and one of 4096-byte logical blocks.
 */
#pragma once

#include "../../block/image_disk_fixture.h"

#include "../../block/partitions/check.h"

inline image_disk &partition_world_disk(u32 lbs)
{
	/* Never destroyed: the hosted layer's own state goes first at exit. */
	static image_disk *small = new image_disk, *large = new image_disk;
	image_disk &d = lbs == 512 ? *small : *large;
	if (!d.disk) {
		d.make(lbs == 512 ? "fza" : "fzb", 1u << 20, lbs, 8, lbs == 512 ? 0 : 16);
		if (d.add())
			__builtin_trap();
	}
	return d;
}

/* Both disks made and added (once). */
inline void partition_world_ready()
{
	(void)partition_world_disk(512);
	(void)partition_world_disk(4096);
}

/* Runs the reader over each disk with the input as its first bytes. */
inline void partition_world_read(const u8 *data, size_t size,
				 int (*reader)(partition_scan_state *state))
{
	for (u32 lbs : {512u, 4096u}) {
		image_disk &d = partition_world_disk(lbs);
		size_t bytes = size ? (size + 4095) / 4096 * 4096 : 4096;
		d.image.assign(bytes, 0);
		memcpy(d.image.data(), data, size);
		set_capacity(d.disk, bytes >> 9);
		bdev_invalidate_cache(d.disk->whole); /* as a rescan does: the new bytes are read */
		partition_scan_state *state = partition_scan_state_alloc(d.disk);
		if (!state)
			__builtin_trap();
		(void)reader(state);
		partition_put_sector(state);
		/* The slots' numbers are in 512-byte sectors, each block whole. */
		for (int p = 0; p < state->limit; p++)
			if (state->slots[p].size &&
			    ((state->slots[p].start | state->slots[p].size) & ((lbs >> 9) - 1)))
				__builtin_trap();
		partition_scan_state_free(state);
	}
}
