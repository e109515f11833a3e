/*
 * The compressed-object allocator. Objects are grouped in 255 size classes
 * of 32 to 4096 bytes (a 4-byte header included) in steps of 16; a class
 * takes its objects from zspages, chains of 1 to 8 ordinary pages chosen
 * so that little is wasted at the chain's end, and classes whose chains
 * come out alike share one record. A zspage sits on one of its class's
 * twelve fullness lists; allocation fills the fullest first, compaction
 * moves objects from the emptiest into the fullest, and page migration
 * moves single pages of a chain, rewriting the handles of their objects.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/list.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/mmzone.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/vmstat.h>
#include <norva/workqueue.h>
#include <norva/zsmalloc.h>

#include "zsmalloc_internal.h"

namespace
{

kmem_cache *handle_cache;
kmem_cache *zspage_cache;

/* The zspage flag word's fields. */
constexpr u32 ZSPAGE_HUGE = 1u << 31;
constexpr u32 FULLNESS_SHIFT = 27, FULLNESS_MASK = 0xfu;
constexpr u32 CLASS_SHIFT = 18, CLASS_MASK = 0x1ffu;
constexpr u32 MAGIC_SHIFT = 10, MAGIC_MASK = 0xffu;
constexpr u32 ZSPAGE_MAGIC = 0x58;

constexpr u32 OBJ_INDEX_BITS = 12;
constexpr u32 OBJ_INDEX_MASK = (1u << OBJ_INDEX_BITS) - 1;
constexpr u32 OBJ_ALLOCATED_TAG = 1;
constexpr u32 FREE_END = u32(-1) << 1;
constexpr u32 FIRST_OBJ_MASK = 0xffffffu;
constexpr int ACCESS_WRITER = -1;

u32 zspage_class_index(const zspage *z)
{
	return (z->flags >> CLASS_SHIFT) & CLASS_MASK;
}

bool zspage_huge(const zspage *z)
{
	return z->flags & ZSPAGE_HUGE;
}

unsigned zspage_group(const zspage *z)
{
	return (z->flags >> FULLNESS_SHIFT) & FULLNESS_MASK;
}

void zspage_set_group(zspage *z, unsigned group)
{
	z->flags = (z->flags & ~(FULLNESS_MASK << FULLNESS_SHIFT)) | (group << FULLNESS_SHIFT);
}

zspage *page_zspage(const page *p)
{
	auto *z = reinterpret_cast<zspage *>(p->private_word);
	BUG_ON(!z || ((z->flags >> MAGIC_SHIFT) & MAGIC_MASK) != ZSPAGE_MAGIC);
	return z;
}

/* The next page of the chain; a huge zspage keeps its handle in that word instead. */
page *zs_next_page(const page *p)
{
	auto *z = reinterpret_cast<const zspage *>(p->private_word);
	if (z && (z->flags & ZSPAGE_HUGE))
		return nullptr;
	return reinterpret_cast<page *>(p->file_index);
}

void zs_set_next_page(page *p, page *next)
{
	p->file_index = reinterpret_cast<uintptr_t>(next);
}

u32 first_obj_offset(const page *p)
{
	return u32(p->_mapcount) & FIRST_OBJ_MASK;
}

void set_first_obj_offset(page *p, u32 offset)
{
	p->_mapcount = int((PAGE_TYPE_ZSMALLOC << 24) | offset);
}

unsigned long location_make(page *p, u32 index)
{
	return (page_to_pfn(p) << OBJ_INDEX_BITS) | index;
}

page *location_page(unsigned long obj)
{
	return pfn_to_page(obj >> OBJ_INDEX_BITS);
}

u32 location_index(unsigned long obj)
{
	return u32(obj & OBJ_INDEX_MASK);
}

unsigned long handle_location(unsigned long handle)
{
	return *reinterpret_cast<u32 *>(handle);
}

void handle_set_location(unsigned long handle, unsigned long obj)
{
	*reinterpret_cast<u32 *>(handle) = u32(obj);
}

unsigned fullness_of(const zs_size_class *c, const zspage *z)
{
	if (!z->inuse)
		return ZS_EMPTY;
	if (z->inuse == c->objs_per_zspage)
		return ZS_FULL;
	return (100 * z->inuse / c->objs_per_zspage) / 10 + 1;
}

/* The page of the chain holding byte `at` of the zspage's objects. */
page *chain_page(const zspage *z, u32 at)
{
	page *p = z->first_page;
	for (u32 k = at / PAGE_SIZE; k; k--)
		p = zs_next_page(p);
	return p;
}

/* The first word of object index in zspage z: its header or its free link. */
u32 *object_word(const zs_size_class *c, const zspage *z, u32 index)
{
	u32 at = index * u32(c->size);
	return reinterpret_cast<u32 *>(static_cast<u8 *>(page_address(chain_page(z, at))) +
				       at % PAGE_SIZE);
}

void insert_zspage(zs_size_class *c, zspage *z, unsigned group)
{
	zspage_set_group(z, group);
	c->group_count[group]++;
	list_add(&z->list, &c->fullness_list[group]);
}

void remove_zspage(zs_size_class *c, zspage *z)
{
	c->group_count[zspage_group(z)]--;
	list_del_init(&z->list);
}

/* Moves the zspage to the head of the list of its new group when the group changed. */
void fix_fullness_group(zs_size_class *c, zspage *z)
{
	unsigned group = fullness_of(c, z);
	if (group == zspage_group(z))
		return;
	remove_zspage(c, z);
	insert_zspage(c, z, group);
}

/* Takes the first free object of z for handle: its location. */
unsigned long obj_malloc(zs_size_class *c, zspage *z, unsigned long handle)
{
	u32 index = u32(z->freeobj);
	u32 at = index * u32(c->size);
	page *p = chain_page(z, at);
	if (zspage_huge(z)) {
		z->freeobj = -1;
		p->file_index = handle | OBJ_ALLOCATED_TAG;
	} else {
		u32 *word =
		    reinterpret_cast<u32 *>(static_cast<u8 *>(page_address(p)) + at % PAGE_SIZE);
		z->freeobj = int(*word) >> 1;
		*word = u32(handle) | OBJ_ALLOCATED_TAG;
	}
	z->inuse++;
	unsigned long obj = location_make(p, index);
	handle_set_location(handle, obj);
	return obj;
}

/* Gives object obj of z back to its free list. */
void obj_free(zs_size_class *c, zspage *z, unsigned long obj)
{
	u32 index = location_index(obj);
	if (zspage_huge(z))
		location_page(obj)->file_index = 0;
	else
		*object_word(c, z, index) = u32(z->freeobj) << 1;
	z->freeobj = int(index);
	z->inuse--;
}

/* The handle of an allocated object, or 0 for a free one. */
unsigned long object_handle(const zs_size_class *c, const zspage *z, u32 index)
{
	if (zspage_huge(z)) {
		unsigned long tagged = z->first_page->file_index;
		return (tagged & OBJ_ALLOCATED_TAG) ? tagged & ~OBJ_ALLOCATED_TAG : 0;
	}
	u32 word = *object_word(c, z, index);
	return (word & OBJ_ALLOCATED_TAG) ? word & ~OBJ_ALLOCATED_TAG : 0;
}

bool pages_trylock(zspage *z)
{
	for (page *p = z->first_page; p; p = zs_next_page(p)) {
		if (!folio_trylock(page_folio(p))) {
			for (page *q = z->first_page; q != p; q = zs_next_page(q))
				folio_unlock(page_folio(q));
			return false;
		}
	}
	return true;
}

/* Frees the locked pages of an empty, unlinked zspage and its record. */
void zspage_release(zs_pool *pool, zs_size_class *c, zspage *z)
{
	u32 n = 0;
	page *p = z->first_page;
	while (p) {
		page *next = zs_next_page(p);
		/*
		 * Type and move mark stay: a page that migration isolated meanwhile
		 * keeps them until its last reference goes.
		 */
		p->private_word = 0;
		p->file_index = 0;
		p->flags &= ~(1ul << PG_private);
		zone_stat_add(page_zone(p), NR_ZSPAGES, -1);
		folio_unlock(page_folio(p));
		folio_put(page_folio(p));
		p = next;
		n++;
	}
	c->objs_allocated -= c->objs_per_zspage;
	kmem_cache_free(zspage_cache, z);
	__atomic_sub_fetch(&pool->pages_allocated, n, __ATOMIC_RELAXED);
}

/*
 * An empty zspage leaves at once when its pages lock without waiting;
 * otherwise it waits on the empty list for the deferred work.
 */
void free_zspage(zs_pool *pool, zs_size_class *c, zspage *z)
{
	if (!pages_trylock(z)) {
		schedule_work(&pool->free_work);
		return;
	}
	remove_zspage(c, z);
	zspage_release(pool, c, z);
}

/* The deferred freeing of empty zspages, waiting for their page locks. */
void deferred_free(work_item *w)
{
	zs_pool *pool = record_of(w, zs_pool, free_work);
	for (int i = ZS_CLASS_COUNT - 1; i >= 0; i--) {
		zs_size_class *c = pool->size_class[i];
		if (c->index != i)
			continue;
		spin_lock(&c->lock);
		while (!list_empty(&c->fullness_list[ZS_EMPTY])) {
			zspage *z = list_first_entry(&c->fullness_list[ZS_EMPTY], zspage, list);
			page *chain[ZS_MAX_PAGES_PER_ZSPAGE];
			u32 n = 0;
			for (page *p = z->first_page; p; p = zs_next_page(p))
				chain[n++] = p;
			remove_zspage(c, z);
			spin_unlock(&c->lock);
			for (u32 k = 0; k < n; k++)
				folio_lock(page_folio(chain[k]));
			spin_lock(&c->lock);
			/* Migration may have swapped a page while the locks were awaited. */
			u32 k = 0;
			for (page *p = z->first_page; p && k < n && p == chain[k];
			     p = zs_next_page(p))
				k++;
			if (k == n && z->inuse == 0) {
				zspage_release(pool, c, z);
				continue;
			}
			for (k = 0; k < n; k++)
				folio_unlock(page_folio(chain[k]));
			insert_zspage(c, z, fullness_of(c, z));
			if (!z->inuse) {
				/* Still empty with new pages: try again later. */
				spin_unlock(&c->lock);
				schedule_work(&pool->free_work);
				return;
			}
		}
		spin_unlock(&c->lock);
	}
}

/* A new zspage of the class, its objects linked free in index order; null when memory lacks. */
zspage *alloc_zspage(zs_pool *pool, zs_size_class *c, gfp_mask gfp)
{
	auto *z = static_cast<zspage *>(
	    kmem_cache_zalloc(zspage_cache, gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE)));
	if (!z)
		return nullptr;
	z->flags = (ZSPAGE_MAGIC << MAGIC_SHIFT) | (u32(c->index) << CLASS_SHIFT);
	z->pool = pool;
	INIT_LIST_HEAD(&z->list);
	page *pages[ZS_MAX_PAGES_PER_ZSPAGE];
	for (int k = 0; k < c->pages_per_zspage; k++) {
		pages[k] = alloc_page(gfp);
		if (!pages[k]) {
			while (k--) {
				zone_stat_add(page_zone(pages[k]), NR_ZSPAGES, -1);
				pages[k]->_mapcount = -1;
				__free_page(pages[k]);
			}
			kmem_cache_free(zspage_cache, z);
			return nullptr;
		}
		set_first_obj_offset(pages[k], 0);
		zone_stat_add(page_zone(pages[k]), NR_ZSPAGES, 1);
	}
	for (int k = 0; k < c->pages_per_zspage; k++) {
		page *p = pages[k];
		p->private_word = reinterpret_cast<uintptr_t>(z);
		zs_set_next_page(p, k + 1 < c->pages_per_zspage ? pages[k + 1] : nullptr);
		/* Where the first object starting in this page begins. */
		u32 start = u32(k) * PAGE_SIZE;
		u32 first = (start + u32(c->size) - 1) / u32(c->size);
		set_first_obj_offset(p, first * u32(c->size) - start);
	}
	z->first_page = pages[0];
	pages[0]->flags |= 1ul << PG_private;
	if (c->pages_per_zspage == 1 && c->objs_per_zspage == 1)
		z->flags |= ZSPAGE_HUGE;
	if (!zspage_huge(z)) {
		for (u32 k = 0; k < c->objs_per_zspage; k++)
			*object_word(c, z, k) =
			    k + 1 < c->objs_per_zspage ? (k + 1) << 1 : FREE_END;
	} else {
		pages[0]->file_index = 0;
	}
	z->freeobj = 0;
	return z;
}

/* The zspage and class of a handle's object. */
zspage *handle_zspage(unsigned long handle)
{
	return page_zspage(location_page(handle_location(handle)));
}

void access_read_lock(zspage *z)
{
	preempt_disable();
	WARN_ON_ONCE(z->access == ACCESS_WRITER);
	z->access++;
}

void access_read_unlock(zspage *z)
{
	z->access--;
	preempt_enable();
}

bool access_write_trylock(zspage *z)
{
	if (z->access)
		return false;
	z->access = ACCESS_WRITER;
	return true;
}

void access_write_unlock(zspage *z)
{
	z->access = 0;
}

/* Where an object's data lies: its page and the offset there, and the class. */
struct object_place {
	zspage *z;
	zs_size_class *c;
	page *p;
	u32 offset;
};

/* Finds the object of handle and takes its zspage's access lock as a reader. */
object_place object_begin(zs_pool *pool, unsigned long handle)
{
	object_place at;
	spin_lock(&pool->lock);
	unsigned long obj = handle_location(handle);
	at.p = location_page(obj);
	at.z = page_zspage(at.p);
	at.c = pool->size_class[zspage_class_index(at.z)];
	access_read_lock(at.z);
	spin_unlock(&pool->lock);
	at.offset = (u32(at.c->size) * location_index(obj)) % PAGE_SIZE;
	if (!zspage_huge(at.z))
		at.offset += ZS_HANDLE_SIZE;
	return at;
}

long zs_shrinker_count(shrinker *s, shrink_request *)
{
	return long(zs_free_pages_estimate(static_cast<zs_pool *>(s->private_data)));
}

long zs_shrinker_scan(shrinker *s, shrink_request *)
{
	unsigned long freed = zs_compact(static_cast<zs_pool *>(s->private_data));
	return freed ? long(freed) : SHRINK_RESULT_STOP;
}

/* Moves objects from src into dst until dst is full or src empty. */
void migrate_objects(zs_size_class *c, zspage *src, zspage *dst)
{
	for (u32 k = 0; k < c->objs_per_zspage && src->inuse && dst->inuse < c->objs_per_zspage;
	     k++) {
		unsigned long handle = object_handle(c, src, k);
		if (!handle)
			continue;
		unsigned long old_obj = handle_location(handle);
		unsigned long new_obj = obj_malloc(c, dst, handle);
		/* Copy the whole object piece by piece; the header is the same word. */
		u32 from = k * u32(c->size), to = location_index(new_obj) * u32(c->size);
		u32 left = zspage_huge(src) ? PAGE_SIZE : u32(c->size);
		while (left) {
			u32 n = left;
			n = n < PAGE_SIZE - from % PAGE_SIZE ? n : PAGE_SIZE - from % PAGE_SIZE;
			n = n < PAGE_SIZE - to % PAGE_SIZE ? n : PAGE_SIZE - to % PAGE_SIZE;
			page *dp = chain_page(dst, to);
			memcpy(static_cast<u8 *>(page_address(dp)) + to % PAGE_SIZE,
			       static_cast<u8 *>(page_address(chain_page(src, from))) +
				   from % PAGE_SIZE,
			       n);
			dp->flags &= ~(1ul << PG_arch_1);
			from += n;
			to += n;
			left -= n;
		}
		obj_free(c, src, old_obj);
	}
}

/* The first zspage of the first non-empty group in [from, to] (either direction), unlinked. */
zspage *isolate_from_groups(zs_size_class *c, int from, int to)
{
	int step = from <= to ? 1 : -1;
	for (int g = from;; g += step) {
		if (!list_empty(&c->fullness_list[g])) {
			zspage *z = list_first_entry(&c->fullness_list[g], zspage, list);
			remove_zspage(c, z);
			return z;
		}
		if (g == to)
			return nullptr;
	}
}

/* Whole zspages' worth of free objects in the class, as pages. */
unsigned long zs_class_freeable_pages(const zs_size_class *c)
{
	return (c->objs_allocated - c->objs_used) / c->objs_per_zspage *
	       unsigned(c->pages_per_zspage);
}

unsigned long compact_class(zs_pool *pool, zs_size_class *c)
{
	unsigned long freed = 0;
	zspage *dst = nullptr, *src = nullptr;
	spin_lock(&pool->lock);
	spin_lock(&c->lock);
	while (zs_class_freeable_pages(c) > 0) {
		if (!dst) {
			dst = isolate_from_groups(c, ZS_GROUP_MAX, 1);
			if (!dst)
				break;
		}
		src = isolate_from_groups(c, 1, ZS_GROUP_MAX);
		if (!src)
			break;
		if (!access_write_trylock(src)) {
			insert_zspage(c, src, fullness_of(c, src));
			src = nullptr;
			break;
		}
		migrate_objects(c, src, dst);
		access_write_unlock(src);
		unsigned group = fullness_of(c, src);
		insert_zspage(c, src, group);
		if (group == ZS_EMPTY) {
			freed += u32(c->pages_per_zspage);
			free_zspage(pool, c, src);
		}
		src = nullptr;
		if (fullness_of(c, dst) == ZS_FULL) {
			insert_zspage(c, dst, ZS_FULL);
			dst = nullptr;
			spin_unlock(&c->lock);
			spin_unlock(&pool->lock);
			spin_lock(&pool->lock);
			spin_lock(&c->lock);
		}
	}
	if (dst)
		insert_zspage(c, dst, fullness_of(c, dst));
	spin_unlock(&c->lock);
	spin_unlock(&pool->lock);
	return freed;
}

/* Page movement of zspage pages. */
bool zs_page_isolate(page *p, int)
{
	return p->private_word != 0;
}

void zs_page_putback(page *) {}

int zs_page_migrate(page *dst, page *src, int)
{
	if (!src->private_word)
		return 0; /* freed meanwhile: the source goes with its isolation reference */
	zspage *z = page_zspage(src);
	zs_pool *pool = z->pool;
	spin_lock(&pool->lock);
	zs_size_class *c = pool->size_class[zspage_class_index(z)];
	spin_lock(&c->lock);
	if (!access_write_trylock(z)) {
		spin_unlock(&c->lock);
		spin_unlock(&pool->lock);
		return -EBUSY;
	}
	memcpy(page_address(dst), page_address(src), PAGE_SIZE);
	/* Rewrite the handles of the objects that start in the page. */
	u32 page_index = 0;
	page *prev = nullptr;
	for (page *p = z->first_page; p != src; p = zs_next_page(p)) {
		prev = p;
		page_index++;
	}
	u32 base = page_index * PAGE_SIZE;
	for (u32 at = first_obj_offset(src); at < PAGE_SIZE; at += u32(c->size)) {
		u32 k = (base + at) / u32(c->size);
		if (k >= c->objs_per_zspage)
			break;
		unsigned long handle = object_handle(c, z, k);
		if (handle)
			handle_set_location(handle, location_make(dst, k));
	}
	dst->_mapcount = src->_mapcount;
	dst->private_word = src->private_word;
	dst->file_index = src->file_index;
	dst->flags |= (src->flags & (1ul << PG_private)) | (1ul << PAGE_MOVABLE_OPS_BIT);
	if (prev)
		zs_set_next_page(prev, dst);
	else
		z->first_page = dst;
	access_write_unlock(z);
	spin_unlock(&c->lock);
	spin_unlock(&pool->lock);
	get_page(dst);
	if (page_zone(dst) != page_zone(src)) {
		zone_stat_add(page_zone(src), NR_ZSPAGES, -1);
		zone_stat_add(page_zone(dst), NR_ZSPAGES, 1);
	}
	src->private_word = 0;
	src->file_index = 0;
	src->flags &= ~(1ul << PG_private);
	folio_put(page_folio(src));
	return 0;
}

constexpr movable_operations zs_movable_ops = {
    .isolate_page = zs_page_isolate,
    .migrate_page = zs_page_migrate,
    .putback_page = zs_page_putback,
};

/* Pages per zspage: 1 for a power of two, else the k in 1..8 wasting least (smallest on ties). */
int pages_per_zspage_for(u32 size)
{
	if (!(size & (size - 1)))
		return 1;
	int best = 1;
	u32 least = PAGE_SIZE % size;
	for (u32 k = 2; k <= ZS_MAX_PAGES_PER_ZSPAGE; k++) {
		u32 waste = (k * PAGE_SIZE) % size;
		if (waste < least) {
			least = waste;
			best = int(k);
		}
	}
	return best;
}

/* Upwards: a shared record sits at its largest index, after every entry that points to it. */
void destroy_classes(zs_pool *pool)
{
	for (int i = 0; i < ZS_CLASS_COUNT; i++) {
		zs_size_class *c = pool->size_class[i];
		if (!c || c->index != i)
			continue;
		for (unsigned g = 0; g < ZS_GROUP_COUNT; g++)
			if (!list_empty(&c->fullness_list[g]))
				pr_info("zsmalloc: Class-%d fullness group %d is not empty\n",
					c->size, g);
		kfree(c);
	}
}

} // namespace

extern "C" {

unsigned long zs_free_pages_estimate(zs_pool *pool)
{
	unsigned long pages = 0;
	for (int i = ZS_CLASS_COUNT - 1; i >= 0; i--) {
		zs_size_class *c = pool->size_class[i];
		if (c->index == i)
			pages += zs_class_freeable_pages(c);
	}
	return pages;
}

void zs_run_deferred_free(zs_pool *pool)
{
	deferred_free(&pool->free_work);
}

int zsmalloc_init(void)
{
	if (handle_cache)
		return 0;
	handle_cache = __kmem_cache_create_args("zs_handle", ZS_HANDLE_SIZE, nullptr, 0);
	if (!handle_cache)
		return -ENOMEM;
	zspage_cache = __kmem_cache_create_args("zspage", sizeof(zspage), nullptr, 0);
	if (!zspage_cache) {
		kmem_cache_destroy(handle_cache);
		handle_cache = nullptr;
		return -ENOMEM;
	}
	int err = movable_ops_set(&zs_movable_ops, PAGE_TYPE_ZSMALLOC);
	if (err)
		pr_warn("zsmalloc: page movement not registered: %d\n", err);
	return 0;
}

zs_pool *zs_create_pool(const char *name)
{
	auto *pool = static_cast<zs_pool *>(kzalloc(sizeof(zs_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	work_init(&pool->free_work, deferred_free);
	pool->name = kstrdup(name, GFP_KERNEL);
	if (!pool->name)
		goto fail;
	{
		zs_size_class *prev = nullptr;
		for (int i = ZS_CLASS_COUNT - 1; i >= 0; i--) {
			u32 size = ZS_MIN_ALLOC_SIZE + u32(i) * ZS_SIZE_CLASS_DELTA;
			int pages = pages_per_zspage_for(size);
			u32 objs = u32(pages) * PAGE_SIZE / size;
			if (!pool->huge_class_size && pages > 1 && objs > 1)
				pool->huge_class_size = size - (ZS_HANDLE_SIZE - 1);
			if (prev && prev->pages_per_zspage == pages &&
			    prev->objs_per_zspage == objs) {
				pool->size_class[i] = prev;
				continue;
			}
			auto *c = static_cast<zs_size_class *>(
			    kzalloc(sizeof(zs_size_class), GFP_KERNEL));
			if (!c)
				goto fail;
			c->size = int(size);
			c->index = i;
			c->pages_per_zspage = pages;
			c->objs_per_zspage = objs;
			spin_lock_init(&c->lock);
			for (auto &l : c->fullness_list)
				INIT_LIST_HEAD(&l);
			pool->size_class[i] = c;
			prev = c;
		}
	}
	pool->shrink = shrinker_alloc(0, "mm-zspool:%s", name);
	if (pool->shrink) {
		pool->shrink->count = zs_shrinker_count;
		pool->shrink->scan = zs_shrinker_scan;
		pool->shrink->seeks = SHRINK_DEFAULT_SEEKS;
		pool->shrink->private_data = pool;
		shrinker_register(pool->shrink);
	}
	return pool;
fail:
	zs_destroy_pool(pool);
	return nullptr;
}

void zs_destroy_pool(zs_pool *pool)
{
	if (pool->shrink)
		shrinker_free(pool->shrink);
	flush_work(&pool->free_work);
	destroy_classes(pool);
	kfree(pool->name);
	kfree(pool);
}

unsigned long zs_malloc(zs_pool *pool, size_t size, gfp_mask gfp, int)
{
	if (!size)
		return static_cast<unsigned long>(-EINVAL);
	if (size > ZS_MAX_ALLOC_SIZE)
		return static_cast<unsigned long>(-ENOSPC);
	gfp_mask meta_gfp = gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE);
	auto handle = reinterpret_cast<unsigned long>(kmem_cache_alloc(handle_cache, meta_gfp));
	if (!handle)
		return static_cast<unsigned long>(-ENOMEM);
	size += ZS_HANDLE_SIZE;
	int index =
	    size <= ZS_MIN_ALLOC_SIZE
		? 0
		: int((size - ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA - 1) / ZS_SIZE_CLASS_DELTA);
	if (index > ZS_CLASS_COUNT - 1)
		index = ZS_CLASS_COUNT - 1;
	zs_size_class *c = pool->size_class[index];

	spin_lock(&c->lock);
	for (int g = ZS_GROUP_MAX; g >= int(ZS_EMPTY); g--) {
		if (list_empty(&c->fullness_list[g]))
			continue;
		zspage *z = list_first_entry(&c->fullness_list[g], zspage, list);
		obj_malloc(c, z, handle);
		fix_fullness_group(c, z);
		c->objs_used++;
		spin_unlock(&c->lock);
		return handle;
	}
	spin_unlock(&c->lock);

	zspage *z = alloc_zspage(pool, c, gfp);
	if (!z) {
		kmem_cache_free(handle_cache, reinterpret_cast<void *>(handle));
		return static_cast<unsigned long>(-ENOMEM);
	}
	spin_lock(&c->lock);
	obj_malloc(c, z, handle);
	insert_zspage(c, z, fullness_of(c, z));
	__atomic_add_fetch(&pool->pages_allocated, static_cast<unsigned long>(c->pages_per_zspage),
			   __ATOMIC_RELAXED);
	c->objs_allocated += c->objs_per_zspage;
	c->objs_used++;
	for (page *p = z->first_page; p; p = zs_next_page(p)) {
		folio *f = page_folio(p);
		bool locked = folio_trylock(f);
		WARN_ON_ONCE(!locked);
		p->flags |= 1ul << PAGE_MOVABLE_OPS_BIT;
		if (locked)
			folio_unlock(f);
	}
	spin_unlock(&c->lock);
	return handle;
}

void zs_free(zs_pool *pool, unsigned long handle)
{
	if (!handle || is_error_value(handle))
		return;
	spin_lock(&pool->lock);
	unsigned long obj = handle_location(handle);
	zspage *z = page_zspage(location_page(obj));
	zs_size_class *c = pool->size_class[zspage_class_index(z)];
	spin_lock(&c->lock);
	c->objs_used--;
	obj_free(c, z, obj);
	fix_fullness_group(c, z);
	if (zspage_group(z) == ZS_EMPTY)
		free_zspage(pool, c, z);
	spin_unlock(&c->lock);
	spin_unlock(&pool->lock);
	kmem_cache_free(handle_cache, reinterpret_cast<void *>(handle));
}

void zs_obj_write(zs_pool *pool, unsigned long handle, const void *data, size_t length)
{
	object_place at = object_begin(pool, handle);
	const u8 *from = static_cast<const u8 *>(data);
	size_t first = length < PAGE_SIZE - at.offset ? length : PAGE_SIZE - at.offset;
	memcpy(static_cast<u8 *>(page_address(at.p)) + at.offset, from, first);
	at.p->flags &= ~(1ul << PG_arch_1);
	if (first < length) {
		page *next = zs_next_page(at.p);
		memcpy(page_address(next), from + first, length - first);
		next->flags &= ~(1ul << PG_arch_1);
	}
	access_read_unlock(at.z);
}

void *zs_obj_read_begin(zs_pool *pool, unsigned long handle, size_t length, void *copy_buffer)
{
	object_place at = object_begin(pool, handle);
	u8 *in_page = static_cast<u8 *>(page_address(at.p)) + at.offset;
	if (at.offset + length <= PAGE_SIZE)
		return in_page;
	size_t first = PAGE_SIZE - at.offset;
	memcpy(copy_buffer, in_page, first);
	memcpy(static_cast<u8 *>(copy_buffer) + first, page_address(zs_next_page(at.p)),
	       length - first);
	return copy_buffer;
}

void zs_obj_read_end(zs_pool *, unsigned long handle, void *)
{
	access_read_unlock(handle_zspage(handle));
}

void zs_obj_read_pieces_begin(zs_pool *pool, unsigned long handle, scatterlist *sg, size_t length)
{
	object_place at = object_begin(pool, handle);
	if (at.offset + length <= PAGE_SIZE) {
		sg_init_table(sg, 1);
		sg_set_page(sg, at.p, u32(length), at.offset);
		return;
	}
	u32 first = PAGE_SIZE - at.offset;
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], at.p, first, at.offset);
	sg_set_page(&sg[1], zs_next_page(at.p), u32(length) - first, 0);
}

void zs_obj_read_pieces_end(zs_pool *, unsigned long handle)
{
	access_read_unlock(handle_zspage(handle));
}

unsigned long zs_get_total_pages(zs_pool *pool)
{
	return __atomic_load_n(&pool->pages_allocated, __ATOMIC_RELAXED);
}

size_t zs_huge_class_size(zs_pool *pool)
{
	return pool->huge_class_size;
}

void zs_pool_stats(zs_pool *pool, zs_pool_counters *stats)
{
	stats->pages_compacted = pool->pages_compacted;
}

unsigned long zs_compact(zs_pool *pool)
{
	if (__atomic_exchange_n(&pool->compacting, 1, __ATOMIC_ACQUIRE))
		return 0;
	unsigned long freed = 0;
	for (int i = ZS_CLASS_COUNT - 1; i >= 0; i--) {
		zs_size_class *c = pool->size_class[i];
		if (c->index == i)
			freed += compact_class(pool, c);
	}
	pool->pages_compacted += freed;
	__atomic_store_n(&pool->compacting, 0, __ATOMIC_RELEASE);
	return freed;
}

} // extern "C"

device_initcall(zsmalloc_init);
