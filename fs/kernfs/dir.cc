/*
 * The node tree: creation, sibling order by (hash, tag, name), cyclic ids
 * with generations, activation, plain and active references, removal that
 * drains running operations, self-removal, renaming and path formatting.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/mm_helpers.h>
#include <norva/nsproxy.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>

#include "kernfs_internal.h"

namespace
{

kmem_cache *node_cache;
kmem_cache *attrs_cache;
/* Parent changes (taken with interrupts off), and the id allocator. */
constinit spinlock parent_lock = __SPIN_LOCK_UNLOCKED(parent_lock);
constinit spinlock id_lock = __SPIN_LOCK_UNLOCKED(id_lock);

kernfs_node *node_of(rbtree_node *rb)
{
	return rb ? rb_entry(rb, kernfs_node, sibling_link) : nullptr;
}

// Follows first children down to a node without any, which may be pos itself. Only a directory has
// a child tree, so any other type ends the descent.
kernfs_node *leftmost_descendant(kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		rbtree_node *rb = rb_first(&pos->dir.child_tree);
		if (!rb)
			return pos;
		pos = node_of(rb);
	}
}

/* Post-order walk below (and ending at) root. */
kernfs_node *next_descendant_post(kernfs_node *pos, kernfs_node *root)
{
	if (!pos)
		return leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	// Children come before their parent: for a root with children a (holding x) and b, the order
	// is x, a, b, root.
	rbtree_node *rb = rb_next(&pos->sibling_link);
	if (rb)
		return leftmost_descendant(node_of(rb));
	return pos->parent;
}

// The single ordering of the child trees. Insertion and the lookups must agree on it, or a linked
// node could not be found again; the name decides when hash and tag are equal.
int node_compare(u32 hash, const char *name, const namespace_common *tag, const kernfs_node *kn)
{
	if (hash != kn->hash)
		return hash < kn->hash ? -1 : 1;
	u64 a = kernfs_tag_id(tag), b = kernfs_tag_id(kn->ns_tag);
	if (a != b)
		return a < b ? -1 : 1;
	return strcmp(name, kn->name);
}

bool tag_presence_ok(const kernfs_node *parent, const char *name, const namespace_common *tag)
{
	bool ns = kernfs_ns_enabled(parent);
	if (ns == (tag != nullptr))
		return true;
	WARN(1, "kernfs: ns %s in '%s' for '%s'\n", ns ? "required" : "invalid", parent->name,
	     name);
	return false;
}

kernfs_time time_now(void)
{
	timespec64 ts;
	ktime_get_real_ts64(&ts);
	return {ts.tv_sec, u32(ts.tv_nsec)};
}

// Runs after a grace period, so RCU readers still looking at the node or its name have finished.
// kfree_const is needed because kstrdup_const may return a constant string without copying it.
void node_free_rcu(rcu_callback *head)
{
	kernfs_node *kn = record_of(head, kernfs_node, rcu);
	kfree_const(kn->name);
	if (kn->attrs)
		kmem_cache_free(attrs_cache, kn->attrs);
	kmem_cache_free(node_cache, kn);
}

void hierarchy_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, kernfs_hierarchy, rcu));
}

/* Allocates the next number cyclically from 1; the id (generation, number) or an error. */
s64 id_alloc(kernfs_hierarchy *root, kernfs_node *kn)
{
	spin_lock(&id_lock);
	// Number 0 is not handed out: after 0xffffffff the sum wraps to 0 and 1 is taken instead.
	u32 next = root->last_number + 1 ? root->last_number + 1 : 1;
	int err = idr_alloc_at(&root->ids, kn, &next, 0xffffffffu, GFP_ATOMIC);
	if (err == -ENOSPC && next != 1) {
		next = 1;
		err = idr_alloc_at(&root->ids, kn, &next, 0xffffffffu, GFP_ATOMIC);
	}
	if (err < 0) {
		spin_unlock(&id_lock);
		return err;
	}
	// The generation rises when the numbering starts over, so a reused number gives a new id.
	// After 9, number 10 keeps the generation and number 3 raises it. After 0xffffffff the sum
	// wraps to 0 and the first test cannot notice, hence the second.
	if (next < root->last_number + 1 || root->last_number == 0xffffffffu)
		root->generation++;
	root->last_number = next;
	u64 id = (u64(root->generation) << 32) | next;
	spin_unlock(&id_lock);
	return s64(id);
}

void id_free(kernfs_hierarchy *root, kernfs_node *kn)
{
	spin_lock(&id_lock);
	(void)idr_remove(&root->ids, kernfs_id_number(kn->id));
	spin_unlock(&id_lock);
}

// Needs kernfs_rwsem held for writing. The link is cleared at the end because remove_locked takes
// an empty link as the sign that the node was already unlinked.
void unlink_sibling(kernfs_node *kn)
{
	kernfs_node *parent = kn->parent;
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		parent->dir.subdir_count--;
	parent->dir.revision++;
	up_write(&root->kernfs_iattr_rwsem);
	rb_erase(&kn->sibling_link, &parent->dir.child_tree);
	RB_CLEAR_NODE(&kn->sibling_link);
}

// Walks down to the empty slot for kn, or returns -EEXIST with nothing changed if an equal node is
// there. The hash, tag, name and parent of kn must be set beforehand, and kernfs_rwsem held for
// writing.
int link_sibling(kernfs_node *kn)
{
	kernfs_node *parent = kn->parent;
	rbtree_node **link = &parent->dir.child_tree.node, *up = nullptr;
	while (*link) {
		kernfs_node *pos = node_of(*link);
		int c = node_compare(kn->hash, kn->name, kn->ns_tag, pos);
		up = *link;
		if (c < 0)
			link = &pos->sibling_link.left;
		else if (c > 0)
			link = &pos->sibling_link.right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->sibling_link, up, link);
	rb_insert_color(&kn->sibling_link, &parent->dir.child_tree);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		parent->dir.subdir_count++;
	parent->dir.revision++;
	up_write(&root->kernfs_iattr_rwsem);
	return 0;
}

/* Makes the subtree's nodes usable; the hierarchy's rwsem is held for writing. */
void activate_subtree_locked(kernfs_node *kn)
{
	for (kernfs_node *pos = nullptr; (pos = next_descendant_post(pos, kn));) {
		// Set even on nodes that stay inactive, so that kernfs_set_visible knows later that a
		// hidden node is due to become active.
		pos->flags |= KERNFS_ACTIVATED;
		if (kernfs_active(pos) || (pos->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
			continue;
		WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->sibling_link));
		WARN_ON_ONCE(atomic_read(&pos->active_count) != KERNFS_INACTIVE_BIAS);
		// An inactive node without users stands at the bias, so this brings the count to 0, from
		// where kernfs_active_get may count up.
		atomic_sub(KERNFS_INACTIVE_BIAS, &pos->active_count);
	}
}

void touch_parent_times(kernfs_node *parent)
{
	if (parent && parent->attrs) {
		kernfs_time now = time_now();
		parent->attrs->mtime = now;
		parent->attrs->ctime = now;
	}
}

/* Waits until the node's active references are gone; both semaphores released meanwhile. */
void drain(kernfs_node *kn, bool supers_held) NO_THREAD_SAFETY_ANALYSIS
{
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	WARN_ON_ONCE(kernfs_active(kn));
	if (atomic_read(&kn->active_count) == KERNFS_INACTIVE_BIAS && !kernfs_open_files_busy(kn))
		return;
	// The operations waited for may need these semaphores themselves, so sleeping with them held
	// could deadlock. They are retaken with supers first, the same order as in
	// kernfs_remove_subtree. The tree may have changed meanwhile.
	up_write(&root->kernfs_rwsem);
	if (supers_held)
		up_read(&root->kernfs_supers_rwsem);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active_count) == KERNFS_INACTIVE_BIAS);
	if (kernfs_open_files_busy(kn))
		kernfs_open_files_drain(kn);
	if (supers_held)
		down_read(&root->kernfs_supers_rwsem);
	down_write(&root->kernfs_rwsem);
}

// Pushes the count below zero, which stops kernfs_active_get but keeps the number of users: 3
// users become the bias plus 3. The test prevents adding the bias twice.
void deactivate(kernfs_node *kn)
{
	if (kernfs_active(kn))
		atomic_add(KERNFS_INACTIVE_BIAS, &kn->active_count);
}

/* Removal with the supers semaphore (read) and the hierarchy semaphore (write) held. */
void remove_locked(kernfs_node *kn) NO_THREAD_SAFETY_ANALYSIS
{
	// A node with a parent but no sibling link was removed earlier. The root has no sibling link
	// to begin with, so its missing parent keeps it from being mistaken for one.
	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->sibling_link)))
		return;
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	// The whole subtree is closed before anything is drained, so that no new operation or child
	// gets in while drain lets go of the semaphores.
	for (kernfs_node *pos = nullptr; (pos = next_descendant_post(pos, kn));) {
		pos->flags |= KERNFS_REMOVING;
		deactivate(pos);
	}
	up_write(&root->kernfs_iattr_rwsem);

	kernfs_node *pos;
	do {
		pos = leftmost_descendant(kn);
		// Another remover may drop the base reference while drain has the semaphores released;
		// this one keeps pos valid until the end of the pass.
		kernfs_node_get_ref(pos);
		drain(pos, true);
		kernfs_node *parent = pos->parent;
		// Several removers can meet at one node. The one that still finds it linked unlinks it and
		// drops the base reference, so a child is released once.
		if (!parent || !RB_EMPTY_NODE(&pos->sibling_link)) {
			if (parent)
				unlink_sibling(pos);
			down_write(&root->kernfs_iattr_rwsem);
			kernfs_instances_unlink_node(pos);
			touch_parent_times(parent);
			up_write(&root->kernfs_iattr_rwsem);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

} // namespace

extern "C" {

u64 kernfs_tag_id(const namespace_common *tag)
{
	return tag ? tag->unique_id : 0;
}

// Mixes the tag id and the name into the first sort key of the child tree. The result stays within
// 2 to 0x7ffffffe: 0 becomes 2, 1 becomes 3 and 0x7fffffff becomes 0x7ffffffe.
u32 kernfs_name_hash(const char *name, const namespace_common *tag)
{
	u32 hash = u32(kernfs_tag_id(tag));
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
		hash = (hash + (u32(*p) << 4) + (u32(*p) >> 4)) * 11;
	hash = (hash * 0x61c88647u) & 0x7fffffffu;
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffffu)
		hash = 0x7ffffffeu;
	return hash;
}

kernfs_hierarchy *kernfs_hierarchy_of(const kernfs_node *kn)
{
	/* Every directory records its hierarchy; any other node lies in its parent's. */
	if (kernfs_type(kn) != KERNFS_DIR)
		kn = kn->parent;
	return kn->dir.hierarchy;
}

bool kernfs_active(const kernfs_node *kn)
{
	return atomic_read(&kn->active_count) >= 0;
}

// Needs kernfs_rwsem held. No reference is taken, so a caller that keeps the node past the unlock
// must take one first, as kernfs_lookup_child_ns does.
kernfs_node *kernfs_find_child_locked(kernfs_node *parent, const char *name,
				      const namespace_common *tag)
{
	if (!tag_presence_ok(parent, name, tag))
		return nullptr;
	u32 hash = kernfs_name_hash(name, tag);
	rbtree_node *rb = parent->dir.child_tree.node;
	while (rb) {
		kernfs_node *kn = node_of(rb);
		int c = node_compare(hash, name, tag, kn);
		if (c < 0)
			rb = rb->left;
		else if (c > 0)
			rb = rb->right;
		else
			return kn;
	}
	return nullptr;
}

// Finds the lowest child at or after a position, with no exact match needed. A node that qualifies
// is remembered and the search goes on to its left; null means that the children all lie before
// the position.
kernfs_node *kernfs_first_child_from(kernfs_node *parent, u32 hash, const namespace_common *tag)
{
	rbtree_node *rb = parent->dir.child_tree.node;
	kernfs_node *best = nullptr;
	while (rb) {
		kernfs_node *kn = node_of(rb);
		if (node_compare(hash, "", tag, kn) <= 0) {
			best = kn;
			rb = rb->left;
		} else {
			rb = rb->right;
		}
	}
	return best;
}

kernfs_node *kernfs_next_sibling(kernfs_node *kn)
{
	return node_of(rb_next(&kn->sibling_link));
}

kernfs_node *kernfs_lookup_child_ns(kernfs_node *parent, const char *name,
				    const namespace_common *tag)
{
	kernfs_hierarchy *root = kernfs_hierarchy_of(parent);
	down_read(&root->kernfs_rwsem);
	kernfs_node *kn = kernfs_find_child_locked(parent, name, tag);
	kernfs_node_get_ref(kn);
	up_read(&root->kernfs_rwsem);
	return kn;
}

// A generation of 0 in id matches any. kernfs_put must pass through id_lock in id_free before it
// frees a node, so one found here is still valid memory, and atomic_inc_not_zero refuses a node
// whose last reference is gone. The caller owes a kernfs_put.
kernfs_node *kernfs_lookup_by_id(kernfs_hierarchy *root, u64 id)
{
	spin_lock(&id_lock);
	kernfs_node *kn = static_cast<kernfs_node *>(idr_find(&root->ids, kernfs_id_number(id)));
	if (kn && kernfs_id_generation(id) &&
	    kernfs_id_generation(id) != kernfs_id_generation(kn->id))
		kn = nullptr;
	if (kn && (!kernfs_active(kn) || !atomic_inc_not_zero(&kn->ref_count)))
		kn = nullptr;
	spin_unlock(&id_lock);
	return kn;
}

void kernfs_node_get_ref(kernfs_node *kn)
{
	if (kn)
		WARN_ON(atomic_inc_return(&kn->ref_count) == 1);
}

// Each node holds a reference on its parent, so freeing one may free the parent too; the loop
// climbs instead of recursing. A link also drops its target, and the root node takes the hierarchy
// with it.
void kernfs_put(kernfs_node *kn)
{
	while (kn && atomic_dec_and_test(&kn->ref_count)) {
		kernfs_node *parent = kn->parent;
		kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
		WARN_ONCE(atomic_read(&kn->active_count) != KERNFS_INACTIVE_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
			  parent ? parent->name : "", kn->name, atomic_read(&kn->active_count));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.link_target);
		id_free(root, kn);
		if (!parent) {
			idr_destroy(&root->ids);
			call_rcu(&root->rcu, hierarchy_free_rcu);
		}
		call_rcu(&kn->rcu, node_free_rcu);
		kn = parent;
	}
}

// Fails on a deactivated node. If the count changes between the read and the exchange, v is
// reloaded and tested again, so a deactivation in between is not missed.
bool kernfs_active_get(kernfs_node *kn)
{
	if (!kn)
		return false;
	int v = atomic_read(&kn->active_count);
	do {
		if (v < 0)
			return false;
	} while (!atomic_try_cmpxchg(&kn->active_count, &v, v + 1));
	return true;
}

void kernfs_active_put(kernfs_node *kn)
{
	if (!kn)
		return;
	// On a deactivated node the last user brings the count from the bias plus 1 to the bias
	// itself, the value drain waits for.
	if (atomic_dec_return(&kn->active_count) == KERNFS_INACTIVE_BIAS)
		wake_up_all(&kernfs_hierarchy_of(kn)->deactivate_waitq);
}

kernfs_node_attrs *kernfs_node_attrs_get(kernfs_node *kn)
{
	kernfs_node_attrs *a = load_once(kn->attrs);
	if (a)
		return a;
	a = static_cast<kernfs_node_attrs *>(kmem_cache_zalloc(attrs_cache, GFP_KERNEL));
	if (!a)
		return nullptr;
	kernfs_time now = time_now();
	a->atime = a->mtime = a->ctime = now;
	kernfs_node_attrs *expected = nullptr;
	// Two callers may allocate at once. The one whose exchange fails frees its copy and returns
	// the winner's, so the pointer does not change once it is set.
	if (!__atomic_compare_exchange_n(&kn->attrs, &expected, a, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE)) {
		kmem_cache_free(attrs_cache, a);
		return expected;
	}
	return a;
}

int kernfs_node_set_attrs(kernfs_node *kn, u32 change, u32 uid, u32 gid, u16 mode,
			  const kernfs_time *atime, const kernfs_time *mtime,
			  const kernfs_time *ctime)
{
	kernfs_node_attrs *a = kernfs_node_attrs_get(kn);
	if (!a)
		return -ENOMEM;
	if (change & KERNFS_ATTR_UID)
		a->uid = uid;
	if (change & KERNFS_ATTR_GID)
		a->gid = gid;
	if ((change & KERNFS_ATTR_ATIME) && atime)
		a->atime = *atime;
	if ((change & KERNFS_ATTR_MTIME) && mtime)
		a->mtime = *mtime;
	if ((change & KERNFS_ATTR_CTIME) && ctime)
		a->ctime = *ctime;
	if (change & KERNFS_ATTR_MODE)
		kn->mode = mode;
	return 0;
}

// Returns an unlinked, inactive node with one reference. For a directory the caller must set
// dir.hierarchy before adding or dropping it, because kernfs_hierarchy_of reads it from the node
// itself.
kernfs_node *kernfs_node_new(kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
			     u16 flags)
{
	kernfs_hierarchy *root = kernfs_hierarchy_of(parent);
	const char *copy = kstrdup_const(name, GFP_KERNEL);
	if (!copy)
		return error_ptr<kernfs_node>(-ENOMEM);
	auto *kn = static_cast<kernfs_node *>(kmem_cache_zalloc(node_cache, GFP_KERNEL));
	if (!kn) {
		kfree_const(copy);
		return error_ptr<kernfs_node>(-ENOMEM);
	}
	s64 id = id_alloc(root, kn);
	if (id < 0) {
		kmem_cache_free(node_cache, kn);
		kfree_const(copy);
		return error_ptr<kernfs_node>(int(id));
	}
	kn->id = u64(id);
	atomic_set(&kn->ref_count, 1);
	atomic_set(&kn->active_count, KERNFS_INACTIVE_BIAS);
	RB_CLEAR_NODE(&kn->sibling_link);
	kn->name = copy;
	kn->mode = mode;
	kn->flags = flags;
	// Under a setgid directory a child takes the parent's group and a subdirectory also takes the
	// bit. A parent without attrs has no stored group, so the gid passed in stands.
	if (kernfs_type(parent) == KERNFS_DIR && (parent->mode & MODE_SETGID)) {
		if (parent->attrs)
			gid = parent->attrs->gid;
		if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR)
			kn->mode |= MODE_SETGID;
	}
	if ((uid || gid) && kernfs_node_set_attrs(kn, KERNFS_ATTR_UID | KERNFS_ATTR_GID, uid, gid,
						  0, nullptr, nullptr, nullptr)) {
		id_free(root, kn);
		kfree_const(copy);
		kmem_cache_free(node_cache, kn);
		return error_ptr<kernfs_node>(-ENOMEM);
	}
	// Taken last, so that the failure paths above have no parent reference to give back;
	// kernfs_put drops it when the node is freed.
	kernfs_node_get_ref(parent);
	kn->parent = parent;
	return kn;
}

kernfs_node *kernfs_add_or_drop(kernfs_node *kn)
{
	int err = kernfs_add_node(kn);
	if (err) {
		kernfs_put(kn);
		return error_ptr<kernfs_node>(err);
	}
	return kn;
}

int kernfs_add_node(kernfs_node *kn)
{
	kernfs_node *parent = kn->parent;
	kernfs_hierarchy *root = kernfs_hierarchy_of(parent);
	int err = -EINVAL;
	down_write(&root->kernfs_rwsem);
	if (!tag_presence_ok(parent, kn->name, kn->ns_tag))
		goto out;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out;
	err = -ENOENT;
	// remove_locked has already marked this parent's subtree, and a child added now would have
	// been missed by that walk.
	if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
		goto out;
	kn->hash = kernfs_name_hash(kn->name, kn->ns_tag);
	err = link_sibling(kn);
	if (err)
		goto out;
	touch_parent_times(parent);
	/* Activated under the lock already held, rather than retaking it. */
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		activate_subtree_locked(kn);
out:
	up_write(&root->kernfs_rwsem);
	return err;
}

kernfs_hierarchy *kernfs_hierarchy_create(const kernfs_hierarchy_ops *ops, u32 flags,
					  void *owner_data)
{
	auto *root = static_cast<kernfs_hierarchy *>(kzalloc(sizeof(kernfs_hierarchy), GFP_KERNEL));
	if (!root)
		return error_ptr<kernfs_hierarchy>(-ENOMEM);
	idr_init(&root->ids);
	root->generation = 1;
	root->flags = flags;
	root->ops = ops;
	INIT_LIST_HEAD(&root->instances);
	init_waitqueue_head(&root->deactivate_waitq);
	__init_rwsem(&root->kernfs_rwsem, "&root->kernfs_rwsem", nullptr);
	__init_rwsem(&root->kernfs_iattr_rwsem, "&root->kernfs_iattr_rwsem", nullptr);
	__init_rwsem(&root->kernfs_supers_rwsem, "&root->kernfs_supers_rwsem", nullptr);

	const char *name = kstrdup_const("", GFP_KERNEL);
	auto *kn = static_cast<kernfs_node *>(kmem_cache_zalloc(node_cache, GFP_KERNEL));
	s64 id = kn ? id_alloc(root, kn) : -ENOMEM;
	// Both allocations are checked together, so this one block undoes whichever of them succeeded.
	if (!name || id < 0) {
		if (kn)
			kmem_cache_free(node_cache, kn);
		kfree_const(name);
		idr_destroy(&root->ids);
		kfree(root);
		return error_ptr<kernfs_hierarchy>(-ENOMEM);
	}
	kn->id = u64(id);
	atomic_set(&kn->ref_count, 1);
	atomic_set(&kn->active_count, KERNFS_INACTIVE_BIAS);
	RB_CLEAR_NODE(&kn->sibling_link);
	kn->name = name;
	kn->mode = MODE_DIR | 0755;
	kn->flags = KERNFS_DIR;
	kn->owner_data = owner_data;
	kn->dir.hierarchy = root;
	root->root_node = kn;
	if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate_subtree(kn);
	return root;
}

// The extra reference keeps the root node, and with it the hierarchy, alive while
// kernfs_remove_subtree still has the hierarchy's semaphores to release. The final put may free
// both.
void kernfs_root_destroy(kernfs_hierarchy *root)
{
	kernfs_node *kn = root->root_node;
	kernfs_node_get_ref(kn);
	kernfs_remove_subtree(kn);
	kernfs_put(kn);
}

kernfs_node *kernfs_root_node(kernfs_hierarchy *root)
{
	return root->root_node;
}

kernfs_node *kernfs_make_dir(kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
			     void *owner_data, const namespace_common *tag)
{
	kernfs_node *kn = kernfs_node_new(parent, name, u16(mode | MODE_DIR), uid, gid, KERNFS_DIR);
	if (is_error_ptr(kn))
		return kn;
	kn->dir.hierarchy = kernfs_hierarchy_of(parent);
	kn->ns_tag = tag;
	kn->owner_data = owner_data;
	return kernfs_add_or_drop(kn);
}

// The flag makes kernfs_add_node and kernfs_move_ns refuse this directory as a parent with
// -ENOENT.
kernfs_node *kernfs_make_empty_dir(kernfs_node *parent, const char *name)
{
	kernfs_node *kn = kernfs_node_new(parent, name, MODE_DIR | 0555, 0, 0, KERNFS_DIR);
	if (is_error_ptr(kn))
		return kn;
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.hierarchy = kernfs_hierarchy_of(parent);
	return kernfs_add_or_drop(kn);
}

void kernfs_activate_subtree(kernfs_node *kn)
{
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_write(&root->kernfs_rwsem);
	activate_subtree_locked(kn);
	up_write(&root->kernfs_rwsem);
}

void kernfs_set_visible(kernfs_node *kn, bool visible)
{
	if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
		return;
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_write(&root->kernfs_rwsem);
	if (visible) {
		kn->flags &= u16(~KERNFS_HIDDEN);
		// Decided under the semaphore but carried out after its release, because
		// kernfs_activate_subtree takes it again. The flags are tested afresh there, so a removal
		// or a new hiding in between still wins.
		bool again = (kn->flags & KERNFS_ACTIVATED) && !kernfs_active(kn) &&
			     !(kn->flags & KERNFS_REMOVING);
		up_write(&root->kernfs_rwsem);
		if (again)
			kernfs_activate_subtree(kn);
		return;
	}
	if (!(kn->flags & KERNFS_HIDDEN)) {
		kn->flags |= KERNFS_HIDDEN;
		deactivate(kn);
		// Returns with the semaphore held again, once the operations running on the node have
		// ended.
		drain(kn, false);
	}
	up_write(&root->kernfs_rwsem);
}

// Not for an operation that holds an active reference within the subtree, since drain would then
// wait for its own caller; kernfs_remove_from_inside exists for that.
void kernfs_remove_subtree(kernfs_node *kn)
{
	if (!kn)
		return;
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_read(&root->kernfs_supers_rwsem);
	down_write(&root->kernfs_rwsem);
	remove_locked(kn);
	up_write(&root->kernfs_rwsem);
	up_read(&root->kernfs_supers_rwsem);
}

int kernfs_remove_child_ns(kernfs_node *parent, const char *name, const namespace_common *tag)
{
	if (!parent) {
		WARN(1, "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	kernfs_node *kn = kernfs_lookup_child_ns(parent, name, tag);
	if (!kn)
		return -ENOENT;
	// The reference from the lookup covers the gap between the two locked sections. If another
	// remover got there first, remove_locked finds the node unlinked and does nothing.
	kernfs_remove_subtree(kn);
	kernfs_put(kn);
	return 0;
}

void kernfs_drop_active_protection(kernfs_node *kn)
{
	kernfs_active_put(kn);
}

void kernfs_restore_active_protection(kernfs_node *kn)
{
	atomic_inc(&kn->active_count);
}

// Lets an operation remove the node it is running on. The first caller removes it and gets true;
// others wait for that to finish and get false. The caller's active reference is dropped
// meanwhile, so that drain does not wait for it, and is held again on return.
bool kernfs_remove_from_inside(kernfs_node *kn) NO_THREAD_SAFETY_ANALYSIS
{
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	bool done;
	down_read(&root->kernfs_supers_rwsem);
	down_write(&root->kernfs_rwsem);
	kernfs_drop_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		remove_locked(kn);
		kn->flags |= KERNFS_SUICIDED;
		done = true;
	} else {
		while (!(kn->flags & KERNFS_SUICIDED) ||
		       atomic_read(&kn->active_count) != KERNFS_INACTIVE_BIAS) {
			up_write(&root->kernfs_rwsem);
			wait_event(root->deactivate_waitq,
				   (kn->flags & KERNFS_SUICIDED) &&
				       atomic_read(&kn->active_count) == KERNFS_INACTIVE_BIAS);
			down_write(&root->kernfs_rwsem);
		}
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->sibling_link));
		done = false;
	}
	// Restored under the semaphore, or a waiter could see KERNFS_SUICIDED with the count at the
	// bias while the winner's operation is still going on. The winner's later kernfs_active_put
	// brings the count back to the bias and wakes the waiters.
	kernfs_restore_active_protection(kn);
	up_write(&root->kernfs_rwsem);
	up_read(&root->kernfs_supers_rwsem);
	return done;
}

int kernfs_move_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name,
		   const namespace_common *new_tag)
{
	if (!kn->parent)
		return -EINVAL;
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_write(&root->kernfs_rwsem);
	int err = -ENOENT;
	const char *old_name = nullptr;
	if (!kernfs_active(kn) || !kernfs_active(new_parent) ||
	    (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;
	err = -EINVAL;
	if ((root->flags & KERNFS_ROOT_INVARIANT_PARENT) && WARN_ON_ONCE(new_parent != kn->parent))
		goto out;
	err = 0;
	if (!new_name)
		new_name = kn->name;
	// Nothing would change, and without this test the search below would find kn itself and report
	// -EEXIST.
	if (kn->parent == new_parent && kernfs_tag_id(kn->ns_tag) == kernfs_tag_id(new_tag) &&
	    !strcmp(kn->name, new_name))
		goto out;
	err = -EEXIST;
	if (kernfs_find_child_locked(new_parent, new_name, new_tag))
		goto out;
	if (strcmp(kn->name, new_name)) {
		err = -ENOMEM;
		// The copy is made before the node is unlinked, so that running out of memory leaves it
		// where it was.
		const char *copy = kstrdup_const(new_name, GFP_KERNEL);
		if (!copy)
			goto out;
		old_name = kn->name;
		new_name = copy;
	} else {
		new_name = kn->name;
	}
	unlink_sibling(kn);
	if (kn->parent != new_parent) {
		kernfs_node_get_ref(new_parent);
		kernfs_node *old_parent = kn->parent;
		// Readers such as kernfs_node_path_from follow parent and name under this lock without the
		// semaphore. The new parent gets its reference before the switch and the old one loses it
		// after, so kn->parent points at a referenced node throughout.
		spin_lock_irq(&parent_lock);
		kn->parent = new_parent;
		kn->ns_tag = new_tag;
		kn->name = new_name;
		spin_unlock_irq(&parent_lock);
		kernfs_put(old_parent);
	} else {
		spin_lock_irq(&parent_lock);
		kn->ns_tag = new_tag;
		kn->name = new_name;
		spin_unlock_irq(&parent_lock);
	}
	// The hash covers both name and tag, so it must be renewed while the node is out of the tree
	// and before link_sibling uses it.
	kn->hash = kernfs_name_hash(kn->name, kn->ns_tag);
	err = link_sibling(kn);
	WARN_ON_ONCE(err);
out:
	up_write(&root->kernfs_rwsem);
	// RCU readers may still hold the old name. The wait for them comes after the unlock, so the
	// hierarchy is not blocked for that long.
	if (old_name) {
		synchronize_rcu();
		kfree_const(old_name);
	}
	return err;
}

// Returns a reference the caller must put, or null for the root. The lock keeps a move from
// dropping the parent before it is referenced. Unlocking turns interrupts on, so callers must not
// have them disabled.
kernfs_node *kernfs_parent_get(kernfs_node *kn)
{
	spin_lock_irq(&parent_lock);
	kernfs_node *parent = kn->parent;
	kernfs_node_get_ref(parent);
	spin_unlock_irq(&parent_lock);
	return parent;
}

int kernfs_node_name(kernfs_node *kn, char *buf, size_t size)
{
	if (!kn)
		return int(strscpy(buf, "(null)", size));
	spin_lock_irq(&parent_lock);
	int n = int(strscpy(buf, kn->parent ? kn->name : "/", size));
	spin_unlock_irq(&parent_lock);
	return n;
}

// Writes the way from `from` to `to`, starting at the root when `from` is null, and returns its
// length. From /a/b to /a/c the common ancestor is /a, giving "/../c" and 5. A buffer too small
// gives -E2BIG.
int kernfs_node_path_from(kernfs_node *to, kernfs_node *from, char *buf, size_t size)
{
	if (!to)
		return int(strscpy(buf, "(null)", size));
	spin_lock_irq(&parent_lock);
	if (!from) {
		from = to;
		while (from->parent)
			from = from->parent;
	}
	int len = 0;
	if (to == from) {
		len = int(strscpy(buf, "/", size));
		spin_unlock_irq(&parent_lock);
		return len;
	}
	/* The common ancestor: the deepest node above both. */
	auto depth = [](kernfs_node *n) {
		int d = 0;
		for (; n->parent; n = n->parent)
			d++;
		return d;
	};
	int da = depth(to), db = depth(from);
	kernfs_node *a = to, *b = from;
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b && a && b) {
		a = a->parent;
		b = b->parent;
	}
	// Nodes of one hierarchy meet at its root at the latest. Both pointers run out together only
	// when the two nodes have no ancestor in common.
	if (WARN_ON_ONCE(!a)) {
		spin_unlock_irq(&parent_lock);
		return -EINVAL;
	}
	kernfs_node *common = a;
	size_t n = 0;
	bool over = false;
	auto put = [&](const char *s) {
		size_t l = strlen(s);
		// The test leaves a byte for the terminator: a size of 5 takes 4 characters.
		if (n + l >= size) {
			over = true;
			return;
		}
		memcpy(buf + n, s, l);
		n += l;
	};
	for (kernfs_node *k = from; k != common; k = k->parent)
		put("/..");
	/* The names from the common ancestor down to `to`. */
	int steps = depth(to) - depth(common);
	// Nodes link only upwards, so each name is reached by climbing from `to` again. For /a/b/c
	// seen from the root, i = 3 climbs two levels to a, i = 2 one level to b, and i = 1 stays at
	// c.
	for (int i = steps; i > 0; i--) {
		kernfs_node *k = to;
		for (int j = 1; j < i; j++)
			k = k->parent;
		put("/");
		put(k->name);
	}
	spin_unlock_irq(&parent_lock);
	if (size)
		buf[n < size ? n : size - 1] = 0;
	if (over)
		return -E2BIG;
	len = int(n);
	return len;
}

int kernfs_node_path(kernfs_node *kn, char *buf, size_t size)
{
	return kernfs_node_path_from(kn, nullptr, buf, size);
}

void kernfs_init(void)
{
	cache_create_args args = {};
	node_cache = __kmem_cache_create_args("kernfs_node_cache", sizeof(kernfs_node), &args, 0);
	cache_create_args iargs = {};
	attrs_cache =
	    __kmem_cache_create_args("kernfs_iattrs_cache", sizeof(kernfs_node_attrs), &iargs, 0);
	// Nodes cannot be created without these caches, so a failure here stops the boot.
	if (!node_cache || !attrs_cache)
		panic("kernfs: cannot create the node caches");
}
}
