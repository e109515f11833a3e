/*
 * The neighbour cache core (norva/neighbour.h): tables of entries hashed
 * by key and device, the resolution state machine driven by each entry's
 * timer (incomplete, reachable, stale, delay, probe, failed), the queue of
 * packets waiting for a resolution (bounded in bytes), the output
 * functions that resolve, use a connected entry or send directly, and the
 * per-device parameters with their settings directories.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>

namespace
{

neigh_skb_cb *proxy_control(skbuff *skb)
{
	return reinterpret_cast<neigh_skb_cb *>(skb->cb);
}

constinit neighbour_table *tables[NEIGH_NR_TABLES] = {};

unsigned bucket_of(const neighbour_table *tbl, const void *key, const net_device *dev)
{
	return tbl->hash(key, dev, tbl->hash_rnd) % NEIGH_HASH_BUCKETS;
}

bool key_matches(const neighbour_table *tbl, const neighbour *n, const void *key)
{
	return tbl->key_eq ? tbl->key_eq(n, key) : !memcmp(n->primary_key, key, tbl->key_len);
}

u32 entry_size(const neighbour_table *tbl)
{
	return tbl->entry_size ? tbl->entry_size : u32(sizeof(neighbour)) + tbl->key_len;
}

neighbour_parms *parms_for(neighbour_table *tbl, net_device *dev)
{
	neighbour_parms *p;
	list_for_each_entry(p, &tbl->parms_list, list)
	{
		if (p->dev == dev && !p->dead)
			return p;
	}
	return &tbl->parms;
}

void timer_arm(neighbour *n, unsigned long when)
{
	if (!mod_timer(&n->timer, when))
		neigh_hold(n);
}

bool timer_stop(neighbour *n)
{
	if ((n->nud_state & NUD_IN_TIMER) && timer_delete(&n->timer)) {
		neigh_release(n);
		return true;
	}
	return false;
}

void purge_queue(neighbour *n, bool report)
{
	while (skbuff *skb = skb_dequeue(&n->arp_queue)) {
		n->arp_queue_len_bytes -= skb->truesize;
		if (report && n->ops && n->ops->error_report)
			n->ops->error_report(n, skb);
		sk_skb_reason_drop(nullptr, skb, DROP_NEIGH_FAILED);
	}
	n->arp_queue_len_bytes = 0;
}

void entry_set_output(neighbour *n)
{
	if (!n->ops)
		return;
	n->output = (n->nud_state & NUD_CONNECTED) ? n->ops->connected_output : n->ops->output;
}

int max_probes(const neighbour *n)
{
	const neighbour_parms *p = n->parms;
	return neigh_parms_get(p, NEIGH_VAR_UCAST_PROBES) +
	       neigh_parms_get(p, NEIGH_VAR_APP_PROBES) +
	       ((n->nud_state & NUD_PROBE) ? neigh_parms_get(p, NEIGH_VAR_MCAST_REPROBES)
					   : neigh_parms_get(p, NEIGH_VAR_MCAST_PROBES));
}

void send_probe(neighbour *n)
{
	skbuff *skb = skb_peek_tail(&n->arp_queue);
	if (skb)
		skb = skb_clone(skb, GFP_ATOMIC);
	if (n->ops && n->ops->solicit)
		n->ops->solicit(n, skb);
	atomic_inc(&n->probes);
	skb_free_now(skb);
}

void neigh_timer_handler(timer_list *t)
{
	neighbour *n = record_of(t, neighbour, timer);
	unsigned long now = jiffies, next = now + HZ;
	spin_lock(&n->lock);
	u8 state = n->nud_state;
	bool notify = false;
	if (!(state & NUD_IN_TIMER))
		goto out;
	if (state & NUD_REACHABLE) {
		if (time_before_eq(now, n->confirmed + unsigned(n->parms->reachable_time))) {
			next = n->confirmed + unsigned(n->parms->reachable_time);
		} else if (time_before_eq(now,
					  n->used + unsigned(neigh_parms_get(
							n->parms, NEIGH_VAR_DELAY_PROBE_TIME)))) {
			n->nud_state = NUD_DELAY;
			n->updated = now;
			entry_set_output(n);
			next =
			    now + unsigned(neigh_parms_get(n->parms, NEIGH_VAR_DELAY_PROBE_TIME));
		} else {
			n->nud_state = NUD_STALE;
			n->updated = now;
			entry_set_output(n);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		unsigned long delay =
		    unsigned(neigh_parms_get(n->parms, NEIGH_VAR_DELAY_PROBE_TIME));
		if (time_before_eq(now, n->confirmed + delay)) {
			n->nud_state = NUD_REACHABLE;
			n->updated = now;
			entry_set_output(n);
			notify = true;
			next = n->confirmed + unsigned(n->parms->reachable_time);
		} else {
			n->nud_state = NUD_PROBE;
			n->updated = now;
			atomic_set(&n->probes, 0);
			next = now + unsigned(max(neigh_parms_get(n->parms, NEIGH_VAR_RETRANS_TIME),
						  HZ / 100));
		}
	} else {
		/* Incomplete or probing. */
		next = now +
		       unsigned(max(neigh_parms_get(n->parms, NEIGH_VAR_RETRANS_TIME), HZ / 100));
	}
	if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
	    atomic_read(&n->probes) >= max_probes(n)) {
		n->nud_state = NUD_FAILED;
		notify = true;
		entry_set_output(n);
		spin_unlock(&n->lock);
		purge_queue(n, true);
		spin_lock(&n->lock);
	}
	if (n->nud_state & NUD_IN_TIMER) {
		if (time_before(next, jiffies + HZ / 100))
			next = jiffies + HZ / 100;
		if (!mod_timer(&n->timer, next))
			neigh_hold(n);
	}
	if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
		spin_unlock(&n->lock);
		send_probe(n);
		spin_lock(&n->lock);
	}
out:
	spin_unlock(&n->lock);
	(void)notify;
	neigh_release(n);
}

void neigh_destroy_rcu(rcu_callback *head)
{
	neighbour *n = record_of(head, neighbour, rcu);
	kfree(n);
}

/* Unlinks every entry of dev (all, or only the non-permanent ones). */
void flush_entries(neighbour_table *tbl, net_device *dev, bool skip_perm)
{
	spin_lock_bh(&tbl->lock);
	for (unsigned b = 0; b < NEIGH_HASH_BUCKETS; b++) {
		neighbour **link = &tbl->buckets[b];
		while (neighbour *n = *link) {
			if ((dev && n->dev != dev) ||
			    (skip_perm && (n->nud_state & NUD_PERMANENT))) {
				link = &n->next;
				continue;
			}
			*link = n->next;
			spin_lock(&n->lock);
			(void)timer_stop(n);
			n->dead = 1;
			n->nud_state =
			    (n->nud_state & (NUD_PERMANENT | NUD_NOARP)) ? NUD_NONE : NUD_FAILED;
			n->output = neigh_output_direct;
			spin_unlock(&n->lock);
			purge_queue(n, false);
			atomic_dec(&tbl->entries);
			neigh_release(n);
		}
	}
	spin_unlock_bh(&tbl->lock);
}

int param_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec(e, write, buf, lenp, ppos);
}

const char *const parm_names[NEIGH_VAR_DATA_MAX] = {"mcast_solicit",
						    "ucast_solicit",
						    "app_solicit",
						    "mcast_resolicit",
						    "retrans_time",
						    "base_reachable_time",
						    "delay_first_probe_time",
						    "interval_probe_time_ms",
						    "gc_stale_time",
						    "unres_qlen_bytes",
						    "proxy_qlen",
						    "anycast_delay",
						    "proxy_delay",
						    "locktime"};

/* Puts the link-layer header for the entry's address (read consistently) and transmits. */
int neigh_header_and_xmit(neighbour *n, skbuff *skb)
{
	net_device *dev = n->dev;
	if (dev->header_ops && dev->header_ops->create) {
		u8 ha[32];
		u32 seq;
		do {
			seq = seqcount_read_begin(&n->ha_seq);
			memcpy(ha, n->ha, dev->addr_len);
		} while (seqcount_read_retry(&n->ha_seq, seq));
		if (skb_headroom(skb) < dev->hard_header_len &&
		    pskb_expand_head(skb, dev->hard_header_len, 0, GFP_ATOMIC)) {
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			return -ENOMEM;
		}
		if (dev->header_ops->create(skb, dev, be16_to_cpu(skb->protocol), ha, nullptr,
					    skb->len) < 0) {
			sk_skb_reason_drop(nullptr, skb, DROP_NEIGH_FAILED);
			return -EINVAL;
		}
	}
	return dev_queue_xmit(skb);
}

} // namespace

extern "C" {

/* The proxy queue's timer: requests whose delay is over are answered, the others wait on. */
static void neigh_proxy_process(timer_list *t)
{
	neighbour_table *tbl = record_of(t, neighbour_table, proxy_timer);
	unsigned long now = jiffies, next = 0;
	bool more = false;
	for (u32 n = skb_queue_len(&tbl->proxy_queue); n; n--) {
		skbuff *skb = skb_dequeue(&tbl->proxy_queue);
		if (!skb)
			break;
		unsigned long when = proxy_control(skb)->when;
		if (time_after(when, now)) {
			skb_queue_tail(&tbl->proxy_queue, skb);
			if (!more || time_before(when, next))
				next = when;
			more = true;
			continue;
		}
		if (tbl->proxy_redo && skb->dev && netif_running(skb->dev))
			tbl->proxy_redo(skb);
		else
			skb_free_now(skb);
	}
	if (more)
		(void)mod_timer(&tbl->proxy_timer, next);
}

void neigh_table_setup(unsigned index, neighbour_table *tbl)
{
	INIT_LIST_HEAD(&tbl->parms_list);
	tbl->parms.tbl = tbl;
	tbl->parms.net = &init_net;
	refcount_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time = neigh_random_reachable_time(
	    neigh_parms_get(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME));
	get_random_bytes(tbl->hash_rnd, sizeof(tbl->hash_rnd));
	skb_queue_init(&tbl->proxy_queue);
	timer_setup(&tbl->proxy_timer, neigh_proxy_process, 0);
	spin_lock_init(&tbl->lock);
	atomic_set(&tbl->entries, 0);
	tbl->last_flush = jiffies;
	for (neighbour *&b : tbl->buckets)
		b = nullptr;
	for (pneigh_entry *&b : tbl->phash)
		b = nullptr;
	if (index < NEIGH_NR_TABLES)
		tables[index] = tbl;
}

void neigh_table_register(unsigned index, neighbour_table *tbl)
{
	neigh_table_setup(index, tbl);
}

void neigh_table_teardown(unsigned index, neighbour_table *tbl)
{
	flush_entries(tbl, nullptr, false);
	(void)timer_shutdown_sync(&tbl->proxy_timer);
	skb_queue_purge_reason(&tbl->proxy_queue, DROP_NEIGH_DEAD);
	for (pneigh_entry *&b : tbl->phash) {
		while (pneigh_entry *p = b) {
			b = p->next;
			if (tbl->pdestructor)
				tbl->pdestructor(p);
			dev_put(p->dev);
			kfree(p);
		}
	}
	if (index < NEIGH_NR_TABLES && tables[index] == tbl)
		tables[index] = nullptr;
}

neighbour_table *neigh_table_of(unsigned index)
{
	return index < NEIGH_NR_TABLES ? tables[index] : nullptr;
}

neighbour *neigh_lookup_noref(neighbour_table *tbl, const void *key, net_device *dev)
{
	for (neighbour *n = rcu_dereference(tbl->buckets[bucket_of(tbl, key, dev)]); n;
	     n = rcu_dereference(n->next))
		if (n->dev == dev && key_matches(tbl, n, key))
			return n;
	return nullptr;
}

neighbour *neigh_find_entry(neighbour_table *tbl, const void *key, net_device *dev)
{
	rcu_read_lock();
	neighbour *n = neigh_lookup_noref(tbl, key, dev);
	if (n && !refcount_inc_not_zero(&n->refcnt))
		n = nullptr;
	rcu_read_unlock();
	return n;
}

neighbour *neigh_create_entry(neighbour_table *tbl, const void *key, net_device *dev, bool want_ref)
{
	if (tbl->gc_thresh3 && atomic_read(&tbl->entries) >= tbl->gc_thresh3)
		return error_ptr<neighbour>(-ENOBUFS);
	auto *n = static_cast<neighbour *>(kzalloc(entry_size(tbl), GFP_ATOMIC));
	if (!n)
		return error_ptr<neighbour>(-ENOBUFS);
	memcpy(n->primary_key, key, tbl->key_len);
	n->tbl = tbl;
	n->dev = dev;
	dev_hold(dev);
	n->parms = parms_for(tbl, dev);
	refcount_inc(&n->parms->refcnt);
	refcount_set(&n->refcnt, 1);
	skb_queue_init(&n->arp_queue);
	spin_lock_init(&n->lock);
	timer_setup(&n->timer, neigh_timer_handler, 0);
	n->nud_state = NUD_NONE;
	n->output = neigh_output_direct;
	n->updated = n->used = jiffies;
	INIT_LIST_HEAD(&n->gc_list);
	int err = tbl->constructor ? tbl->constructor(n) : 0;
	if (!err && dev->netdev_ops->neigh_construct)
		err = dev->netdev_ops->neigh_construct(dev, n);
	if (!err && n->parms->neigh_setup)
		err = n->parms->neigh_setup(n);
	if (err) {
		n->dead = 1;
		neigh_release(n);
		return error_ptr<neighbour>(err);
	}
	n->confirmed =
	    jiffies - (unsigned(neigh_parms_get(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);
	spin_lock_bh(&tbl->lock);
	/* Another creation may have won: that entry is the one. */
	neighbour *existing = neigh_lookup_noref(tbl, key, dev);
	if (existing) {
		if (want_ref)
			neigh_hold(existing);
		spin_unlock_bh(&tbl->lock);
		n->dead = 1;
		neigh_release(n);
		return existing;
	}
	unsigned b = bucket_of(tbl, key, dev);
	n->next = tbl->buckets[b];
	rcu_assign_pointer(tbl->buckets[b], n);
	atomic_inc(&tbl->entries);
	if (want_ref)
		neigh_hold(n);
	spin_unlock_bh(&tbl->lock);
	return n;
}

void neigh_destroy(neighbour *n)
{
	if (!n->dead)
		_printk(KERN_WARNING "neighbour: destroying an entry still in its table\n");
	(void)timer_delete(&n->timer);
	purge_queue(n, false);
	if (n->dev && n->dev->netdev_ops->neigh_destroy)
		n->dev->netdev_ops->neigh_destroy(n->dev, n);
	dev_put(n->dev);
	neigh_parms_release(n->parms);
	call_rcu(&n->rcu, neigh_destroy_rcu);
}

void neigh_remove_entry(neighbour_table *tbl, neighbour *n)
{
	neighbour **link = &tbl->buckets[bucket_of(tbl, n->primary_key, n->dev)];
	for (; *link; link = &(*link)->next) {
		if (*link == n) {
			*link = n->next;
			spin_lock(&n->lock);
			(void)timer_stop(n);
			n->dead = 1;
			spin_unlock(&n->lock);
			atomic_dec(&tbl->entries);
			neigh_release(n);
			return;
		}
	}
}

int neigh_update_state(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32)
{
	spin_lock_bh(&n->lock);
	u8 old = n->nud_state;
	int err = -EPERM;
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;
	err = -EINVAL;
	if (n->dead)
		goto out;
	err = 0;
	if (!(new_state & NUD_VALID)) {
		(void)timer_stop(n);
		n->nud_state = new_state;
		entry_set_output(n);
		if ((old & NUD_VALID) && new_state == NUD_FAILED) {
			spin_unlock_bh(&n->lock);
			purge_queue(n, true);
			return 0;
		}
		goto out;
	}
	{
		u8 len = n->dev->addr_len;
		if (!len) {
			lladdr = n->ha;
		} else if (lladdr) {
			if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, len))
				lladdr = n->ha;
		} else {
			if (!(old & NUD_VALID)) {
				err = -EINVAL;
				goto out;
			}
			lladdr = n->ha;
		}
		if (new_state & NUD_CONNECTED)
			n->confirmed = jiffies;
		if ((old & NUD_VALID) && lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			/* A different address without override: keep ours, suspect it. */
			if (old & NUD_CONNECTED) {
				(void)timer_stop(n);
				n->nud_state = NUD_STALE;
				n->updated = jiffies;
				entry_set_output(n);
			}
			goto out;
		}
		if (new_state != old) {
			(void)timer_stop(n);
			if (new_state & NUD_PROBE)
				atomic_set(&n->probes, 0);
			if (new_state & NUD_IN_TIMER)
				timer_arm(n, jiffies + ((new_state & NUD_REACHABLE)
							    ? unsigned(n->parms->reachable_time)
							    : 0));
			n->nud_state = new_state;
		}
		n->updated = jiffies;
		if (lladdr != n->ha) {
			seqcount_write_begin(&n->ha_seq);
			memcpy(n->ha, lladdr, len);
			seqcount_write_end(&n->ha_seq);
			/* The cached header is made again for the new address. */
			seqcount_write_begin(&n->hh.seq);
			n->hh.hh_len = 0;
			seqcount_write_end(&n->hh.seq);
			if (!(new_state & NUD_CONNECTED))
				n->confirmed =
				    jiffies - (unsigned(neigh_parms_get(
						   n->parms, NEIGH_VAR_BASE_REACHABLE_TIME))
					       << 1);
		}
		entry_set_output(n);
		if (!(old & NUD_VALID)) {
			/* The queued packets go out now. */
			spin_unlock_bh(&n->lock);
			while (skbuff *skb = skb_dequeue(&n->arp_queue)) {
				n->arp_queue_len_bytes -= skb->truesize;
				(void)n->output(n, skb);
			}
			n->arp_queue_len_bytes = 0;
			return 0;
		}
	}
out:
	spin_unlock_bh(&n->lock);
	return err;
}

int neigh_resolve_start(neighbour *n, skbuff *skb, bool immediate)
{
	spin_lock_bh(&n->lock);
	int rc = 0;
	bool probe_now = false;
	if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out;
	if (n->dead) {
		spin_unlock_bh(&n->lock);
		sk_skb_reason_drop(nullptr, skb, DROP_NEIGH_DEAD);
		return 1;
	}
	if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (neigh_parms_get(n->parms, NEIGH_VAR_MCAST_PROBES) +
			neigh_parms_get(n->parms, NEIGH_VAR_APP_PROBES) >
		    0) {
			atomic_set(&n->probes, neigh_parms_get(n->parms, NEIGH_VAR_UCAST_PROBES));
			n->nud_state = NUD_INCOMPLETE;
			n->updated = jiffies;
			/* The first probe goes now (below, once the packet waits: the solicitation
			 * may take its source); the timer sends the next ones. */
			probe_now = immediate;
			if (probe_now)
				neigh_hold(n);
			timer_arm(n, jiffies + unsigned(max(neigh_parms_get(n->parms,
									    NEIGH_VAR_RETRANS_TIME),
							    HZ / 100)));
		} else {
			n->nud_state = NUD_FAILED;
			n->updated = jiffies;
			spin_unlock_bh(&n->lock);
			sk_skb_reason_drop(nullptr, skb, DROP_NEIGH_FAILED);
			return 1;
		}
	} else if (n->nud_state & NUD_STALE) {
		n->nud_state = NUD_DELAY;
		n->updated = jiffies;
		timer_arm(n, jiffies +
				 unsigned(neigh_parms_get(n->parms, NEIGH_VAR_DELAY_PROBE_TIME)));
	}
	if (n->nud_state == NUD_INCOMPLETE) {
		if (skb) {
			/* The oldest queued packets give way to the new one. */
			u32 limit = u32(neigh_parms_get(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES));
			while (n->arp_queue_len_bytes + skb->truesize > limit) {
				skbuff *old = skb_dequeue(&n->arp_queue);
				if (!old)
					break;
				n->arp_queue_len_bytes -= old->truesize;
				sk_skb_reason_drop(nullptr, old, DROP_NEIGH_QUEUEFULL);
			}
			(void)skb_dst_force(skb);
			skb_queue_tail(&n->arp_queue, skb);
			n->arp_queue_len_bytes += skb->truesize;
		}
		rc = 1;
	}
out:
	spin_unlock_bh(&n->lock);
	if (probe_now) {
		send_probe(n);
		neigh_release(n);
	}
	return rc;
}

neighbour *neigh_note_sender(neighbour_table *tbl, const u8 *lladdr, const void *key,
			     net_device *dev)
{
	neighbour *n = neigh_find_entry(tbl, key, dev);
	if (!n && (lladdr || !dev->addr_len)) {
		n = neigh_create_entry(tbl, key, dev, true);
		if (is_error_ptr(n))
			return nullptr;
	}
	if (n)
		(void)neigh_update_state(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
	return n;
}

void neigh_flush_on_address_change(neighbour_table *tbl, net_device *dev)
{
	flush_entries(tbl, dev, false);
}

void neigh_flush_on_carrier_down(neighbour_table *tbl, net_device *dev)
{
	flush_entries(tbl, dev, true);
}

void neigh_flush_device(neighbour_table *tbl, net_device *dev)
{
	flush_entries(tbl, dev, false);
}

int neigh_output_resolving(neighbour *n, skbuff *skb)
{
	n->used = jiffies;
	if (neigh_resolve_start(n, skb, true))
		return 0;
	return neigh_header_and_xmit(n, skb);
}

int neigh_output_connected(neighbour *n, skbuff *skb)
{
	return neigh_header_and_xmit(n, skb);
}

int neigh_output_direct(neighbour *, skbuff *skb)
{
	return dev_queue_xmit(skb);
}

neighbour_parms *neigh_parms_create(net_device *dev, neighbour_table *tbl)
{
	auto *p = static_cast<neighbour_parms *>(kmalloc(sizeof(neighbour_parms), GFP_KERNEL));
	if (!p)
		return nullptr;
	*p = tbl->parms;
	INIT_LIST_HEAD(&p->list);
	p->tbl = tbl;
	p->dev = dev;
	p->net = dev->net;
	p->dead = 0;
	p->data_set = 0;
	p->sysctl_header = nullptr;
	p->sysctl_entries = nullptr;
	refcount_set(&p->refcnt, 1);
	p->reachable_time =
	    neigh_random_reachable_time(neigh_parms_get(p, NEIGH_VAR_BASE_REACHABLE_TIME));
	if (dev->netdev_ops->neigh_setup && dev->netdev_ops->neigh_setup(dev, p)) {
		kfree(p);
		return nullptr;
	}
	dev_hold(dev);
	spin_lock_bh(&tbl->lock);
	list_add(&p->list, &tbl->parms_list);
	spin_unlock_bh(&tbl->lock);
	return p;
}

void neigh_parms_release(neighbour_parms *parms)
{
	if (!parms || !refcount_dec_and_test(&parms->refcnt))
		return;
	if (parms == &parms->tbl->parms)
		return; /* the table's defaults live with the table */
	dev_put(parms->dev);
	kfree(parms);
}

void neigh_parms_retire(neighbour_table *tbl, neighbour_parms *parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	spin_lock_bh(&tbl->lock);
	list_del(&parms->list);
	parms->dead = 1;
	spin_unlock_bh(&tbl->lock);
	neigh_parms_release(parms);
}

int neigh_random_reachable_time(int base)
{
	return base ? int(get_random_u32_below(u32(base))) + (base >> 1) : 0;
}

int neigh_proxy_create(neighbour_table *tbl, net_namespace *net, const void *key, net_device *dev,
		       u32 flags, u8 protocol, bool)
{
	if (neigh_proxy_lookup(tbl, net, key, dev))
		return 0;
	auto *p =
	    static_cast<pneigh_entry *>(kzalloc(sizeof(pneigh_entry) + tbl->key_len, GFP_KERNEL));
	if (!p)
		return -ENOBUFS;
	memcpy(p->key, key, tbl->key_len);
	p->net = net;
	p->dev = dev;
	p->flags = flags;
	p->protocol = protocol;
	dev_hold(dev);
	if (tbl->pconstructor && tbl->pconstructor(p)) {
		dev_put(dev);
		kfree(p);
		return -ENOBUFS;
	}
	unsigned b = tbl->hash(key, nullptr, tbl->hash_rnd) % PNEIGH_HASH_BUCKETS;
	spin_lock_bh(&tbl->lock);
	p->next = tbl->phash[b];
	tbl->phash[b] = p;
	spin_unlock_bh(&tbl->lock);
	return 0;
}

int neigh_proxy_delete(neighbour_table *tbl, net_namespace *net, const void *key, net_device *dev)
{
	unsigned b = tbl->hash(key, nullptr, tbl->hash_rnd) % PNEIGH_HASH_BUCKETS;
	spin_lock_bh(&tbl->lock);
	for (pneigh_entry **link = &tbl->phash[b]; *link; link = &(*link)->next) {
		pneigh_entry *p = *link;
		if (p->net == net && p->dev == dev && !memcmp(p->key, key, tbl->key_len)) {
			*link = p->next;
			spin_unlock_bh(&tbl->lock);
			if (tbl->pdestructor)
				tbl->pdestructor(p);
			dev_put(p->dev);
			kfree(p);
			return 0;
		}
	}
	spin_unlock_bh(&tbl->lock);
	return -ENOENT;
}

pneigh_entry *neigh_proxy_lookup(neighbour_table *tbl, net_namespace *net, const void *key,
				 net_device *dev)
{
	unsigned b = tbl->hash(key, nullptr, tbl->hash_rnd) % PNEIGH_HASH_BUCKETS;
	for (pneigh_entry *p = tbl->phash[b]; p; p = p->next)
		if (p->net == net && (p->dev == dev || !p->dev) &&
		    !memcmp(p->key, key, tbl->key_len))
			return p;
	return nullptr;
}

void neigh_proxy_enqueue(neighbour_table *tbl, neighbour_parms *parms, skbuff *skb)
{
	if (skb_queue_len(&tbl->proxy_queue) >= u32(neigh_parms_get(parms, NEIGH_VAR_PROXY_QLEN))) {
		sk_skb_reason_drop(nullptr, skb, DROP_NEIGH_QUEUEFULL);
		return;
	}
	unsigned long now = jiffies;
	u32 delay = u32(neigh_parms_get(parms, NEIGH_VAR_PROXY_DELAY));
	unsigned long when = now + (delay ? get_random_u32_below(delay) : 0);
	proxy_control(skb)->flags = NEIGH_CB_QUEUED_LOCALLY;
	proxy_control(skb)->when = when;
	skb_queue_tail(&tbl->proxy_queue, skb);
	if (!timer_pending(&tbl->proxy_timer) || time_before(when, tbl->proxy_timer.expires))
		(void)mod_timer(&tbl->proxy_timer, when);
}

neighbour_parms *neigh_parms_of(neighbour_table *tbl, net_device *dev)
{
	return parms_for(tbl, dev);
}

void neigh_request_user_resolution(neighbour *)
{
	/* User-space resolvers are reached through routing netlink, which comes later. */
}

int neigh_sysctl_table_register(net_device *dev, neighbour_parms *parms,
				int (*handler)(const sysctl_table_entry *e, int write, char *buf,
					       size_t *lenp, s64 *ppos))
{
	auto *t = static_cast<sysctl_table_entry *>(
	    kcalloc(NEIGH_VAR_DATA_MAX, sizeof(sysctl_table_entry), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	for (unsigned i = 0; i < NEIGH_VAR_DATA_MAX; i++)
		t[i] = {parm_names[i],
			&parms->data[i],
			sizeof(int),
			0644,
			handler ? handler : param_handler,
			nullptr,
			nullptr,
			nullptr};
	const char *family = parms->tbl->family == 10 ? "ipv6" : "ipv4";
	char path[64];
	(void)snprintf(path, sizeof(path), "net/%s/neigh/%s", family, dev ? dev->name : "default");
	net_namespace *net = dev ? dev->net : &init_net;
	parms->sysctl_header = net_sysctl_register(net, path, t, NEIGH_VAR_DATA_MAX);
	if (!parms->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	parms->sysctl_entries = t;
	return 0;
}

void neigh_sysctl_table_unregister(neighbour_parms *parms)
{
	if (!parms->sysctl_header)
		return;
	net_sysctl_unregister(parms->sysctl_header);
	kfree(parms->sysctl_entries);
	parms->sysctl_header = nullptr;
	parms->sysctl_entries = nullptr;
}

void *neigh_proc_seq_start(seq_file *seq, s64 *pos, neighbour_table *tbl, u32 flags)
{
	auto *st = static_cast<neigh_seq_state *>(seq->private_data);
	st->tbl = tbl;
	st->flags = flags;
	st->bucket = 0;
	rcu_read_lock();
	s64 n = *pos;
	for (unsigned b = 0; b < NEIGH_HASH_BUCKETS; b++)
		for (neighbour *e = tbl->buckets[b]; e; e = e->next) {
			if ((flags & NEIGH_SEQ_SKIP_NOARP) && (e->nud_state & NUD_NOARP))
				continue;
			if (n-- == 0) {
				st->bucket = b;
				return e;
			}
		}
	return nullptr;
}

void *neigh_proc_seq_next(seq_file *seq, void *v, s64 *pos)
{
	auto *st = static_cast<neigh_seq_state *>(seq->private_data);
	++*pos;
	auto *e = static_cast<neighbour *>(v);
	for (;;) {
		e = e->next;
		while (!e && ++st->bucket < NEIGH_HASH_BUCKETS)
			e = st->tbl->buckets[st->bucket];
		if (!e || !((st->flags & NEIGH_SEQ_SKIP_NOARP) && (e->nud_state & NUD_NOARP)))
			return e;
	}
}

void neigh_proc_seq_stop(seq_file *, void *)
{
	rcu_read_unlock();
}

} // extern "C"
