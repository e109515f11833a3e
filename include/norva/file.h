/*
 * The open-file record as far as memory areas use it: the mode, the
 * mapping its pages are cached in, the inode, and the reference count word
 * (references minus one). The rest of the record and its release come with
 * the open-file objects; until then the last reference going is all a put
 * does.
 */
#pragma once

#include <norva/errseq.h>
#include <norva/types.h>

struct page_cache_mapping;
struct inode;

#define FM_READ   0x1u
#define FM_WRITE  0x2u
#define FM_NOWAIT 0x8000000u /* non-blocking per-call requests are supported */

struct file {
	u32 mode;
	u32 flags; /* the open flags (O_NONBLOCK 0x800 and the like) */
	s64 pos;
	const void *ops;
	page_cache_mapping *mapping;
	void *private_data;
	inode *f_inode;
	s32 refs;
	/* The writeback-error cursor: errors before it were reported to this file. */
	errseq_t wb_err;
};

static inline void get_file(file *f)
{
	__atomic_fetch_add(&f->refs, 1, __ATOMIC_RELAXED);
}

static inline void fput(file *f)
{
	__atomic_fetch_sub(&f->refs, 1, __ATOMIC_ACQ_REL);
}
