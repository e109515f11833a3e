/*
 * Managed device resources. Each device keeps its entries oldest first;
 * four kinds of node share one header: resource nodes (header, release,
 * payload on the DMA alignment), action nodes and the two markers of a
 * group. Releasing collects the nodes to go onto a private list under the
 * lock, then runs their releases newest first without it.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/irqflags.h>

namespace
{

/* A resource node: the header, the resource's release, then the payload. */
struct devres_record {
	// Must stay the first member: record_free hands the node's own address to kfree.
	devres_node node;
	devres_release_fn release;
};
// The payload is found by stepping DEVRES_HEADER_BYTES, not sizeof, so a larger struct would let
// the payload overwrite the release pointer.
static_assert(sizeof(devres_record) <= DEVRES_HEADER_BYTES);

struct devres_action_record {
	devres_node node;
	void *data;
	void (*action)(void *);
};

struct devres_group {
	devres_node opening;
	// Linked to itself while the group is open. It shares one allocation with the opening marker,
	// so its free_node is null and the group is freed once, through the opening.
	devres_node closing;
	void *id;
	// Scratch counter of collect: markers seen inside the range, where an open group's absent
	// closing marker counts as seen.
	int colour;
};

// Plain arithmetic without a check: res must be the exact payload start, as payload_of gives it.
devres_record *record_of_payload(const void *res)
{
	return reinterpret_cast<devres_record *>(
	    const_cast<char *>(static_cast<const char *>(res)) - DEVRES_HEADER_BYTES);
}

void *payload_of(devres_record *dr)
{
	return reinterpret_cast<char *>(dr) + DEVRES_HEADER_BYTES;
}

// A node off every list points to itself, so each node needs node_init before use and
// list_del_init, not a bare unlink, on removal.
bool node_linked(const devres_node *n)
{
	return n->entry.next != &n->entry;
}

void resource_release(device *dev, devres_node *node)
{
	auto *dr = record_of(node, devres_record, node);
	dr->release(dev, payload_of(dr));
}

void record_free(devres_node *node)
{
	kfree(node);
}

void action_release(device *, devres_node *node)
{
	auto *a = record_of(node, devres_action_record, node);
	a->action(a->data);
}

// These two do nothing, but their addresses tell the marker kinds apart in group_of and
// find_group, so they must remain two distinct functions.
void group_opening_release(device *, devres_node *) {}
void group_closing_release(device *, devres_node *) {}

void group_free(devres_node *node)
{
	kfree(record_of(node, devres_group, opening));
}

devres_group *group_of(devres_node *node)
{
	if (node->release == group_opening_release)
		return record_of(node, devres_group, opening);
	if (node->release == group_closing_release)
		return record_of(node, devres_group, closing);
	return nullptr;
}

/* The lock of the device's list: interrupts off on this single processor. */
struct devres_lock_guard {
	// The saved state is put back rather than interrupts simply enabled, so a guard taken with
	// interrupts already off leaves them off.
	unsigned long flags;
	devres_lock_guard() : flags(arch_local_irq_save()) {}
	~devres_lock_guard() { arch_local_irq_restore(flags); }
};

void node_init(devres_node *n, devres_node_release_fn release, devres_node_free_fn free_node,
	       const char *name, u32 size)
{
	INIT_LIST_HEAD(&n->entry);
	n->release = release;
	n->free_node = free_node;
	n->name = name;
	n->size = size;
}

// Searches from the tail, so the newest of several matches wins; a null match accepts the first
// node with this release. The caller holds the lock, and match runs under it.
devres_record *find_resource(device *dev, devres_release_fn release, devres_match_fn match,
			     void *match_data)
{
	list_head *p;
	for (p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
		devres_node *n = record_of(p, devres_node, entry);
		// The kind must be settled first: only a resource node may be read as a devres_record.
		if (n->release != resource_release)
			continue;
		auto *dr = record_of(n, devres_record, node);
		if (dr->release != release)
			continue;
		if (match && !match(dev, payload_of(dr), match_data))
			continue;
		return dr;
	}
	return nullptr;
}

devres_action_record *find_action(device *dev, void (*action)(void *), void *data)
{
	for (list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
		devres_node *n = record_of(p, devres_node, entry);
		if (n->release != action_release)
			continue;
		auto *a = record_of(n, devres_action_record, node);
		if (a->action == action && a->data == data)
			return a;
	}
	return nullptr;
}

devres_group *find_group(device *dev, void *id)
{
	for (list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
		devres_node *n = record_of(p, devres_node, entry);
		if (n->release != group_opening_release)
			continue;
		devres_group *g = record_of(n, devres_group, opening);
		// A given id finds the newest group carrying it, open or closed. A null id finds the
		// newest group still open.
		if (id ? g->id == id : !node_linked(&g->closing))
			return g;
	}
	return nullptr;
}

/* Moves what leaves with the range [first, end) onto todo; the count of resources and actions. */
int collect(list_head *first, list_head *end, list_head *todo)
{
	int count = 0;
	bool markers = false;
	list_head *anchor = first->prev; /* stays where it is: the range restarts after it */
	for (list_head *p = first, *next; p != end; p = next) {
		next = p->next;
		devres_node *n = record_of(p, devres_node, entry);
		if (devres_group *g = group_of(n)) {
			g->colour = 0;
			markers = true;
			continue;
		}
		list_move_tail(p, todo);
		count++;
	}
	if (!markers)
		return count;
	for (list_head *p = anchor->next, *next; p != end; p = next) {
		next = p->next;
		devres_node *n = record_of(p, devres_node, entry);
		devres_group *g = group_of(n);
		// The first pass took everything else, so only markers can remain in the range.
		BUG_ON(!g);
		g->colour++;
		// An open group has no closing marker to meet, so its opening alone brings it to 2. A
		// closed group with just one marker in the range stops at 1 and stays on the device.
		if (!node_linked(&g->closing))
			g->colour++;
		BUG_ON(g->colour < 1 || g->colour > 2);
		if (g->colour == 2) {
			/* The group lies wholly inside the range. */
			if (next == &g->opening.entry || next == &g->closing.entry)
				next = next->next;
			list_move_tail(&g->opening.entry, todo);
			list_del_init(&g->closing.entry);
		}
	}
	return count;
}

/* Runs and frees the collected nodes, newest first. */
void release_pass(device *dev, list_head *todo)
{
	while (!list_empty(todo)) {
		devres_node *n = record_of(todo->prev, devres_node, entry);
		list_del_init(&n->entry);
		// The node is read again after this call, so a release may not free it. Running without
		// the lock, it may itself use the device's list.
		n->release(dev, n);
		if (n->free_node)
			n->free_node(n);
	}
}

void devm_kmalloc_release(device *, void *) {}

int match_payload(device *, void *res, void *data)
{
	return res == data;
}

int match_page_block(device *, void *res, void *data)
{
	// The first word of the payload is the block's address; the order in the second takes no part
	// in the match.
	return *static_cast<unsigned long *>(res) == *static_cast<unsigned long *>(data);
}

void page_block_release(device *, void *res)
{
	auto *pb = static_cast<unsigned long *>(res);
	free_pages(pb[0], unsigned(pb[1]));
}

/* A resource node of total bytes with the no-op release; header cleared unless zeroing. */
devres_record *memory_node(size_t total, gfp_mask gfp, const char *name, u32 size)
{
	auto *dr = static_cast<devres_record *>(kmalloc(total, gfp));
	if (!dr)
		return nullptr;
	if (!(gfp & __GFP_ZERO))
		memset(dr, 0, DEVRES_HEADER_BYTES);
	node_init(&dr->node, resource_release, record_free, name, size);
	dr->release = devm_kmalloc_release;
	return dr;
}

} // namespace

extern "C" {

void *__devres_alloc_node(devres_release_fn release, size_t size, gfp_mask gfp, int nid,
			  const char *name)
{
	// Without this check the sum with the header would wrap and yield a block smaller than its
	// header and payload.
	if (size > SIZE_MAX - DEVRES_HEADER_BYTES)
		return nullptr;
	// The rounded size is requested, so the zeroing covers the whole block, while the node records
	// the size the caller asked for.
	size_t total = kmalloc_size_roundup(DEVRES_HEADER_BYTES + size);
	auto *dr =
	    static_cast<devres_record *>(__kmalloc_node_noprof(total, gfp | __GFP_ZERO, nid));
	if (!dr)
		return nullptr;
	node_init(&dr->node, resource_release, record_free, name, u32(size));
	dr->release = release;
	return payload_of(dr);
}

void devres_free(void *res)
{
	if (!res)
		return;
	devres_record *dr = record_of_payload(res);
	// Freeing a node still on a device's list would leave the list pointing at freed memory;
	// unlink it first.
	BUG_ON(node_linked(&dr->node));
	dr->node.free_node(&dr->node);
}

void devres_add(device *dev, void *res)
{
	devres_record *dr = record_of_payload(res);
	devres_lock_guard guard;
	BUG_ON(node_linked(&dr->node));
	list_add_tail(&dr->node.entry, &dev->devres_head);
}

void *devres_find(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	devres_lock_guard guard;
	devres_record *dr = find_resource(dev, release, match, match_data);
	return dr ? payload_of(dr) : nullptr;
}

// Ownership passes to the caller, who must free the payload with devres_free or add it again; the
// release is not run.
void *devres_unlink(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	devres_lock_guard guard;
	devres_record *dr = find_resource(dev, release, match, match_data);
	if (!dr)
		return nullptr;
	list_del_init(&dr->node.entry);
	return payload_of(dr);
}

int devres_remove_and_free(device *dev, devres_release_fn release, devres_match_fn match,
			   void *match_data)
{
	void *res = devres_unlink(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	void *res = devres_unlink(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	// Runs after the unlink has dropped the lock, and before the free, because the release still
	// reads the payload.
	release(dev, res);
	devres_free(res);
	return 0;
}

void devres_for_each_match(device *dev, devres_release_fn release, devres_match_fn match,
			   void *match_data, void (*fn)(device *dev, void *res, void *data),
			   void *data)
{
	if (!fn)
		return;
	devres_lock_guard guard;
	// Both match and fn run with interrupts off. The step to p->prev comes after fn, so fn must
	// leave this node linked and allocated.
	for (list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
		devres_node *n = record_of(p, devres_node, entry);
		if (n->release != resource_release)
			continue;
		auto *dr = record_of(n, devres_record, node);
		if (dr->release == release && (!match || match(dev, payload_of(dr), match_data)))
			fn(dev, payload_of(dr), data);
	}
}

void *devres_open_group(device *dev, void *id, gfp_mask gfp)
{
	auto *g = static_cast<devres_group *>(kmalloc(sizeof(devres_group), gfp));
	if (!g)
		return nullptr;
	node_init(&g->opening, group_opening_release, group_free, "grp<", 0);
	node_init(&g->closing, group_closing_release, nullptr, "grp>", 0);
	// An unnamed group is known by its own address, which no other live group can share.
	g->id = id ? id : g;
	g->colour = 0;
	devres_lock_guard guard;
	list_add_tail(&g->opening.entry, &dev->devres_head);
	return g->id;
}

void devres_close_group(device *dev, void *id)
{
	devres_lock_guard guard;
	devres_group *g = find_group(dev, id);
	if (WARN_ON(!g))
		return;
	list_add_tail(&g->closing.entry, &dev->devres_head);
}

// Forgets the grouping only: both markers go and the resources between them stay on the device.
// The markers are unlinked under the lock, the shared block is freed after it.
void devres_drop_group(device *dev, void *id)
{
	devres_group *g;
	{
		devres_lock_guard guard;
		g = find_group(dev, id);
		if (g) {
			list_del_init(&g->opening.entry);
			list_del_init(&g->closing.entry);
		}
	}
	if (WARN_ON(!g))
		return;
	kfree(g);
}

int devres_release_group(device *dev, void *id)
{
	LIST_HEAD(todo);
	int count = 0;
	bool found;
	{
		devres_lock_guard guard;
		devres_group *g = find_group(dev, id);
		found = g;
		if (g) {
			// A closed group's range ends just past its closing marker; an open one runs to the
			// end of the list, taking in everything added since it was opened.
			list_head *end =
			    node_linked(&g->closing) ? g->closing.entry.next : &dev->devres_head;
			count = collect(&g->opening.entry, end, &todo);
		}
	}
	if (!found) {
		// An unknown group is tolerated on an empty list, where nothing is left to release, and
		// warned about otherwise.
		WARN_ON(!list_empty(&dev->devres_head));
		return 0;
	}
	release_pass(dev, &todo);
	return count;
}

int devres_drain(device *dev)
{
	// A null next means the list head was never initialised, as in a zeroed device; an initialised
	// empty list points to itself and returns 0 below.
	if (WARN_ON(!dev->devres_head.next))
		return -ENODEV;
	LIST_HEAD(todo);
	int count;
	{
		devres_lock_guard guard;
		if (list_empty(&dev->devres_head))
			return 0;
		count = collect(dev->devres_head.next, &dev->devres_head, &todo);
	}
	release_pass(dev, &todo);
	return count;
}

int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name)
{
	auto *a =
	    static_cast<devres_action_record *>(kzalloc(sizeof(devres_action_record), GFP_KERNEL));
	if (!a)
		return -ENOMEM;
	node_init(&a->node, action_release, record_free, name, sizeof(devres_action_record));
	a->data = data;
	a->action = action;
	// Taken only once the record is complete, so the allocation happens outside the lock and no
	// half-filled node is ever on the list.
	devres_lock_guard guard;
	list_add_tail(&a->node.entry, &dev->devres_head);
	return 0;
}

bool devm_action_present(device *dev, void (*action)(void *), void *data)
{
	devres_lock_guard guard;
	return find_action(dev, action, data) != nullptr;
}

// Takes the newest record with both this function and this data. The caller then owns the node and
// must free it through free_node; absence is an error pointer, not null.
devres_node *devm_action_unlink(device *dev, void (*action)(void *), void *data)
{
	devres_lock_guard guard;
	devres_action_record *a = find_action(dev, action, data);
	if (!a)
		return static_cast<devres_node *>(error_ptr(-ENOENT));
	list_del_init(&a->node.entry);
	return &a->node;
}

int devm_remove_action_nowarn(device *dev, void (*action)(void *), void *data)
{
	devres_node *n = devm_action_unlink(dev, action, data);
	if (is_error_ptr(n))
		return int(ptr_error(n));
	n->free_node(n);
	return 0;
}

// Runs the action early and just once: the record is already off the list, so a later drain cannot
// run it again.
void devm_run_action(device *dev, void (*action)(void *), void *data)
{
	devres_node *n = devm_action_unlink(dev, action, data);
	if (WARN_ON(is_error_ptr(n)))
		return;
	action_release(dev, n);
	n->free_node(n);
}

void *devm_kmalloc(device *dev, size_t size, gfp_mask gfp)
{
	// No node is made for an empty request, which is why devm_kfree and devm_kresize treat this
	// pointer specially.
	if (!size)
		return ZERO_SIZE_PTR;
	if (size > SIZE_MAX - DEVRES_HEADER_BYTES)
		return nullptr;
	devres_record *dr =
	    memory_node(DEVRES_HEADER_BYTES + size, gfp, "devm_kzalloc_release", u32(size));
	if (!dr)
		return nullptr;
	devres_add(dev, payload_of(dr));
	return payload_of(dr);
}

void devm_kfree(device *dev, const void *p)
{
	// These pointers have no record in front of them, so none is looked for.
	if (ZERO_OR_NULL_PTR(p) || in_kernel_rodata(p))
		return;
	// The payload address must match under devm_kmalloc_release, so memory from another device or
	// another kind of resource is not found and only warns.
	int err =
	    devres_remove_and_free(dev, devm_kmalloc_release, match_payload, const_cast<void *>(p));
	WARN_ON(err);
}

void *devm_kresize(device *dev, void *ptr, size_t new_size, gfp_mask gfp)
{
	if (!new_size) {
		devm_kfree(dev, ptr);
		return ZERO_SIZE_PTR;
	}
	if (ZERO_OR_NULL_PTR(ptr))
		return devm_kmalloc(dev, new_size, gfp);
	if (WARN_ON(in_kernel_rodata(ptr)))
		return nullptr;
	if (new_size > SIZE_MAX - DEVRES_HEADER_BYTES)
		return nullptr;
	devres_record *old = record_of_payload(ptr);
	// The capacity is that of the whole block, header included, and so is compared with a total
	// that includes the header too.
	size_t old_capacity = kmalloc_usable_size(old);
	if (!old_capacity) {
		WARN(1, "Pointer doesn't point to dynamically allocated memory.");
		return nullptr;
	}
	size_t total = DEVRES_HEADER_BYTES + new_size;
	// Stays in place when the rounded new total fits the block already held; the pointer and
	// contents are then unchanged.
	if (old_capacity >= kmalloc_size_roundup(total))
		return ptr;
	devres_record *fresh = memory_node(total, gfp, "devm_krealloc_release", u32(new_size));
	if (!fresh)
		return nullptr;
	// The new node is allocated before the lock is taken. Ownership is checked and the nodes are
	// swapped under one guard, so the list never lacks the entry.
	bool managed;
	{
		devres_lock_guard guard;
		managed = find_resource(dev, devm_kmalloc_release, match_payload, ptr) == old;
		if (managed) {
			/* The new node takes the old one's place: the release order stays. */
			list_replace(&old->node.entry, &fresh->node.entry);
			INIT_LIST_HEAD(&old->node.entry);
		}
	}
	if (!managed) {
		kfree(fresh);
		WARN(1, "Memory chunk not managed or managed by a different device.");
		return nullptr;
	}
	// Copies the old payload's full capacity, not just the size once requested. It fits, since the
	// old block was found smaller than the new rounded size.
	memcpy(payload_of(fresh), ptr, old_capacity - DEVRES_HEADER_BYTES);
	kfree(old);
	return payload_of(fresh);
}

char *devm_kasprintf(device *dev, gfp_mask gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int len = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	char *p = static_cast<char *>(devm_kmalloc(dev, size_t(len) + 1, gfp));
	if (!p)
		return nullptr;
	// The measuring pass used up the argument list, so it is started afresh for the real one. For
	// "dev-7" the first pass gives 5 and 6 bytes are allocated.
	va_start(ap, fmt);
	vsnprintf(p, size_t(len) + 1, fmt, ap);
	va_end(ap);
	return p;
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_mask gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p && len)
		memcpy(p, src, len);
	return p;
}

char *devm_kstrdup(device *dev, const char *s, gfp_mask gfp)
{
	if (!s)
		return nullptr;
	return static_cast<char *>(devm_kmemdup(dev, s, strlen(s) + 1, gfp));
}

// The pages cannot carry a header, so a separate small resource node remembers their address and
// order. If that node cannot be had, the pages go back at once.
unsigned long devm_page_block_alloc(device *dev, gfp_mask gfp, unsigned order)
{
	unsigned long addr = get_free_pages_noprof(gfp, order);
	if (!addr)
		return 0;
	auto *pb = static_cast<unsigned long *>(__devres_alloc_node(
	    page_block_release, 2 * sizeof(unsigned long), GFP_KERNEL, -1, "devm_pages_release"));
	if (!pb) {
		free_pages(addr, order);
		return 0;
	}
	pb[0] = addr;
	pb[1] = order;
	devres_add(dev, pb);
	return addr;
}

void devm_page_block_free(device *dev, unsigned long addr)
{
	// devres_release both returns the pages, through page_block_release, and frees the node; an
	// address without a node warns.
	WARN_ON(devres_release(dev, page_block_release, match_page_block, &addr));
}

} // extern "C"
