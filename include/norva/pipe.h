/*
 * Pipes and FIFOs: a ring of page buffers shared by a reading and a
 * writing end, on the internal "pipefs" for anonymous pipes and on the
 * FIFO inodes of ordinary file systems.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/mutex.h>
#include <norva/types.h>
#include <norva/wait.h>

struct fasync_entry;
struct file;
struct poll_registration;
struct file_ops;
struct inode;
struct page;
struct pipe_info;
struct sysctl_table_entry;
struct uid_entry;

/* Slot flags. */
#define PIPE_BUF_ON_LRU    0x01u
#define PIPE_BUF_ATOMIC    0x02u
#define PIPE_BUF_GIFT      0x04u
#define PIPE_BUF_PACKET    0x08u /* read as a whole message */
#define PIPE_BUF_CAN_MERGE 0x10u /* later writes may append */
#define PIPE_BUF_WHOLE     0x20u /* must be read whole */
#define PIPE_BUF_LOSS      0x40u

struct pipe_buf;

/* The operations of a slot's page. */
struct pipe_buf_ops {
	/* Makes the data valid: 0 or a negative error; none: always valid. */
	int (*confirm)(pipe_info *pipe, pipe_buf *buf);
	void (*release)(pipe_info *pipe, pipe_buf *buf);
	/* Takes the page for exclusive use: true when done. */
	bool (*steal)(pipe_info *pipe, pipe_buf *buf);
	/* Another reference: false when impossible. */
	bool (*get)(pipe_info *pipe, pipe_buf *buf);
};

/* One slot of the ring; no operations means empty. */
struct pipe_buf {
	page *pg;
	u32 offset;
	u32 len;
	const pipe_buf_ops *ops;
	u32 flags;
	unsigned long private_word;
};

constexpr unsigned PIPE_SPARE_PAGES = 8;
constexpr unsigned PIPE_DEFAULT_SLOTS = 16;
constexpr u32 PIPEFS_MAGIC = 0x50495045;
/* The fcntl commands of pipe sizes. */
constexpr unsigned FCNTL_SETPIPE_SZ = 1031, FCNTL_GETPIPE_SZ = 1032;

struct pipe_info {
	mutex lock;
	waitqueue_head rd_wait, wr_wait;
	/* The ring's head (high half) and tail (low half), free-running modulo 65536. */
	u32 head_tail GUARDED_BY(lock);
	u32 slot_limit;
	u32 slot_count;
	u32 charged_slots;
	u32 reader_count, writer_count;
	u32 file_count;
	u32 reader_opens, writer_opens;
	bool edge_poller_seen;
	page *spare_pages[PIPE_SPARE_PAGES];
	u32 spare_count;
	fasync_entry *reader_async_list, *writer_async_list;
	pipe_buf *slots;
	uid_entry *owner_user;
};

static inline u16 pipe_head(u32 head_tail)
{
	return u16(head_tail >> 16);
}
static inline u16 pipe_tail(u32 head_tail)
{
	return u16(head_tail);
}
static inline u32 pipe_occupancy(u32 head_tail)
{
	return u16(pipe_head(head_tail) - pipe_tail(head_tail));
}

/* The run-time settings ("fs_pipe_sysctls" under "fs"). */
constexpr unsigned PIPE_SYSCTL_COUNT = 3;

extern "C" {
extern unsigned pipe_max_size;
extern unsigned long pipe_user_pages_soft;
extern unsigned long pipe_user_pages_hard;
extern const sysctl_table_entry fs_pipe_sysctls[PIPE_SYSCTL_COUNT];

/* The anonymous-pipe and FIFO file operations. */
extern const file_ops pipe_anon_fops;
extern const file_ops pipe_fifo_fops;

/* Mounts "pipefs"; panics when it cannot. */
void pipefs_init(void);

/* Calls 42 and 317: a pipe and its two descriptors (read end first). */
[[nodiscard]] long pipe_call(int *fds);
[[nodiscard]] long pipe2_call(int *fds, u32 flags);

/* The two files of a new anonymous pipe, read end first: 0 or a negative error. */
[[nodiscard]] int pipe_create_files(file **res, u32 flags);
[[nodiscard]] int pipe_open_fifo(inode *i, file *f);
void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
/* Two different pipes, the lower address first. */
void pipe_lock_both(pipe_info *a, pipe_info *b);
/* The pipe behind a pipe or FIFO file, else null. */
pipe_info *pipe_info_of_file(const file *f);
/* With the lock held: drop it, sleep until readable or writable, relock. */
void pipe_sleep_until_readable(pipe_info *pipe) REQUIRES(pipe->lock);
void pipe_sleep_until_writable(pipe_info *pipe) REQUIRES(pipe->lock);
/* F_SETPIPE_SZ and F_GETPIPE_SZ. */
[[nodiscard]] long pipe_size_control(file *f, unsigned cmd, unsigned long arg);
[[nodiscard]] int pipe_ring_resize(pipe_info *pipe, unsigned slots) REQUIRES(pipe->lock);
[[nodiscard]] pipe_info *pipe_info_alloc(void);
void pipe_info_free(pipe_info *pipe);
/* Moves the user's charge from old to new slots; the user's new page total. */
unsigned long pipe_user_charge(uid_entry *user, unsigned long old_slots, unsigned long new_slots);
/* The readiness of a pipe file; key bit POLL_EVENT_EDGE marks an edge-triggered poller. */
[[nodiscard]] u32 pipe_poll_events(file *f, u32 key);
/* The poll operation of pipes and FIFOs: both ends' queues, then pipe_poll_events. */
u32 pipe_poll(file *f, poll_registration *reg);
/* A slot page's generic operations, for buffers that other code fills. */
[[nodiscard]] bool pipe_buf_page_get(pipe_info *pipe, pipe_buf *buf);
void pipe_buf_generic_release(pipe_info *pipe, pipe_buf *buf);
[[nodiscard]] bool pipe_buf_generic_steal(pipe_info *pipe, pipe_buf *buf);
}
