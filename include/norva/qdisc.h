/*
 * Queueing disciplines: the instance record and its kind's operations,
 * the built-in kinds ("pfifo_fast", "noqueue", "noop", "mq"), the run
 * loop that drains a discipline into its driver, and their attachment to
 * a device's transmit queues (activation, deactivation, grafting), with
 * the transmit watchdog and the carrier entry points.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/netdevice.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/seqcount.h>
#include <norva/skbuff.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct module;
struct qdisc;
struct qdisc_operations;
struct netlink_extack_record;

/* Discipline flags. */
constexpr u32 QDISC_F_BUILTIN = 0x001, QDISC_F_CAN_BYPASS = 0x004, QDISC_F_MQROOT = 0x008,
	      QDISC_F_ONETXQUEUE = 0x010, QDISC_F_CPUSTATS = 0x020, QDISC_F_NOPARENT = 0x040,
	      QDISC_F_NOLOCK = 0x100, QDISC_F_OFFLOADED = 0x200, QDISC_F_DEQUEUE_DROPS = 0x400;

/* Discipline state bits. */
constexpr unsigned QDISC_STATE_SCHED = 0, QDISC_STATE_DEACTIVATED = 1, QDISC_STATE_MISSED = 2,
		   QDISC_STATE_DRAINING = 3;

/* The root identifier. */
constexpr u32 TC_H_ROOT = 0xffffffffu;

/* Drop reasons of the disciplines (family 3). */
constexpr u32 QDISC_DROP_GENERIC = 0x30001, QDISC_DROP_OVERLIMIT = 0x30002;

/* The packet length and segment count the core keeps at the control block's start. */
struct qdisc_skb_cb {
	u32 pkt_len;
	u16 pkt_segs;
	u16 reserved;
	u8 data[24];
	u32 drop_reason; /* at byte 32 */
};
static_assert(__builtin_offsetof(qdisc_skb_cb, drop_reason) == 32);
static inline qdisc_skb_cb *qdisc_cb(skbuff *skb)
{
	return reinterpret_cast<qdisc_skb_cb *>(skb->cb);
}
static inline u32 qdisc_pkt_len(skbuff *skb)
{
	return qdisc_cb(skb)->pkt_len;
}

/* Basic and queue statistics. */
struct gen_stats_basic {
	u64 bytes;
	u64 packets;
	seqcount seq;
};
struct gen_stats_queue {
	u32 qlen;
	u32 backlog;
	u32 drops;
	u32 requeues;
	u32 overlimits;
};

/* A packet list with its count (the requeue and bad-queue lists). */
struct qdisc_packet_list {
	skbuff_queue q;
};

struct qdisc {
	int (*enqueue)(skbuff *skb, qdisc *q, skbuff **to_free);
	skbuff *(*dequeue)(qdisc *q);
	u32 flags;
	u32 limit;
	const qdisc_operations *ops;
	void *size_table;
	list_head hash_link;
	u32 handle;
	u32 parent;
	netdev_tx_queue *dev_queue;
	void *rate_estimator;
	gen_stats_basic *cpu_bstats;
	gen_stats_queue *cpu_qstats;
	refcount_t refcnt;
	skbuff_queue gso_skb; /* the requeue list */
	qdisc *next_sched;
	skbuff_queue skb_bad_txq;
	struct {
		skbuff *head, *tail;
		u32 qlen;
	} q;
	unsigned long state;
	gen_stats_basic bstats;
	u8 running;
	gen_stats_queue qstats;
	skbuff *to_free;
	u32 defer_count;
	skbuff *defer_list;
	spinlock busylock;
	spinlock seqlock; /* the run lock of a lockless discipline */
	spinlock root_lock;
	rcu_callback rcu;
	module *owner;
	/* The private area follows, aligned to 8 bytes. */
};

/* The class operations of a discipline with children (only "mq" has them). */
struct qdisc_class_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(qdisc *q, unsigned long cl, qdisc_class_walker *w);
};
struct tc_message_header {
	u8 family;
	u8 pad1;
	u16 pad2;
	int ifindex;
	u32 handle;
	u32 parent;
	u32 info;
};
struct gen_stats_dump;
struct qdisc_class_operations {
	u32 flags;
	netdev_tx_queue *(*select_queue)(qdisc *q, tc_message_header *tcm);
	int (*graft)(qdisc *q, unsigned long cl, qdisc *n, qdisc **old, netlink_extack_record *ack);
	qdisc *(*leaf)(qdisc *q, unsigned long cl);
	void (*qlen_notify)(qdisc *q, unsigned long cl);
	unsigned long (*find)(qdisc *q, u32 classid);
	void (*change)(void);
	void (*remove)(void);
	void (*walk)(qdisc *q, qdisc_class_walker *w);
	void (*tcf_block)(void);
	void (*bind_tcf)(void);
	void (*unbind_tcf)(void);
	int (*dump)(qdisc *q, unsigned long cl, skbuff *skb, tc_message_header *tcm);
	int (*dump_stats)(qdisc *q, unsigned long cl, gen_stats_dump *d);
};

struct qdisc_operations {
	qdisc_operations *next;
	const qdisc_class_operations *cl_ops;
	char id[16];
	int priv_size;
	u32 static_flags;
	int (*enqueue)(skbuff *skb, qdisc *q, skbuff **to_free);
	skbuff *(*dequeue)(qdisc *q);
	skbuff *(*peek)(qdisc *q);
	int (*init)(qdisc *q, const void *opt, netlink_extack_record *ack);
	void (*reset)(qdisc *q);
	void (*destroy)(qdisc *q);
	void (*change)(void);
	void (*attach)(qdisc *q);
	int (*change_tx_queue_len)(qdisc *q, u32 new_len);
	void (*change_real_num_tx)(qdisc *q, u32 new_count);
	int (*dump)(qdisc *q, skbuff *skb);
	int (*dump_stats)(qdisc *q, gen_stats_dump *d);
	void (*block_ops[4])(void);
	module *owner;
};

/* A pfifo_fast band: a ring of packet slots. */
struct skb_ring {
	int producer;
	int consumer_head;
	int consumer_tail;
	int size;
	int batch;
	skbuff **queue;
};
constexpr unsigned PFIFO_FAST_BANDS = 3;
constexpr u32 PFIFO_FAST_MAX_RING = 1048576;
extern "C" const u8 pfifo_fast_band_map[16];

/* A statistics dump target (the netlink attribute form comes with the traffic-control
 * interface; here the copied values). */
struct gen_stats_dump {
	gen_stats_basic basic;
	gen_stats_queue queue;
};

static inline void *qdisc_priv(qdisc *q)
{
	return reinterpret_cast<u8 *>(q) + ((sizeof(qdisc) + 7) & ~size_t(7));
}
static inline net_device *qdisc_dev(const qdisc *q)
{
	return q->dev_queue->dev;
}
static inline bool qdisc_is_percpu_stats(const qdisc *q)
{
	return q->flags & QDISC_F_CPUSTATS;
}
static inline u32 qdisc_qlen(const qdisc *q)
{
	return q->q.qlen;
}

extern "C" {
extern qdisc qdisc_noop_instance;
extern netdev_tx_queue qdisc_noop_txq;
extern const qdisc_operations pfifo_fast_ops;
extern const qdisc_operations noqueue_qdisc_ops;
extern const qdisc_operations noop_qdisc_ops;
extern const qdisc_operations mq_qdisc_ops;
/* The default discipline ("pfifo_fast"). */
extern const qdisc_operations *default_qdisc_ops;

/* Prepares the static no-op instance (start-up, and before any device is set up). */
void qdisc_builtin_prepare(void);

/* Instances. */
[[nodiscard]] qdisc *qdisc_new(netdev_tx_queue *txq, const qdisc_operations *ops,
			       netlink_extack_record *ack);
qdisc *qdisc_create_default(netdev_tx_queue *txq, const qdisc_operations *ops, u32 parent,
			    netlink_extack_record *ack);
void qdisc_hold(qdisc *q);
void qdisc_release(qdisc *q);
void qdisc_purge(qdisc *q);
void qdisc_free_dropped(skbuff *list);

/* Transmit. */
void qdisc_run_queue(qdisc *q);
bool qdisc_xmit_direct(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq,
		       spinlock *root_lock, bool validate);
u32 qdisc_txq_index(qdisc *q, skbuff *skb);
/* The core's run steps around the run loop. */
bool netdev_qdisc_run_begin(qdisc *q);
skbuff *netdev_qdisc_run_end(qdisc *q);
void netdev_qdisc_run(qdisc *q);
void netdev_qdisc_schedule(qdisc *q);

/* Attachment on devices. */
void netdev_qdisc_setup(net_device *dev);
void netdev_qdisc_teardown(net_device *dev);
void netdev_qdisc_activate(net_device *dev);
void netdev_qdisc_deactivate(net_device *dev, bool reset);
void netdev_qdisc_deactivate_list(list_head *devices, bool reset);
qdisc *netdev_queue_graft(netdev_tx_queue *txq, qdisc *q);
[[nodiscard]] int netdev_qdisc_set_txq_len(net_device *dev);
void netdev_qdisc_set_real_txqs(net_device *dev, u32 count);
void netdev_tx_watchdog_arm(net_device *dev);
void netdev_tx_watchdog(timer_list *t);
void netif_tx_lock(net_device *dev);
void netif_tx_unlock(net_device *dev);
unsigned long dev_trans_start(net_device *dev);

/* Statistics helpers. */
void gen_stats_basic_init(gen_stats_basic *b);
void gen_stats_basic_add(gen_stats_basic *to, const gen_stats_basic *cpu,
			 const gen_stats_basic *own);
void gen_stats_queue_accumulate(gen_stats_queue *to, const gen_stats_queue *cpu,
				const gen_stats_queue *own);
[[nodiscard]] int gen_stats_basic_copy(gen_stats_dump *d, const gen_stats_basic *cpu,
				       const gen_stats_basic *own);
[[nodiscard]] int gen_stats_queue_copy(gen_stats_dump *d, const gen_stats_queue *cpu,
				       const gen_stats_queue *own, u32 qlen);
void gen_rate_estimator_kill(void **est);
}
