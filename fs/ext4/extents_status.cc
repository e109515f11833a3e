/*
 * The extent-status cache: per inode, a tree of non-overlapping ranges of
 * logical blocks known to be written, unwritten, delayed or holes, asked
 * before the extent tree or block map is walked. Adjacent compatible
 * ranges merge; a lookup hint serves runs of lookups in one range; a
 * per-volume shrinker drops ranges that can be rebuilt, giving referenced
 * ones a second chance, and never drops delayed ones.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/ioctl.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/seq_file.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/sched.h>

namespace
{

kmem_cache *extent_status_cachep;
kmem_cache *pending_reservation_cachep;

/* A cluster allocated while it still held delayed blocks: those blocks hold no reservation. */
struct pending_reservation {
	rbtree_node node;
	u32 lclu;
};

constexpr u64 PBLK_MASK = (u64(1) << ES_SHIFT) - 1;
constexpr u64 REFERENCED = u64(ES_REFERENCED) << ES_SHIFT;
constexpr u64 SPLIT_MARK = 0x7FDEADBEEFull;

extent_status *es_of(rbtree_node *n)
{
	return n ? record_of(n, extent_status, node) : nullptr;
}

u32 es_end(const extent_status *es)
{
	return es->es_lblk + es->es_len - 1;
}

bool is_mapped_kind(const extent_status *es)
{
	return ext4_es_kind(es) & (ES_WRITTEN | ES_UNWRITTEN);
}

void set_pblk(extent_status *es, u64 pblk)
{
	es->es_pblk = (es->es_pblk & ~PBLK_MASK) | (pblk & PBLK_MASK);
}

/* The status word of a range: exactly one kind is expected. */
u64 make_status(u64 pblk, u32 kind)
{
	u32 k = kind & (ES_WRITTEN | ES_UNWRITTEN | ES_DELAYED | ES_HOLE);
	WARN_ON_ONCE(__builtin_popcount(k) != 1);
	return (pblk & PBLK_MASK) | (u64(kind) << ES_SHIFT);
}

/* The entry holding block, or else the first after it; none at the end. */
extent_status *search(ext4_incore_inode *ei, u32 block)
{
	rbtree_node *n = ei->i_es_root.node;
	extent_status *es = nullptr;
	while (n) {
		es = es_of(n);
		if (block < es->es_lblk)
			n = n->left;
		else if (block > es_end(es))
			n = n->right;
		else
			return es;
	}
	if (es && block < es->es_lblk)
		return es;
	if (es && block > es_end(es)) {
		rbtree_node *next = rb_next(&es->node);
		return es_of(next);
	}
	return nullptr;
}

void count_added(inode *i, extent_status *es)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	ei->i_es_all_nr++;
	s->es_all_cnt++;
	if (ext4_es_kind(es) & ES_DELAYED)
		return;
	s->es_shk_cnt++;
	if (++ei->i_es_shk_nr == 1) {
		spin_lock(&s->es_list_lock);
		if (list_empty(&ei->i_es_list)) {
			list_add_tail(&ei->i_es_list, &s->es_list);
			s->es_nr_inode++;
		}
		spin_unlock(&s->es_list_lock);
	}
}

void free_entry(inode *i, extent_status *es)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	rb_erase(&es->node, &ei->i_es_root);
	if (ei->i_es_hint == es)
		ei->i_es_hint = nullptr;
	ei->i_es_all_nr--;
	s->es_all_cnt--;
	if (!(ext4_es_kind(es) & ES_DELAYED)) {
		BUG_ON(ei->i_es_shk_nr == 0);
		s->es_shk_cnt--;
		if (--ei->i_es_shk_nr == 0) {
			spin_lock(&s->es_list_lock);
			if (!list_empty(&ei->i_es_list)) {
				list_del_init(&ei->i_es_list);
				s->es_nr_inode--;
				WARN_ON_ONCE(int(s->es_nr_inode) < 0);
			}
			spin_unlock(&s->es_list_lock);
		}
	}
	kmem_cache_free(extent_status_cachep, es);
}

bool can_merge(const extent_status *a, const extent_status *b)
{
	if (ext4_es_kind(a) != ext4_es_kind(b))
		return false;
	if (u64(a->es_lblk) + a->es_len != b->es_lblk)
		return false;
	if (u64(a->es_len) + b->es_len > 0xFFFFFFFFull) {
		pr_warn("ES assertion failed when merging extents. The sum of lengths of es1 (%d) "
			"and es2 (%d) is bigger than allowed file size (%d)\n",
			int(a->es_len), int(b->es_len), int(0xFFFFFFFF));
		WARN_ON(true);
		return false;
	}
	if (is_mapped_kind(a))
		return ext4_es_pblk(a) + a->es_len == ext4_es_pblk(b);
	return true;
}

/* Left absorbs right: lengths add, the referenced bit carries over. */
void absorb(inode *i, extent_status *left, extent_status *right)
{
	left->es_len += right->es_len;
	if (right->es_pblk & REFERENCED)
		left->es_pblk |= REFERENCED;
	free_entry(i, right);
}

extent_status *merge_with_prev(inode *i, extent_status *es)
{
	extent_status *prev = es_of(rb_prev(&es->node));
	if (prev && can_merge(prev, es)) {
		absorb(i, prev, es);
		return prev;
	}
	return es;
}

extent_status *merge_with_next(inode *i, extent_status *es)
{
	extent_status *next = es_of(rb_next(&es->node));
	if (next && can_merge(es, next))
		absorb(i, es, next);
	return es;
}

/* Inserts a range that overlaps nothing, merging it with its neighbours. */
int insert(inode *i, u32 lblk, u32 len, u64 status_pblk, extent_status *prealloc)
{
	ext4_incore_inode *ei = EXT4_I(i);
	extent_status fresh = {};
	fresh.es_lblk = lblk;
	fresh.es_len = len;
	fresh.es_pblk = status_pblk;
	rbtree_node **p = &ei->i_es_root.node, *parent = nullptr;
	while (*p) {
		parent = *p;
		extent_status *es = es_of(parent);
		if (lblk < es->es_lblk) {
			if (can_merge(&fresh, es)) {
				es->es_lblk = lblk;
				es->es_len += len;
				if (is_mapped_kind(es))
					set_pblk(es, ext4_es_pblk(&fresh));
				ei->i_es_hint = merge_with_prev(i, es);
				if (prealloc)
					kmem_cache_free(extent_status_cachep, prealloc);
				return 0;
			}
			p = &parent->left;
		} else if (lblk > es_end(es)) {
			if (can_merge(es, &fresh)) {
				es->es_len += len;
				ei->i_es_hint = merge_with_next(i, es);
				if (prealloc)
					kmem_cache_free(extent_status_cachep, prealloc);
				return 0;
			}
			p = &parent->right;
		} else {
			BUG();
		}
	}
	extent_status *es =
	    prealloc
		? prealloc
		: static_cast<extent_status *>(kmem_cache_alloc(extent_status_cachep, GFP_ATOMIC));
	if (!es)
		return -ENOMEM;
	*es = fresh;
	rb_link_node(&es->node, parent, p);
	rb_insert_color(&es->node, &ei->i_es_root);
	count_added(i, es);
	ei->i_es_hint = es;
	return 0;
}

/*
 * Removes [first, last], cutting entries at its ends. An entry whose kind is
 * not in mask stops the removal with -EINVAL and is copied to *conflict.
 */
int remove_range(inode *i, u32 first, u32 last, u32 mask, extent_status *conflict,
		 extent_status **prealloc)
{
	ext4_incore_inode *ei = EXT4_I(i);
	extent_status *es = search(ei, first);
	if (!es || es->es_lblk > last)
		return 0;
	ei->i_es_hint = nullptr;
	if (!(ext4_es_kind(es) & mask)) {
		if (conflict)
			*conflict = *es;
		return -EINVAL;
	}
	u32 end = es_end(es);
	if (es->es_lblk < first) {
		u32 left_len = first - es->es_lblk;
		if (end > last) {
			/* Both ends remain: the right part becomes its own entry. */
			u64 status = es->es_pblk & ~PBLK_MASK;
			u64 pblk = is_mapped_kind(es) ? ext4_es_pblk(es) + (last + 1 - es->es_lblk)
						      : SPLIT_MARK;
			u32 old_len = es->es_len;
			es->es_len = left_len;
			extent_status *pre = prealloc ? *prealloc : nullptr;
			if (prealloc)
				*prealloc = nullptr;
			int err = insert(i, last + 1, end - last, status | pblk, pre);
			if (err) {
				if (ext4_es_kind(es) & ES_DELAYED) {
					es->es_len = old_len;
					return err;
				}
			}
			return 0;
		}
		es->es_len = left_len;
		es = es_of(rb_next(&es->node));
	}
	while (es && es_end(es) <= last) {
		if (!(ext4_es_kind(es) & mask)) {
			if (conflict)
				*conflict = *es;
			return -EINVAL;
		}
		extent_status *next = es_of(rb_next(&es->node));
		free_entry(i, es);
		es = next;
	}
	if (es && es->es_lblk <= last) {
		if (!(ext4_es_kind(es) & mask)) {
			if (conflict)
				*conflict = *es;
			return -EINVAL;
		}
		u32 cut = last + 1 - es->es_lblk;
		if (is_mapped_kind(es))
			set_pblk(es, ext4_es_pblk(es) + cut);
		es->es_lblk = last + 1;
		es->es_len -= cut;
	}
	return 0;
}

constexpr u32 ALL_KINDS = ES_WRITTEN | ES_UNWRITTEN | ES_DELAYED | ES_HOLE;

/* The delayed blocks of [first, last], whose reservations a removal ends. */
u32 count_delayed(ext4_incore_inode *ei, u32 first, u32 last)
{
	u32 n = 0;
	for (extent_status *es = search(ei, first); es && es->es_lblk <= last;
	     es = es_of(rb_next(&es->node)))
		if (ext4_es_kind(es) & ES_DELAYED)
			n += min(es_end(es), last) - max(es->es_lblk, first) + 1;
	return n;
}

/* Whether an entry of a kind in kinds overlaps [a, b]. */
bool has_kind(ext4_incore_inode *ei, u32 a, u32 b, u32 kinds)
{
	for (extent_status *es = search(ei, a); es && es->es_lblk <= b;
	     es = es_of(rb_next(&es->node)))
		if (ext4_es_kind(es) & kinds)
			return true;
	return false;
}

pending_reservation *pending_of(rbtree_node *n)
{
	return n ? record_of(n, pending_reservation, node) : nullptr;
}

/* The record of cluster lclu, or else the first after it. */
pending_reservation *pending_search(ext4_incore_inode *ei, u32 lclu)
{
	rbtree_node *n = ei->i_pending_root.node;
	pending_reservation *pr = nullptr;
	while (n) {
		pr = pending_of(n);
		if (lclu < pr->lclu)
			n = n->left;
		else if (lclu > pr->lclu)
			n = n->right;
		else
			return pr;
	}
	if (pr && lclu > pr->lclu)
		return pending_of(rb_next(&pr->node));
	return pr;
}

bool pending_has(ext4_incore_inode *ei, u32 lclu)
{
	pending_reservation *pr = pending_search(ei, lclu);
	return pr && pr->lclu == lclu;
}

/* 1 when a record for lclu was made, 0 when it existed, -ENOMEM. */
int pending_ensure(ext4_incore_inode *ei, u32 lclu, pending_reservation **prealloc)
{
	rbtree_node **p = &ei->i_pending_root.node, *parent = nullptr;
	while (*p) {
		parent = *p;
		pending_reservation *pr = pending_of(parent);
		if (lclu < pr->lclu)
			p = &parent->left;
		else if (lclu > pr->lclu)
			p = &parent->right;
		else
			return 0;
	}
	pending_reservation *pr = nullptr;
	if (prealloc && *prealloc) {
		pr = *prealloc;
		*prealloc = nullptr;
	} else {
		pr = static_cast<pending_reservation *>(
		    kmem_cache_alloc(pending_reservation_cachep, GFP_ATOMIC));
		if (!pr)
			return -ENOMEM;
	}
	pr->lclu = lclu;
	rb_link_node(&pr->node, parent, p);
	rb_insert_color(&pr->node, &ei->i_pending_root);
	return 1;
}

/* Drops the records of clusters lo..hi. */
void pending_remove(ext4_incore_inode *ei, u32 lo, u32 hi)
{
	pending_reservation *pr = pending_search(ei, lo);
	while (pr && pr->lclu <= hi) {
		pending_reservation *next = pending_of(rb_next(&pr->node));
		rb_erase(&pr->node, &ei->i_pending_root);
		kmem_cache_free(pending_reservation_cachep, pr);
		pr = next;
	}
}

/* What removing [first, last] releases: a count, and the pending records to drop with it. */
struct released {
	u32 count;
	bool drop_pending;
	u32 pending_lo, pending_hi;
};

/*
 * The reservations a removal of [first, last] ends. One block, one reservation, without
 * clusters. With clusters each cluster holding delayed blocks of the range counts once,
 * except the end clusters that keep delayed blocks outside the range (their reservation is
 * still needed) and clusters with a pending record (allocated: they hold none).
 */
released count_released(inode *i, u32 first, u32 last)
{
	ext4_incore_inode *ei = EXT4_I(i);
	const u32 bits = EXT4_SB(i->sb)->cluster_bits;
	released r = {};
	if (!bits) {
		r.count = count_delayed(ei, first, last);
		return r;
	}
	const u32 c_first = first >> bits, c_last = last >> bits;
	bool counted_any = false, first_counted = false, last_counted = false;
	u32 last_clu = 0;
	for (extent_status *es = search(ei, first); es && es->es_lblk <= last;
	     es = es_of(rb_next(&es->node))) {
		if (!(ext4_es_kind(es) & ES_DELAYED))
			continue;
		u32 a = max(es->es_lblk, first) >> bits, b = min(es_end(es), last) >> bits;
		if (a == c_first)
			first_counted = true;
		if (b == c_last)
			last_counted = true;
		if (counted_any && a == last_clu)
			a++;
		if (a <= b)
			r.count += b - a + 1;
		counted_any = true;
		last_clu = b;
	}
	const u32 start = c_first << bits, end = (c_last << bits) + ((1u << bits) - 1);
	bool first_held = first > start && has_kind(ei, start, first - 1, ES_DELAYED);
	bool last_held = last < end && has_kind(ei, last + 1, end, ES_DELAYED);
	if (c_first == c_last) {
		if (first_held || last_held) {
			if (first_counted)
				r.count--;
			return r;
		}
	} else {
		if (first_held && first_counted)
			r.count--;
		if (last_held && last_counted)
			r.count--;
	}
	u32 lo = c_first + (first_held ? 1 : 0), hi = c_last - (last_held ? 1 : 0);
	if (c_first != c_last && lo > hi)
		return r;
	r.drop_pending = true;
	r.pending_lo = lo;
	r.pending_hi = hi;
	for (pending_reservation *pr = pending_search(ei, lo); pr && pr->lclu <= hi;
	     pr = pending_of(rb_next(&pr->node))) {
		u32 a = max(pr->lclu << bits, first),
		    b = min((pr->lclu << bits) + ((1u << bits) - 1), last);
		if (r.count && has_kind(ei, a, b, ES_DELAYED))
			r.count--;
	}
	return r;
}

/*
 * After allocated blocks replaced [first, last]: an end cluster that still holds delayed
 * blocks outside the range is allocated now, so it gets a pending record (its reservation
 * was used by the allocation: 1 is returned per record made); otherwise it has none.
 */
u32 revise_pending(inode *i, u32 first, u32 last, pending_reservation **pre)
{
	ext4_incore_inode *ei = EXT4_I(i);
	const u32 bits = EXT4_SB(i->sb)->cluster_bits;
	const u32 c_first = first >> bits, c_last = last >> bits;
	const u32 start = c_first << bits, end = (c_last << bits) + ((1u << bits) - 1);
	bool before = first > start && has_kind(ei, start, first - 1, ES_DELAYED);
	bool after = last < end && has_kind(ei, last + 1, end, ES_DELAYED);
	u32 made = 0;
	auto settle = [&](u32 lclu, bool held) {
		if (held) {
			int r = pending_ensure(ei, lclu, pre[0] ? &pre[0] : &pre[1]);
			made += r > 0 ? u32(r) : 0;
		} else {
			pending_remove(ei, lclu, lclu);
		}
	};
	if (c_first == c_last) {
		settle(c_first, before || after);
	} else {
		settle(c_first, before);
		settle(c_last, after);
	}
	return made;
}

/* Frees entries of one inode for the shrinker in [start, end]; *n counts down. */
bool reclaim_walk(inode *i, u32 start, u32 end, long *n, u32 *freed)
{
	ext4_incore_inode *ei = EXT4_I(i);
	extent_status *es = search(ei, start);
	while (*n > 0) {
		if (!es) {
			ei->i_es_shrink_lblk = 0;
			return false;
		}
		if (es->es_lblk > end) {
			ei->i_es_shrink_lblk = end + 1;
			return false;
		}
		(*n)--;
		extent_status *next = es_of(rb_next(&es->node));
		if (ext4_es_kind(es) & ES_DELAYED) {
			/* Kept: its reservation lives here. */
		} else if (es->es_pblk & REFERENCED) {
			es->es_pblk &= ~REFERENCED;
		} else {
			free_entry(i, es);
			(*freed)++;
		}
		es = next;
	}
	ei->i_es_shrink_lblk = es ? es->es_lblk : 0;
	return true;
}

DEFINE_RATELIMIT_STATE(precached_shrink_limit, 5000, 10);

u32 es_reclaim_extents(inode *i, long *n)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!ei->i_es_shk_nr)
		return 0;
	if ((ei->i_state_flags & EXT4_STATE_EXT_PRECACHED) && __ratelimit(&precached_shrink_limit))
		ext4_warning(i->sb, "forced shrink of precached extents");
	u32 freed = 0;
	u32 resume = ei->i_es_shrink_lblk;
	if (!reclaim_walk(i, resume, 0xFFFFFFFFu, n, &freed) && *n > 0 && resume)
		(void)reclaim_walk(i, 0, resume - 1, n, &freed);
	ei->i_es_hint = nullptr;
	return freed;
}

long es_count(shrinker *sh, shrink_request *)
{
	auto *s = static_cast<ext4_fs_info *>(sh->private_data);
	return long(u32(s->es_shk_cnt));
}

long es_scan(shrinker *sh, shrink_request *req)
{
	auto *s = static_cast<ext4_fs_info *>(sh->private_data);
	return long(ext4_es_shrink(s, long(req->nr_to_scan)));
}

/* What a replacement does to the pending records besides the removal's own dropping. */
enum pending_step : unsigned {
	PENDING_NONE = 0,
	PENDING_FIRST = 1,  /* the cluster of first is allocated */
	PENDING_LAST = 2,   /* the cluster of last is allocated */
	PENDING_REVISE = 4, /* allocated blocks came in: settle both end clusters */
};

/*
 * Makes [first, last] one entry of the given status, removing what is there
 * (kinds outside mask refuse with -EINVAL); *released: the reservations it
 * ended (see count_released; with PENDING_REVISE, plus the records made).
 * Only a failed insertion of a delayed range is an error: other kinds can be
 * learnt again from the tree.
 */
int replace_range(inode *i, u32 first, u32 last, u64 status, u32 mask, u32 *released_out,
		  unsigned pending = PENDING_NONE)
{
	ext4_incore_inode *ei = EXT4_I(i);
	const bool clusters = EXT4_SB(i->sb)->cluster_bits != 0;
	if (!clusters)
		pending = PENDING_NONE;
	bool keeps_reservation = (status >> ES_SHIFT) & ES_DELAYED;
	for (;;) {
		auto *pre1 = static_cast<extent_status *>(
		    kmem_cache_alloc(extent_status_cachep, GFP_NOFS | __GFP_NOFAIL));
		auto *pre2 = static_cast<extent_status *>(
		    kmem_cache_alloc(extent_status_cachep, GFP_NOFS | __GFP_NOFAIL));
		pending_reservation *prp[2] = {};
		if (pending)
			for (auto &p : prp)
				p = static_cast<pending_reservation *>(kmem_cache_alloc(
				    pending_reservation_cachep, GFP_NOFS | __GFP_NOFAIL));
		spin_lock(&ei->i_es_lock);
		released r = count_released(i, first, last);
		int err = remove_range(i, first, last, mask, nullptr, &pre1);
		if (keeps_reservation)
			r = {}; /* a delayed store replaces holes: nothing ends */
		if (!err) {
			if (r.drop_pending)
				pending_remove(ei, r.pending_lo, r.pending_hi);
			err = insert(i, first, last - first + 1, status, pre2);
			pre2 = nullptr;
			if (err && !keeps_reservation)
				err = 0;
		}
		if (!err) {
			const u32 bits = EXT4_SB(i->sb)->cluster_bits;
			if (pending & PENDING_REVISE)
				r.count += revise_pending(i, first, last, prp);
			if (pending & PENDING_FIRST)
				(void)pending_ensure(ei, first >> bits, &prp[0]);
			if (pending & PENDING_LAST)
				(void)pending_ensure(ei, last >> bits, &prp[1]);
			ei->i_es_seq++;
		}
		spin_unlock(&ei->i_es_lock);
		*released_out = r.count;
		if (pre1)
			kmem_cache_free(extent_status_cachep, pre1);
		if (pre2)
			kmem_cache_free(extent_status_cachep, pre2);
		for (auto *p : prp)
			if (p)
				kmem_cache_free(pending_reservation_cachep, p);
		if (err != -ENOMEM)
			return err;
	}
}

} // namespace

extern "C" {

int ext4_es_caches_create(void)
{
	cache_create_args args = {.align = 8};
	extent_status_cachep = __kmem_cache_create_args("extent_status", sizeof(extent_status),
							&args, SLABF_RECLAIMABLE);
	if (!extent_status_cachep)
		return -ENOMEM;
	cache_create_args pending_args = {.align = 4};
	pending_reservation_cachep = __kmem_cache_create_args(
	    "pending_reservation", sizeof(pending_reservation), &pending_args, SLABF_RECLAIMABLE);
	return pending_reservation_cachep ? 0 : -ENOMEM;
}

void ext4_es_caches_destroy(void)
{
	kmem_cache_destroy(extent_status_cachep);
	extent_status_cachep = nullptr;
	kmem_cache_destroy(pending_reservation_cachep);
	pending_reservation_cachep = nullptr;
}

void ext4_pending_tree_reset(inode *i)
{
	EXT4_I(i)->i_pending_root.node = nullptr;
}

bool ext4_pending_present(inode *i, u32 block)
{
	ext4_incore_inode *ei = EXT4_I(i);
	spin_lock(&ei->i_es_lock);
	bool present = pending_has(ei, block >> EXT4_SB(i->sb)->cluster_bits);
	spin_unlock(&ei->i_es_lock);
	return present;
}

void ext4_pending_drop(inode *i, u32 block)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u32 lclu = block >> EXT4_SB(i->sb)->cluster_bits;
	spin_lock(&ei->i_es_lock);
	pending_remove(ei, lclu, lclu);
	spin_unlock(&ei->i_es_lock);
}

bool ext4_es_cluster_has(inode *i, u32 kinds, u32 block)
{
	ext4_incore_inode *ei = EXT4_I(i);
	const u32 bits = EXT4_SB(i->sb)->cluster_bits;
	u32 start = (block >> bits) << bits;
	spin_lock(&ei->i_es_lock);
	bool found = has_kind(ei, start, start + ((1u << bits) - 1), kinds);
	spin_unlock(&ei->i_es_lock);
	return found;
}

void ext4_es_tree_reset(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ei->i_es_root.node = nullptr;
	ei->i_es_hint = nullptr;
	INIT_LIST_HEAD(&ei->i_es_list);
	ei->i_es_all_nr = 0;
	ei->i_es_shk_nr = 0;
	ei->i_es_shrink_lblk = 0;
	ei->i_es_seq = 0;
}

bool ext4_es_find_mapping(inode *i, u32 block, u32 *next_block, extent_status *out, u64 *seq)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	spin_lock(&ei->i_es_lock);
	extent_status *es = ei->i_es_hint;
	if (!es || block < es->es_lblk || block > es_end(es)) {
		es = search(ei, block);
		if (es && es->es_lblk > block)
			es = nullptr;
	}
	bool found = es != nullptr;
	if (found) {
		es->es_pblk |= REFERENCED;
		ei->i_es_hint = es;
		*out = *es;
		s->es_hits++;
		if (next_block) {
			extent_status *next = es_of(rb_next(&es->node));
			*next_block = next ? next->es_lblk : 0;
		}
		if (seq)
			*seq = ei->i_es_seq;
	} else {
		s->es_misses++;
	}
	spin_unlock(&ei->i_es_lock);
	return found;
}

void ext4_es_cache_extent(inode *i, u32 first, u32 len, u64 pblk, u32 kind)
{
	if (!len)
		return;
	ext4_incore_inode *ei = EXT4_I(i);
	u32 last = first + len - 1;
	if (last < first)
		last = 0xFFFFFFFFu;
	extent_status conflict = {};
	bool conflicted = false;
	spin_lock(&ei->i_es_lock);
	extent_status *es = search(ei, first);
	if (es && es->es_lblk <= last) {
		if (es->es_lblk <= first && es_end(es) >= last) {
			if (!(ext4_es_kind(es) & kind)) {
				conflict = *es;
				conflicted = true;
			}
		} else if (remove_range(i, first, last, kind, &conflict, nullptr)) {
			conflicted = true;
		} else {
			(void)insert(i, first, last - first + 1, make_status(pblk, kind), nullptr);
		}
	} else {
		(void)insert(i, first, last - first + 1, make_status(pblk, kind), nullptr);
	}
	spin_unlock(&ei->i_es_lock);
	if (conflicted && !(kind == ES_HOLE && (ext4_es_kind(&conflict) & ES_DELAYED)))
		ext4_warning_inode(i,
				   "ES cache extent failed: add [%d,%d,%llu,0x%x] conflict with "
				   "existing [%d,%d,%llu,0x%x]\n",
				   int(first), int(len), (unsigned long long)pblk, kind,
				   int(conflict.es_lblk), int(conflict.es_len),
				   (unsigned long long)ext4_es_pblk(&conflict),
				   unsigned(conflict.es_pblk >> ES_SHIFT));
}

void ext4_es_store_extent(inode *i, u32 first, u32 len, u64 pblk, u32 kind, bool resv_used)
{
	if (!len)
		return;
	u32 last = first + len - 1;
	BUG_ON(last < first);
	WARN_ON_ONCE(kind & ES_DELAYED);
	/* With clusters and delayed allocation, the end clusters' pending records follow. */
	unsigned pending =
	    (EXT4_SB(i->sb)->mount_opt & EXT4_OPT_DELALLOC) && (kind & (ES_WRITTEN | ES_UNWRITTEN))
		? PENDING_REVISE
		: PENDING_NONE;
	u32 delayed;
	(void)replace_range(i, first, last, make_status(pblk, kind), ALL_KINDS, &delayed, pending);
	/* Allocated blocks replaced delayed ones: their reservations are used. */
	if (delayed)
		ext4_da_update_reserve_space(i, delayed, resv_used);
}

void ext4_es_drop_range(inode *i, u32 first, u32 len)
{
	if (!len)
		return;
	u32 last = first + len - 1;
	if (last < first)
		last = 0xFFFFFFFFu;
	ext4_incore_inode *ei = EXT4_I(i);
	for (;;) {
		auto *pre = static_cast<extent_status *>(
		    kmem_cache_alloc(extent_status_cachep, GFP_NOFS | __GFP_NOFAIL));
		spin_lock(&ei->i_es_lock);
		released r = count_released(i, first, last);
		int err = remove_range(i, first, last, ALL_KINDS, nullptr, &pre);
		if (!err) {
			if (r.drop_pending)
				pending_remove(ei, r.pending_lo, r.pending_hi);
			ei->i_es_seq++;
		}
		spin_unlock(&ei->i_es_lock);
		if (pre)
			kmem_cache_free(extent_status_cachep, pre);
		if (!err) {
			/* Delayed data dropped (truncation, eviction): its reservations go back. */
			ext4_da_release_space(i, r.count);
			return;
		}
	}
}

void ext4_es_drop_discretionary(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	spin_lock(&ei->i_es_lock);
	for (rbtree_node *n = rb_first(&ei->i_es_root); n;) {
		extent_status *es = es_of(n);
		n = rb_next(n);
		/* Delayed entries hold reservations: they stay. */
		if (!(ext4_es_kind(es) & ES_DELAYED))
			free_entry(i, es);
	}
	ei->i_es_seq++;
	ei->i_state_flags &= ~EXT4_STATE_EXT_PRECACHED;
	spin_unlock(&ei->i_es_lock);
}

void ext4_es_store_delayed(inode *i, u32 first, u32 len, bool first_allocated, bool last_allocated)
{
	if (!len)
		return;
	u32 last = first + len - 1;
	BUG_ON(last < first);
	const u32 bits = EXT4_SB(i->sb)->cluster_bits;
	WARN_ON_ONCE((first >> bits) == (last >> bits) && last_allocated);
	unsigned pending = (first_allocated ? unsigned(PENDING_FIRST) : 0u) |
			   (last_allocated ? unsigned(PENDING_LAST) : 0u);
	/* Only a hole (or nothing) is replaced; the caller reserved the blocks. */
	u32 ended;
	WARN_ON_ONCE(replace_range(i, first, last, make_status(~0ull, ES_DELAYED), ES_HOLE, &ended,
				   pending));
}

void ext4_es_first_match(inode *i, u32 kinds, u32 first, u32 last, extent_status *out)
{
	ext4_incore_inode *ei = EXT4_I(i);
	*out = {};
	spin_lock(&ei->i_es_lock);
	for (extent_status *es = search(ei, first); es && es->es_lblk <= last;
	     es = es_of(rb_next(&es->node))) {
		if (ext4_es_kind(es) & kinds) {
			*out = *es;
			break;
		}
	}
	spin_unlock(&ei->i_es_lock);
}

u32 ext4_es_shrink(ext4_fs_info *s, long n)
{
	u64 start = sched_clock_gated();
	u32 freed = 0, skipped = 0;
	for (int pass = 1; pass <= 2 && n > 0; pass++) {
		spin_lock(&s->es_list_lock);
		u32 visits = s->es_nr_inode;
		while (visits-- && n > 0 && !list_empty(&s->es_list)) {
			ext4_incore_inode *ei =
			    list_first_entry(&s->es_list, ext4_incore_inode, i_es_list);
			list_move_tail(&ei->i_es_list, &s->es_list);
			if (pass == 1 && (ei->i_state_flags & EXT4_STATE_EXT_PRECACHED)) {
				skipped++;
				continue;
			}
			spin_unlock(&s->es_list_lock);
			/* The inode stays while its entries do: freeing the last one unlists it. */
			spin_lock(&ei->i_es_lock);
			freed += es_reclaim_extents(&ei->vfs_inode, &n);
			spin_unlock(&ei->i_es_lock);
			spin_lock(&s->es_list_lock);
		}
		spin_unlock(&s->es_list_lock);
		if (freed || !skipped)
			break;
	}
	u64 t = sched_clock_gated() - start;
	s->es_scan_avg_ns = s->es_scan_avg_ns ? (t + 3 * s->es_scan_avg_ns) / 4 : t;
	if (t > s->es_scan_max_ns)
		s->es_scan_max_ns = t;
	s->es_shrunk_avg = s->es_shrunk_avg ? (freed + 3 * s->es_shrunk_avg) / 4 : freed;
	return freed;
}

int ext4_es_shrinker_setup(ext4_fs_info *s)
{
	INIT_LIST_HEAD(&s->es_list);
	spin_lock_init(&s->es_list_lock);
	s->es_nr_inode = 0;
	s->es_hits = s->es_misses = s->es_all_cnt = s->es_shk_cnt = 0;
	s->es_scan_avg_ns = s->es_scan_max_ns = 0;
	s->es_shrunk_avg = 0;
	s->es_shrinker = shrinker_alloc(0, "ext4-es:%s", s->sb->id);
	if (!s->es_shrinker)
		return -ENOMEM;
	s->es_shrinker->count = es_count;
	s->es_shrinker->scan = es_scan;
	s->es_shrinker->private_data = s;
	shrinker_register(s->es_shrinker);
	return 0;
}

void ext4_es_shrinker_teardown(ext4_fs_info *s)
{
	if (s->es_shrinker)
		shrinker_free(s->es_shrinker);
	s->es_shrinker = nullptr;
}

void ext4_es_stats_show(seq_file *m, ext4_fs_info *s)
{
	ext4_incore_inode *max = nullptr;
	spin_lock(&s->es_list_lock);
	ext4_incore_inode *ei;
	list_for_each_entry(ei, &s->es_list,
			    i_es_list) if (!max || ei->i_es_all_nr > max->i_es_all_nr) max = ei;
	bool listed = !list_empty(&s->es_list);
	u64 max_ino = max ? max->vfs_inode.ino : 0;
	u32 max_all = max ? max->i_es_all_nr : 0, max_shk = max ? max->i_es_shk_nr : 0;
	u32 listed_nr = s->es_nr_inode;
	spin_unlock(&s->es_list_lock);
	seq_printf(m, "stats:\n  %lld objects\n  %lld reclaimable objects\n",
		   (long long)s->es_all_cnt, (long long)s->es_shk_cnt);
	seq_printf(m, "  %lld/%lld cache hits/misses\n", (long long)s->es_hits,
		   (long long)s->es_misses);
	if (listed)
		seq_printf(m, "  %d inodes on list\n", int(listed_nr));
	seq_printf(m, "average:\n  %llu us scan time\n",
		   (unsigned long long)(s->es_scan_avg_ns / 1000));
	seq_printf(m, "  %lu shrunk objects\n", (unsigned long)s->es_shrunk_avg);
	if (listed)
		seq_printf(m,
			   "maximum:\n  %llu inode (%u objects, %u reclaimable)\n  %llu us max "
			   "scan time\n",
			   (unsigned long long)max_ino, max_all, max_shk,
			   (unsigned long long)(s->es_scan_max_ns / 1000));
}

/*
 * The cache's entries over [start, start + len) in bytes, as mapping-report records: from the
 * first block on, entry after entry until a block the cache does not cover.
 */
int ext4_es_report_cache(inode *i, fiemap_request *req, u64 start, u64 len)
{
	constexpr u32 FIEMAP_FLAG_CACHE = 0x4;
	ext4_incore_inode *ei = EXT4_I(i);
	down_read(&ei->xattr_sem);
	bool inlined = ext4_has_inline_data(i);
	up_read(&ei->xattr_sem);
	if (inlined)
		return 0;
	if (req->flags & FIEMAP_FLAG_CACHE) {
		down_read(&i->i_rwsem);
		int err = ext4_ext_precache(i);
		up_read(&i->i_rwsem);
		if (err)
			return err;
		req->flags &= ~FIEMAP_FLAG_CACHE;
	}
	TRY(fiemap_prep(i, req, start, &len, 0));
	s64 maximum = (ei->i_flags & EXT4_EXTENTS_FL) ? i->sb->maxbytes
						      : s64(EXT4_SB(i->sb)->bitmap_maxbytes);
	if (start > u64(maximum))
		return -EFBIG;
	if (len > u64(maximum) || u64(maximum) - start < len)
		len = u64(maximum) - start;
	const u32 bits = i->blkbits;
	u32 block = u32(start >> bits);
	u64 last = (start + len - 1) >> bits;
	if (last > 0xFFFFFFFEull)
		last = 0xFFFFFFFEull;
	while (block <= last) {
		extent_status es;
		u32 next = 0;
		if (!ext4_es_find_mapping(i, block, &next, &es, nullptr))
			break;
		u32 kind = ext4_es_kind(&es);
		u32 flags = 0;
		u64 physical = ext4_es_pblk(&es);
		if (kind & ES_UNWRITTEN)
			flags |= FIEMAP_EXTENT_UNWRITTEN;
		if (kind & ES_DELAYED)
			flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
		if (kind & ES_HOLE)
			flags |= 0x08000000u;
		if (kind & (ES_DELAYED | ES_HOLE))
			physical = 0;
		if (!next)
			flags |= FIEMAP_EXTENT_LAST;
		int r = fiemap_fill_next_extent(req, u64(es.es_lblk) << bits, physical << bits,
						u64(es.es_len) << bits, flags);
		if (r < 0)
			return r;
		if (r > 0 || !next)
			break;
		block = next;
	}
	return 0;
}

} // extern "C"
