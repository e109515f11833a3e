/*
 * Memory advice: the madvise and process_madvise calls.
 */
#pragma once

#include <norva/tlb_gather.h>
#include <norva/types.h>

struct iov_iter;
struct iovec;
struct mm_struct;
struct vm_area_struct;

/* How the map lock is held for an advice. */
#define MADVISE_LOCK_NONE     0
#define MADVISE_LOCK_READ     1
#define MADVISE_LOCK_WRITE    2
#define MADVISE_LOCK_PER_AREA 3

struct madvise_request {
	mm_struct *mm;
	int advice;
	tlb_gather gather;
	int lock_mode;
	unsigned long start;
	unsigned long end;
	vm_area_struct *prev;
	vm_area_struct *area;
	u8 lock_dropped;
};

extern "C" {
/* Validates, locks and applies advice to [start, start + len) of mm. */
[[nodiscard]] int madvise_checked(mm_struct *mm, unsigned long start, unsigned long len,
				  int advice);
/* The same over every segment: the bytes advised, or the error when none were. */
[[nodiscard]] long madvise_vector(mm_struct *mm, iov_iter *iter, int advice);
[[nodiscard]] int madvise_range(unsigned long start, unsigned long len, madvise_request *req);
long madvise_call(unsigned long start, unsigned long len, int advice);
long process_madvise_call(int pidfd, const iovec *vec, unsigned long count, int advice,
			  unsigned flags);
}
