/*
 * /sys/kernel/slab: one directory per cache (named after it, or for a
 * cache that may be merged after its unique identifier with its names as
 * links), the caches' attribute files, and the aliases queued before the
 * directory set exists.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include <asm/irqflags.h>

#include "slab_internal.h"

namespace
{

// Publishes each slab cache's record as a sysfs directory of small text attributes. A read or
// write enters through one pair of generic handlers, which recover the cache from its embedded
// kobject and the handler from the attribute, then call it. The late init call fills the attribute
// list, creates the set, adds the caches already listed and last turns queued aliases into links;
// from then on an alias is linked at once. The kobject's lifetime is the cache record's lifetime
// once a directory exists, so removal drops a reference and the release callback frees the record.
kset *slab_kset;

/* An alias waiting for the directory set. */
struct alias_record {
	kmem_cache *cache;
	// Only the pointer is kept, so the string must stay valid until the queue is drained.
	const char *name;
	alias_record *next;
};
alias_record *alias_queue;

struct slab_attribute {
	sysfs_attribute attr;
	ssize_t (*show)(kmem_cache *c, char *buf);
	ssize_t (*store)(kmem_cache *c, const char *buf, size_t len);
};

kmem_cache *cache_of(kobject *kobj)
{
	return record_of(kobj, kmem_cache, kobj);
}

ssize_t attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	// sysfs hands back the embedded attr, so the enclosing record gives the typed handler. A
	// missing handler yields -EIO.
	auto *a = record_of(attr, slab_attribute, attr);
	return a->show ? a->show(cache_of(kobj), buf) : -EIO;
}

ssize_t attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t len)
{
	auto *a = record_of(attr, slab_attribute, attr);
	return a->store ? a->store(cache_of(kobj), buf, len) : -EIO;
}

ssize_t show_u32(char *buf, u32 v)
{
	return sysfs_emit(buf, "%u\n", v);
}

ssize_t slab_size_show(kmem_cache *c, char *buf)
{
	return show_u32(buf, c->slab_size);
}
ssize_t object_size_show(kmem_cache *c, char *buf)
{
	return show_u32(buf, c->object_size);
}
ssize_t objs_per_slab_show(kmem_cache *c, char *buf)
{
	// layout_pref packs the page order in the high 16 bits and the objects per slab in the low 16:
	// 0x00010020 reads as order 1 with 32 objects.
	return show_u32(buf, c->layout_pref & 0xffff);
}
ssize_t order_show(kmem_cache *c, char *buf)
{
	return show_u32(buf, c->layout_pref >> 16);
}
ssize_t sheaf_capacity_show(kmem_cache *c, char *buf)
{
	return show_u32(buf, c->sheaf_capacity);
}
ssize_t min_partial_show(kmem_cache *c, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)c->min_partial);
}
ssize_t min_partial_store(kmem_cache *c, const char *buf, size_t len)
{
	unsigned long v;
	if (int err = kstrtoul(buf, 10, &v))
		return err;
	c->min_partial = u32(v);
	return ssize_t(len);
}
ssize_t cpu_partial_show(kmem_cache *, char *buf)
{
	return sysfs_emit(buf, "0\n");
}
ssize_t cpu_partial_store(kmem_cache *, const char *buf, size_t len)
{
	unsigned v;
	if (int err = kstrtouint(buf, 10, &v))
		return err;
	// Zero is the one value accepted, matching the constant 0 that reading reports.
	return v ? -EINVAL : ssize_t(len);
}

/* The node's partial slabs: their count, or the sum of their objects in use. */
ssize_t partial_show_counted(kmem_cache *c, char *buf, bool objects)
{
	/* One scratch word per node, as the counting attributes keep. */
	auto *per_node = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
	if (!per_node)
		return -ENOMEM;
	// The allocation, which may sleep, comes before interrupts go off, and the formatting after
	// they are back on; only the list walk or the count read sits between.
	unsigned long flags = arch_local_irq_save();
	if (objects) {
		page *s;
		list_for_each_entry(s, &c->node->partial_list, lru) per_node[0] += slab_in_use(s);
	} else {
		per_node[0] = c->node->partial_count;
	}
	arch_local_irq_restore(flags);
	ssize_t n = sysfs_emit(buf, "%lu\n", per_node[0]);
	kfree(per_node);
	return n;
}
ssize_t objects_partial_show(kmem_cache *c, char *buf)
{
	return partial_show_counted(c, buf, true);
}
ssize_t partial_show(kmem_cache *c, char *buf)
{
	return partial_show_counted(c, buf, false);
}
ssize_t cpu_slabs_show(kmem_cache *, char *buf)
{
	return sysfs_emit(buf, "0\n");
}
ssize_t ctor_show(kmem_cache *c, char *buf)
{
	// A cache without a constructor reads as an empty file.
	return c->ctor ? sysfs_emit(buf, "%pS\n", reinterpret_cast<void *>(c->ctor)) : 0;
}
ssize_t aliases_show(kmem_cache *c, char *buf)
{
	// The count includes the cache itself, so alias_count 3 prints 2.
	return sysfs_emit(buf, "%d\n", c->alias_count - 1);
}
ssize_t align_show(kmem_cache *c, char *buf)
{
	return show_u32(buf, c->align);
}
ssize_t hwcache_align_show(kmem_cache *c, char *buf)
{
	return sysfs_emit(buf, "%d\n", (c->flags & SLABF_HWALIGN) ? 1 : 0);
}
ssize_t reclaim_account_show(kmem_cache *c, char *buf)
{
	return sysfs_emit(buf, "%d\n", (c->flags & SLABF_RECLAIMABLE) ? 1 : 0);
}
ssize_t destroy_by_rcu_show(kmem_cache *c, char *buf)
{
	return sysfs_emit(buf, "%d\n", (c->flags & SLABF_RCU_TYPESAFE) ? 1 : 0);
}
ssize_t shrink_show(kmem_cache *, char *)
{
	return 0;
}
ssize_t shrink_store(kmem_cache *c, const char *buf, size_t len)
{
	// Only the first character is checked, so "1" with its trailing newline is accepted.
	if (buf[0] != '1')
		return -EINVAL;
	slab_cache_shrink(c);
	return ssize_t(len);
}
ssize_t slabs_cpu_partial_show(kmem_cache *, char *buf)
{
	return sysfs_emit(buf, "0(0)\n");
}

slab_attribute slab_attrs[] = {
    {{"slab_size", 0400}, slab_size_show, nullptr},
    {{"object_size", 0400}, object_size_show, nullptr},
    {{"objs_per_slab", 0400}, objs_per_slab_show, nullptr},
    {{"order", 0400}, order_show, nullptr},
    {{"sheaf_capacity", 0400}, sheaf_capacity_show, nullptr},
    {{"min_partial", 0600}, min_partial_show, min_partial_store},
    {{"cpu_partial", 0600}, cpu_partial_show, cpu_partial_store},
    {{"objects_partial", 0400}, objects_partial_show, nullptr},
    {{"partial", 0400}, partial_show, nullptr},
    {{"cpu_slabs", 0400}, cpu_slabs_show, nullptr},
    {{"ctor", 0400}, ctor_show, nullptr},
    {{"aliases", 0400}, aliases_show, nullptr},
    {{"align", 0400}, align_show, nullptr},
    {{"hwcache_align", 0400}, hwcache_align_show, nullptr},
    {{"reclaim_account", 0400}, reclaim_account_show, nullptr},
    {{"destroy_by_rcu", 0400}, destroy_by_rcu_show, nullptr},
    {{"shrink", 0600}, shrink_show, shrink_store},
    {{"slabs_cpu_partial", 0400}, slabs_cpu_partial_show, nullptr},
};
constexpr unsigned SLAB_ATTR_COUNT = sizeof(slab_attrs) / sizeof(slab_attrs[0]);
// The extra slot stays null and ends the list; the others are filled by slab_sysfs_init before any
// directory is created.
sysfs_attribute *slab_attr_list[SLAB_ATTR_COUNT + 1];
const sysfs_attribute_group slab_attr_group = {.name = nullptr, .attrs = slab_attr_list};
const sysfs_attribute_group *const slab_attr_groups[] = {&slab_attr_group, nullptr};

constexpr sysfs_show_store_ops slab_sysfs_ops = {.show = attr_show, .store = attr_store};

// Runs when the last reference to the kobject goes. As the kobject lies inside the cache record,
// the record cannot be freed earlier.
void slab_kobj_release(kobject *kobj)
{
	slab_cache_free_record(cache_of(kobj));
}

const ktype slab_ktype = {.release = slab_kobj_release,
			  .sysfs_ops = &slab_sysfs_ops,
			  .default_groups = slab_attr_groups,
			  .child_ns_type = nullptr,
			  .ns_tag = nullptr,
			  .owner_ids = nullptr};

/* ":" then the zone and accounting letters, a '-' after any, then the slot size. */
char *unique_id(kmem_cache *c)
{
	char *name = static_cast<char *>(kmalloc(32, GFP_KERNEL));
	if (!name)
		return error_ptr<char>(-ENOMEM);
	char *p = name;
	*p++ = ':';
	if (c->flags & SLABF_ZONE_DMA)
		*p++ = 'd';
	if (c->flags & SLABF_ZONE_DMA32)
		*p++ = 'D';
	if (c->flags & SLABF_RECLAIMABLE)
		*p++ = 'a';
	if (c->flags & SLABF_CHECKS)
		*p++ = 'F';
	if (p != name + 1)
		*p++ = '-';
	int n = scnprintf(p, size_t(name + 32 - p), "%07u", c->slab_size);
	// scnprintf returns what it wrote, at most up to name + 31, so reaching that point may mean a
	// cut-off number and is refused.
	if (WARN_ON(p + n >= name + 31)) {
		kfree(name);
		return error_ptr<char>(-EINVAL);
	}
	return name;
}

int alias_link(kmem_cache *c, const char *name)
{
	// A leftover link of the same name would make the creation fail, so it is removed first.
	sysfs_remove_link(&slab_kset->kobj, name);
	return sysfs_create_link(&slab_kset->kobj, &c->kobj, name);
}

} // namespace

extern "C" {

int slab_sysfs_add(kmem_cache *c)
{
	/*
	 * The two start-up caches are named after themselves: their identifiers
	 * would be those of the size classes of their sizes.
	 */
	bool unmergeable = slab_cache_unmergeable(c) || (c->flags & SLABF_BOOTSTRAP);
	const char *name = c->name;
	char *id = nullptr;
	if (unmergeable) {
		// The directory itself will take this name, so a link that holds it has to go first.
		sysfs_remove_link(&slab_kset->kobj, name);
	} else {
		id = unique_id(c);
		if (is_error_ptr(id))
			return int(ptr_error(id));
		name = id;
	}
	// Set before the add: with a null parent, the kobject is placed under its set's directory.
	c->kobj.set = slab_kset;
	int err = kobject_init_and_add(&c->kobj, &slab_ktype, nullptr, "%s", name);
	if (err) {
		/* The cache stays usable without a directory; its object is never released. */
		kfree(id);
		return err;
	}
	// From here the record is freed through the kobject's release. A failed link below still
	// returns an error, but the directory stays and this flag remains set.
	c->in_sysfs = true;
	if (!unmergeable)
		err = alias_link(c, c->name);
	kfree(id);
	return err;
}

int slab_sysfs_alias(kmem_cache *c, const char *name)
{
	// State 3 means the set exists, so the link can be made directly; earlier calls push the alias
	// on the queue's head.
	if (slab_state >= 3)
		return alias_link(c, name);
	auto *a = static_cast<alias_record *>(kmalloc(sizeof(alias_record), GFP_KERNEL));
	if (!a)
		return -ENOMEM;
	a->cache = c;
	a->name = name;
	a->next = alias_queue;
	alias_queue = a;
	return 0;
}

bool slab_sysfs_remove(kmem_cache *c)
{
	// False tells the caller that no release will follow from this call.
	if (!c->in_sysfs)
		return false;
	c->in_sysfs = false;
	kobject_del(&c->kobj);
	// This may drop the last reference and free the record, so c is not touched afterwards.
	kobject_put(&c->kobj);
	return true;
}

int slab_sysfs_init(void)
{
	for (unsigned i = 0; i < SLAB_ATTR_COUNT; i++)
		slab_attr_list[i] = &slab_attrs[i].attr;
	mutex_lock(&slab_list_mutex);
	slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
	if (!slab_kset) {
		mutex_unlock(&slab_list_mutex);
		_printk(KERN_ERR "Cannot register slab subsystem.\n");
		return -ENOMEM;
	}
	// Set only once the set exists; if its creation fails, aliases go on being queued.
	slab_state = 3;
	kmem_cache *c;
	list_for_each_entry(c, &slab_cache_list, cache_link)
	{
		if (slab_sysfs_add(c))
			_printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", c->name);
	}
	// Runs after the directories are added, since each link points at a cache's kobject. The
	// newest alias is linked first.
	while (alias_record *a = alias_queue) {
		alias_queue = a->next;
		if (alias_link(a->cache, a->name))
			_printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n",
				a->name);
		kfree(a);
	}
	mutex_unlock(&slab_list_mutex);
	return 0;
}
}

late_initcall(slab_sysfs_init);
