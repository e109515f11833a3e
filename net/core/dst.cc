/*
 * The destination cache, least form (norva/dst.h): entries are made with
 * a counted device reference and freed a grace period after their last
 * reference, and an entry whose device goes is pointed at the blackhole
 * device so that late users still find a device.
 */
#include <norva/dst.h>
#include <norva/dst_metadata.h>
#include <norva/jiffies.h>
#include <norva/loopback.h>
#include <norva/netdevice.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Runs once the count has reached zero, from the RCU callback or straight from dst_release_now.
// The family's destroy goes first, while device and metrics are still held, and the memory goes
// last because every earlier step reads the entry.
void dst_destroy(dst *d)
{
	dst_operations *ops = d->ops;
	if (ops->destroy)
		ops->destroy(d);
	if (d->dev)
		dev_put(d->dev);
	// The metrics word is a pointer with flags in its low bits, so the flags are masked off before
	// use. The shared defaults are marked read-only but not refcounted, so they never reach this
	// kfree.
	if (d->metrics & DST_METRICS_REFCOUNTED) {
		auto *m = reinterpret_cast<dst_metrics *>(d->metrics & ~DST_METRICS_FLAGS);
		if (refcount_dec_and_test(&m->refcnt))
			kfree(m);
	}
	// Must test the same flag as dst_init_entry, or the family's entry count would drift.
	if (!(d->flags & DST_NOCOUNT))
		atomic_dec(&ops->entries);
	if (ops->kmem_cachep)
		kmem_cache_free(ops->kmem_cachep, d);
	else
		kfree(d);
}

void dst_destroy_rcu(rcu_callback *head)
{
	dst_destroy(record_of(head, dst, rcu));
}

} // namespace

extern "C" {

constinit const dst_metrics dst_default_metrics = {{}, REFCOUNT_INIT(1)};

// The memory may come uncleared from kmalloc, so fields are assigned even when their value is
// zero. The caller owns the one reference set here.
void dst_init_entry(dst *d, dst_operations *ops, net_device *dev, s16 obsolete, u16 flags)
{
	d->dev = dev;
	if (dev)
		dev_hold(dev);
	d->ops = ops;
	d->metrics = reinterpret_cast<unsigned long>(&dst_default_metrics) | DST_METRICS_READ_ONLY;
	d->expires = 0;
	d->input = dst_discard_input;
	d->output = dst_discard_output;
	d->error = 0;
	d->obsolete = obsolete;
	d->header_len = 0;
	d->trailer_len = 0;
	refcount_set(&d->refcnt, 1);
	d->use = 0;
	d->lastuse = jiffies;
	d->flags = flags;
	d->lwtstate = nullptr;
	INIT_LIST_HEAD(&d->rt_uncached);
	d->rt_uncached_list = nullptr;
	if (!(flags & DST_NOCOUNT))
		atomic_inc(&ops->entries);
}

dst *dst_allocate_entry(dst_operations *ops, net_device *dev, s16 obsolete, u16 flags)
{
	// With gc_thresh at 1024, the 1024 entries already counted do not start a collection but 1025
	// do. The result is not looked at: the allocation goes ahead either way.
	if (ops->gc && !(flags & DST_NOCOUNT) && u32(atomic_read(&ops->entries)) > ops->gc_thresh)
		ops->gc(ops);
	void *mem = ops->kmem_cachep ? kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC)
				     : kmalloc(sizeof(dst), GFP_ATOMIC);
	if (!mem)
		return nullptr;
	auto *d = static_cast<dst *>(mem);
	dst_init_entry(d, ops, dev, obsolete, flags);
	return d;
}

void dst_release(dst *d)
{
	if (d && refcount_dec_and_test(&d->refcnt))
		call_rcu(&d->rcu, dst_destroy_rcu);
}

// Skips the grace period, so the caller must know that no RCU reader can still be looking at the
// entry.
void dst_release_now(dst *d)
{
	if (d && refcount_dec_and_test(&d->refcnt))
		dst_destroy(d);
}

void dst_detach_device(dst *d)
{
	d->obsolete = DST_OBSOLETE_DEAD;
	// Called before the device is swapped, so that the family still sees the old one.
	if (d->ops->ifdown)
		d->ops->ifdown(d, d->dev);
	d->input = dst_discard_input;
	d->output = dst_discard_output;
	net_device *old = d->dev;
	d->dev = blackhole_device;
	if (d->dev)
		dev_hold(d->dev);
	if (old)
		dev_put(old);
}

int dst_discard_output(net_namespace *, sock *, skbuff *skb)
{
	skb_free_now(skb);
	return 0;
}

int dst_discard_input(skbuff *skb)
{
	skb_free_now(skb);
	return 0;
}

// Gives the entry a private copy of the metrics that old points to and returns its writable array,
// or null with the entry unchanged when memory runs out.
u32 *dst_metrics_copy_on_write(dst *d, unsigned long old)
{
	auto *m = static_cast<dst_metrics *>(kmalloc(sizeof(dst_metrics), GFP_ATOMIC));
	if (!m)
		return nullptr;
	memcpy(m->metrics, reinterpret_cast<u32 *>(old & ~DST_METRICS_FLAGS), sizeof(m->metrics));
	refcount_set(&m->refcnt, 1);
	unsigned long prev = __atomic_exchange_n(
	    &d->metrics, reinterpret_cast<unsigned long>(m) | DST_METRICS_REFCOUNTED,
	    __ATOMIC_ACQ_REL);
	// The exchange returns the word actually replaced, which may differ from old; its reference
	// belonged to the entry and is dropped here.
	if (prev & DST_METRICS_REFCOUNTED) {
		auto *p = reinterpret_cast<dst_metrics *>(prev & ~DST_METRICS_FLAGS);
		if (refcount_dec_and_test(&p->refcnt))
			kfree(p);
	}
	return m->metrics;
}

u32 dst_blackhole_mtu_op(const dst *d)
{
	u32 mtu = dst_metric_raw(d, RTAX_MTU);
	// A metric of 1400 is returned as it is; 0 means unset and falls back to the device's MTU, or
	// to 0 without a device.
	return mtu ? mtu : (d->dev ? d->dev->mtu : 0);
}

void dst_blackhole_pmtu_op(dst *, sock *, skbuff *, u32, bool) {}

void dst_blackhole_redirect_op(dst *, sock *, skbuff *) {}

/* Metadata destinations need no route operations but an owner for their count. */
constinit dst_operations metadata_dst_ops = {};

metadata_dst *metadata_dst_create(u8 optslen, u32 type, gfp_mask gfp)
{
	auto *md = static_cast<metadata_dst *>(kzalloc(sizeof(metadata_dst) + optslen, gfp));
	if (!md)
		return nullptr;
	// With no device and DST_NOCOUNT, dst_destroy has neither a device to put nor a count to
	// lower.
	dst_init_entry(&md->d, &metadata_dst_ops, nullptr, DST_OBSOLETE_NONE,
		       DST_METADATA | DST_NOCOUNT);
	md->type = type;
	if (type == METADATA_IP_TUNNEL)
		md->tun_info.options_len = optslen;
	return md;
}

} // extern "C"
