/*
 * Direct I/O over the block-mapping walk: the request's range is walked
 * mapping by mapping and each extent becomes block I/O built on the
 * caller's memory; holes read as zeroes, inline data is copied, partial
 * blocks of new or unwritten space are padded with zeroes. A one-extent
 * read path needs no request record.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/iomap.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct bio;
struct bioset;
struct iov_iter;
struct kiocb;
struct task_struct;

/* Request flags (the caller's 0x8 and 0x10 are kept here too). */
#define DIO_UNWRITTEN            (1u << 0)
#define DIO_COPY_ON_WRITE        (1u << 1)
#define DIO_REQ_FS_BLOCK_ALIGNED (1u << 3)
#define DIO_REQ_BOUNCE           (1u << 4)
#define DIO_NO_INVALIDATE        (1u << 26)
#define DIO_COMPLETE_IN_WORK     (1u << 27)
#define DIO_WRITE_THROUGH        (1u << 28)
#define DIO_NEEDS_SYNC           (1u << 29)
#define DIO_IS_WRITE             (1u << 30)
#define DIO_DIRTY_PAGES          (1u << 31)

/* Caller flags of iomap_dio_rw beside the two above. */
#define DIO_REQ_FORCE_WAIT     0x1u
#define DIO_REQ_OVERWRITE_ONLY 0x2u
#define DIO_REQ_PARTIAL_OK     0x4u

/* A file system's hooks; each optional. */
struct mapped_dio_callbacks {
	/* Once at completion, before the result is computed: the result's error (or 0). */
	int (*on_complete)(kiocb *req, s32 size, int error, unsigned flags);
	/* Submits the I/O in place of the block layer. */
	void (*submit)(const iomap_iteration *it, bio *b, s64 pos);
	/* The set to allocate from (default: the file systems' set). */
	bioset *bio_set;
};

struct mapped_dio_request {
	kiocb *iocb;
	const mapped_dio_callbacks *callbacks;
	s64 file_size;
	s64 size;
	/* The submitter's plus one per I/O in flight. */
	atomic_t ref;
	u32 flags;
	/* The first error, set only from 0. */
	atomic_t error;
	size_t prior_bytes;
	bool wait;
	union {
		/* While submitting. */
		struct {
			iov_iter *source;
			task_struct *sleeper; /* cleared by the last completion */
		} submit;
		/* Asynchronous completion in process context, once submission is over. */
		work_item work;
	};
};

extern "C" {
/* Bytes moved, -EIOCBQUEUED for a queued asynchronous request, or an errno. */
[[nodiscard]] ssize_t iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_callbacks *ops,
				   const mapped_dio_callbacks *dops, unsigned dio_flags,
				   void *private_data, size_t prior_bytes);
/* The request to finish with iomap_dio_complete, null for nothing to do, or an error pointer. */
[[nodiscard]] mapped_dio_request *__iomap_dio_rw(kiocb *iocb, iov_iter *iter,
						 const iomap_callbacks *ops,
						 const mapped_dio_callbacks *dops,
						 unsigned dio_flags, void *private_data,
						 size_t prior_bytes);
/* The request's result; frees it. */
[[nodiscard]] ssize_t iomap_dio_complete(mapped_dio_request *dio);
/* The completion of every direct-I/O bio, for file systems that submit themselves. */
void iomap_dio_bio_end_io(bio *b);
/*
 * A read that lies inside the iteration's one mapped extent, in one bio:
 * bytes read, -EIOCBQUEUED, -ENOTBLK for the full path, or an errno. The
 * caller counted the request on the inode; every return ends that count.
 */
[[nodiscard]] ssize_t __iomap_dio_read_simple(kiocb *iocb, iov_iter *iter, iomap_iteration *it);
/* Start-up: the bio set of the one-extent reads. */
[[nodiscard]] int iomap_dio_startup(void);
}
