/*
 * Character devices: the table of reserved number ranges (255 buckets by
 * major % 255, each sorted by major, then first minor) and the cdevs that
 * the device-number map finds for opens.
 *
 * chrdev_lock guards the table and is the map's lock; cdev_inode_lock
 * guards the cdev cached in each inode and the cdevs' inode lists.
 */
#include <norva/bug.h>
#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/devnum_map.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>

namespace
{

constexpr unsigned CHRDEV_BUCKETS = 255;
constexpr unsigned DYNAMIC_HIGH = 254, DYNAMIC_LOW = 234;         /* tried first */
constexpr unsigned DYNAMIC_EXT_HIGH = 511, DYNAMIC_EXT_LOW = 384; /* then these */

DEFINE_MUTEX(chrdev_lock);
chrdev_region *chrdevs[CHRDEV_BUCKETS] GUARDED_BY(chrdev_lock);
// Set once by chrdev_boot_init, which must run before a cdev is added or a character device
// opened.
dev_number_map *cdev_map;
DEFINE_SPINLOCK(cdev_inode_lock);

unsigned bucket_of(unsigned major)
{
	return major % CHRDEV_BUCKETS;
}

// Majors 1, 256 and 511 all fall in bucket 1, so a non-empty bucket does not show which major is
// taken.
bool major_in_use(unsigned major) REQUIRES(chrdev_lock)
{
	for (chrdev_region *r = chrdevs[bucket_of(major)]; r; r = r->next)
		if (r->major == major)
			return true;
	return false;
}

/* The highest free dynamic major, or 0. */
unsigned dynamic_major(void) REQUIRES(chrdev_lock)
{
	// These majors equal their bucket index, so an empty bucket proves the major free. A bucket
	// that holds just major 489 also makes 234 be passed over.
	for (unsigned m = DYNAMIC_HIGH; m >= DYNAMIC_LOW; m--)
		if (!chrdevs[m])
			return m;
	for (unsigned m = DYNAMIC_EXT_HIGH; m >= DYNAMIC_EXT_LOW; m--)
		if (!major_in_use(m))
			return m;
	return 0;
}

/* Reserves one major's range; the region or an error pointer. */
chrdev_region *chrdev_region_reserve(unsigned major, unsigned first_minor, unsigned count,
				     const char *name)
{
	if (major > DEV_MAJOR_MAX) {
		_printk(KERN_ERR "CHRDEV \"%s\" major requested (%u) is greater than the maximum "
				 "(%u)\n",
			name, major, DEV_MAJOR_MAX);
		return static_cast<chrdev_region *>(error_ptr(-EINVAL));
	}
	// Testing first_minor first keeps the subtraction from going below zero, and subtracting
	// instead of adding keeps a huge count from overflowing.
	if (first_minor > DEV_MINOR_MASK || count > DEV_MINOR_MASK + 1 - first_minor) {
		_printk(KERN_ERR "CHRDEV \"%s\" minor range requested (%u-%u) is out of range of "
				 "maximum range (%u-%u) for a single major\n",
			name, first_minor, first_minor + count - 1, 0u, DEV_MINOR_MASK);
		return static_cast<chrdev_region *>(error_ptr(-EINVAL));
	}
	auto *r = static_cast<chrdev_region *>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
	if (!r)
		return static_cast<chrdev_region *>(error_ptr(-ENOMEM));

	mutex_lock(&chrdev_lock);
	int err = 0;
	// Major 0 asks for a dynamic one. It is picked in the same lock hold that links the region, so
	// two callers cannot be given the same free major.
	if (!major) {
		major = dynamic_major();
		if (!major) {
			_printk(KERN_ERR "CHRDEV \"%s\" dynamic allocation region is full\n", name);
			err = -EBUSY;
		}
	}
	chrdev_region **p = &chrdevs[bucket_of(major)];
	if (!err) {
		// Leaves p at the link where the new region belongs, which keeps the bucket sorted by
		// major, then first minor.
		for (; *p; p = &(*p)->next) {
			chrdev_region *q = *p;
			if (q->major > major ||
			    (q->major == major && q->first_minor >= first_minor))
				break;
		}
		/* The neighbours of the same major on either side must not overlap. */
		for (chrdev_region *q = chrdevs[bucket_of(major)]; q; q = q->next) {
			if (q->major != major)
				continue;
			// Ranges are half open. Against an existing 0 to 15, a request for 16 minors from 8
			// gives 0 < 24 and 8 < 16 and is refused; one from 16 fails the second test and fits.
			if (q->first_minor < first_minor + count &&
			    first_minor < q->first_minor + q->count) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (err) {
		mutex_unlock(&chrdev_lock);
		kfree(r);
		return static_cast<chrdev_region *>(error_ptr(err));
	}
	r->major = major;
	r->first_minor = first_minor;
	r->count = count;
	(void)strscpy(r->name, name);
	r->next = *p;
	*p = r;
	mutex_unlock(&chrdev_lock);
	return r;
}

/* Unlinks the region of exactly this range; the caller frees it. */
chrdev_region *chrdev_region_unlink(unsigned major, unsigned first_minor, unsigned count)
{
	// All three values must match, so part of a region cannot be unlinked. Without a match the
	// result is null, which callers may hand straight to kfree.
	mutex_lock(&chrdev_lock);
	chrdev_region *found = nullptr;
	for (chrdev_region **p = &chrdevs[bucket_of(major)]; *p; p = &(*p)->next) {
		chrdev_region *r = *p;
		if (r->major == major && r->first_minor == first_minor && r->count == count) {
			*p = r->next;
			found = r;
			break;
		}
	}
	mutex_unlock(&chrdev_lock);
	return found;
}

/* The start of the next major after n, capped at to. */
dev_number piece_end(dev_number n, dev_number to)
{
	// A range from major 5, minor 10 into major 6 is cut at major 6, minor 0. The test against n
	// catches a major that wraps past the largest device number.
	dev_number next = dev_make(dev_major(n) + 1, 0);
	return next > to || next < n ? to : next;
}

/* Forgets every inode that caches c. */
void cdev_inodes_purge(cdev *c)
{
	// Runs from the release functions. The inodes' pointers are not counted references, so they
	// must be cleared before the cdev's memory goes.
	spin_lock(&cdev_inode_lock);
	while (!list_empty(&c->inodes)) {
		inode *i = list_first_entry(&c->inodes, inode, device_link);
		list_del_init(&i->device_link);
		i->cdev = nullptr;
	}
	spin_unlock(&cdev_inode_lock);
}

void cdev_release_dynamic(kobject *kobj)
{
	cdev *c = record_of(kobj, cdev, kobj);
	// The parent is read before c is freed and put afterwards.
	kobject *parent = kobj->parent;
	cdev_inodes_purge(c);
	kfree(c);
	kobject_put(parent);
}

// The memory belongs to the structure around the cdev, so it is not freed here. Putting the parent
// comes last, as that may free this very structure.
void cdev_release_embedded(kobject *kobj)
{
	cdev *c = record_of(kobj, cdev, kobj);
	kobject *parent = kobj->parent;
	cdev_inodes_purge(c);
	kobject_put(parent);
}

constexpr ktype cdev_dynamic_type = {.release = cdev_release_dynamic};
constexpr ktype cdev_embedded_type = {.release = cdev_release_embedded};

/* A reference on c and its owner, or null when either is going away. */
kobject *cdev_get(cdev *c)
{
	// The module is pinned before the object is touched and let go again if the object's count has
	// already reached zero.
	module *owner = c->owner;
	if (owner && !try_module_get(owner))
		return nullptr;
	kobject *kobj = kobject_get_if_live(&c->kobj);
	if (!kobj)
		module_put(owner);
	return kobj;
}

kobject *cdev_map_match(dev_number, int *, void *data)
{
	return &static_cast<cdev *>(data)->kobj;
}

// The references that cdev_get takes stay held on success; char_device_open receives them with its
// lookup.
int cdev_map_lock(dev_number, void *data)
{
	return cdev_get(static_cast<cdev *>(data)) ? 0 : -1;
}

// For major 10, minor 200 this requests char-major-10-200, and char-major-10 if the first request
// returns nonzero. It has no object to offer itself, hence the null.
kobject *char_number_probe(dev_number dev, int *, void *)
{
	if (__request_module(true, "char-major-%d-%d", int(dev_major(dev)), int(dev_minor(dev))))
		(void)__request_module(true, "char-major-%d", int(dev_major(dev)));
	return nullptr;
}

} // namespace

extern "C" {

// Just an entry point: char_device_open puts the driver's own table in its place in the file.
const file_ops char_device_fops = {.open = char_device_open};

int register_chrdev_region(dev_number from, unsigned count, const char *name)
{
	dev_number to = from + count, n, next;
	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		chrdev_region *r =
		    chrdev_region_reserve(dev_major(n), dev_minor(n), next - n, name);
		if (is_error_ptr(r)) {
			int err = int(ptr_error(r));
			// Undoes the pieces already reserved. n is the start of the failed piece, so cutting
			// from there again gives the same boundaries, which the exact match in the unlink
			// needs.
			for (dev_number m = from; m < n; m = next) {
				next = piece_end(m, n);
				kfree(chrdev_region_unlink(dev_major(m), dev_minor(m), next - m));
			}
			return err;
		}
	}
	return 0;
}

// Passes major 0 to have one picked. *dev is written on success alone.
int alloc_chrdev_region(dev_number *dev, unsigned first_minor, unsigned count, const char *name)
{
	chrdev_region *r = chrdev_region_reserve(0, first_minor, count, name);
	if (is_error_ptr(r))
		return int(ptr_error(r));
	*dev = dev_make(r->major, r->first_minor);
	return 0;
}

// The range must be the one that was registered, because each piece is matched exactly.
void unregister_chrdev_region(dev_number from, unsigned count)
{
	dev_number to = from + count;
	for (dev_number n = from, next; n < to; n = next) {
		next = piece_end(n, to);
		kfree(chrdev_region_unlink(dev_major(n), dev_minor(n), next - n));
	}
}

// Returns 0 for a major the caller named, and the chosen major when it passed 0. The region
// remembers the cdev so that __unregister_chrdev can find it.
int __register_chrdev(unsigned major, unsigned first_minor, unsigned count, const char *name,
		      const file_ops *fops)
{
	chrdev_region *r = chrdev_region_reserve(major, first_minor, count, name);
	if (is_error_ptr(r))
		return int(ptr_error(r));
	int err = -ENOMEM;
	cdev *c = cdev_alloc();
	if (c) {
		c->owner = static_cast<module *>(fops->owner);
		c->ops = fops;
		err = kobject_set_name(&c->kobj, "%s", name);
		if (!err)
			err = cdev_add(c, dev_make(r->major, first_minor), count);
		if (!err) {
			r->dev = c;
			return major ? 0 : int(r->major);
		}
		// Dropping the sole reference frees the cdev through cdev_release_dynamic.
		kobject_put(&c->kobj);
	}
	kfree(chrdev_region_unlink(r->major, first_minor, count));
	return err;
}

// Needs the real major, so a caller that registered with 0 must pass the number it got back.
void __unregister_chrdev(unsigned major, unsigned first_minor, unsigned count, const char *)
{
	chrdev_region *r = chrdev_region_unlink(major, first_minor, count);
	if (r && r->dev)
		cdev_del(r->dev);
	kfree(r);
}

// Everything in the cdev is zeroed, so the owner and parent must be set after this call.
void cdev_init(cdev *c, const file_ops *fops)
{
	KLIBC(memset)(c, 0, sizeof(*c));
	INIT_LIST_HEAD(&c->inodes);
	kobject_init(&c->kobj, &cdev_embedded_type);
	c->ops = fops;
}

cdev *cdev_alloc(void)
{
	auto *c = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
	if (c) {
		INIT_LIST_HEAD(&c->inodes);
		kobject_init(&c->kobj, &cdev_dynamic_type);
	}
	return c;
}

// Opens can find the cdev as soon as the map takes it, so its operations must be ready beforehand.
// The parent reference taken on success is dropped by the release functions.
int cdev_add(cdev *c, dev_number dev, unsigned count)
{
	c->dev = dev;
	c->count = count;
	if (WARN_ON(dev == 0))
		return -EBUSY;
	int err =
	    dev_number_map_add(cdev_map, dev, count, nullptr, cdev_map_match, cdev_map_lock, c);
	if (err) {
		/* The name goes, so that the cdev may be set up and added again. */
		kfree(c->kobj.name);
		c->kobj.name = nullptr;
		return err;
	}
	(void)kobject_get(c->kobj.parent);
	return 0;
}

// Stops new lookups, but an inode that has cached the cdev can still open it while other
// references keep it alive.
void cdev_del(cdev *c)
{
	dev_number_map_remove(cdev_map, c->dev, c->count);
	kobject_put(&c->kobj);
}

// Making the device the cdev's parent keeps it alive until the cdev is released, so it must be
// initialised already. A device without a number gets no cdev. If device_add fails, the cdev is
// taken back.
int cdev_device_add(cdev *c, device *dev)
{
	if (dev->devt) {
		WARN_ON(!(dev->object.state & KOBJ_INITIALISED));
		c->kobj.parent = &dev->object;
		int err = cdev_add(c, dev->devt, 1);
		if (err)
			return err;
	}
	int err = device_add(dev);
	if (err && dev->devt)
		cdev_del(c);
	return err;
}

void cdev_device_del(cdev *c, device *dev)
{
	device_del(dev);
	if (dev->devt)
		cdev_del(c);
}

// The owner is saved first because the put may free c. The module goes last, so it stays pinned
// while a release runs.
void cdev_release_ref(cdev *c)
{
	if (!c)
		return;
	module *owner = c->owner;
	kobject_put(&c->kobj);
	module_put(owner);
}

int char_device_open(inode *i, file *f)
{
	int ret = 0;
	cdev *found = nullptr;
	spin_lock(&cdev_inode_lock);
	auto *c = static_cast<cdev *>(i->cdev);
	if (!c) {
		// The lookup takes a mutex and may load a module, neither of which is possible under a
		// spinlock.
		spin_unlock(&cdev_inode_lock);
		int index;
		kobject *kobj = dev_number_map_lookup(cdev_map, i->rdev, &index);
		if (!kobj)
			return -ENXIO;
		found = record_of(kobj, cdev, kobj);
		spin_lock(&cdev_inode_lock);
		// Another open may have filled the cache meanwhile. Its cdev then wins and needs a
		// reference of its own.
		c = static_cast<cdev *>(i->cdev);
		if (!c) {
			/* The lookup's reference moves to the inode. */
			i->cdev = c = found;
			list_add(&i->device_link, &c->inodes);
			found = nullptr;
		} else if (!cdev_get(c)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(c)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_inode_lock);
	// Non-null when the race was lost. It must wait for the unlock: a final put runs
	// cdev_inodes_purge, which takes the same lock.
	cdev_release_ref(found);
	if (ret)
		return ret;

	const file_ops *fops = c->ops;
	if (!fops || !try_module_get(static_cast<module *>(fops->owner))) {
		cdev_release_ref(c);
		return -ENXIO;
	}
	// The file's old table gives up its module reference in exchange for the one just taken on the
	// new.
	if (f->ops)
		module_put(static_cast<module *>(static_cast<const file_ops *>(f->ops)->owner));
	f->ops = fops;
	if (fops->open) {
		ret = fops->open(i, f);
		if (ret) {
			// The file already points at the new table, so that table's module reference stays
			// with the file.
			cdev_release_ref(c);
			return ret;
		}
	}
	return 0;
}

// No reference is dropped, as the cached pointer held none. The lock keeps this apart from a purge
// working on the same list.
void char_inode_forget(inode *i)
{
	spin_lock(&cdev_inode_lock);
	if (i->cdev)
		list_del_init(&i->device_link);
	i->cdev = nullptr;
	i->mapping = &i->data;
	spin_unlock(&cdev_inode_lock);
}

void char_region_show(seq_file *f, unsigned major)
{
	mutex_lock(&chrdev_lock);
	// The bucket may hold other majors too. A major with several regions prints a line for each.
	for (chrdev_region *r = chrdevs[bucket_of(major)]; r; r = r->next)
		if (r->major == major)
			seq_printf(f, "%3d %s\n", int(r->major), r->name);
	mutex_unlock(&chrdev_lock);
}

void chrdev_boot_init(void)
{
	cdev_map = dev_number_map_create(char_number_probe, &chrdev_lock);
	BUG_ON(!cdev_map);
}

} // extern "C"
