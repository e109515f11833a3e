/*
 * Direct I/O of file systems that map blocks with a get_block callback:
 * the caller's memory moves straight to and from the device.
 */
#pragma once

#include <norva/buffer_head.h>
#include <norva/types.h>

struct blk_device;
struct inode;
struct iov_iter;
struct kiocb;
struct super_block;

/*
 * Flags of __blockdev_direct_IO: reads take the inode lock while blocks
 * are mapped; no allocation inside the file (writes into holes fall back).
 */
#define LEGACY_DIO_LOCKING    0x1u
#define LEGACY_DIO_SKIP_HOLES 0x2u

/* The file system's completion: (kiocb, file offset, result, private word) -> 0 or an errno. */
typedef int (*legacy_dio_end_fn)(kiocb *req, s64 offset, ssize_t result, void *priv);

extern "C" {
/*
 * The super block's direct-I/O completion queue (reclaim-safe, "dio/<id>"),
 * made unless it exists; a racing maker's queue is dropped. 0 or -ENOMEM.
 */
[[nodiscard]] int sb_init_dio_done_wq(super_block *sb);
/* The "dio" cache of request records (made by the first request if not before). */
void legacy_dio_startup(void);
/*
 * Bytes moved, -EIOCBQUEUED for a queued asynchronous request, or an
 * errno; fewer bytes than asked (0 for a write) leaves the rest to
 * buffered I/O.
 */
[[nodiscard]] ssize_t __blockdev_direct_IO(kiocb *req, inode *i, blk_device *bdev, iov_iter *iter,
					   get_block_callback get_block, legacy_dio_end_fn end_io,
					   unsigned flags);
}
