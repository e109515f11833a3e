/*
 * Splicing: moving data between files and pipes by passing page
 * references through a pipe's ring. The transfer descriptor handed to the
 * consumers (actors), the engine's entry points, the typed views of the
 * splice slots of file_ops, and the calls built on them.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/fs.h>
#include <norva/pipe.h>
#include <norva/types.h>

struct file;
struct folio;
struct iovec;
struct task_struct;

/* The splice flags; any other bit is refused. */
constexpr unsigned SPLICE_FLAG_MOVE = 0x1;     /* accepted, no effect */
constexpr unsigned SPLICE_FLAG_NONBLOCK = 0x2; /* do not block on the pipes */
constexpr unsigned SPLICE_FLAG_MORE = 0x4;     /* more data will follow */
constexpr unsigned SPLICE_FLAG_GIFT = 0x8;     /* vmsplice: the user pages are given away */
constexpr unsigned SPLICE_FLAGS_ALL = 0xf;

/* The largest single direct transfer: 2 GiB less one page. */
constexpr size_t SPLICE_MAX_DIRECT = 2147479552u;

/* The state of one transfer, on the caller's stack. */
struct splice_descriptor {
	u32 wanted;  /* bytes still wanted */
	u32 offered; /* bytes of the current buffer offered to the actor */
	u32 flags;
	void *target; /* output file, or the actor's own data */
	void (*on_eof)(splice_descriptor *sd);
	s64 position; /* next byte: input side for reads, output side for writes */
	s64 *out_pos; /* output position of a direct splice */
	u32 moved;
	bool wake_writers; /* buffers freed in a pipe with files: wake its writers */
};

/* Consumes a buffer: bytes taken (> 0), 0 to stop, or a negative error. */
typedef int (*splice_step_callback)(pipe_info *pipe, pipe_buf *buf, splice_descriptor *sd);
typedef ssize_t (*splice_direct_actor)(pipe_info *pipe, splice_descriptor *sd);

/* The typed splice slots of file_ops. */
typedef ssize_t (*splice_read_op)(file *in, s64 *ppos, pipe_info *pipe, size_t len, unsigned flags);
typedef ssize_t (*splice_write_op)(pipe_info *pipe, file *out, s64 *ppos, size_t len,
				   unsigned flags);
typedef void (*splice_end_op)(file *out);

#define SPLICE_READ_SLOT(fn)  reinterpret_cast<file_op_slot>(static_cast<splice_read_op>(fn))
#define SPLICE_WRITE_SLOT(fn) reinterpret_cast<file_op_slot>(static_cast<splice_write_op>(fn))
#define SPLICE_END_SLOT(fn)   reinterpret_cast<file_op_slot>(static_cast<splice_end_op>(fn))

static inline splice_read_op file_splice_read_op(const file_ops *ops)
{
	return reinterpret_cast<splice_read_op>(ops->splice_read);
}
static inline splice_write_op file_splice_write_op(const file_ops *ops)
{
	return reinterpret_cast<splice_write_op>(ops->splice_write);
}
static inline splice_end_op file_splice_end_op(const file_ops *ops)
{
	return reinterpret_cast<splice_end_op>(ops->splice_end);
}

/* A set of pages to push into a pipe. */
struct splice_partial {
	u32 offset, len;
	unsigned long private_word;
};
struct splice_page_set {
	page **pages;
	splice_partial *partial;
	unsigned count;
	const pipe_buf_ops *ops;
	void (*release_unused)(splice_page_set *set, unsigned index);
};

/* Ring views of the engine (the caller holds the pipe's lock where there is one). */
static inline u32 splice_ring_word(const pipe_info *p) NO_THREAD_SAFETY_ANALYSIS
{
	return load_once(p->head_tail);
}
static inline void splice_ring_set(pipe_info *p, u16 head, u16 tail) NO_THREAD_SAFETY_ANALYSIS
{
	store_once(p->head_tail, (u32(head) << 16) | tail);
}
static inline pipe_buf *splice_slot(pipe_info *p, u16 index)
{
	return &p->slots[index & (p->slot_count - 1)];
}
static inline bool splice_pipe_full(const pipe_info *p)
{
	return pipe_occupancy(splice_ring_word(p)) >= p->slot_limit;
}
static inline bool splice_pipe_empty(const pipe_info *p)
{
	u32 ht = splice_ring_word(p);
	return pipe_head(ht) == pipe_tail(ht);
}
static inline u32 splice_free_slots(const pipe_info *p)
{
	u32 used = pipe_occupancy(splice_ring_word(p));
	return used >= p->slot_limit ? 0 : p->slot_limit - used;
}

extern "C" {
extern const pipe_buf_ops pagecache_buf_callbacks;
extern const pipe_buf_ops userpage_buf_callbacks;
extern const pipe_buf_ops splice_default_buf_callbacks;

[[nodiscard]] ssize_t add_to_pipe(pipe_info *pipe, pipe_buf *buf);
[[nodiscard]] ssize_t splice_pages_to_pipe(pipe_info *pipe, splice_page_set *set);
[[nodiscard]] ssize_t splice_feed_actor(pipe_info *pipe, splice_descriptor *sd,
					splice_step_callback actor);
[[nodiscard]] ssize_t splice_from_pipe_locked(pipe_info *pipe, file *out, s64 *ppos, size_t len,
					      unsigned flags, splice_step_callback actor);
/* The next buffer step of a feed (pipe locked): 1 with data, 0 to end, or an error. */
[[nodiscard]] int splice_next_buffer(pipe_info *pipe, splice_descriptor *sd);

[[nodiscard]] ssize_t splice_read_into_pipe(file *in, s64 *ppos, pipe_info *pipe, size_t len,
					    unsigned flags);
/* The file-to-pipe step without the range check. */
[[nodiscard]] ssize_t splice_read_into_pipe_unchecked(file *in, s64 *ppos, pipe_info *pipe,
						      size_t len, unsigned flags);
[[nodiscard]] ssize_t copy_splice_read(file *in, s64 *ppos, pipe_info *pipe, size_t len,
				       unsigned flags);
[[nodiscard]] ssize_t iter_file_splice_write(pipe_info *pipe, file *out, s64 *ppos, size_t len,
					     unsigned flags);
[[nodiscard]] ssize_t splice_write_from_pipe(pipe_info *pipe, file *out, s64 *ppos, size_t len,
					     unsigned flags);
/* The splice write of socket files: the pipe's pages sent through the socket. */
[[nodiscard]] ssize_t splice_pipe_to_socket(pipe_info *pipe, file *out, s64 *ppos, size_t len,
					    unsigned flags);
[[nodiscard]] ssize_t splice_through_internal_pipe(file *in, splice_descriptor *sd,
						   splice_direct_actor actor);
[[nodiscard]] ssize_t do_splice_direct(file *in, s64 *in_pos, file *out, s64 *out_pos, size_t len,
				       unsigned flags);
[[nodiscard]] ssize_t splice_file_range(file *in, s64 *in_pos, file *out, s64 *out_pos, size_t len);
/* Releases a task's internal splice pipe (task exit). */
void splice_task_exit(task_struct *t);

void pipe_wake_readers(pipe_info *pipe);
void pipe_wake_writers(pipe_info *pipe);

/* The page cache's splice read and the push of one folio's pages. */
[[nodiscard]] ssize_t filemap_splice_read(file *in, s64 *ppos, pipe_info *pipe, size_t len,
					  unsigned flags);
[[nodiscard]] size_t pipe_add_folio_pages(pipe_info *pipe, folio *fo, s64 position, size_t size);

/* A file into a pipe, waiting for room first (sendfile to a pipe). */
[[nodiscard]] ssize_t splice_file_to_pipe(file *in, pipe_info *pipe, s64 *ppos, size_t len,
					  unsigned flags);

/* Calls 283, 284 and 285. */
[[nodiscard]] long splice_call(int fd_in, s64 *off_in, int fd_out, s64 *off_out, size_t len,
			       unsigned flags);
[[nodiscard]] long tee_call(int fd_in, int fd_out, size_t len, unsigned flags);
[[nodiscard]] long vmsplice_call(int fd, const iovec *uvec, unsigned long nr, unsigned flags);

/* sendfile and copy_file_range. */
[[nodiscard]] int copy_pair_checks(file *in, file *out);
[[nodiscard]] ssize_t vfs_copy_file_range(file *in, s64 pos_in, file *out, s64 pos_out, size_t len,
					  unsigned flags);
[[nodiscard]] long sendfile_call(u32 out_fd, u32 in_fd, s32 *offset, size_t count);
[[nodiscard]] long sendfile64_call(u32 out_fd, u32 in_fd, s64 *offset, size_t count);
[[nodiscard]] long copy_file_range_call(u32 fd_in, s64 *off_in, u32 fd_out, s64 *off_out,
					size_t len, u32 flags);
}
