/*
 * Block majors: 255 chains of major records (chain = major % 255), dynamic
 * majors handed out from 254 down, the /proc/devices lines of each chain,
 * the probe that runs when a number is opened that nobody serves yet, and
 * the minors of the extended-device major "blkext" (259).
 */
#include <norva/blkdev.h>
#include <norva/dev_number.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Registered block majors live in a hash table of linked chains guarded by blk_major_lock.
// Registration appends a record, unregistration unlinks and frees it, and the lister and the
// open-time probe search the same chains. blkdev_request_major copies the callback out and drops
// the lock before calling it, since a callback that registers a major takes that lock itself.
// Minors of the extended major come from a separate allocator outside this lock.
#define BLK_MAJOR_CHAINS   255u
#define BLK_MAJOR_NAME_LEN 16u

/* One registered major: its chain link, number, name and probe. */
struct blk_major_record {
	blk_major_record *next;
	unsigned major;
	char name[BLK_MAJOR_NAME_LEN];
	blk_probe_fn probe;
};

constinit DEFINE_MUTEX(blk_major_lock);
constinit blk_major_record *blk_major_chains[BLK_MAJOR_CHAINS] GUARDED_BY(blk_major_lock);
constinit DEFINE_IDA(blk_ext_minors);

} // namespace

extern "C" {

int __register_blkdev(unsigned major, const char *name, blk_probe_fn probe)
{
	int ret = 0;
	mutex_lock(&blk_major_lock);
	if (major == 0) {
		// Only an empty chain qualifies, not merely a free number: while 259 is registered, chain
		// 259 % 255 = 4 is occupied and 4 isn't handed out. The number found is also the return
		// value, whereas a fixed major returns 0.
		for (unsigned i = BLK_MAJOR_CHAINS - 1; i > 0; i--) {
			if (!blk_major_chains[i]) {
				major = i;
				ret = int(i);
				break;
			}
		}
		if (major == 0) {
			pr_err("%s: failed to get major for %s\n", "__register_blkdev", name);
			ret = -EBUSY;
			goto out;
		}
	}
	if (major > DEV_MAJOR_MAX) {
		pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n",
		       "__register_blkdev", major, DEV_MAJOR_MAX, name);
		ret = -EINVAL;
		goto out;
	}
	{
		auto *rec =
		    static_cast<blk_major_record *>(kmalloc(sizeof(blk_major_record), GFP_KERNEL));
		if (!rec) {
			ret = -ENOMEM;
			goto out;
		}
		rec->next = nullptr;
		rec->major = major;
		(void)strscpy(rec->name, name);
		rec->probe = probe;
		blk_major_record **slot = &blk_major_chains[major % BLK_MAJOR_CHAINS];
		// Stops at a duplicate or at the null tail link, where the new record goes.
		for (; *slot; slot = &(*slot)->next) {
			if ((*slot)->major == major)
				break;
		}
		if (*slot) {
			pr_err("register_blkdev: cannot get major %u for %s\n", major, name);
			kfree(rec);
			ret = -EBUSY;
			goto out;
		}
		*slot = rec;
	}
out:
	mutex_unlock(&blk_major_lock);
	return ret;
}

void unregister_blkdev(unsigned major, const char *name)
{
	mutex_lock(&blk_major_lock);
	blk_major_record **slot = &blk_major_chains[major % BLK_MAJOR_CHAINS];
	// slot addresses the link itself, so unlinking the first record needs no special case.
	while (*slot && (*slot)->major != major)
		slot = &(*slot)->next;
	blk_major_record *rec = *slot;
	if (!rec || strcmp(rec->name, name) != 0) {
		WARN_ON_ONCE(true);
	} else {
		*slot = rec->next;
		kfree(rec);
	}
	mutex_unlock(&blk_major_lock);
}

void blkdev_list_major(seq_file *m, unsigned index)
{
	if (index > DEV_MAJOR_MAX)
		return;
	mutex_lock(&blk_major_lock);
	for (blk_major_record *rec = blk_major_chains[index % BLK_MAJOR_CHAINS]; rec;
	     rec = rec->next) {
		// Majors 4 and 259 share a chain, so the number has to be compared.
		if (rec->major == index)
			seq_printf(m, "%3d %s\n", int(rec->major), rec->name);
	}
	mutex_unlock(&blk_major_lock);
}

/* The probe of the number's major, if it has one; else the module loader's two requests. */
void blkdev_request_major(u32 devnum)
{
	unsigned major = dev_major(devnum), minor = dev_minor(devnum);
	// The first round may load a module; the second looks once more for the major it should have
	// registered.
	for (int round = 0; round < 2; round++) {
		blk_probe_fn probe = nullptr;
		bool found = false;
		mutex_lock(&blk_major_lock);
		for (blk_major_record *rec = blk_major_chains[major % BLK_MAJOR_CHAINS]; rec;
		     rec = rec->next) {
			if (rec->major == major) {
				probe = rec->probe;
				found = true;
				break;
			}
		}
		mutex_unlock(&blk_major_lock);
		if (found) {
			// A major registered without a probe ends the search with no module request.
			if (probe)
				probe(devnum);
			return;
		}
		if (round)
			return;
		int status = __request_module(true, "block-major-%d-%d", int(major), int(minor));
		// A positive status retries with the broader name; a negative one gives up.
		if (status > 0)
			status = __request_module(true, "block-major-%d", int(major));
		if (status != 0)
			return;
	}
}

int blk_alloc_ext_minor(void)
{
	int id = ida_alloc_range(&blk_ext_minors, 0, DEV_MINOR_MASK, GFP_KERNEL);
	// An exhausted range becomes -EBUSY; other errors pass unchanged.
	return id == -ENOSPC ? -EBUSY : id;
}

void blk_free_ext_minor(unsigned minor)
{
	ida_free(&blk_ext_minors, minor);
}
}
