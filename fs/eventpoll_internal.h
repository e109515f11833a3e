/*
 * The records of event polling shared by the instance side (ready list,
 * wake-ups, polls, delivery and waits) and the interest side (control,
 * loop checks, removal and release), and the steps they call of each other.
 */
#pragma once

#include <norva/eventpoll.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/poll.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/spinlock.h>
#include <norva/wait.h>

struct uid_entry;
struct wakeup_tracker;
struct eventpoll_epi;

/* The overflow chain and an item's overflow link when not in use. */
#define EP_UNACTIVE_PTR (reinterpret_cast<eventpoll_epi *>(~0ul))
/* The deepest nesting: four links, five instances. */
#define EP_MAX_NESTS 4

struct eventpoll {
	mutex mtx;
	waitqueue_head wq;
	waitqueue_head poll_wait;
	list_head ready;
	u32 scan_seq;
	rbtree_root_cached tree;
	eventpoll_epi *overflow;
	wakeup_tracker *ws;
	uid_entry *user;
	file *f;
	u64 gen;
	/* The items of other instances that watch this instance's file. */
	hash_list_head refs;
	s8 depth;
	s32 refcount;
	rcu_callback rcu;
	u32 napi_id;
	u32 busy_poll_usecs;
	u16 busy_poll_budget;
	u8 prefer_busy_poll;
	/* The ready-list lock: interrupts and preemption off. */
	[[no_unique_address]] spinlock lock;
};

struct epoll_key {
	file *f;
	int fd;
};

struct eventpoll_pwq;

struct eventpoll_epi {
	union {
		rbtree_node tree_node;
		rcu_callback rcu;
	};
	list_head ready_link;
	eventpoll_epi *overflow_next;
	epoll_key key;
	eventpoll *ep;
	eventpoll_pwq *hooks;
	hash_list_node file_link;
	wakeup_tracker *ws;
	epoll_event_record event;
};

struct eventpoll_pwq {
	eventpoll_pwq *next;
	eventpoll_epi *epi;
	wait_entry wait;
	waitqueue_head *head;
};

/* The head that links a watched (non-epoll) file to the items watching it. */
struct ep_head {
	hash_list_head items;
	ep_head *check_next; /* null when not on a loop-check list */
	file *f;
	rcu_callback rcu; /* lock-free readers may still see a freed head */
};

/* The loop-check state of one control call. */
struct ep_check_context {
	eventpoll *inserting;
	ep_head *files; /* EP_CHECK_END when empty */
	int path_count[EP_MAX_NESTS + 1];
};
#define EP_CHECK_END (reinterpret_cast<ep_head *>(~0ul))

static inline bool epi_on_ready(const eventpoll_epi *epi)
{
	return !list_empty(&epi->ready_link);
}

static inline bool epi_disarmed(const eventpoll_epi *epi)
{
	return !(epi->event.events & ~EPOLL_PRIVATE_BITS);
}

static inline eventpoll_epi *epi_of_node(rbtree_node *n)
{
	return rb_entry(n, eventpoll_epi, tree_node);
}

extern "C" {
/* Whether a wake-up with key of an item with events counts as waking an exclusive waiter. */
bool ep_wake_counts_exclusive(u32 events, u32 key);
/* The wake-up callback of every poll hook. */
int ep_poll_callback(wait_entry *w, unsigned mode, int sync, void *key);
/* The item's current events (masked by its watch); queue: hook on the file's queues. */
u32 ep_item_poll(eventpoll_epi *epi, poll_registration *reg, int depth);
/* Wakes the instance's own pollers with key 0x1 (plus the marker bit of key). */
void ep_poll_safewake(eventpoll *ep, u32 key_bits);
/* Takes the ready list aside for a scan, and puts it back afterwards. */
void ep_start_scan(eventpoll *ep, list_head *txlist);
void ep_done_scan(eventpoll *ep, list_head *txlist);
/* The lock-free test of the wait calls. */
bool ep_events_available(eventpoll *ep);
/* The last reference of an instance frees it after a grace period. */
void ep_put(eventpoll *ep);
void ep_get(eventpoll *ep);
/* The nested-instance poll at a depth (0 from the file operation). */
u32 ep_instance_poll(eventpoll *ep, poll_registration *reg, int depth);
/* Tears down the instance of a released epoll file. */
void ep_release_instance(eventpoll *ep);

/* The loop and depth check of a full check with an epoll target (false: -ELOOP). */
bool ep_loop_check(ep_check_context *ctx, eventpoll *to);
/* Empties the loop-check file list. */
void ep_check_list_clear(ep_check_context *ctx);
/* The reverse path check after an insertion: 0 or -EINVAL. */
int ep_reverse_path_check(ep_check_context *ctx);
/* The global generation of the loop checks. */
extern u64 ep_loop_gen;
}
