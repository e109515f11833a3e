/*
 * The fragment-queue engine shared by the reassembly of the families:
 * the directory of queues per namespace (a resizable hash table and a
 * memory counter), queue creation, killing and destruction with their
 * references, the tree of runs that orders a queue's fragments and
 * refuses overlaps, and the join of a complete queue into one packet.
 */
#include <norva/errno.h>
#include <norva/inet_frag.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/* The record of the fragment that holds cb (the cb sits inside the buffer). */
skbuff *skb_of_node(rbtree_node *n)
{
	if (!n)
		return nullptr;
	u8 *cb = reinterpret_cast<u8 *>(rb_entry(n, frag_skb_cb, node)) - FRAG_CB_OFFSET;
	return reinterpret_cast<skbuff *>(cb - __builtin_offsetof(skbuff, cb));
}

int run_end(skbuff *run)
{
	return frag_cb(run)->offset + frag_cb(run)->frag_run_len;
}

void frag_queue_free_rcu(rcu_callback *head)
{
	frag_queue *q = record_of(head, frag_queue, rcu);
	frag_protocol *f = q->fqdir->f;
	if (f->destructor)
		f->destructor(q);
	kmem_cache_free(f->frags_cachep, q);
}

/* Frees every fragment of the tree; the sum of their true sizes. */
u32 free_all_fragments(rbtree_root *root, u32 reason)
{
	u32 sum = 0;
	rbtree_node *n = rb_first(root);
	while (n) {
		skbuff *skb = skb_of_node(n);
		n = rb_next(n);
		rb_erase(&frag_cb(skb)->node, root);
		while (skb) {
			skbuff *next = frag_cb(skb)->next_frag;
			sum += skb->truesize;
			if (reason == DROP_CONSUMED)
				skb_free_now(skb);
			else
				sk_skb_reason_drop(nullptr, skb, reason);
			skb = next;
		}
	}
	*root = RB_ROOT;
	return sum;
}

void frag_queue_destroy(frag_queue *q)
{
	frag_namespace_dir *dir = q->fqdir;
	WARN_ON(!(q->flags & FRAG_COMPLETE));
	WARN_ON(timer_delete(&q->timer) != 0);
	u32 sum = free_all_fragments(
	    &q->rb_fragments, (q->flags & FRAG_DROP) ? DROP_FRAG_REASM_TIMEOUT : DROP_CONSUMED);
	frag_dir_charge(dir, -int(sum + dir->f->qsize));
	call_rcu(&q->rcu, frag_queue_free_rcu);
}

/* What the directory's table walk does with each queue left at exit. */
void frag_queue_free_at_exit(void *ptr, void *)
{
	auto *q = static_cast<frag_queue *>(ptr);
	int count = timer_delete_sync(&q->timer) ? 1 : 0;
	spin_lock_bh(&q->lock);
	q->flags |= FRAG_DROP;
	if (!(q->flags & FRAG_COMPLETE)) {
		q->flags |= FRAG_COMPLETE;
		count++;
	} else if (q->flags & FRAG_HASH_DEAD) {
		count++;
	}
	spin_unlock_bh(&q->lock);
	frag_queue_put(q, count);
}

} // namespace

extern "C" {

u8 frag_ecn_combine(u8 seen)
{
	if ((seen & FRAG_ECN_NOT_ECT) && (seen & ~FRAG_ECN_NOT_ECT))
		return FRAG_ECN_INVALID;
	return (seen & FRAG_ECN_CE) ? 3 : 0;
}

int frag_protocol_init(frag_protocol *f)
{
	cache_create_args args = {};
	f->frags_cachep = __kmem_cache_create_args(f->frags_cache_name, f->qsize, &args, 0);
	if (!f->frags_cachep)
		return -ENOMEM;
	refcount_set(&f->refcnt, 1);
	return 0;
}

void frag_protocol_fini(frag_protocol *f)
{
	if (refcount_dec_and_test(&f->refcnt)) {
		kmem_cache_destroy(f->frags_cachep);
		f->frags_cachep = nullptr;
	}
}

int frag_dir_create(frag_namespace_dir **out, frag_protocol *f, net_namespace *net)
{
	auto *dir =
	    static_cast<frag_namespace_dir *>(kzalloc(sizeof(frag_namespace_dir), GFP_KERNEL));
	if (!dir)
		return -ENOMEM;
	dir->f = f;
	dir->net = net;
	int err = rhashtable_init(&dir->rhashtable, &f->rhash_params);
	if (err < 0) {
		kfree(dir);
		return err;
	}
	refcount_inc(&f->refcnt);
	*out = dir;
	return 0;
}

void frag_dir_pre_exit(frag_namespace_dir *dir)
{
	__atomic_store_n(&dir->high_thresh, 0ul, __ATOMIC_RELEASE);
	__atomic_store_n(&dir->dead, true, __ATOMIC_RELEASE);
}

void frag_dir_exit(frag_namespace_dir *dir)
{
	/* Every queue left is stopped and freed; their deferred frees run before the
	 * directory goes, since they give their memory back to it. */
	rhashtable_free_and_destroy(&dir->rhashtable, frag_queue_free_at_exit, nullptr);
	rcu_barrier();
	frag_protocol_fini(dir->f);
	kfree(dir);
}

frag_queue *frag_queue_find(frag_namespace_dir *dir, const void *key)
{
	unsigned long high = __atomic_load_n(&dir->high_thresh, __ATOMIC_ACQUIRE);
	if (!high || u32(atomic_read(&dir->mem)) > high)
		return nullptr;
	auto *q = static_cast<frag_queue *>(rhashtable_lookup(&dir->rhashtable, key));
	if (q)
		return q;
	frag_protocol *f = dir->f;
	q = static_cast<frag_queue *>(kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC));
	if (!q)
		return nullptr;
	q->fqdir = dir;
	f->constructor(q, key);
	frag_dir_charge(dir, int(f->qsize));
	timer_setup(&q->timer, f->expire, 0);
	spin_lock_init(&q->lock);
	refcount_set(&q->refcnt, 2);
	q->rb_fragments = RB_ROOT;
	local_bh_disable();
	int err = rhashtable_insert_fast(&dir->rhashtable, &q->node);
	local_bh_enable();
	if (err) {
		/* Another got in first (-EEXIST) or the table refused: use what is there. */
		q->flags |= FRAG_COMPLETE;
		frag_queue_put(q, 2);
		if (err != -EEXIST)
			return nullptr;
		return static_cast<frag_queue *>(rhashtable_lookup(&dir->rhashtable, key));
	}
	mod_timer(&q->timer, jiffies + unsigned(dir->timeout));
	return q;
}

void frag_queue_kill(frag_queue *q, int *refs)
{
	if (timer_delete(&q->timer))
		(*refs)++;
	if (!(q->flags & FRAG_COMPLETE)) {
		frag_namespace_dir *dir = q->fqdir;
		q->flags |= FRAG_COMPLETE;
		if (__atomic_load_n(&dir->dead, __ATOMIC_ACQUIRE)) {
			q->flags |= FRAG_HASH_DEAD;
		} else {
			(void)rhashtable_remove_fast(&dir->rhashtable, &q->node);
			(*refs)++;
		}
	}
}

void frag_queue_put(frag_queue *q, int refs)
{
	while (refs-- > 0)
		if (refcount_dec_and_test(&q->refcnt))
			frag_queue_destroy(q);
}

int frag_queue_insert(frag_queue *q, skbuff *skb, int offset, int end)
{
	if (u64(q->truesize) + skb->truesize > 0x3fffffffu)
		return FRAG_INSERT_TOOMUCH;
	skbuff_shared_info *si = skb_shinfo(skb);
	si->gso_size = 0;
	si->gso_segs = 0;
	si->gso_type = 0;
	frag_skb_cb *cb = frag_cb(skb);
	skbuff *last = q->fragments_tail;
	if (!last) {
		/* The first run. */
		cb->next_frag = nullptr;
		cb->frag_run_len = end - offset;
		rb_link_node(&cb->node, nullptr, &q->rb_fragments.node);
		rb_insert_color(&cb->node, &q->rb_fragments);
		q->fragments_tail = skb;
		q->last_run_head = skb;
	} else if (frag_cb(last)->offset + int(last->len) < end) {
		/* At or beyond the end of the highest run: the common in-order case. */
		int tail_end = frag_cb(last)->offset + int(last->len);
		if (offset < tail_end)
			return FRAG_INSERT_OVERLAP;
		if (offset == tail_end) {
			frag_cb(last)->next_frag = skb;
			frag_cb(q->last_run_head)->frag_run_len += end - offset;
			cb->next_frag = nullptr;
			RB_CLEAR_NODE(&cb->node);
			q->fragments_tail = skb;
		} else {
			cb->next_frag = nullptr;
			cb->frag_run_len = end - offset;
			rbtree_node *parent = &frag_cb(q->last_run_head)->node;
			rb_link_node(&cb->node, parent, &parent->right);
			rb_insert_color(&cb->node, &q->rb_fragments);
			q->fragments_tail = skb;
			q->last_run_head = skb;
		}
	} else {
		/* Somewhere below: find the leaf between runs, refusing any intersection. */
		rbtree_node **link = &q->rb_fragments.node;
		rbtree_node *parent = nullptr;
		while (*link) {
			parent = *link;
			skbuff *run = skb_of_node(parent);
			int run_off = frag_cb(run)->offset;
			if (end <= run_off) {
				link = &parent->left;
			} else if (offset >= run_end(run)) {
				link = &parent->right;
			} else {
				if (offset >= run_off && end <= run_end(run))
					return FRAG_INSERT_DUP;
				return FRAG_INSERT_OVERLAP;
			}
		}
		cb->next_frag = nullptr;
		cb->frag_run_len = end - offset;
		rb_link_node(&cb->node, parent, link);
		rb_insert_color(&cb->node, &q->rb_fragments);
	}
	cb->offset = offset;
	q->truesize += skb->truesize;
	return FRAG_INSERT_OK;
}

void frag_queue_flush(frag_queue *q, u32 reason)
{
	u32 sum = free_all_fragments(&q->rb_fragments, reason ? reason : DROP_FRAG_REASM_TIMEOUT);
	frag_dir_charge(q->fqdir, -int(sum));
	q->fragments_tail = nullptr;
	q->last_run_head = nullptr;
	q->truesize = 0;
}

int frag_reasm_join(frag_queue *q, skbuff *skb, u32 hdr_len)
{
	skbuff *head = skb_of_node(rb_first(&q->rb_fragments));
	if (!head)
		return -ENOMEM;
	int own_off = frag_cb(skb)->offset;
	u32 own_len = skb->len;
	u32 old_true = skb->truesize;
	/* The completing fragment becomes the whole packet: private and linear, with room
	 * before its data for the header and the payload that precedes it, and after it for
	 * the rest. */
	if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, skb->data_len))
		return -ENOMEM;
	u32 need_head = hdr_len + u32(own_off);
	u32 need_tail = q->len - u32(own_off) - own_len;
	u32 hroom = skb_headroom(skb), troom = skb_tailroom(skb);
	if (skb_cloned(skb) || hroom < need_head || troom < need_tail) {
		if (pskb_expand_head(skb, hroom < need_head ? need_head - hroom : 0,
				     troom < need_tail ? need_tail - troom : 0, GFP_ATOMIC))
			return -ENOMEM;
	}
	if (head != skb)
		memcpy(skb->cb, head->cb, FRAG_CB_OFFSET);
	u8 *own = skb->data;
	u8 *start = own - own_off;
	/* The header of the first fragment goes into the head room before the payload now,
	 * before that fragment is freed (when skb is the first, it is already there). */
	memmove(start - hdr_len, skb_network_header(head), hdr_len);
	(void)skb_put(skb, need_tail);
	rbtree_node *n = rb_first(&q->rb_fragments);
	u32 freed = 0;
	while (n) {
		skbuff *run = skb_of_node(n);
		n = rb_next(n);
		rb_erase(&frag_cb(run)->node, &q->rb_fragments);
		for (skbuff *f = run; f;) {
			skbuff *next = frag_cb(f)->next_frag;
			if (f != skb) {
				int off = frag_cb(f)->offset;
				(void)skb_copy_bits(f, 0, start + off, f->len);
				freed += f->truesize;
				skb_free_now(f);
			} else {
				freed += old_true;
			}
			f = next;
		}
	}
	q->rb_fragments = RB_ROOT;
	q->fragments_tail = nullptr;
	q->last_run_head = nullptr;
	q->truesize = 0;
	(void)skb_push(skb, u32(own_off));
	(void)skb_push(skb, hdr_len);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, int(hdr_len));
	skb->ip_summed = SKB_CSUM_NONE;
	skb->next = nullptr;
	skb->tstamp = q->stamp;
	skb->tstamp_type = q->tstamp_type;
	frag_dir_charge(q->fqdir, -int(freed));
	return 0;
}

skbuff *frag_queue_first(frag_queue *q)
{
	return skb_of_node(rb_first(&q->rb_fragments));
}

skbuff *frag_queue_pull_head(frag_queue *q)
{
	rbtree_node *n = rb_first(&q->rb_fragments);
	skbuff *head = skb_of_node(n);
	if (!head)
		return nullptr;
	skbuff *next = frag_cb(head)->next_frag;
	if (next) {
		frag_skb_cb *ncb = frag_cb(next);
		ncb->frag_run_len = frag_cb(head)->frag_run_len - int(head->len);
		rb_replace_node(n, &ncb->node, &q->rb_fragments);
	} else {
		rb_erase(n, &q->rb_fragments);
	}
	if (head == q->fragments_tail)
		q->fragments_tail = nullptr;
	if (head == q->last_run_head)
		q->last_run_head = next;
	frag_dir_charge(q->fqdir, -int(head->truesize));
	q->truesize -= head->truesize;
	return head;
}

u32 frag_dir_queue_count(frag_namespace_dir *dir)
{
	return u32(atomic_read(&dir->rhashtable.nelems));
}

} // extern "C"
