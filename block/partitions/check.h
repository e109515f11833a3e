/*
 * The partition scan's private state and the three table readers. A reader
 * gets the scan state, reads 512-byte sectors through it, records
 * partitions in 512-byte units and appends to the scan message; it answers
 * 1 (its table), 0 (not its table) or -1 (a sector could not be read).
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/types.h>

struct page;

#define PARTITION_SLOTS   256
#define PARTITION_MSG_LEN 4096

struct partition_slot {
	u64 start;
	u64 size;
	u32 flags;
	bool has_meta;
	partition_meta meta;
};

struct partition_scan_state {
	gendisk *disk;
	char name[DISK_NAME_LEN];
	partition_slot *slots;
	int limit;
	int next;
	bool beyond_end;
	char *message;
	size_t message_len;
	/* The whole device's cached page that partition_read_sector last gave, referenced. */
	page *cached;
	u32 cached_index;
};

extern "C" {
/* A scan state for the disk with empty slots and the message begun; null without memory. */
partition_scan_state *partition_scan_state_alloc(gendisk *disk);
/* Gives back the sector it holds and frees it. */
void partition_scan_state_free(partition_scan_state *state);
/*
 * The 512 bytes of a sector of the whole disk, read through its page cache,
 * or null (past the end, or unreadable). The bytes stay valid until the
 * next read or partition_put_sector.
 */
const u8 *partition_read_sector(partition_scan_state *state, u64 sector);
void partition_put_sector(partition_scan_state *state);
/* Records partition n (ignored when n is not below the limit) and names it in the message. */
void partition_record(partition_scan_state *state, int n, u64 start, u64 size);
__printf(2, 3) void partition_message(partition_scan_state *state, const char *fmt, ...);
/* The disk's logical block size, its sectors per block and its last block. */
u32 partition_lbs(const partition_scan_state *state);

int gpt_partition_probe(partition_scan_state *state);
int msdos_partition_probe(partition_scan_state *state);
int mac_partition_probe(partition_scan_state *state);
}
