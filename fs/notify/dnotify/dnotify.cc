/*
 * Directory notification: requests made through fcntl on an open
 * directory, answered with the file's signal. One listener serves the
 * whole system; each watched directory has one mark carrying its
 * requests, one per open file and owning descriptor table.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fsnotify.h>
#include <norva/init.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sysctl.h>

extern "C" {
// Zero makes dnotify_request answer -EINVAL, even for a removal, since it is tested first.
// Requests already in place keep signalling, as handle_event does not look at it.
int dir_notify_enable = 1;
}

namespace
{

constexpr u32 DN_MULTISHOT = 0x80000000;

// The pair f and owner identifies a request; fd is just the number reported with the signal. No
// reference is taken on f, so the request has to be unlinked through dnotify_remove_for_file
// before the file goes away.
struct dnotify_request_rec {
	dnotify_request_rec *next;
	u32 mask;
	int fd;
	file *f;
	void *owner;
};

// The generic mark is embedded, so dn_of can get from it back to this record. The mark's own lock
// guards the requests list.
struct dnotify_mark {
	fsnotify_mark mark;
	dnotify_request_rec *requests;
};

kmem_cache *request_cache, *mark_cache;
fsnotify_listener *dnotify_listener;

dnotify_mark *dn_of(fsnotify_mark *m)
{
	return record_of(m, dnotify_mark, mark);
}

u32 mask_of(unsigned long arg)
{
	// FSN_CHILD is set for every request, because what is watched is the directory's entries. For
	// example 0x80000004 gives FSN_CHILD, FSN_CREATED, FSN_MOVED_IN and FSN_DN_KEEP.
	u32 mask = FSN_CHILD;
	if (arg & 0x1)
		mask |= FSN_ACCESS;
	if (arg & 0x2)
		mask |= FSN_MODIFY;
	if (arg & 0x4)
		mask |= FSN_CREATED | FSN_MOVED_IN;
	if (arg & 0x8)
		mask |= FSN_DELETED | FSN_MOVED_OUT;
	if (arg & 0x10)
		mask |= FSN_RENAME;
	if (arg & 0x20)
		mask |= FSN_ATTRIB;
	if (arg & DN_MULTISHOT)
		mask |= FSN_DN_KEEP;
	return mask;
}

/* The mark's mask from its requests; whether it changed. Under the mark lock. */
bool recompute(dnotify_mark *dn)
{
	u32 mask = 0;
	// FSN_DN_KEEP is a property of one request and not an event, so it must not leak into the
	// mark's interest.
	for (dnotify_request_rec *r = dn->requests; r; r = r->next)
		mask |= r->mask & ~FSN_DN_KEEP;
	bool changed = dn->mark.mask != mask;
	dn->mark.mask = mask;
	return changed;
}

int handle_event(fsnotify_mark *m, u32 mask, inode *, inode *dir, const hashed_name *, u32)
{
	// With no directory given and an object that is not one itself, there is nothing a directory
	// watch could report.
	if (!dir && !(mask & FSN_DIR))
		return 0;
	dnotify_mark *dn = dn_of(m);
	bool changed = false;
	spin_lock(&m->lock);
	dnotify_request_rec **link = &dn->requests;
	while (dnotify_request_rec *r = *link) {
		// FSN_CHILD is masked out because each request carries it; otherwise any child event would
		// match every request.
		if (!(r->mask & mask & ~FSN_CHILD)) {
			link = &r->next;
			continue;
		}
		if (r->f->owner)
			file_owner_signal(r->f, r->fd, POLL_REASON_MSG);
		// A request without FSN_DN_KEEP is used up by its first signal and is unlinked below.
		if (r->mask & FSN_DN_KEEP) {
			link = &r->next;
			continue;
		}
		*link = r->next;
		kmem_cache_free(request_cache, r);
		changed = true;
	}
	// From here on changed means that the mask differs, no longer that a request was freed:
	// another request may still want the same events.
	if (changed)
		changed = recompute(dn);
	spin_unlock(&m->lock);
	if (changed)
		fsnotify_recalc_mask(m->conn);
	return 0;
}

void free_mark(fsnotify_mark *m)
{
	dnotify_mark *dn = dn_of(m);
	// Freeing the mark with requests still linked would leak them and leave them out of reach.
	BUG_ON(dn->requests);
	kmem_cache_free(mark_cache, dn);
}

const fsnotify_listener_ops dnotify_ops = {
    .handle_inode_event = handle_event,
    .free_mark = free_mark,
};

const sysctl_table_entry dnotify_sysctls[1] = {
    {"dir-notify-enable", &dir_notify_enable, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     nullptr, nullptr},
};

} // namespace

extern "C" {

void dnotify_remove_for_file(file *f, void *owner)
{
	inode *i = f->f_inode;
	// The listener is null until the initcall has run, and files may be closed before that.
	if (!i || !mode_is_dir(i->mode) || !dnotify_listener)
		return;
	fsnotify_mark *m = fsnotify_find_mark(i, FSN_OBJ_INODE, dnotify_listener);
	if (!m)
		return;
	dnotify_mark *dn = dn_of(m);
	// Held from the emptiness test to the detach. dnotify_request takes the same lock, so it
	// cannot link a request to a mark that is about to go.
	fsnotify_listener_lock(dnotify_listener);
	spin_lock(&m->lock);
	dnotify_request_rec *gone = nullptr;
	for (dnotify_request_rec **link = &dn->requests; *link; link = &(*link)->next) {
		if ((*link)->owner == owner && (*link)->f == f) {
			gone = *link;
			*link = gone->next;
			// One match is enough, since dnotify_request merges a second request of the same file
			// and owner into the first.
			break;
		}
	}
	bool changed = gone && recompute(dn);
	// Also true when nothing was found here but one-shot requests have all fired, so the leftover
	// mark is removed as well.
	bool empty = !dn->requests;
	spin_unlock(&m->lock);
	if (changed)
		fsnotify_recalc_mask(m->conn);
	if (empty)
		fsnotify_detach_mark(m);
	fsnotify_listener_unlock(dnotify_listener);
	if (gone)
		kmem_cache_free(request_cache, gone);
	if (empty)
		fsnotify_free_mark(m);
	// Drops the reference that fsnotify_find_mark returned; m must not be used after this.
	fsnotify_put_mark(m);
}

long dnotify_request(u32 fd, file *f, unsigned long arg)
{
	if (!load_once(dir_notify_enable))
		return -EINVAL;
	// No event bits, with or without DN_MULTISHOT, means removal of the caller's request.
	if (!(arg & ~DN_MULTISHOT)) {
		dnotify_remove_for_file(f, get_current()->files);
		return 0;
	}
	inode *i = f->f_inode;
	if (!mode_is_dir(i->mode))
		return -ENOTDIR;
	u32 mask = mask_of(arg);
	// Both records are allocated before any lock is taken, because GFP_KERNEL may sleep and the
	// mark's spin lock forbids that.
	auto *r = static_cast<dnotify_request_rec *>(kmem_cache_alloc(request_cache, GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	if (int err = file_f_owner_allocate(f)) {
		kmem_cache_free(request_cache, r);
		return err;
	}
	auto *fresh = static_cast<dnotify_mark *>(kmem_cache_alloc(mark_cache, GFP_KERNEL));
	if (!fresh) {
		kmem_cache_free(request_cache, r);
		return -ENOMEM;
	}
	fsnotify_mark_setup(&fresh->mark, dnotify_listener);
	fresh->requests = nullptr;
	void *owner = get_current()->files;

	fsnotify_listener_lock(dnotify_listener);
	fsnotify_mark *found = fsnotify_find_mark(i, FSN_OBJ_INODE, dnotify_listener);
	bool added = false;
	dnotify_mark *dn;
	if (found) {
		dn = dn_of(found);
	} else {
		if (int err = fsnotify_add_mark_locked(&fresh->mark, i, FSN_OBJ_INODE, 0)) {
			fsnotify_listener_unlock(dnotify_listener);
			fsnotify_put_mark(&fresh->mark);
			kmem_cache_free(request_cache, r);
			return err;
		}
		dn = fresh;
		added = true;
	}
	bool linked = false, changed = false, lost_race = false;
	spin_lock(&dn->mark.lock);
	// Another thread may have closed or reused fd meanwhile, and its removal would have found no
	// request to unlink. Looking again under the mark lock catches this; only the pointer is
	// compared, so the reference is returned at once.
	file *now = fget_raw(fd);
	if (now)
		fput(now);
	if (now != f) {
		lost_race = true;
	} else {
		__f_setown(f, task_pid_of_kind(get_current(), PIDTYPE_TGID), PIDTYPE_TGID, false);
		dnotify_request_rec *same = nullptr;
		for (dnotify_request_rec *o = dn->requests; o; o = o->next)
			if (o->owner == owner && o->f == f)
				same = o;
		// Repeated requests add up: asking for 0x1 and later for 0x2 leaves one request with both,
		// and the latest fd is the one reported.
		if (same) {
			same->fd = int(fd);
			same->mask |= mask;
		} else {
			*r = {dn->requests, mask, int(fd), f, owner};
			dn->requests = r;
			// The list owns r now; in the other cases it is still ours and is freed at the end.
			linked = true;
		}
		changed = recompute(dn);
	}
	spin_unlock(&dn->mark.lock);
	if (changed)
		fsnotify_recalc_mask(dn->mark.conn);
	// The mark was added for a request that never got linked, so it is taken off the directory
	// again.
	if (lost_race && added)
		fsnotify_detach_mark(&dn->mark);
	fsnotify_listener_unlock(dnotify_listener);
	if (lost_race && added)
		fsnotify_free_mark(&dn->mark);
	if (found)
		fsnotify_put_mark(found);
	// Gives up the reference from fsnotify_mark_setup. If an existing mark was found, fresh was
	// never attached and this put disposes of it.
	fsnotify_put_mark(&fresh->mark);
	if (!linked)
		kmem_cache_free(request_cache, r);
	return 0;
}

} // extern "C"

static int dnotify_initcall(void)
{
	cache_create_args a = {}, b = {};
	request_cache = __kmem_cache_create_args("dnotify_struct", sizeof(dnotify_request_rec), &a,
						 SLABF_PANIC);
	mark_cache =
	    __kmem_cache_create_args("dnotify_mark", sizeof(dnotify_mark), &b, SLABF_PANIC);
	dnotify_listener = fsnotify_listener_create(&dnotify_ops, 0);
	// The other functions use the listener without an error check, so a failure has to stop the
	// boot here.
	if (is_error_ptr(dnotify_listener))
		panic("unable to allocate fsnotify group for dnotify\n");
	(void)sysctl_register_init_table("fs", dnotify_sysctls, "dnotify_sysctls", 1);
	return 0;
}
fs_initcall(dnotify_initcall);
