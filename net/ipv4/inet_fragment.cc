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
#include <norva/net.h>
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

/* The one's-complement sum of two sums. */
u32 frag_sum_add(u32 a, u32 b)
{
	u64 r = u64(a) + b;
	return u32((r & 0xffffffffu) + (r >> 32));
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

skbuff **frag_reasm_prepare(frag_queue *q, skbuff *skb, skbuff *parent)
{
	skbuff *head = skb_of_node(rb_first(&q->rb_fragments));
	if (!head)
		return nullptr;
	/* A packet still charged to a local sender keeps that charge, grown to the whole. */
	sock *sk = skb->destructor == sock_return_send_memory ? skb->sk : nullptr;
	u32 own_true = skb->truesize;
	if (sk) {
		u32 extra = q->truesize - own_true;
		u32 wmem = refcount_read(&sk->wmem_alloc);
		u64 cap = 2ull * (u64(u32(sk->sndbuf)) + 2u * 1024 * 1024);
		if (cap > 0x3fffffffu)
			cap = 0x3fffffffu;
		if (int(wmem) <= 0 || u64(wmem) + extra > cap)
			return nullptr;
		refcount_add(int(extra), &sk->wmem_alloc);
	}
	/* On failure the charge goes back to what the descriptor carrying it holds. */
	auto undo_charge = [&] {
		if (sk)
			atomic_sub(int(q->truesize) - int(skb->truesize), &sk->wmem_alloc.refs);
	};
	if (head != skb) {
		/* The completing fragment's descriptor becomes the packet: a clone of it keeps
		 * its place among the fragments, and the descriptor takes over the head's data
		 * and place. */
		skbuff *fp = skb_clone(skb, GFP_ATOMIC);
		if (!fp) {
			undo_charge();
			return nullptr;
		}
		frag_skb_cb *scb = frag_cb(skb), *fcb = frag_cb(fp);
		fcb->next_frag = scb->next_frag;
		if (RB_EMPTY_NODE(&scb->node))
			frag_cb(parent)->next_frag = fp;
		else
			rb_replace_node(&scb->node, &fcb->node, &q->rb_fragments);
		if (q->fragments_tail == skb)
			q->fragments_tail = fp;
		if (q->last_run_head == skb)
			q->last_run_head = fp;
		void (*destructor)(skbuff *) = skb->destructor;
		if (sk) {
			skb->sk = nullptr;
			skb->destructor = nullptr;
		}
		/* The descriptor takes the head's place in the tree... */
		memcpy(skb->cb, head->cb, SKB_CB_SIZE);
		rb_replace_node(&frag_cb(head)->node, &frag_cb(skb)->node, &q->rb_fragments);
		if (q->fragments_tail == head)
			q->fragments_tail = skb;
		if (q->last_run_head == head)
			q->last_run_head = skb;
		/* ...and the two records trade everything else, so that freeing the old head's
		 * record lets go of the completing fragment's own reference to its data. */
		skb_trade_contents(skb, head);
		refcount_set(&skb->users, 1);
		refcount_set(&head->users, 1);
		skb->next = skb->prev = nullptr;
		head->next = head->prev = nullptr;
		skb_free_now(head);
		head = skb;
		if (sk) {
			/* The head was queued without an owner. */
			head->sk = sk;
			head->destructor = destructor;
		}
	}
	/* A head sharing its data with others is made private. */
	if (skb_cloned(head)) {
		u32 before = head->truesize;
		if (pskb_expand_head(head, 0, 0, GFP_ATOMIC)) {
			undo_charge();
			return nullptr;
		}
		frag_dir_charge(q->fqdir, int(head->truesize - before));
	}
	skbuff_shared_info *sh = skb_shinfo(head);
	if (!sh->frag_list)
		return &sh->frag_list;
	/* The head is itself chained: an empty descriptor takes its chain over, and the
	 * fragments follow that one. */
	skbuff *rest = __alloc_skb(0, GFP_ATOMIC);
	if (!rest) {
		undo_charge();
		return nullptr;
	}
	u32 paged = 0;
	for (unsigned i = 0; i < sh->nr_frags; i++)
		paged += sh->frags[i].len;
	skb_shinfo(rest)->frag_list = sh->frag_list;
	sh->frag_list = nullptr;
	rest->data_len = head->data_len - paged;
	rest->len = rest->data_len;
	rest->csum = 0;
	rest->ip_summed = head->ip_summed;
	head->truesize += rest->truesize;
	frag_dir_charge(q->fqdir, int(rest->truesize));
	sh->frag_list = rest;
	return &rest->next;
}

void frag_reasm_finish(frag_queue *q, skbuff *head, skbuff **chain_at, bool try_coalesce)
{
	(void)skb_push(head, u32(head->data - skb_network_header(head)));
	skbuff *fp = frag_cb(head)->next_frag;
	rbtree_node *n = rb_next(&frag_cb(head)->node);
	rb_erase(&frag_cb(head)->node, &q->rb_fragments);
	u32 sum_true = head->truesize;
	while (fp || n) {
		for (; fp;) {
			skbuff *next = frag_cb(fp)->next_frag;
			sum_true += fp->truesize;
			if (head->ip_summed != fp->ip_summed)
				head->ip_summed = SKB_CSUM_NONE;
			else if (head->ip_summed == SKB_CSUM_COMPLETE)
				head->csum = frag_sum_add(head->csum, fp->csum);
			/* Copied into the head's own room while nothing is chained behind it yet.
			 */
			if (try_coalesce && !skb_is_nonlinear(head) && !skb_cloned(head) &&
			    skb_tailroom(head) >= fp->len &&
			    !skb_copy_bits(fp, 0, skb_tail_pointer(head), fp->len)) {
				(void)skb_put(head, fp->len);
				skb_free_now(fp);
			} else {
				RB_CLEAR_NODE(&frag_cb(fp)->node);
				fp->prev = nullptr;
				skb_orphan(fp);
				head->data_len += fp->len;
				head->len += fp->len;
				head->truesize += fp->truesize;
				*chain_at = fp;
				chain_at = &fp->next;
			}
			fp = next;
		}
		if (n) {
			rbtree_node *after = rb_next(n);
			fp = skb_of_node(n);
			rb_erase(n, &q->rb_fragments);
			n = after;
		}
	}
	*chain_at = nullptr;
	frag_dir_charge(q->fqdir, -int(sum_true));
	/* A local sender's charge follows the whole packet's true size. */
	if (head->sk && head->destructor == sock_return_send_memory) {
		int delta = int(head->truesize) - int(q->truesize);
		if (delta > 0)
			refcount_add(delta, &head->sk->wmem_alloc);
		else if (delta < 0)
			atomic_sub(-delta, &head->sk->wmem_alloc.refs);
	}
	q->rb_fragments = RB_ROOT;
	q->fragments_tail = nullptr;
	q->last_run_head = nullptr;
	q->truesize = 0;
	head->next = head->prev = nullptr;
	head->tstamp = q->stamp;
	head->tstamp_type = q->tstamp_type;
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
