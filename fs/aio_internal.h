/*
 * The records of asynchronous I/O shared by the context side (ring,
 * slots, completion, waiting, teardown) and the request side
 * (submission, reads and writes, syncs, polls, cancel).
 */
#pragma once

#include <norva/aio.h>
#include <norva/completion.h>
#include <norva/file.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/percpu-refcount.h>
#include <norva/spinlock.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct cred;
struct eventfd_counter;
struct folio;

/* The ring's header, at the start of its first page (native byte order). */
struct aio_ring_header {
	u32 id;
	u32 nr;
	u32 head;
	u32 tail;
	u32 magic;
	u32 compat_features;
	u32 incompat_features;
	u32 header_length;
};
static_assert(sizeof(aio_ring_header) == 32);

struct aio_event_record {
	u64 data;
	u64 obj;
	s64 res;
	s64 res2;
};
static_assert(sizeof(aio_event_record) == 32);

/* One submitted request as user space lays it out (64 bytes). */
struct aio_request_record {
	u64 data;
	u32 rw_flags;
	u32 key;
	u16 opcode;
	s16 reqprio;
	u32 fd;
	u64 buf;
	u64 nbytes;
	s64 offset;
	u64 reserved2;
	u32 flags;
	u32 resfd;
} __attribute__((aligned(4)));
static_assert(sizeof(aio_request_record) == 64);
static_assert(__builtin_offsetof(aio_request_record, key) == 12);
static_assert(__builtin_offsetof(aio_request_record, fd) == 20);
static_assert(__builtin_offsetof(aio_request_record, reserved2) == 48);

#define AIO_EVENTS_PER_PAGE   (4096u / sizeof(aio_event_record))
#define AIO_RING_INLINE_PAGES 8u

struct kioctx;

/* The per-process context table: slots grow by four times when full. */
struct kioctx_table {
	rcu_callback rcu;
	u32 nr;
	kioctx *table[];
};

/* What a destroyer waits on: its count of contexts and their completion. */
struct ctx_rq_wait {
	completion comp;
	atomic_t count;
};

struct kioctx {
	percpu_ref users;
	atomic_t dead;
	percpu_ref reqs;
	unsigned long user_id;
	/* The slots taken from the pool (one processor: one count, interrupts off). */
	u32 cpu_slots;
	u32 req_batch;
	u32 max_reqs;
	u32 nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	folio **ring_folios;
	u32 nr_pages;
	rcu_work_item free_rwork;
	ctx_rq_wait *rq_wait;
	atomic_t reqs_available;
	/* The request lock (interrupts off) and the requests that can be cancelled. */
	[[no_unique_address]] spinlock ctx_lock;
	list_head active_reqs;
	mutex ring_lock;
	waitqueue_head wait;
	[[no_unique_address]] spinlock completion_lock;
	u32 tail;
	u32 completed_events;
	folio *internal_folios[AIO_RING_INLINE_PAGES];
	file *ring_file;
	u32 id;
};

struct aio_kiocb;

struct aio_poll_request {
	file *f;
	work_item work;
	waitqueue_head *head;
	u32 events;
	bool cancelled;
	bool work_scheduled;
	bool work_need_resched;
	bool keyed_done; /* a keyed wake-up found the events; the work only completes */
	u32 key_mask;
	wait_entry wait;
};

struct aio_sync_request {
	file *f;
	work_item work;
	const cred *creds;
	bool datasync;
};

struct aio_kiocb {
	union {
		file *ki_filp;
		kiocb rw;
		aio_sync_request sync;
		aio_poll_request poll;
	};
	kioctx *ctx;
	int (*cancel)(aio_kiocb *req);
	aio_event_record ev;
	list_head active_link;
	s32 refs;
	eventfd_counter *eventfd;
	/* A write to a regular file holds its super block's write level until it completes. */
	bool write_held;
};

/* Where ring event i lives: its page and its byte offset there (the header takes slot 0). */
static inline void aio_event_place(u32 i, u32 *page, u32 *offset)
{
	u32 pos = i + 1;
	*page = pos / AIO_EVENTS_PER_PAGE;
	*offset = (pos % AIO_EVENTS_PER_PAGE) * u32(sizeof(aio_event_record));
}

/* The events between the consumer's head and the kernel's tail of a ring of nr. */
static inline u32 aio_events_in_ring(u32 head, u32 tail, u32 nr)
{
	return head <= tail ? tail - head : nr - (head - tail);
}

extern "C" {
/* The context with id, holding a users reference; null when none (-EINVAL at the call). */
kioctx *aio_lookup_ioctx(u32 ctx_id);
void aio_ioctx_put(kioctx *ctx);
/* A request slot: false when none is free even after a refill from the ring. */
bool aio_get_req_slot(kioctx *ctx);
void aio_put_reqs_available(kioctx *ctx, u32 nr);
/* Returns the slots of events the consumer took: those past the ones still in the ring. */
void aio_refill_reqs_available(kioctx *ctx, u32 head, u32 tail);
/* Writes the request's completion into the ring, signals and wakes. */
void aio_complete(aio_kiocb *req);
/* The kernel's view of the ring header. */
aio_ring_header *aio_ring_header_of(kioctx *ctx);
/* The ring page migration callback of the ring's page cache. */
int aio_migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int mode);
/* The request cache (start-up). */
void aio_submit_caches_init(void);
/* Cancels every active request (the last users reference went). */
void aio_cancel_active(kioctx *ctx);
}
