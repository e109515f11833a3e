/*
 * The registry of file-system types: one list in registration order, read
 * lock-free and changed under one lock, and the text of /proc/filesystems,
 * built once per generation of the list and shown as one copy.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

/* The cached listing: the text of one generation of the list. */
struct fs_listing {
	// Lets listing_free_rcu free the text after readers inside listing_show have left it.
	rcu_callback rcu;
	// The value of fs_registry_generation the text was built for; listing_build compares the two
	// to see whether a published listing is current.
	u32 generation;
	u32 len;
	char text[];
};

constinit DEFINE_SPINLOCK(fs_registry_lock);
// Points at the oldest registration. Writers hold the lock; readers follow the links under
// rcu_read_lock.
constinit fs_type *fs_registry_head GUARDED_BY(fs_registry_lock);
// Grows by one with each change of the list, which lets listing_build notice a change made while
// it held no lock.
constinit u32 fs_registry_generation GUARDED_BY(fs_registry_lock);
constinit fs_listing *fs_registry_listing GUARDED_BY(fs_registry_lock);

/* The first field of a type's line. */
const char *listing_field(const fs_type *t)
{
	// A type that needs a device gets an empty field, so its line starts with the tab: "\text4\n"
	// beside "nodev\tproc\n".
	return (t->flags & FS_TYPE_NEEDS_DEVICE) ? "" : "nodev";
}

void listing_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, fs_listing, rcu));
}

/* Drops the cached listing after a change of the list. */
void listing_drop_locked() REQUIRES(fs_registry_lock)
{
	// Readers may still be copying the old text, so it is unpublished first and freed after a
	// grace period.
	fs_listing *old = fs_registry_listing;
	fs_registry_generation++;
	RCU_INIT_POINTER(fs_registry_listing, nullptr);
	if (old)
		call_rcu(&old->rcu, listing_free_rcu);
}

/* The registered type of the first len bytes of name, or null. */
fs_type *registry_find(const char *name, size_t len)
{
	// The terminator test makes the match exact: "ext" equals the first three bytes of "ext4", but
	// the byte at index 3 is '4' and the type is passed over.
	for (fs_type *t = rcu_dereference(fs_registry_head); t;
	     t = rcu_dereference(t->registry_next))
		if (strncmp(t->name, name, len) == 0 && t->name[len] == '\0')
			return t;
	return nullptr;
}

// The module reference is taken inside the read section, before the type could go away. A type
// whose module refuses a reference is treated as not registered.
fs_type *find_and_get(const char *name, size_t len)
{
	rcu_read_lock();
	fs_type *t = registry_find(name, len);
	if (t && !try_module_get(t->owner))
		t = nullptr;
	rcu_read_unlock();
	return t;
}

/* Builds and publishes the listing of the current generation: 0 or -ENOMEM. */
int listing_build()
{
	// The size is measured without the lock because the allocation may sleep. The generation is
	// sampled first and compared under the lock; if the list changed in between, the measured size
	// is worthless and the round is repeated.
	for (;;) {
		u32 generation = load_once(fs_registry_generation);
		size_t len = 0;
		rcu_read_lock();
		// Each line needs its field, the name, a tab and a newline: "nodev\tproc\n" is 5 + 4 + 2 =
		// 11 bytes.
		for (fs_type *t = rcu_dereference(fs_registry_head); t;
		     t = rcu_dereference(t->registry_next))
			len += strlen(t->name) + 2 + strlen(listing_field(t));
		rcu_read_unlock();

		auto *l =
		    static_cast<fs_listing *>(kmalloc(sizeof(fs_listing) + len + 1, GFP_KERNEL));
		if (!l)
			return -ENOMEM;
		spin_lock(&fs_registry_lock);
		// Another reader published a current listing during the allocation; that one serves and
		// this buffer is dropped.
		if (fs_registry_listing &&
		    fs_registry_listing->generation == fs_registry_generation) {
			spin_unlock(&fs_registry_lock);
			kfree(l);
			return 0;
		}
		if (generation != fs_registry_generation) {
			spin_unlock(&fs_registry_lock);
			kfree(l);
			continue;
		}
		// With the lock held and the generation unchanged, the list is the one that was measured,
		// so the text fills exactly len bytes and the extra byte takes the terminator.
		size_t at = 0;
		for (fs_type *t = fs_registry_head; t; t = t->registry_next)
			at += size_t(snprintf(l->text + at, len + 1 - at, "%s\t%s\n",
					      listing_field(t), t->name));
		WARN_ONCE(at != len, "filesystems: listing of %zu bytes, %zu expected", at, len);
		l->text[len] = '\0';
		l->len = u32(len);
		l->generation = generation;
		fs_listing *old = fs_registry_listing;
		rcu_assign_pointer(fs_registry_listing, l);
		spin_unlock(&fs_registry_lock);
		if (old)
			call_rcu(&old->rcu, listing_free_rcu);
		return 0;
	}
}

/* Writes the cached listing into m: false when there is none. */
bool listing_show(seq_file *m)
{
	rcu_read_lock();
	fs_listing *l = rcu_dereference(fs_registry_listing);
	// The copy has to finish inside the read section, since the listing may be freed after it.
	if (l)
		seq_write(m, l->text, l->len);
	rcu_read_unlock();
	return l != nullptr;
}

} // namespace

int register_filesystem(fs_type *type)
{
	// fs_type_find cuts a name at its first dot, so a type with a dot in its name could not be
	// found.
	BUG_ON(strchr(type->name, '.'));
	// registry_back is the mark of a registered type. registry_next can't serve, since it is null
	// for the last one too.
	if (type->registry_back)
		return -EBUSY;
	spin_guard guard(&fs_registry_lock);
	// Walks the links themselves, so that p ends on the null link at the tail and the empty list
	// needs no case of its own.
	fs_type **p = &fs_registry_head;
	for (; *p; p = &(*p)->registry_next)
		if (strcmp((*p)->name, type->name) == 0)
			return -EBUSY;
	type->registry_next = nullptr;
	// Both links are set before the type is published, as a reader may follow registry_next at
	// once.
	type->registry_back = p;
	rcu_assign_pointer(*p, type);
	listing_drop_locked();
	return 0;
}

int unregister_filesystem(fs_type *type)
{
	spin_lock(&fs_registry_lock);
	if (!type->registry_back) {
		spin_unlock(&fs_registry_lock);
		return -EINVAL;
	}
	fs_type *next = type->registry_next;
	// The predecessor's link, or the head, skips the type. Its own registry_next stays intact for
	// readers that are standing on it.
	store_once(*type->registry_back, next);
	if (next)
		next->registry_back = type->registry_back;
	type->registry_back = nullptr;
	listing_drop_locked();
	spin_unlock(&fs_registry_lock);
	// Waits for readers that may still see the type, so the caller may release it after the
	// return. This sleeps, hence the spinlock is dropped first.
	synchronize_rcu();
	return 0;
}

// Returns a type with a module reference that the caller gives back with fs_type_put, or null. For
// "fuse.sshfs" the search is for "fuse"; the part after the dot is accepted only from types that
// allow subtypes.
fs_type *fs_type_find(const char *name)
{
	const char *dot = strchr(name, '.');
	size_t len = dot ? size_t(dot - name) : strlen(name);
	fs_type *t = find_and_get(name, len);
	if (!t) {
		// A missing type gets one module load request and one more search; a successful request
		// does not prove that the type was registered.
		if (__request_module(true, "fs-%.*s", int(len), name) != 0)
			return nullptr;
		t = find_and_get(name, len);
		if (!t) {
			pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n",
				     int(len), name);
			return nullptr;
		}
	}
	if (dot && !(t->flags & FS_TYPE_SUBTYPES)) {
		fs_type_put(t);
		return nullptr;
	}
	return t;
}

void fs_type_get(fs_type *type)
{
	__module_get(type->owner);
}

void fs_type_put(fs_type *type)
{
	module_put(type->owner);
}

// Fills buf with names one after another, each with its terminator, and returns their number. With
// 8 bytes free and the types "ext4" and "vfat", the first takes 5, the second no longer fits in 3,
// and the result is 1.
int list_bdev_fs_names(char *buf, size_t size)
{
	int count = 0;
	rcu_read_lock();
	for (fs_type *t = rcu_dereference(fs_registry_head); t;
	     t = rcu_dereference(t->registry_next)) {
		if (!(t->flags & FS_TYPE_NEEDS_DEVICE))
			continue;
		size_t len = strlen(t->name) + 1;
		if (len > size) {
			_printk(KERN_WARNING "%s: truncating file system list\n",
				"list_bdev_fs_names");
			break;
		}
		memcpy(buf, t->name, len);
		buf += len;
		size -= len;
		count++;
	}
	rcu_read_unlock();
	return count;
}

// Shows the cached text, or builds it and tries again. If memory is short, or a change dropped the
// new listing before it could be shown, the lines are printed straight from the list.
int filesystems_proc_show(seq_file *m, void *)
{
	if (listing_show(m))
		return 0;
	if (listing_build() == 0 && listing_show(m))
		return 0;
	rcu_read_lock();
	for (fs_type *t = rcu_dereference(fs_registry_head); t;
	     t = rcu_dereference(t->registry_next))
		seq_printf(m, "%s\t%s\n", listing_field(t), t->name);
	rcu_read_unlock();
	return 0;
}
