/*
 * Open files: the `file` record every descriptor, mapping and kernel user
 * holds, its mode bits, allocation against the system-wide file limit,
 * reference counting and the final release (at once, on the releasing
 * task's return to user space, or from a work item).
 */
#pragma once

#include <norva/errseq.h>
#include <norva/iov_iter.h>
#include <norva/llist.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/readahead.h>
#include <norva/task_work.h>
#include <norva/types.h>

struct page_cache_mapping;
struct inode;
struct cred;
struct file_ops;
struct file_owner;
struct sysctl_table_entry;

/* Mode bits. */
#define FM_READ              0x1u
#define FM_WRITE             0x2u
#define FM_SEEK              0x4u
#define FM_PREAD             0x8u
#define FM_PWRITE            0x10u
#define FM_ATOMIC_WRITE_OK   0x80u
#define FM_RANDOM            0x1000u
#define FM_PATH_ONLY         0x4000u
#define FM_POS_LOCK          0x8000u
#define FM_WRITER            0x10000u
#define FM_CAN_READ          0x20000u
#define FM_CAN_WRITE         0x40000u
#define FM_OPENED            0x80000u
#define FM_CREATED           0x100000u
#define FM_STREAM            0x200000u
#define FM_DIRECT_OK         0x400000u
#define FM_NOREUSE           0x800000u
#define FM_BACKING           0x1000000u
#define FM_NOTIFY_MASK       0x6000000u
#define FM_NOTIFY_OFF        0x2000000u /* the notification field: send none */
#define FM_NOTIFY_ON         0x4000000u /* the notification field of a new file */
#define FM_NOWAIT            0x8000000u
#define FM_DETACH_ON_RELEASE 0x10000000u
#define FM_UNACCOUNTED       0x20000000u

/* The open flags the file layer reads. */
#define OPEN_ACCESS_MASK 0x3u
#define OPEN_RDONLY      0x0u
#define OPEN_WRONLY      0x1u
#define OPEN_RDWR        0x2u
#define OPEN_APPEND      0x400u
#define OPEN_DSYNC       0x1000u
#define OPEN_ASYNC       0x2000u
#define OPEN_DIRECT      0x20000u
#define OPEN_LARGEFILE   0x10000u
#define OPEN_SYNC        0x100000u
#define OPEN_CLOEXEC     0x80000u
#define OPEN_NOATIME     0x40000u

/* Request flags of a file's I/O (its io_flags are the ones every request starts with). */
#define IOCB_DSYNC  0x2u
#define IOCB_SYNC   0x4u
#define IOCB_APPEND 0x10u
#define IOCB_DIRECT 0x20000u

/* The reference count word: references minus one; released files hold a value at or above this. */
#define FILE_REF_RELEASED  ((s32)0xc0000000)
#define FILE_REF_DEAD      ((s32)0xe0000000)
#define FILE_REF_SATURATED ((s32)0xa0000000)
#define FILE_REF_NOREF     ((s32)0xffffffff)

struct file {
	u32 mode;
	const file_ops *ops;
	page_cache_mapping *mapping;
	void *private_data;
	inode *f_inode;
	u32 flags;
	u32 io_flags;
	const cred *f_cred;
	file_owner *owner;
	path f_path;
	mutex position_lock;
	s64 pos;
	/* The writeback-error cursor: errors before it were reported to this file. */
	errseq_t wb_err;
	errseq_t sb_err;
	void *epoll_links;
	/* Shared storage: the release's links while released, the read-ahead state while open. */
	union {
		task_work_entry release_work;
		llist_node release_node;
		readahead_state ra;
		u8 release_link[32];
	};
	s32 refs;
};
static_assert(sizeof(readahead_state) <= 32);

/* A stacking file system's lower file: a file and the path shown to users. */
struct backing_file {
	file f;
	path shown_path;
};

/* The light reference of a descriptor lookup: the file, bit 0 a reference, bit 1 the position lock.
 */
typedef unsigned long fd_ref;
#define FD_REF_COUNTED    0x1ul
#define FD_REF_POS_LOCKED 0x2ul

static inline file *fd_ref_file(fd_ref r)
{
	return reinterpret_cast<file *>(r & ~3ul);
}

extern "C" {
/* The accounted count of open files, and the three words of "file-nr" (count, 0, maximum). */
extern s64 open_file_count;
extern unsigned long file_limits[3];
/* The largest descriptor table a task may have ("nr_open"). */
extern int sysctl_nr_open;
/* "fs_stat_sysctls": "file-nr", "file-max" and "nr_open". */
extern const sysctl_table_entry fs_stat_sysctls[3];
[[nodiscard]] int file_nr_sysctl_handler(const sysctl_table_entry *e, int write, char *buf,
					 size_t *lenp, s64 *ppos);

void file_caches_init(void);
void file_max_init(void);
unsigned long files_max_limit(void);

[[nodiscard]] file *file_alloc_empty(u32 flags, const cred *c);
[[nodiscard]] file *file_alloc_empty_unaccounted(u32 flags, const cred *c);
[[nodiscard]] file *backing_file_alloc_empty(u32 flags, const cred *c);
const path *backing_file_shown_path(file *f);
void backing_file_set_shown_path(file *f, const path *p);
/* Gives a new file a path: the caller's references move into the file. */
void file_attach_path(file *f, const path *p, const file_ops *ops);
[[nodiscard]] file *alloc_file_pseudo(inode *i, vfsmount *mnt, const char *name, u32 flags,
				      const file_ops *ops);
[[nodiscard]] file *file_alloc_pseudo_unaccounted(inode *i, vfsmount *mnt, const char *name,
						  u32 flags, const file_ops *ops);
[[nodiscard]] file *file_alloc_clone(file *base, u32 flags, const file_ops *ops);

void fput(file *f);
void __fput_sync(file *f);
void file_put_on_close(file *f);
void file_put_on_close_sync(file *f);
void deferred_file_release_flush(void);
/* Inline: most lookups take no reference, and every descriptor call ends here. */
static inline void fd_ref_release(fd_ref r)
{
	if (r & FD_REF_COUNTED)
		fput(fd_ref_file(r));
}
void fd_ref_release_pos(fd_ref r);
void fd_ref_release_rw(fd_ref r);

/* The close of a descriptor's file: flush, then drop the descriptor's reference (deferred). */
int filp_close(file *f, void *owner);

/* The counter of a file: the last put (true: release it) and a put that went wrong. */
[[nodiscard]] bool file_ref_drop_last(s32 *refs, s32 result);
void file_ref_inc(file *f);
}

/* A reference taken on a live file; false on a released one. */
static inline bool file_ref_get(file *f)
{
	return __atomic_add_fetch(&f->refs, 1, __ATOMIC_RELAXED) >= 0;
}

static inline file *get_file(file *f)
{
	file_ref_inc(f);
	return f;
}

/* Drops one reference; true when it was the last (the file is then marked released). */
static inline bool file_ref_put(file *f)
{
	s32 result = __atomic_sub_fetch(&f->refs, 1, __ATOMIC_ACQ_REL);
	return result < 0 && file_ref_drop_last(&f->refs, result);
}

static inline u32 file_ref_read(const file *f)
{
	return u32(__atomic_load_n(&f->refs, __ATOMIC_RELAXED)) + 1;
}

/* One read or write request. */
struct kiocb {
	file *f;
	alignas(8) s64 pos; /* at 8 on the host's 32-bit build too */
	void (*complete)(kiocb *req, long result);
	/* The asynchronous caller's pointer; a polled direct request keeps its bio here. */
	void *private_data;
	u32 flags;
	u16 priority;
	u8 write_stream; /* 0: none named */
	u8 rest[9];
};
static_assert(sizeof(kiocb) == 40);
static_assert(offsetof(kiocb, private_data) == 20);

/* Request flags beyond the file's own. */
#define IOCB_HIPRI    0x1u
#define IOCB_NOWAIT   0x8u
#define IOCB_ATOMIC   0x40u
#define IOCB_UNCACHED 0x80u
/* Submitted through an asynchronous-I/O context, and with an event counter to signal. */
#define IOCB_EVENTFD 0x10000u
#define IOCB_AIO     0x200000u
#define IOCB_WAITQ   0x80000u
#define IOCB_NOIO    0x100000u
/* The per-call flags of preadv2 and pwritev2. */
#define RWF_HIPRI     0x1u
#define RWF_DSYNC     0x2u
#define RWF_SYNC      0x4u
#define RWF_NOWAIT    0x8u
#define RWF_APPEND    0x10u
#define RWF_NOAPPEND  0x20u
#define RWF_ATOMIC    0x40u
#define RWF_DONTCACHE 0x80u
#define RWF_SUPPORTED 0x1ffu

/* The largest single transfer. */
#define MAX_RW_COUNT 0x7ffff000u
/* The largest offset of a file without large-file support. */
#define NON_LARGE_FILE_MAX 0x7fffffffll

#define SEEK_SET  0
#define SEEK_CUR  1
#define SEEK_END  2
#define SEEK_DATA 3
#define SEEK_HOLE 4

/* file_ops op_flags bits. */
#define FOP_BUFFER_WRITE_NOWAIT 0x2u
#define FOP_UNSIGNED_OFFSET     0x20u
#define FOP_DONTCACHE           0x80u

#define READ  0
#define WRITE 1

extern "C" {
void kiocb_init_sync(kiocb *req, file *f);
[[nodiscard]] int kiocb_apply_call_flags(kiocb *req, u32 flags, int direction);
[[nodiscard]] int rw_verify_area(int direction, file *f, const s64 *pos, size_t count);

[[nodiscard]] s64 vfs_llseek(file *f, s64 offset, int whence);
s64 noop_llseek(file *f, s64 offset, int whence);
[[nodiscard]] s64 default_llseek(file *f, s64 offset, int whence);
[[nodiscard]] s64 generic_file_llseek(file *f, s64 offset, int whence);
[[nodiscard]] s64 generic_file_llseek_size(file *f, s64 offset, int whence, s64 maximum, s64 end);
[[nodiscard]] s64 llseek_within_fixed_size(file *f, s64 offset, int whence, s64 size);
[[nodiscard]] s64 llseek_no_end(file *f, s64 offset, int whence);
[[nodiscard]] s64 vfs_setpos(file *f, s64 offset, s64 maximum);

[[nodiscard]] ssize_t file_read_user(file *f, char *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t file_write_user(file *f, const char *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t file_readv_user(file *f, const iovec *vec, unsigned long nr, s64 *pos,
				      u32 flags);
[[nodiscard]] ssize_t file_writev_user(file *f, const iovec *vec, unsigned long nr, s64 *pos,
				       u32 flags);
[[nodiscard]] ssize_t file_read_iter_at(file *f, iov_iter *iter, s64 *pos, u32 flags);
[[nodiscard]] ssize_t file_write_iter_at(file *f, iov_iter *iter, s64 *pos, u32 flags);

[[nodiscard]] ssize_t kernel_read_unchecked(file *f, void *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t kernel_read_checked(file *f, void *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t __kernel_write(file *f, const void *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t kernel_write_iter_unchecked(file *f, iov_iter *from, s64 *pos);
[[nodiscard]] ssize_t kernel_write(file *f, const void *buf, size_t count, s64 *pos);

[[nodiscard]] ssize_t generic_write_checks(kiocb *req, iov_iter *from);
[[nodiscard]] int generic_write_checks_count(kiocb *req, s64 *count);
/* Whether an untorn write is acceptable: 0, -EINVAL or -EOPNOTSUPP (not direct). */
[[nodiscard]] int generic_atomic_write_valid(kiocb *req, iov_iter *from);
[[nodiscard]] int generic_write_check_limits(file *f, s64 pos, s64 *count);
/* Writes back and waits on [start, end] through the file's sync operation (-EINVAL without). */
[[nodiscard]] int vfs_fsync_range(file *f, s64 start, s64 end, int datasync);
/* The same over the whole file. */
[[nodiscard]] int vfs_fsync(file *f, int datasync);
/* A write that must be durable on return: data-sync, a synchronous mount or a sync inode. */
bool kiocb_needs_sync(const kiocb *req);
/* The fsync, fdatasync, sync and syncfs calls. */
long fsync_call(u32 fd);
long fdatasync_call(u32 fd);
long sync_call(void);
long syncfs_call(u32 fd);

/* Calls 3, 4, 19, 140, 145, 146, 320, 321, 380 and 381. */
[[nodiscard]] long read_call(u32 fd, char *buf, size_t count);
[[nodiscard]] long write_call(u32 fd, const char *buf, size_t count);
[[nodiscard]] long lseek_call(u32 fd, s32 offset, u32 whence);
[[nodiscard]] long llseek_call(u32 fd, u32 high, u32 low, s64 *result, u32 whence);
[[nodiscard]] long readv_call(u32 fd, const iovec *vec, u32 nr);
[[nodiscard]] long writev_call(u32 fd, const iovec *vec, u32 nr);
[[nodiscard]] long preadv_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high);
[[nodiscard]] long pwritev_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high);
[[nodiscard]] long preadv2_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high, u32 flags);
[[nodiscard]] long pwritev2_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high, u32 flags);
}
