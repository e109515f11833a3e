/*
 * The settings tree: tables registered as headers in directories of a
 * set, directories made on the way, the table checks, link entries that
 * let the shared tree reach namespace sets, registration references whose
 * last drop waits until no access is running, and the read and write of
 * one entry as the /proc/sys files do them. One spin lock guards every
 * tree and counter; it is never held across an allocation, a wait or a
 * value handler.
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "proc_sysctl_internal.h"

// Keeps registered tables in red-black trees sorted by name, one tree per directory, and finds,
// lists, checks and transfers their entries. Registration walks a path with get_subdir and ends in
// insert_header. A table of another set than the shared one can also get links there, which
// sysctl_lookup_in follows into the caller's own set. Lookups and iteration hand out an entry with
// a use of its header, given back through sysctl_head_unuse. The tree helpers expect sysctl_lock
// held, and some release it on the way, so an earlier lookup may no longer hold after them.
constinit spinlock sysctl_lock = __SPIN_LOCK_UNLOCKED(sysctl_lock);

namespace
{

/* The table of a set's top directory: one entry with an empty name. */
const sysctl_table_entry root_table[1] = {
    {"", nullptr, 0, MODE_DIR | 0555, nullptr, nullptr, nullptr, nullptr}};
/* The marker table of permanently empty directories: no entries. */
const sysctl_table_entry empty_dir_marker[1] = {};

/* A registration in progress that nobody waits for. */
completion *const REMOVAL_UNUSED = reinterpret_cast<completion *>(1);

bool shared_root_ready;

// sysctl_set_init zeroes the whole set, tree included, so a second run would lose the directories
// registered by then; the flag is what stops it.
void shared_root_init(void)
{
	if (!shared_root_ready) {
		sysctl_set_init(&sysctl_table_root.default_set, &sysctl_table_root, nullptr);
		shared_root_ready = true;
	}
}

// Names need not end at their length, since a path component is passed as pointer and length. The
// common prefix decides first, then the shorter name sorts first: "net" against "netfilter" is
// equal over 3 bytes and gives -1.
int namecmp(const char *a, size_t alen, const char *b, size_t blen)
{
	size_t n = alen < blen ? alen : blen;
	int c = memcmp(a, b, n);
	if (c)
		return c;
	return alen < blen ? -1 : alen > blen ? 1 : 0;
}

void init_header(sysctl_table_header *head, sysctl_root *root, sysctl_set *set, sysctl_node *nodes,
		 const sysctl_table_entry *table, int count)
{
	head->entries = table;
	head->table_arg = table;
	head->entry_count = count;
	// Three counts with different ends: active_users delays a removal while accesses run, reg_refs
	// reaching zero starts the removal, and mem_refs reaching zero frees the header after an RCU
	// grace period.
	head->active_users = 0;
	head->mem_refs = 1;
	head->reg_refs = 1;
	head->removal = nullptr;
	head->root = root;
	head->set = set;
	head->parent_dir = nullptr;
	head->nodes = nodes;
	head->inode_list.first = nullptr;
	head->kind = table == empty_dir_marker ? 1 : 0;
	// nodes runs parallel to entries, so a node found in a tree gives its entry by index: node -
	// head->nodes. The back pointer set here is what leads from the node to its header.
	for (int i = 0; nodes && i < count; i++)
		nodes[i].header = head;
}

const sysctl_table_entry *find_entry(sysctl_table_header **phead, sysctl_directory *dir,
				     const char *name, size_t len)
{
	rbtree_node *rb = dir->entries.node;
	while (rb) {
		sysctl_node *node = rb_entry(rb, sysctl_node, link);
		sysctl_table_header *head = node->header;
		const sysctl_table_entry *e = &head->entries[node - head->nodes];
		int c = namecmp(name, len, e->procname, strlen(e->procname));
		if (c < 0) {
			rb = rb->left;
		} else if (c > 0) {
			rb = rb->right;
		} else {
			*phead = head;
			return e;
		}
	}
	return nullptr;
}

// parent_dir must be set before the call, because the tree is reached through it. Several tables
// may share a directory but not a name; a duplicate leaves the tree as it was and gives -EEXIST.
int insert_entry(sysctl_table_header *head, const sysctl_table_entry *entry)
{
	sysctl_directory *dir = head->parent_dir;
	sysctl_node *node = &head->nodes[entry - head->entries];
	rbtree_node **link = &dir->entries.node, *up = nullptr;
	size_t len = strlen(entry->procname);
	while (*link) {
		sysctl_node *pos = rb_entry(*link, sysctl_node, link);
		const sysctl_table_entry *e = &pos->header->entries[pos - pos->header->nodes];
		int c = namecmp(entry->procname, len, e->procname, strlen(e->procname));
		up = *link;
		if (c < 0) {
			link = &(*link)->left;
		} else if (c > 0) {
			link = &(*link)->right;
		} else {
			_printk(KERN_ERR "sysctl duplicate entry: ");
			sysctl_print_dir(head->parent_dir);
			_printk(KERN_CONT "%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(&node->link, up, link);
	rb_insert_color(&node->link, &dir->entries);
	return 0;
}

void erase_entry(sysctl_table_header *head, const sysctl_table_entry *entry)
{
	rb_erase(&head->nodes[entry - head->entries].link, &head->parent_dir->entries);
}

bool is_dir_entry(const sysctl_table_entry *e)
{
	return (e->mode & MODE_TYPE) == MODE_DIR;
}

bool is_link_entry(const sysctl_table_entry *e)
{
	return (e->mode & MODE_TYPE) == MODE_LINK;
}

// Valid only for the header embedded in a sysctl_directory, so callers test is_dir_entry on the
// found entry first.
sysctl_directory *dir_of_header(sysctl_table_header *head)
{
	return record_of(head, sysctl_directory, header);
}

void header_free_rcu(rcu_callback *r)
{
	kfree(record_of(r, sysctl_table_header, rcu));
}

/* The directory of the shared set that corresponds to dir; null when a step is missing. */
sysctl_directory *xlate_dir(sysctl_set *set, sysctl_directory *dir)
{
	// The top directory maps to the top of the given set, which ends the recursion. Below it the
	// parent is mapped first: for net/ipv4, "net" is found under the top and then "ipv4" under
	// that result. A link standing at a step counts as missing.
	if (!dir->header.parent_dir)
		return &set->dir;
	sysctl_directory *parent = xlate_dir(set, dir->header.parent_dir);
	if (!parent)
		return nullptr;
	const char *name = dir->header.entries[0].procname;
	sysctl_table_header *head;
	const sysctl_table_entry *e = find_entry(&head, parent, name, strlen(name));
	if (!e || !is_dir_entry(e))
		return nullptr;
	return dir_of_header(head);
}

// True when each name of head already stands in dir, either as a directory on both sides or as a
// link to the same root. A header without entries passes too, so nothing is allocated for the
// empty-directory marker.
bool links_present(sysctl_directory *dir, sysctl_table_header *head, sysctl_root *link_root)
{
	for (int i = 0; i < head->entry_count; i++) {
		const sysctl_table_entry *e = &head->entries[i];
		sysctl_table_header *other;
		const sysctl_table_entry *link =
		    find_entry(&other, dir, e->procname, strlen(e->procname));
		if (!link)
			return false;
		/* A directory of another set of the same root may stand as a link already. */
		if (is_dir_entry(e) && is_dir_entry(link))
			continue;
		if (!(is_link_entry(link) && link->data == link_root))
			return false;
	}
	return true;
}

int insert_header(sysctl_directory *dir, sysctl_table_header *head);

/* The links of a namespace set's header in the shared tree; the lock held. */
int insert_links(sysctl_table_header *head) NO_THREAD_SAFETY_ANALYSIS
{
	sysctl_set *shared = &sysctl_table_root.default_set;
	if (head->set == shared)
		return 0;
	// A missing counterpart is no error. If the shared tree has a link where this set has a
	// directory, that link already leads a lookup into the set, and what lies below it needs no
	// links of its own.
	sysctl_directory *core = xlate_dir(shared, head->parent_dir);
	if (!core)
		return 0;
	if (links_present(core, head, head->root)) {
		for (int i = 0; i < head->entry_count; i++) {
			sysctl_table_header *other;
			const char *name = head->entries[i].procname;
			(void)find_entry(&other, core, name, strlen(name));
			other->reg_refs++;
		}
		return 0;
	}
	// Keeps core registered while the lock is released for the allocation, which may sleep.
	core->header.reg_refs++;
	spin_unlock(&sysctl_lock);
	/* One block: header, nodes, entries, then the names. */
	size_t names = 0;
	for (int i = 0; i < head->entry_count; i++)
		names += strlen(head->entries[i].procname) + 1;
	int n = head->entry_count;
	size_t size = sizeof(sysctl_table_header) + n * sizeof(sysctl_node) +
		      (n + 1) * sizeof(sysctl_table_entry) + names;
	auto *links = static_cast<sysctl_table_header *>(kzalloc(size, GFP_KERNEL));
	spin_lock(&sysctl_lock);
	int err = -ENOMEM;
	if (links) {
		auto *nodes = reinterpret_cast<sysctl_node *>(links + 1);
		auto *entries = reinterpret_cast<sysctl_table_entry *>(nodes + n);
		char *text = reinterpret_cast<char *>(entries + n + 1);
		for (int i = 0; i < n; i++) {
			size_t len = strlen(head->entries[i].procname) + 1;
			memcpy(text, head->entries[i].procname, len);
			entries[i].procname = text;
			entries[i].mode = MODE_LINK | 0777;
			entries[i].data = head->root;
			text += len;
		}
		init_header(links, &sysctl_table_root, shared, nodes, entries, n);
		// Another registration may have added the same links while the lock was free. The new
		// block is then discarded and the standing links are referenced instead.
		if (links_present(core, head, head->root)) {
			kfree(links);
			err = 0;
			for (int i = 0; i < n; i++) {
				sysctl_table_header *other;
				const char *name = head->entries[i].procname;
				(void)find_entry(&other, core, name, strlen(name));
				other->reg_refs++;
			}
		} else {
			// The link header belongs to the shared set, so the insert_links call nested in here
			// returns at once and the recursion goes no deeper.
			err = insert_header(core, links);
			if (err)
				kfree(links);
		}
	}
	sysctl_drop_registration(&core->header);
	return err;
}

void drop_links(sysctl_table_header *head) NO_THREAD_SAFETY_ANALYSIS
{
	sysctl_set *shared = &sysctl_table_root.default_set;
	// Also ends a recursion: dropping a link header below comes back here through
	// sysctl_drop_registration, this time with a header of the shared set.
	if (head->set == shared)
		return;
	sysctl_directory *core = xlate_dir(shared, head->parent_dir);
	if (!core)
		return;
	for (int i = 0; i < head->entry_count; i++) {
		const char *name = head->entries[i].procname;
		sysctl_table_header *link_head;
		const sysctl_table_entry *link = find_entry(&link_head, core, name, strlen(name));
		if (link && ((is_dir_entry(&head->entries[i]) && is_dir_entry(link)) ||
			     (is_link_entry(link) && link->data == head->root))) {
			sysctl_drop_registration(link_head);
		} else {
			_printk(KERN_ERR "sysctl link missing during unregister: ");
			sysctl_print_dir(head->parent_dir);
			_printk(KERN_CONT "%s\n", name);
		}
	}
}

// Called with the lock held, though insert_links may release it for a time. On success head owns a
// registration reference on dir; on failure that reference, the links and the read-only mark are
// taken back, and head itself is left for the caller to free.
int insert_header(sysctl_directory *dir, sysctl_table_header *head)
{
	if (dir->header.kind == 1)
		return -EROFS;
	bool made_empty = false;
	if (head->kind == 1) {
		if (dir->entries.node)
			return -EINVAL;
		dir->header.kind = 1;
		made_empty = true;
	}
	dir->header.reg_refs++;
	head->parent_dir = dir;
	int err = insert_links(head);
	if (err)
		goto fail_links;
	for (int i = 0; i < head->entry_count; i++) {
		err = insert_entry(head, &head->entries[i]);
		if (err) {
			// Erases only what was linked: if entry 2 is the duplicate, the loop takes out entries
			// 1 and 0 and leaves 2 alone, whose node never entered the tree.
			while (i-- > 0)
				erase_entry(head, &head->entries[i]);
			drop_links(head);
			goto fail_links;
		}
	}
	return 0;
fail_links:
	if (made_empty)
		dir->header.kind = 0;
	head->parent_dir = nullptr;
	sysctl_drop_registration(&dir->header);
	return err;
}

// Entered and left with the lock held, but releases it and may sleep in between. Setting removal
// first turns new uses away, so active_users can only fall while this waits.
void start_unregistering(sysctl_table_header *p) NO_THREAD_SAFETY_ANALYSIS
{
	if (p->active_users) {
		completion wait;
		completion_init(&wait);
		p->removal = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
	} else {
		p->removal = REMOVAL_UNUSED;
		spin_unlock(&sysctl_lock);
	}
	/* The cached dentries of its /proc inodes go. */
	sysctl_inodes_invalidate(p);
	// Erasing comes after the wait because sysctl_next_entry steps on from the node of an entry in
	// use, which must still be linked. Taking the lock also keeps the completion on this stack
	// alive until sysctl_head_unuse, which signals it under the lock, is done with it.
	spin_lock(&sysctl_lock);
	for (int i = 0; i < p->entry_count; i++)
		erase_entry(p, &p->entries[i]);
}

// A directory carries a one-entry table with its own name, which is linked into the parent's tree;
// its children go into its own entries tree. Directory, node, table and name share one allocation.
// It may sleep, so the lock must not be held.
sysctl_directory *new_dir(sysctl_set *set, const char *name, size_t len)
{
	size_t size = sizeof(sysctl_directory) + sizeof(sysctl_node) +
		      2 * sizeof(sysctl_table_entry) + len + 1;
	auto *dir = static_cast<sysctl_directory *>(kzalloc(size, GFP_KERNEL));
	if (!dir)
		return nullptr;
	auto *node = reinterpret_cast<sysctl_node *>(dir + 1);
	auto *entry = reinterpret_cast<sysctl_table_entry *>(node + 1);
	char *copy = reinterpret_cast<char *>(entry + 2);
	memcpy(copy, name, len);
	copy[len] = 0;
	entry->procname = copy;
	entry->mode = MODE_DIR | 0555;
	init_header(&dir->header, set->dir.header.root, set, node, entry, 1);
	return dir;
}

/* The subdirectory name of dir, made when missing, with a registration reference. */
sysctl_directory *get_subdir(sysctl_directory *dir, const char *name,
			     size_t len) NO_THREAD_SAFETY_ANALYSIS
{
	// Uses up the caller's registration reference on dir, on failure as well, and returns one on
	// the subdirectory in its place.
	sysctl_set *set = dir->header.set;
	sysctl_directory *subdir = nullptr, *fresh = nullptr;
	sysctl_table_header *head;
	int err;
	/* Looked up again after the allocation, which drops the lock. */
	for (int pass = 0; pass < 2; pass++) {
		const sysctl_table_entry *e = find_entry(&head, dir, name, len);
		if (e && !is_dir_entry(e)) {
			err = -ENOTDIR;
			goto failed;
		}
		if (e) {
			subdir = dir_of_header(head);
			goto found;
		}
		if (pass)
			break;
		spin_unlock(&sysctl_lock);
		fresh = new_dir(set, name, len);
		spin_lock(&sysctl_lock);
		err = -ENOMEM;
		if (!fresh)
			goto failed;
	}
	err = insert_header(dir, &fresh->header);
	if (err)
		goto failed;
	/* The walk's reference below; the creation's one goes at the end. */
	subdir = fresh;
found:
	subdir->header.reg_refs++;
	goto out;
failed:
	_printk(KERN_ERR "sysctl could not get directory: ");
	sysctl_print_dir(dir);
	_printk(KERN_CONT "%*.*s %ld\n", int(len), int(len), name, long(err));
	subdir = error_ptr<sysctl_directory>(err);
out:
	sysctl_drop_registration(&dir->header);
	// A new directory starts with one reference and the walk adds a second, so this drop leaves
	// one. If somebody else made the directory in the meantime, fresh was never linked, falls to
	// zero here and is freed.
	if (fresh)
		sysctl_drop_registration(&fresh->header);
	return subdir;
}

__printf(3, 4) int check_failed(const char *path, const sysctl_table_entry *e, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	format_with_args fa = {fmt, &args};
	_printk(KERN_ERR "sysctl table check failed: %s/%s %pV\n", path,
		e->procname ? e->procname : "", &fa);
	va_end(args);
	return -EINVAL;
}

bool handler_is(const sysctl_table_entry *e, sysctl_handler h)
{
	return e->proc_handler == h;
}

int check_table(const char *path, sysctl_table_header *head)
{
	// A failed check does not end the loop, so one attempt logs the problems of the whole table
	// before it is refused.
	int err = 0;
	for (int i = 0; i < head->entry_count; i++) {
		const sysctl_table_entry *e = &head->entries[i];
		if (!e->procname)
			err |= check_failed(path, e, "procname is null");
		/* The handlers whose value and length registration checks (no tick handlers yet).
		 */
		const sysctl_handler known[] = {proc_dostring,         proc_dobool,
						proc_dointvec,         proc_douintvec,
						proc_douintvec_minmax, proc_dointvec_minmax,
						proc_dou8vec_minmax,   proc_doulongvec_minmax};
		bool is_known = false;
		for (sysctl_handler h : known)
			is_known |= e->proc_handler == h;
		if (is_known) {
			if (!e->data)
				err |= check_failed(path, e, "No data");
			else if (!e->maxlen)
				err |= check_failed(path, e, "No maxlen");
			else if ((handler_is(e, proc_douintvec) ||
				  handler_is(e, proc_douintvec_minmax)) &&
				 e->maxlen != int(sizeof(unsigned)))
				err |= check_failed(path, e, "array not allowed");
			else if (handler_is(e, proc_dou8vec_minmax)) {
				// The limits are read as u32 although the value is a single byte, so 255 passes
				// and 256 is refused.
				if (e->maxlen != 1)
					err |= check_failed(path, e, "array not allowed");
				if (e->range_min && *static_cast<const u32 *>(e->range_min) > 255)
					err |= check_failed(path, e,
							    "range value too large for "
							    "proc_dou8vec_minmax");
				if (e->range_max && *static_cast<const u32 *>(e->range_max) > 255)
					err |= check_failed(path, e,
							    "range value too large for "
							    "proc_dou8vec_minmax");
			} else if (handler_is(e, proc_dobool) && e->maxlen != 1)
				err |= check_failed(path, e, "array not allowed");
		}
		if (!e->proc_handler)
			err |= check_failed(path, e, "No proc_handler");
		// The mask covers the bits outside 0666: 0644 leaves nothing and passes, 0755 leaves 0111
		// and fails. File type bits fail as well, so directory and link entries come only from
		// new_dir and insert_links, which bypass this check.
		if (e->mode & 0xfe49)
			err |= check_failed(path, e, "bogus .mode 0%o", unsigned(e->mode));
	}
	return err ? -EINVAL : 0;
}

} // namespace

// Both callbacks are null here, so lookups use default_set and an entry's own mode applies
// unchanged.
sysctl_root sysctl_table_root = {};

extern "C" {

// Prints from the top down through the recursion. The top's name is empty, so the directory
// net/ipv4 comes out as "/net/ipv4/".
void sysctl_print_dir(sysctl_directory *dir)
{
	if (dir->header.parent_dir)
		sysctl_print_dir(dir->header.parent_dir);
	_printk(KERN_CONT "%s/", dir->header.entries[0].procname);
}

// Needs the lock, which start_unregistering may release while it sleeps. A header that reaches
// zero gives up the reference it held on its parent, so the loop climbs: removing the only table
// under a/b takes out b and then a, if nothing else is in them.
void sysctl_drop_registration(sysctl_table_header *header) NO_THREAD_SAFETY_ANALYSIS
{
	while (header) {
		sysctl_directory *parent = header->parent_dir;
		if (--header->reg_refs)
			return;
		if (parent) {
			drop_links(header);
			start_unregistering(header);
		}
		if (!--header->mem_refs)
			call_rcu(&header->rcu, header_free_rcu);
		header = parent ? &parent->header : nullptr;
	}
}

// For callers without the lock. It drops only the hold on the memory and does not touch the
// registration.
void sysctl_head_mem_put(sysctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	bool last = !--head->mem_refs;
	spin_unlock(&sysctl_lock);
	if (last)
		call_rcu(&head->rcu, header_free_rcu);
}

bool sysctl_head_use(sysctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	bool ok = !head->removal;
	if (ok)
		head->active_users++;
	spin_unlock(&sysctl_lock);
	return ok;
}

void sysctl_head_unuse(sysctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	// The last user wakes the remover. REMOVAL_UNUSED is a marker and not a real completion, so it
	// must not be passed to complete.
	if (!--head->active_users && head->removal && head->removal != REMOVAL_UNUSED)
		complete(head->removal);
	spin_unlock(&sysctl_lock);
}

bool sysctl_head_removing(const sysctl_table_header *head)
{
	// Read without the lock: a false answer may be out of date at once, so code about to touch the
	// entry needs sysctl_head_use instead.
	return load_once(head->removal) != nullptr;
}

sysctl_set *sysctl_set_for_caller(sysctl_root *root)
{
	return root->set_for_caller ? root->set_for_caller(root) : &root->default_set;
}

const sysctl_table_entry *sysctl_lookup_in(sysctl_directory *dir, const char *name, size_t len,
					   sysctl_table_header **phead)
{
	spin_lock(&sysctl_lock);
	sysctl_table_header *head = nullptr;
	const sysctl_table_entry *e = find_entry(&head, dir, name, len);
	if (e && head->removal)
		e = nullptr;
	// Counted under the same hold of the lock as the search, so no removal can begin between
	// finding the entry and using it.
	if (e)
		head->active_users++;
	spin_unlock(&sysctl_lock);
	if (e && is_link_entry(e)) {
		/* Followed into the caller's own set of the link's root. */
		auto *root = static_cast<sysctl_root *>(e->data);
		sysctl_set *set = sysctl_set_for_caller(root);
		spin_lock(&sysctl_lock);
		// The link's directory is looked up by name in the caller's set: a link "foo" in the
		// shared net leads to "foo" in that set's net. The use on the link header is kept until
		// the search is over, because its parent_dir is still needed.
		sysctl_directory *target = xlate_dir(set, head->parent_dir);
		sysctl_table_header *real = nullptr;
		const sysctl_table_entry *found =
		    target ? find_entry(&real, target, name, len) : nullptr;
		if (found && real->removal)
			found = nullptr;
		if (found)
			real->active_users++;
		spin_unlock(&sysctl_lock);
		sysctl_head_unuse(head);
		head = real;
		e = found;
	}
	*phead = e ? head : nullptr;
	return e;
}

int sysctl_permission_check(sysctl_table_header *head, const sysctl_table_entry *e, int mask)
{
	// Exactly one permission class applies, judged against user and group 0: with mode 0644,
	// effective uid 0 may read and write, while others may only read.
	unsigned mode = unsigned(sysctl_entry_mode(head, e));
	const cred *c = current_cred();
	if (!c->euid.val)
		mode >>= 6;
	else if (in_egroup_p({0}))
		mode >>= 3;
	if ((unsigned(mask) & (PERM_READ | PERM_WRITE | PERM_EXEC) & ~mode & 7) != 0)
		return -EACCES;
	return 0;
}

sysctl_directory *sysctl_dir_of(sysctl_table_header *head)
{
	return dir_of_header(head);
}

namespace
{
/* From rb on: the first entry whose header can be used (its use taken), or null. */
const sysctl_table_entry *first_usable(rbtree_node *rb, sysctl_table_header **phead)
    REQUIRES(sysctl_lock)
{
	// Entries of headers under removal are still linked and have to be skipped, since their
	// remover counts on no new uses.
	for (; rb; rb = rb_next(rb)) {
		sysctl_node *node = rb_entry(rb, sysctl_node, link);
		sysctl_table_header *head = node->header;
		if (head->removal)
			continue;
		head->active_users++;
		*phead = head;
		return &head->entries[node - head->nodes];
	}
	return nullptr;
}
} // namespace

const sysctl_table_entry *sysctl_first_entry(sysctl_directory *dir, sysctl_table_header **phead)
{
	spin_lock(&sysctl_lock);
	const sysctl_table_entry *e = first_usable(rb_first(&dir->entries), phead);
	spin_unlock(&sysctl_lock);
	return e;
}

const sysctl_table_entry *sysctl_next_entry(const sysctl_table_entry *e,
					    sysctl_table_header **phead)
{
	sysctl_table_header *head = *phead;
	spin_lock(&sysctl_lock);
	const sysctl_table_entry *next =
	    first_usable(rb_next(&head->nodes[e - head->entries].link), phead);
	spin_unlock(&sysctl_lock);
	// The old use goes only after the step, as it keeps the current node in the tree. At the end
	// of the directory the result is null and no use is left for the caller to give back.
	sysctl_head_unuse(head);
	return next;
}

sysctl_directory *sysctl_shared_top(void)
{
	shared_root_init();
	return &sysctl_table_root.default_set.dir;
}

void sysctl_set_init(sysctl_set *set, sysctl_root *root, int (*visible_to_caller)(sysctl_set *))
{
	memset(set, 0, sizeof(*set));
	set->visible_to_caller = visible_to_caller;
	// The top is in no tree and needs no node. The registration reference it starts with keeps it
	// when the last table leaves.
	init_header(&set->dir.header, root, set, nullptr, root_table, 1);
}

void sysctl_set_retire(sysctl_set *set)
{
	// Only warns, so the owner must have unregistered the set's tables before.
	WARN_ON(set->dir.entries.node);
}

void sysctl_notify_pollers(sysctl_poll_record *record)
{
	if (!record)
		return;
	// Raised before the wake-up, so that a woken poller already sees the new count.
	atomic_inc(&record->event);
	__wake_up(&record->wait, TASK_INTERRUPTIBLE, 1, nullptr);
}

// The table is not copied: the header points to the caller's array, which must stay in place as
// long as the registration does. Failures return null, with the cause at most in the log.
sysctl_table_header *sysctl_register_table_in_set(sysctl_set *set, const char *path,
						  const sysctl_table_entry *table, size_t count)
{
	// Needed for other sets too, because insert_links searches the shared tree for them.
	shared_root_init();
	size_t size = sizeof(sysctl_table_header) + count * sizeof(sysctl_node);
	auto *header = static_cast<sysctl_table_header *>(kzalloc(size, GFP_KERNEL_ACCOUNT));
	if (!header)
		return nullptr;
	init_header(header, set->dir.header.root, set, reinterpret_cast<sysctl_node *>(header + 1),
		    table, int(count));
	if (check_table(path, header)) {
		kfree(header);
		return nullptr;
	}
	spin_lock(&sysctl_lock);
	sysctl_directory *dir = &set->dir;
	// This reference moves down the path with each get_subdir call. Repeated and trailing slashes
	// are skipped, so "net//ipv4/" visits "net" and "ipv4".
	dir->header.reg_refs++;
	spin_unlock(&sysctl_lock);
	for (const char *name = path; *name;) {
		if (*name == '/') {
			name++;
			continue;
		}
		size_t len = strcspn(name, "/");
		spin_lock(&sysctl_lock);
		dir = get_subdir(dir, name, len);
		spin_unlock(&sysctl_lock);
		if (is_error_ptr(dir)) {
			kfree(header);
			return nullptr;
		}
		name += len;
	}
	spin_lock(&sysctl_lock);
	int err = insert_header(dir, header);
	// Ends the walk's reference whether or not the insertion worked, since insert_header takes one
	// of its own. After a failure this can remove directories that were made only for this path.
	sysctl_drop_registration(&dir->header);
	spin_unlock(&sysctl_lock);
	if (err) {
		kfree(header);
		return nullptr;
	}
	return header;
}

sysctl_table_header *register_sysctl_sz(const char *path, const sysctl_table_entry *table,
					size_t count)
{
	shared_root_init();
	return sysctl_register_table_in_set(&sysctl_table_root.default_set, path, table, count);
}

// The marker table turns the directory at path read-only for registration: insert_header answers
// -EROFS there from then on. It fails if the directory already has entries.
sysctl_table_header *sysctl_register_empty_dir(const char *path)
{
	return register_sysctl_sz(path, empty_dir_marker, 0);
}

// May sleep until running accesses end, so the caller must not hold a spin lock or a use of this
// header, for which it would wait forever.
void unregister_sysctl_table(sysctl_table_header *header)
{
	if (!header)
		return;
	spin_lock(&sysctl_lock);
	sysctl_drop_registration(header);
	spin_unlock(&sysctl_lock);
}

sysctl_table_header *sysctl_register_init_table(const char *path, const sysctl_table_entry *table,
						const char *table_name, size_t count)
{
	sysctl_table_header *h = register_sysctl_sz(path, table, count);
	if (!h)
		_printk(KERN_ERR "failed when register_sysctl_sz %s to %s\n", table_name, path);
	return h;
}

// On success the caller owns a use of *phead; on null there is none to give back. An empty path,
// or one of slashes alone, gives null.
const sysctl_table_entry *sysctl_walk(const char *path, sysctl_table_header **phead)
{
	sysctl_directory *dir = sysctl_shared_top();
	sysctl_table_header *head = nullptr;
	const sysctl_table_entry *e = nullptr;
	for (const char *name = path; *name;) {
		if (*name == '/') {
			name++;
			continue;
		}
		size_t len = strcspn(name, "/");
		if (e) {
			if (!is_dir_entry(e)) {
				sysctl_head_unuse(head);
				return nullptr;
			}
			dir = dir_of_header(head);
		}
		sysctl_table_header *next;
		const sysctl_table_entry *found = sysctl_lookup_in(dir, name, len, &next);
		// The parent's use is held until the child has been looked up, because dir lies inside the
		// parent's header.
		if (head)
			sysctl_head_unuse(head);
		if (!found)
			return nullptr;
		head = next;
		e = found;
		name += len;
	}
	if (!e)
		return nullptr;
	*phead = head;
	return e;
}

const sysctl_table_entry *sysctl_entry_find(const char *path)
{
	sysctl_table_header *head;
	const sysctl_table_entry *e = sysctl_walk(path, &head);
	// The use is given back before returning, so the entry can be relied on only while its table
	// stays registered.
	if (e)
		sysctl_head_unuse(head);
	return e;
}

int sysctl_entry_mode(sysctl_table_header *head, const sysctl_table_entry *e)
{
	sysctl_root *root = head->root;
	return root && root->mode_for_caller ? root->mode_for_caller(head, e) : e->mode;
}

// The use taken first keeps the header from being removed while the handler runs, which may sleep.
// Each step sets its error code beforehand, and once the use is held every way out passes through
// the label that frees the buffer and ends it.
ssize_t sysctl_entry_transfer(sysctl_table_header *head, const sysctl_table_entry *entry,
			      size_t count, s64 *pos, bool write, const sysctl_transfer *io)
{
	if (!sysctl_head_use(head))
		return -ENOENT;
	ssize_t ret = -EPERM;
	char *kbuf = nullptr;
	size_t len = count;
	if (sysctl_permission_check(head, entry, write ? PERM_WRITE : PERM_READ))
		goto out;
	ret = -EINVAL;
	if (!entry->proc_handler)
		goto out;
	ret = -ENOMEM;
	if (count >= 0x400000)
		goto out;
	kbuf = static_cast<char *>(kvmalloc(count + 1, GFP_KERNEL | __GFP_ZERO));
	if (!kbuf)
		goto out;
	ret = -EFAULT;
	if (write && !io->copy_in(io->arg, kbuf, count))
		goto out;
	// The allocation has one byte more than count, so a handler can treat written data as a
	// terminated string.
	kbuf[count] = 0;
	ret = entry->proc_handler(entry, write, kbuf, &len, pos);
	if (ret)
		goto out;
	ret = -EFAULT;
	if (!write && !io->copy_out(io->arg, kbuf, len))
		goto out;
	// The handler may shorten len: a read with count 4096 for which it sets 2 returns 2.
	ret = ssize_t(len < count ? len : count);
out:
	kvfree(kbuf);
	sysctl_head_unuse(head);
	return ret;
}

namespace
{
struct kernel_buffer {
	char *buf;
};

bool copy_from_kernel_buffer(void *arg, char *to, size_t count)
{
	memcpy(to, static_cast<kernel_buffer *>(arg)->buf, count);
	return true;
}

bool copy_to_kernel_buffer(void *arg, const char *from, size_t count)
{
	memcpy(static_cast<kernel_buffer *>(arg)->buf, from, count);
	return true;
}
} // namespace

// The same path for a buffer in kernel memory, with the caller's permissions still checked. The
// copies cannot fail, so buf must really hold count bytes.
ssize_t sysctl_entry_rw(sysctl_table_header *head, const sysctl_table_entry *entry, char *buf,
			size_t count, s64 *pos, bool write)
{
	kernel_buffer kb = {buf};
	const sysctl_transfer io = {copy_from_kernel_buffer, copy_to_kernel_buffer, &kb};
	return sysctl_entry_transfer(head, entry, count, pos, write, &io);
}
}
