/*
 * The slab allocator: caches of equal objects cut out of page runs, served
 * through a per-CPU front of sheaves (stacks of object pointers) backed by a
 * per-node store of full and empty sheaves, with the partly used slabs on
 * the node's partial list. One CPU and one node.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/mutex.h>
#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/kernel.h>
#include <norva/rcupdate.h>
#include <norva/string.h>
#include <norva/vmstat.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

#include "../kernel/workqueue_internal.h"
#include "internal.h"
#include <norva/vmscan.h>

#include "slab_internal.h"

/* Flags that block sheaves; request bits a slab page may not carry. */
#define SLAB_NO_SHEAF_FLAGS 0x20c87u
#define SLAB_BAD_GFP        0xff000006u
#define SLAB_PAGE_GFP_KEEP  0x3bece0u
/* Internal request mark: a sheaf allocation for a size class, no sheaf below. */
#define SLAB_GFP_NO_SHEAF 0x80000000u
/* Internal cache state: the double-free warning was given. */
#define SLAB_DOUBLE_FREE_WARNED 0x80000000u
/* Page flag bits of a slab: from emergency reserves; on the partial list. */
#define SLAB_PFMEMALLOC         (1UL << PG_active)
#define SLAB_ON_PARTIAL         (1UL << PG_workingset)
#define PAGE_TYPE_LARGE_KMALLOC 0xf8u
#define PAGE_NO_TYPE            -1

DEFINE_MUTEX(slab_list_mutex);
list_head slab_cache_list GUARDED_BY(slab_list_mutex) = LIST_HEAD_INIT(slab_cache_list);
int slab_state;
kmem_cache *kmalloc_caches[KMALLOC_ROWS][KMALLOC_CLASS_COUNT];

unsigned slab_min_objects, slab_min_order, slab_max_order = 3;

static page *slab_pages_alloc(gfp_mask gfp, unsigned order)
{
	return alloc_pages_node_noprof(-1, gfp, order);
}

/* Slab and large-block pages come with a reference, which freeing drops. */
static void slab_pages_free(page *p, unsigned order)
{
	/* A cache shrunk by reclaim gives these pages back to its reclaimer's count. */
	reclaim_count_slab_pages(1ul << order);
	__free_pages(p, order);
}

slab_page_source slab_pages = {slab_pages_alloc, slab_pages_free};

/* The one permanently empty sheaf of caches without sheaves. */
object_sheaf empty_shared_sheaf;

/* ---- slab records in the head page ---- */

static page *slab_head_of(const void *p)
{
	return compound_head(virt_to_page(p));
}

static bool page_is_slab(const page *p)
{
	return page_type_byte(p) == PAGE_TYPE_SLAB;
}

static kmem_cache *&slab_cache_of(page *s)
{
	return *reinterpret_cast<kmem_cache **>(&s->mapping);
}

static void *&slab_free_head(page *s)
{
	return *reinterpret_cast<void **>(&s->file_index);
}

u32 slab_in_use(const page *s)
{
	return u32(s->private_word >> 16);
}

u32 slab_objects(const page *s)
{
	return u32(s->private_word >> 1) & 0x7fff;
}

static void slab_set_occupancy(page *s, u32 in_use, u32 total)
{
	s->private_word = (in_use << 16) | (total << 1);
}

kmem_cache *slab_owner(const void *object)
{
	page *s = slab_head_of(object);
	return page_is_slab(s) ? slab_cache_of(s) : nullptr;
}

static void **free_link(kmem_cache *c, void *object)
{
	return reinterpret_cast<void **>(static_cast<char *>(object) + c->free_link_offset);
}

static unsigned order_of(u32 layout)
{
	return layout >> 16;
}

static u32 objects_of(u32 layout)
{
	return layout & 0xffff;
}

/* ---- the layout of a cache ---- */

static unsigned order_for_bytes(unsigned long bytes)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

int slab_compute_layout(kmem_cache *c, u32 size, const cache_create_args *args)
{
	u32 slot = (size + 3) & ~3u;
	c->used_bytes = slot;
	bool outside = ((c->flags & SLABF_RCU_TYPESAFE) && !args->free_link_given) ||
		       (c->flags & SLABF_POISON) || (c->ctor && !args->free_link_given) ||
		       ((c->flags & SLABF_REDZONE) && size < 4);
	if (outside) {
		c->free_link_offset = slot;
		slot += 4;
	} else if (args->free_link_given) {
		c->free_link_offset = args->free_link_at;
	} else {
		c->free_link_offset = (size / 8) * 4;
	}
	c->slab_size = (slot + c->align - 1) / c->align * c->align;
	c->size_recip = reciprocal_value(c->slab_size);

	u32 s = c->slab_size;
	u32 want = slab_min_objects ? slab_min_objects : 8;
	u32 fit_max = u32((PAGE_SIZE << slab_max_order) / s);
	if (fit_max < 1)
		fit_max = 1;
	unsigned start = order_for_bytes(u64(s) * (want < fit_max ? want : fit_max));
	if (start < slab_min_order)
		start = slab_min_order;
	unsigned single = order_for_bytes(s);
	int order = -1;
	if ((PAGE_SIZE << start) / s > SLAB_MAX_OBJECTS) {
		order = int(order_for_bytes(u64(s) * SLAB_MAX_OBJECTS)) - 1;
		if (order < 0)
			return -EINVAL;
	} else {
		static const unsigned fractions[] = {16, 8, 4, 2};
		for (unsigned f : fractions) {
			for (unsigned o = start; o <= slab_max_order && order < 0; o++) {
				unsigned long bytes = PAGE_SIZE << o;
				if (bytes % s <= bytes / f)
					order = int(o);
			}
			if (order >= 0)
				break;
		}
		if (order < 0) {
			if (single > 10)
				return -EINVAL;
			order = int(single);
		}
	}
	u32 objects = u32((PAGE_SIZE << order) / s);
	if (!objects)
		return -EINVAL;
	c->layout_pref = (u32(order) << 16) | objects;
	c->layout_min = (single << 16) | u32((PAGE_SIZE << single) / s);

	c->page_gfp = __GFP_COMP;
	if (c->flags & SLABF_ZONE_DMA)
		c->page_gfp |= __GFP_DMA;
	if (c->flags & SLABF_ZONE_DMA32)
		c->page_gfp |= __GFP_DMA32;
	if (c->flags & SLABF_RECLAIMABLE)
		c->page_gfp |= __GFP_RECLAIMABLE;

	u32 log = 31 - u32(__builtin_clz(s));
	u32 min_partial = log / 2;
	c->min_partial = min_partial < 5 ? 5 : min_partial > 10 ? 10 : min_partial;
	return 0;
}

/* Capacity rule for a slot size, the sheaf record rounded to its class. */
u32 sheaf_capacity_for(u32 slab_size, u32 asked)
{
	u32 base = slab_size <= 255 ? 60 : slab_size <= 1023 ? 26 : slab_size <= 4095 ? 12 : 4;
	u32 rounded = u32(kmalloc_size_roundup(SHEAF_HEADER_BYTES + 4 * base));
	u32 cap = (rounded - SHEAF_HEADER_BYTES) / 4;
	return cap > asked ? cap : asked;
}

/* ---- sheaves ---- */

object_sheaf *sheaf_alloc_sized(kmem_cache *c, gfp_mask gfp, u32 capacity)
{
	if (gfp & SLAB_GFP_NO_SHEAF)
		return nullptr;
	gfp &= ~(__GFP_DMA | __GFP_RECLAIMABLE | __GFP_NOFAIL | __GFP_COMP | __GFP_THISNODE |
		 __GFP_ACCOUNT);
	gfp |= __GFP_ZERO;
	if (c->flags & SLABF_KMALLOC)
		gfp |= SLAB_GFP_NO_SHEAF;
	u64 bytes = SHEAF_HEADER_BYTES + 4ull * capacity;
	if (bytes > 0xffffffffull)
		bytes = 0xffffffffull; /* saturates: the request then fails */
	auto *sh = static_cast<object_sheaf *>(__kmalloc_noprof(size_t(bytes), gfp));
	if (sh)
		sh->owner_cache = c;
	return sh;
}

static object_sheaf *sheaf_alloc_empty(kmem_cache *c, gfp_mask gfp)
{
	return sheaf_alloc_sized(c, gfp, c->sheaf_capacity);
}

static list_head *sheaf_link(object_sheaf *sh)
{
	return reinterpret_cast<list_head *>(sh->link);
}

static object_sheaf *sheaf_of_link(list_head *l)
{
	return reinterpret_cast<object_sheaf *>(l);
}

object_sheaf *store_take(list_head *list, u32 *count)
{
	unsigned long flags = arch_local_irq_save();
	object_sheaf *sh = nullptr;
	if (!list_empty(list)) {
		sh = sheaf_of_link(list->next);
		list_del(list->next);
		(*count)--;
	}
	arch_local_irq_restore(flags);
	return sh;
}

void store_put(list_head *list, u32 *count, object_sheaf *sh)
{
	unsigned long flags = arch_local_irq_save();
	list_add(sheaf_link(sh), list);
	(*count)++;
	arch_local_irq_restore(flags);
}

/* ---- slabs ---- */

static void slab_partial_add_tail(kmem_cache *c, page *s)
{
	s->flags |= SLAB_ON_PARTIAL;
	list_add_tail(&s->lru, &c->node->partial_list);
	c->node->partial_count++;
}

static void slab_partial_remove(kmem_cache *c, page *s)
{
	s->flags &= ~SLAB_ON_PARTIAL;
	list_del(&s->lru);
	c->node->partial_count--;
}

/*
 * The node's slab statistics count the bytes of every slab (reclaimable or
 * not by its cache) and of every large block (unreclaimable); sign is 1 for
 * pages taken, -1 for pages given back.
 */
static void slab_bytes_account(const kmem_cache *c, unsigned order, long sign)
{
	bool reclaimable = c && (c->flags & SLABF_RECLAIMABLE);
	node_stat_add(&contig_page_data,
		      reclaimable ? NS_NR_SLAB_RECLAIMABLE : NS_NR_SLAB_UNRECLAIMABLE,
		      sign * long(PAGE_SIZE << order));
}

static void slab_discard_now(kmem_cache *c, page *s)
{
	unsigned order = order_of(c->layout_pref);
	if (slab_objects(s) != objects_of(c->layout_pref))
		order = order_of(c->layout_min);
	slab_bytes_account(c, order, -1);
	s->flags &= ~SLAB_PFMEMALLOC;
	s->mapping = nullptr;
	s->file_index = 0;
	s->private_word = 0;
	s->lru.next = s->lru.prev = nullptr;
	s->_mapcount = PAGE_NO_TYPE;
	slab_pages.free(s, order);
}

/* The grace period has passed: no reader still looks at the slab's objects. */
static void slab_discard_after_grace(rcu_callback *head)
{
	page *s = record_of(reinterpret_cast<list_head *>(head), page, lru);
	slab_discard_now(slab_cache_of(s), s);
}

/*
 * An unused slab goes back to the page allocator; a type-safe cache's
 * readers may still look at its objects, so its slabs wait out a grace
 * period first, their list link (free now) holding the callback.
 */
static void slab_discard(kmem_cache *c, page *s)
{
	static_assert(sizeof(rcu_callback) <= sizeof(list_head));
	if (c->flags & SLABF_RCU_TYPESAFE)
		call_rcu(reinterpret_cast<rcu_callback *>(&s->lru), slab_discard_after_grace);
	else
		slab_discard_now(c, s);
}

static void *slab_object(kmem_cache *c, page *s, u32 i)
{
	return static_cast<char *>(page_address(s)) + i * c->slab_size;
}

/*
 * A new slab; `handed` of its first objects go to `out` (constructed), the
 * rest are chained and the slab joins the partial list.
 */
/* A page request with bits a slab never passes on: warned about and cleared. */
static gfp_mask slab_fix_gfp(gfp_mask gfp)
{
	if (gfp & SLAB_BAD_GFP & ~SLAB_GFP_NO_SHEAF) {
		pr_warn("Unexpected gfp: %#x. Fixing up to gfp: %#x. Fix your code!\n",
			gfp & SLAB_BAD_GFP, gfp & 0xfffff9u);
		gfp &= 0xfffff9u;
	}
	return gfp;
}

static u32 slab_grow(kmem_cache *c, gfp_mask gfp, void **out, u32 want)
{
	gfp = slab_fix_gfp(gfp);
	if (c->ctor && (gfp & __GFP_ZERO))
		WARN_ON_ONCE(true);
	gfp_mask base = (gfp & SLAB_PAGE_GFP_KEEP) | c->page_gfp;
	u32 layout = c->layout_pref;
	gfp_mask first = (base | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((first & __GFP_DIRECT_RECLAIM) && order_of(c->layout_pref) > order_of(c->layout_min))
		first = (first & ~__GFP_DIRECT_RECLAIM) | __GFP_NOMEMALLOC;
	page *s = slab_pages.alloc(first, order_of(layout));
	if (!s) {
		layout = c->layout_min;
		s = slab_pages.alloc(base, order_of(layout));
		if (!s)
			return 0;
	}
	bool reserve = reinterpret_cast<unsigned long>(s->lru.next) == PAGE_PFMEMALLOC_MARK;
	slab_bytes_account(c, order_of(layout), 1);
	s->_mapcount = int(PAGE_TYPE_SLAB << 24);
	if (reserve)
		s->flags |= SLAB_PFMEMALLOC;
	slab_cache_of(s) = c;
	u32 total = objects_of(layout);
	u32 handed = want < total ? want : total;
	for (u32 i = 0; i < total; i++) {
		void *obj = slab_object(c, s, i);
		if (c->ctor)
			c->ctor(obj);
		if (i < handed)
			out[i] = obj;
		else
			*free_link(c, obj) = i + 1 < total ? slab_object(c, s, i + 1) : nullptr;
	}
	slab_set_occupancy(s, handed, total);
	slab_free_head(s) = handed < total ? slab_object(c, s, handed) : nullptr;
	if (handed < total) {
		unsigned long flags = arch_local_irq_save();
		slab_partial_add_tail(c, s);
		arch_local_irq_restore(flags);
	}
	return handed;
}

static bool slab_usable(const page *s, gfp_mask gfp)
{
	return !(s->flags & SLAB_PFMEMALLOC) || gfp_may_use_reserves(gfp);
}

/*
 * Up to `max` objects (at least `min`, else none stays taken) from the
 * partial slabs, then from new slabs.
 */
u32 slab_alloc_from_slabs(kmem_cache *c, gfp_mask gfp, void **out, u32 min, u32 max)
{
	u32 got = 0;
	unsigned long flags = arch_local_irq_save();
	page *s, *next;
	list_for_each_entry_safe(s, next, &c->node->partial_list, lru)
	{
		if (got >= min)
			break;
		if (!slab_usable(s, gfp))
			continue;
		u32 free = slab_objects(s) - slab_in_use(s);
		if (got && got + free > max)
			break;
		void *obj = slab_free_head(s);
		u32 taken = 0;
		while (obj && got < max) {
			out[got++] = obj;
			obj = *free_link(c, obj);
			taken++;
		}
		slab_free_head(s) = obj;
		slab_set_occupancy(s, slab_in_use(s) + taken, slab_objects(s));
		if (!obj)
			slab_partial_remove(c, s);
	}
	arch_local_irq_restore(flags);
	while (got < min) {
		u32 n = slab_grow(c, gfp, out + got, max - got);
		if (!n)
			break;
		got += n;
	}
	return got;
}

static void slab_warn_double_free(kmem_cache *c, const void *object)
{
	if (c->flags & SLAB_DOUBLE_FREE_WARNED)
		return;
	c->flags |= SLAB_DOUBLE_FREE_WARNED;
	pr_warn("slab %s: double free of %p dropped\n", c->name, object);
}

/* Return a chain of n objects of one slab. */
static void slab_free_chain(kmem_cache *c, page *s, void *head, void *tail, u32 n)
{
	unsigned long flags = arch_local_irq_save();
	void *old = slab_free_head(s);
	if (old && old == tail) {
		arch_local_irq_restore(flags);
		slab_warn_double_free(c, tail);
		return;
	}
	*free_link(c, tail) = old;
	slab_free_head(s) = head;
	u32 in_use = slab_in_use(s) - n;
	slab_set_occupancy(s, in_use, slab_objects(s));
	bool discard = false;
	if (!in_use && c->node->partial_count >= c->min_partial) {
		if (s->flags & SLAB_ON_PARTIAL)
			slab_partial_remove(c, s);
		discard = true;
	} else if (!old) {
		slab_partial_add_tail(c, s);
	}
	arch_local_irq_restore(flags);
	if (discard)
		slab_discard(c, s);
}

/* Return an array of objects slab by slab (the array is reordered). */
static void sheaf_drain_array(kmem_cache *c, void **objs, u32 n)
{
	while (n) {
		void *last = objs[n - 1];
		page *s = slab_head_of(last);
		void *head = last, *tail = last;
		u32 count = 1, others = 0;
		u32 keep = n - 1; /* objs[keep..n-1) are gathered; before keep unscanned */
		for (u32 i = n - 1; i-- > 0 && others < 3;) {
			void *o = objs[i];
			if (slab_head_of(o) == s) {
				/* guard: a pointer twice in the batch */
				if (o == head) {
					slab_warn_double_free(c, o);
				} else {
					*free_link(c, o) = head;
					head = o;
					count++;
				}
				objs[i] = objs[--keep];
			} else {
				others++;
			}
		}
		slab_free_chain(c, s, head, tail, count);
		n = keep;
	}
}

void sheaf_drain(kmem_cache *c, object_sheaf *sh)
{
	sheaf_drain_array(c, sh->slots, sh->count);
	sh->count = 0;
}

/* ---- allocation ---- */

/* Refill the empty current sheaf; called and returns with busy set. */
static bool sheaf_fill_current(kmem_cache *c, cpu_sheaf_slots *slots, gfp_mask gfp)
{
	if (!c->store)
		return false;
	if (slots->spare_sheaf && slots->spare_sheaf->count) {
		object_sheaf *t = slots->current_sheaf;
		slots->current_sheaf = slots->spare_sheaf;
		slots->spare_sheaf = t;
		return true;
	}
	sheaf_store *st = c->store;
	object_sheaf *full = store_take(&st->full_list, &st->full_count);
	if (full) {
		store_put(&st->empty_list, &st->empty_count, slots->current_sheaf);
		slots->current_sheaf = full;
		return true;
	}
	object_sheaf *e = slots->spare_sheaf;
	if (e)
		slots->spare_sheaf = nullptr;
	else
		e = store_take(&st->empty_list, &st->empty_count);
	slots->busy = 0;
	if (!e)
		e = sheaf_alloc_empty(c, gfp);
	if (!e) {
		slots->busy = 1;
		return false;
	}
	u32 n = slab_alloc_from_slabs(c, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, e->slots,
				      c->sheaf_capacity, c->sheaf_capacity);
	e->count = n;
	if (n < c->sheaf_capacity) {
		sheaf_drain(c, e);
		kfree(e);
		slots->busy = 1;
		return false;
	}
	slots->busy = 1;
	if (!slots->current_sheaf->count) {
		if (slots->spare_sheaf)
			store_put(&st->empty_list, &st->empty_count, slots->current_sheaf);
		else
			slots->spare_sheaf = slots->current_sheaf;
		slots->current_sheaf = e;
	} else if (slots->spare_sheaf && slots->spare_sheaf->count) {
		store_put(&st->full_list, &st->full_count, e);
	} else if (slots->spare_sheaf) {
		store_put(&st->empty_list, &st->empty_count, slots->spare_sheaf);
		slots->spare_sheaf = e;
	} else {
		slots->spare_sheaf = e;
	}
	return true;
}

/* The current sheaf was empty (or the slots busy): refill it, else take from the slabs. */
void *slab_alloc_slow(kmem_cache *c, gfp_mask gfp)
{
	void *obj = nullptr;
	cpu_sheaf_slots *slots = c->cpu_slots;
	preempt_disable();
	if (c->store && !slots->busy) {
		slots->busy = 1;
		object_sheaf *cur = slots->current_sheaf;
		if (cur->count || sheaf_fill_current(c, slots, gfp)) {
			cur = slots->current_sheaf;
			if (cur->count)
				obj = cur->slots[--cur->count];
		}
		slots->busy = 0;
	}
	preempt_enable();
	if (!obj && !slab_alloc_from_slabs(c, gfp, &obj, 1, 1))
		return nullptr;
	slab_alloc_init(c, obj, gfp);
	return obj;
}

void slab_alloc_init(kmem_cache *c, void *obj, gfp_mask gfp)
{
	/* A cleared object keeps only its free link: clear that word too. */
	if ((c->flags & SLAB_INIT_FREE) && c->free_link_offset < c->object_size)
		*free_link(c, obj) = nullptr;
	bool zero = gfp & __GFP_ZERO;
	if (init_on_alloc && c->ctor)
		zero = false;
	else if (c->flags & SLAB_INIT_ALLOC)
		zero = true;
	if (zero)
		__builtin_memset(obj, 0, c->object_size);
}

/* "init_on_free": the object and the slot's bytes after the free link or the object. */
static void slab_free_init(kmem_cache *c, void *obj)
{
	auto *p = static_cast<char *>(obj);
	__builtin_memset(p, 0, c->object_size);
	u32 from = c->free_link_offset < c->object_size ? c->free_link_offset + 4 : c->used_bytes;
	if (from < c->slab_size)
		__builtin_memset(p + from, 0, c->slab_size - from);
}

/* ---- freeing ---- */

/* Make room in the full current sheaf; called and returns with busy set. */
static bool sheaf_replace_full(kmem_cache *c, cpu_sheaf_slots *slots)
{
	sheaf_store *st = c->store;
	if (!st)
		return false;
	for (;;) {
		object_sheaf *spare = slots->spare_sheaf;
		if (spare && spare->count < c->sheaf_capacity) {
			slots->spare_sheaf = slots->current_sheaf;
			slots->current_sheaf = spare;
			return true;
		}
		object_sheaf *e = nullptr;
		if (spare) {
			unsigned long flags = arch_local_irq_save();
			bool room =
			    st->full_count < SHEAF_STORE_MAX && !list_empty(&st->empty_list);
			arch_local_irq_restore(flags);
			if (room) {
				e = store_take(&st->empty_list, &st->empty_count);
				store_put(&st->full_list, &st->full_count, slots->current_sheaf);
				slots->current_sheaf = e;
				return true;
			}
			if (st->full_count >= SHEAF_STORE_MAX) {
				/* the store is full: flush the spare and reuse it */
				slots->spare_sheaf = nullptr;
				slots->busy = 0;
				sheaf_drain(c, spare);
				e = spare;
			}
		} else {
			e = store_take(&st->empty_list, &st->empty_count);
			if (e) {
				slots->spare_sheaf = slots->current_sheaf;
				slots->current_sheaf = e;
				return true;
			}
		}
		if (!e) {
			slots->busy = 0;
			e = sheaf_alloc_empty(c, __GFP_NOWARN);
		}
		if (!e) {
			object_sheaf *cur = slots->current_sheaf;
			while (cur->count) {
				u32 n = cur->count < 32 ? cur->count : 32;
				slots->busy = 1;
				cur->count -= n;
				sheaf_drain_array(c, cur->slots + cur->count, n);
				slots->busy = 0;
			}
			slots->busy = 1;
			if (slots->current_sheaf->count < c->sheaf_capacity)
				return true;
			continue;
		}
		slots->busy = 1;
		object_sheaf *cur = slots->current_sheaf;
		bool cur_full = cur->count >= c->sheaf_capacity;
		if (!slots->spare_sheaf) {
			slots->spare_sheaf = cur;
			slots->current_sheaf = e;
		} else if (cur_full && slots->spare_sheaf->count >= c->sheaf_capacity) {
			store_put(&st->full_list, &st->full_count, cur);
			slots->current_sheaf = e;
		} else if (cur_full) {
			slots->current_sheaf = slots->spare_sheaf;
			slots->spare_sheaf = cur;
			store_put(&st->empty_list, &st->empty_count, e);
		} else {
			store_put(&st->empty_list, &st->empty_count, e);
		}
		return true;
	}
}

/* The current sheaf is full, the slots busy, the slab from reserves, or objects cleared on free. */
static __attribute__((noinline)) void slab_free_slow(kmem_cache *c, page *s, void *object)
{
	if (c->flags & SLAB_INIT_FREE)
		slab_free_init(c, object);
	if (!(s->flags & SLAB_PFMEMALLOC) && c->store) {
		cpu_sheaf_slots *slots = c->cpu_slots;
		preempt_disable();
		if (!slots->busy) {
			slots->busy = 1;
			object_sheaf *cur = slots->current_sheaf;
			if (cur->count && cur->slots[cur->count - 1] == object) {
				slots->busy = 0;
				preempt_enable();
				slab_warn_double_free(c, object);
				return;
			}
			bool room = cur->count < c->sheaf_capacity || sheaf_replace_full(c, slots);
			if (room) {
				cur = slots->current_sheaf;
				cur->slots[cur->count++] = object;
				slots->busy = 0;
				preempt_enable();
				return;
			}
			slots->busy = 0;
		}
		preempt_enable();
	}
	slab_free_chain(c, s, object, object, 1);
}

static __always_inline void slab_free_one(kmem_cache *c, page *s, void *object)
{
	/* The fast path: room in the current sheaf and not the object on its top (busy as above).
	 */
	cpu_sheaf_slots *slots = c->cpu_slots;
	bool done = false;
	if (likely(!slots->busy && !(s->flags & SLAB_PFMEMALLOC) && !(c->flags & SLAB_INIT_FREE))) {
		slots->busy = 1;
		barrier();
		object_sheaf *cur = slots->current_sheaf;
		u32 n = cur->count;
		if (likely(n < c->sheaf_capacity && (!n || cur->slots[n - 1] != object))) {
			cur->slots[n] = object;
			cur->count = n + 1;
			done = true;
		}
		barrier();
		slots->busy = 0;
	}
	if (unlikely(!done))
		slab_free_slow(c, s, object);
}

/*
 * Free from any context, also while the slots are busy: the sheaf when it
 * has room and is free to use, else straight to the slab, whose lists are
 * changed with interrupts off. (The deferral through a lock-free list that
 * a processor without that guarantee needs is not used here.)
 */
extern "C" void kfree_nolock(const void *ptr)
{
	if (reinterpret_cast<uintptr_t>(ptr) <= 16)
		return;
	page *s = slab_head_of(ptr);
	if (!page_is_slab(s)) {
		WARN_ONCE(1, "large_kmalloc is not supported by kfree_nolock()");
		return;
	}
	kmem_cache *c = slab_cache_of(s);
	void *object = const_cast<void *>(ptr);
	cpu_sheaf_slots *slots = c->cpu_slots;
	if (c->flags & SLAB_INIT_FREE)
		slab_free_init(c, object);
	unsigned long flags = arch_local_irq_save();
	bool done = false;
	if (!slots->busy && !(s->flags & SLAB_PFMEMALLOC)) {
		object_sheaf *cur = slots->current_sheaf;
		if (cur->count < c->sheaf_capacity &&
		    (!cur->count || cur->slots[cur->count - 1] != object)) {
			cur->slots[cur->count++] = object;
			done = true;
		}
	}
	arch_local_irq_restore(flags);
	if (!done)
		slab_free_chain(c, s, object, object, 1);
}

extern "C" void kmem_cache_free(kmem_cache *cache, void *object)
{
	if (!object)
		return;
	slab_free_one(cache, slab_head_of(object), object);
}

/* Out of line: the rare path keeps kfree's own frame small. */
static __noinline __cold void large_free(page *head, const void *ptr)
{
	if (page_type_byte(head) != PAGE_TYPE_LARGE_KMALLOC) {
		pr_warn("Not a kmalloc allocation: %p\n", ptr);
		WARN_ON(true);
		return;
	}
	unsigned order = folio_order(page_folio(head));
	slab_bytes_account(nullptr, order, -1);
	head->_mapcount = PAGE_NO_TYPE;
	slab_pages.free(head, order);
}

extern "C" void kfree(const void *ptr)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return;
	page *s = slab_head_of(ptr);
	if (!page_is_slab(s)) {
		large_free(s, ptr);
		return;
	}
	slab_free_one(slab_cache_of(s), s, const_cast<void *>(ptr));
}

extern "C" void *kmem_cache_alloc_noprof(kmem_cache *cache, gfp_mask gfp)
{
	return slab_alloc(cache, gfp);
}

extern "C" void *kmem_cache_alloc_node_noprof(kmem_cache *cache, gfp_mask gfp, int node)
{
	(void)node;
	return slab_alloc(cache, gfp);
}

extern "C" void *kmem_cache_alloc_lru_noprof(kmem_cache *cache, list_lru *lru, gfp_mask gfp)
{
	(void)lru;
	return slab_alloc(cache, gfp);
}

extern "C" u32 kmem_cache_size(kmem_cache *cache)
{
	return cache->object_size;
}

extern "C" void kmem_cache_free_batch(kmem_cache *cache, size_t count, void **objects)
{
	for (size_t i = 0; i < count; i++)
		kmem_cache_free(cache, objects[i]);
}

/* ---- large blocks ---- */

extern "C" void *__kmalloc_large_node_noprof(size_t size, gfp_mask gfp, int node)
{
	(void)node; /* one memory node */
	gfp &= 0xfffff9u;
	page *p = slab_pages.alloc(gfp | __GFP_COMP, order_for_bytes(size));
	if (!p)
		return nullptr;
	p->_mapcount = int(PAGE_TYPE_LARGE_KMALLOC << 24);
	slab_bytes_account(nullptr, order_for_bytes(size), 1);
	return page_address(p);
}

extern "C" void *__kmalloc_large_noprof(size_t size, gfp_mask gfp)
{
	return __kmalloc_large_node_noprof(size, gfp, NUMA_NO_NODE);
}

extern "C" size_t kmalloc_usable_size(const void *ptr)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return 0;
	page *s = slab_head_of(ptr);
	if (!page_is_slab(s))
		return PAGE_SIZE << folio_order(page_folio(s));
	kmem_cache *c = slab_cache_of(s);
	return (c->flags & (SLABF_RCU_TYPESAFE | SLABF_TRACK_USER)) ? c->used_bytes : c->slab_size;
}

extern "C" void *slab_object_start(const void *ptr)
{
	page *s = slab_head_of(ptr);
	uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
	if (!page_is_slab(s))
		return reinterpret_cast<void *>(p & ~uintptr_t(PAGE_SIZE - 1));
	kmem_cache *c = slab_cache_of(s);
	uintptr_t base = reinterpret_cast<uintptr_t>(page_address(s));
	u32 index = reciprocal_divide(u32(p - base), c->size_recip);
	return reinterpret_cast<void *>(base + index * c->slab_size);
}

/* ---- shrinking and shutdown ---- */

extern "C" {
workqueue *slub_flushwq;
}
static DEFINE_MUTEX(slab_flush_mutex);
static kmem_cache *slab_flush_target GUARDED_BY(slab_flush_mutex);

/* The spare sheaf flushed and freed, the current one flushed. */
void slab_flush_cpu_slots(kmem_cache *c)
{
	cpu_sheaf_slots *slots = c->cpu_slots;
	if (slots->spare_sheaf) {
		sheaf_drain(c, slots->spare_sheaf);
		kfree(slots->spare_sheaf);
		slots->spare_sheaf = nullptr;
	}
	sheaf_drain(c, slots->current_sheaf);
}

/* The caller holds the flush mutex while it waits for this item. */
static void slab_flush_work_run(work_item *) NO_THREAD_SAFETY_ANALYSIS
{
	slab_flush_cpu_slots(slab_flush_target);
}

static work_item slab_flush_work = WORK_ITEM_INIT(slab_flush_work, slab_flush_work_run);

/*
 * Every CPU's slots flushed on that CPU, by a work item on the flush queue
 * once the workers run; the caller waits. Before then, and when the slots
 * hold nothing, no item is queued.
 */
static void slab_drain_all_cpus(kmem_cache *c)
{
	cpu_sheaf_slots *slots = c->cpu_slots;
	if (!slots->spare_sheaf && !slots->current_sheaf->count)
		return;
	if (!slub_flushwq || !wq_online) {
		slab_flush_cpu_slots(c);
		return;
	}
	mutex_lock(&slab_flush_mutex);
	slab_flush_target = c;
	(void)queue_work_on(0, slub_flushwq, &slab_flush_work);
	(void)flush_work(&slab_flush_work);
	slab_flush_target = nullptr;
	mutex_unlock(&slab_flush_mutex);
}

static void slab_flush_sheaves(kmem_cache *c)
{
	if (!c->store)
		return;
	slab_drain_all_cpus(c);
	sheaf_store *st = c->store;
	for (object_sheaf *sh; (sh = store_take(&st->full_list, &st->full_count));) {
		sheaf_drain(c, sh);
		kfree(sh);
	}
	for (object_sheaf *sh; (sh = store_take(&st->empty_list, &st->empty_count));)
		kfree(sh);
}

/* Free counts up to this are grouped at the head of the list when shrinking. */
constexpr u32 SHRINK_GROUPS = 32;

/*
 * Discard the unused partial slabs and put the nearly full ones first,
 * fewest free objects at the head, so that allocations fill them up and the
 * emptier slabs behind them can drain.
 */
static void slab_partial_sort(kmem_cache *c)
{
	list_head groups[SHRINK_GROUPS];
	for (list_head &g : groups)
		INIT_LIST_HEAD(&g);
	list_head empty = LIST_HEAD_INIT(empty);
	unsigned long flags = arch_local_irq_save();
	page *s, *next;
	list_for_each_entry_safe(s, next, &c->node->partial_list, lru)
	{
		int free = int(slab_objects(s)) - int(slab_in_use(s));
		BUG_ON(free <= 0);
		if (!slab_in_use(s)) {
			slab_partial_remove(c, s);
			list_add(&s->lru, &empty);
		} else if (u32(free) <= SHRINK_GROUPS) {
			list_move_tail(&s->lru, &groups[free - 1]);
		}
	}
	for (u32 i = SHRINK_GROUPS; i-- > 0;)
		list_splice(&groups[i], &c->node->partial_list);
	arch_local_irq_restore(flags);
	list_for_each_entry_safe(s, next, &empty, lru) slab_discard(c, s);
}

extern "C" void slab_cache_shrink(kmem_cache *cache)
{
	slab_flush_sheaves(cache);
	slab_partial_sort(cache);
}

/*
 * Whether any slab of the cache is still held. Full slabs are on no list,
 * so the memory map is searched for them; shutdown is rare.
 */
static bool slab_any_full(kmem_cache *c)
{
	const pglist_data *n = &contig_page_data;
	unsigned long end = n->node_start_pfn + n->node_spanned_pages;
	for (unsigned long pfn = n->node_start_pfn; pfn < end; pfn++) {
		if (pfn == memmap_gap_start)
			pfn = memmap_gap_end;
		page *p = pfn_to_page(pfn);
		if (page_is_slab(p) && slab_cache_of(p) == c)
			return true;
	}
	return false;
}

/* Shut a cache down; true when objects remain. */
bool slab_shutdown(kmem_cache *c)
{
	slab_flush_sheaves(c);
	slab_partial_sort(c);
	return c->node->partial_count > 0 || slab_any_full(c);
}
