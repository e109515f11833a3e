/*
 * Bad-block lists: the sector ranges of a disk its driver knows to be bad,
 * each acknowledged (handled by the upper layers) or not, kept sorted in
 * one page of 512 entries of at most 512 sectors each.
 */
#pragma once

#include <norva/seqcount.h>
#include <norva/types.h>

struct device;

#define BADBLOCK_MAX_ENTRIES 512
#define BADBLOCK_MAX_LEN     512

/* An entry: bit 63 acknowledged, bits 9-62 the first sector, bits 0-8 the length minus one. */
#define BADBLOCK_ACK      (1ull << 63)
#define BADBLOCK_START(e) (((e) & ~BADBLOCK_ACK) >> 9)
#define BADBLOCK_LEN(e)   (unsigned((e)&0x1ff) + 1)
#define BADBLOCK_ACKED(e) (((e)&BADBLOCK_ACK) != 0)
#define BADBLOCK_MAKE(start, len, ack) \
	((u64(start) << 9) | u64((len)-1) | ((ack) ? BADBLOCK_ACK : 0))

struct badblock_list {
	device *dev;
	s32 count;
	s32 has_unacked;
	s32 shift; /* blocks of 2^shift sectors; negative: disabled */
	u64 *entries;
	s32 changed;
	seqcount seq;
};

extern "C" {
/* 0: no bad block in the range; 1: only acknowledged ones; -1: some not acknowledged. */
int badblock_check(badblock_list *bb, u64 first, u64 sectors, u64 *bad_first, u64 *bad_len);
/* Whether the whole range is recorded now. */
bool badblock_set(badblock_list *bb, u64 first, u64 sectors, bool acknowledged);
/* Whether some part of the range was removed. */
bool badblock_clear(badblock_list *bb, u64 first, u64 sectors);
/* The list as "first length" lines into a page; the bytes written. */
size_t badblock_show(badblock_list *bb, char *page, bool unacked_only);
/* The attribute's store: "first length" recorded acknowledged; len, -EINVAL, -ENOSPC or -ENXIO. */
long badblock_store(badblock_list *bb, const char *text, size_t len);
}
