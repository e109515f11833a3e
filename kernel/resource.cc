/*
 * The resource tree: two roots (memory and I/O ports) whose children are
 * claimed ranges, sorted by start and never overlapping. Drivers claim
 * their register ranges, the platform inserts windows that cover claims,
 * memory code asks which ranges are system RAM, and the listings print it.
 * On one processor the tree's reader/writer lock is a section with
 * preemption disabled.
 */
#include <asm/page.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/errno.h>
#include <norva/ioport.h>
#include <norva/kernel.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/wait.h>

extern "C" {
// Claims, inserts and placements build on claim_locked, which links a node in start order or
// returns the node in the way; callers use that answer to descend into a window, wait or give up.
// Region claims allocate their node and a release of the exact range frees it, while managed
// claims add a record so that device teardown runs the same release. Queries and listings walk the
// tree in pre-order through next_node. The helpers take no lock themselves, so their callers keep
// preemption disabled.
resource iomem_resource = {
    .start = 0, .end = 0xffffffffu, .name = "PCI mem", .flags = IORESOURCE_MEM};
resource ioport_resource = {
    .start = 0, .end = 0xffffffffu, .name = "PCI IO", .flags = IORESOURCE_IO};
bool iomem_strict;
}

namespace
{

// Claimers waiting for a muxed range sleep here until resource_release_region frees one.
DEFINE_WAITQUEUE_HEAD(shared_claim_wait);

/* The nodes "reserve=" makes at boot: never freed. */
resource reserve_nodes[RESERVE_OPTION_MAX];
// Advances only when a claim succeeds, so a refused pair's slot is used again by the next pair.
unsigned reserve_count;

// Nothing may sleep while a guard is alive, which is why GFP_KERNEL allocations and schedule()
// stay outside its scope.
struct tree_lock_guard {
	tree_lock_guard() { preempt_disable(); }
	~tree_lock_guard() { preempt_enable(); }
	tree_lock_guard(const tree_lock_guard &) = delete;
	tree_lock_guard &operator=(const tree_lock_guard &) = delete;
};

bool from_boot_table(const resource *r)
{
	return r >= reserve_nodes && r < reserve_nodes + RESERVE_OPTION_MAX;
}

/* Links node under root in start order: null, or the node it overlaps. */
resource *claim_locked(resource *root, resource *node)
{
	// Returning root itself means the range does not fit: it is inverted, as 0x2000-0x1fff is, or
	// leaves root's bounds. Callers compare the result with the parent to tell this from an
	// overlap.
	if (node->end < node->start || node->start < root->start || node->end > root->end)
		return root;
	resource **p = &root->child;
	for (;;) {
		resource *tmp = *p;
		if (!tmp || tmp->start > node->end) {
			node->sibling = tmp;
			*p = node;
			node->parent = root;
			return nullptr;
		}
		// Steps on before the overlap test, so p already names the link to fill when node lies
		// wholly after tmp.
		p = &tmp->sibling;
		if (tmp->end < node->start)
			continue;
		return tmp;
	}
}

int release_locked(resource *node)
{
	// A null parent marks an unlinked node, so a second release returns -EINVAL.
	if (!node->parent)
		return -EINVAL;
	for (resource **p = &node->parent->child; *p; p = &(*p)->sibling) {
		if (*p == node) {
			*p = node->sibling;
			node->sibling = nullptr;
			node->parent = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

/* The insert-covering steps: null when inserted, else the node in the way. */
resource *insert_covering_locked(resource *parent, resource *node)
{
	resource *first;
	for (;; parent = first) {
		first = claim_locked(parent, node);
		if (!first)
			return nullptr;
		if (first == parent)
			return first;
		if (WARN_ON(first == node))
			return first;
		bool within = first->start <= node->start && first->end >= node->end;
		// An equal range leaves the loop too, so the new node goes above the existing one instead
		// of below it.
		bool same = first->start == node->start && first->end == node->end;
		if (!within || same)
			break;
		/* the new range lies inside the node in the way: insert below it */
	}
	// first is the leftmost node overlapped. Inserting 0x150-0x250 over 0x100-0x1ff stops here,
	// before any link has changed.
	if (first->start < node->start || first->end > node->end)
		return first; /* a partial overlap */
	resource *last = first;
	while (last->sibling && last->sibling->start <= node->end) {
		if (last->sibling->end > node->end)
			return last->sibling; /* sticks out of the new range */
		last = last->sibling;
	}

	// The run from first to last becomes node's child list. The link after last must be saved in
	// node->sibling before it is cut, or the nodes behind the run would be lost.
	node->parent = parent;
	node->child = first;
	node->sibling = last->sibling;
	last->sibling = nullptr;
	for (resource *r = first; r; r = r->sibling)
		r->parent = node;
	resource **p = &parent->child;
	while (*p != first)
		p = &(*p)->sibling;
	*p = node;
	return nullptr;
}

/* Pre-order successor within the tree below root; skip_children walks siblings only. */
resource *next_node(const resource *root, resource *r, bool skip_children)
{
	if (!skip_children && r->child)
		return r->child;
	// Climbs until an ancestor has a sibling, but never past root's children, so the walk stays
	// inside the subtree.
	while (!r->sibling && r->parent && r->parent != root)
		r = r->parent;
	return r->sibling;
}

bool node_matches(const resource *r, unsigned long flags, unsigned long desc)
{
	return (r->flags & flags) == flags && (desc == IORES_DESC_NONE || r->desc == desc);
}

u32 align_default(void *, const resource *avail, u32, u32)
{
	return avail->start;
}

/* Space of size bytes in root between [min, max], treating `ignore` as free. */
int find_space(resource *root, const resource *ignore, u32 size, u32 min, u32 max, u32 align,
	       resource_align_fn align_fn, void *align_data, resource *out)
{
	if (!size)
		return -EBUSY;
	resource *child = root->child;
	// 64 bits wide because a child ending at 0xffffffff puts the next window at 0x100000000, which
	// would wrap to 0 in 32 bits.
	u64 win_start = root->start;
	if (child && child == ignore)
		child = child->sibling;
	// A child at root's start leaves no gap before it; skipping it also avoids taking 1 from a
	// start of 0.
	if (child && child->start == root->start) {
		win_start = u64(child->end) + 1;
		child = child->sibling;
	}
	for (;;) {
		// Leaving win_start alone joins the ignored node's range with the gaps on both sides of
		// it.
		if (child && child == ignore) {
			child = child->sibling;
			continue;
		}
		u64 win_end = child ? u64(child->start) - 1 : root->end;
		if (win_start <= win_end && win_start <= root->end) {
			u64 lo = win_start < min ? min : win_start;
			u64 hi = win_end > max ? max : win_end;
			if (lo <= hi) {
				// Rounds up for any alignment, not just powers of two: lo 0x1000 with align 0x2000
				// gives 0x2fff / 0x2000 * 0x2000 = 0x2000. Zero means no alignment.
				u64 s = align ? (lo + align - 1) / align * align : lo;
				if (s <= 0xffffffffull) {
					resource avail = {.start = phys_addr_t(s),
							  .end = phys_addr_t(hi),
							  .flags = root->flags};
					s = align_fn(align_data, &avail, size, align);
					u64 e = s + size - 1;
					// align_fn may have moved s, so the final range is checked against the window
					// again; this is also where a gap too small for size is passed over.
					if (e <= 0xffffffffull && s >= lo && e <= hi) {
						out->start = phys_addr_t(s);
						out->end = phys_addr_t(e);
						return 0;
					}
				}
			}
		}
		if (!child)
			return -EBUSY;
		win_start = u64(child->end) + 1;
		child = child->sibling;
	}
}

} // namespace

extern "C" {

// Links the caller's node itself, so the node must stay alive until it is released.
resource *resource_claim_conflict(resource *root, resource *node)
{
	tree_lock_guard g;
	return claim_locked(root, node);
}

int resource_claim(resource *root, resource *node)
{
	return resource_claim_conflict(root, node) ? -EBUSY : 0;
}

int release_resource(resource *node)
{
	tree_lock_guard g;
	return release_locked(node);
}

int resource_insert_covering(resource *parent, resource *node)
{
	tree_lock_guard g;
	return insert_covering_locked(parent, node) ? -EBUSY : 0;
}

resource *resource_claim_region(resource *root, u32 start, u32 size, const char *name,
				unsigned long flags)
{
	auto *node = static_cast<resource *>(kzalloc(sizeof(resource), GFP_KERNEL));
	if (!node)
		return nullptr;
	node->name = name;
	node->start = start;
	node->end = start + size - 1;
	resource *parent = root;
	for (;;) {
		wait_entry wait;
		{
			tree_lock_guard g;
			// Set again on each pass, since the type bits and desc come from the parent reached so
			// far.
			node->flags =
			    (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_EXT_BITS)) |
			    IORESOURCE_BUSY | flags;
			node->desc = parent->desc;
			resource *conflict = claim_locked(parent, node);
			if (!conflict)
				return node;
			if (conflict != parent && parent == &iomem_resource &&
			    conflict->desc == IORES_DESC_DEVICE_PRIVATE)
				pr_warn(
				    "resource: Unaddressable device %s %pR conflicts with %pR\n",
				    conflict->name, node, conflict);
			// A conflict that is not busy is a window: the claim retries inside it. A conflict
			// equal to parent means the range does not fit, so there is nothing to descend into.
			if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
				parent = conflict;
				continue;
			}
			// Waiting needs IORESOURCE_MUXED on both the holder and this claim; otherwise the node
			// is freed and the claim fails.
			if (!(conflict->flags & flags & IORESOURCE_MUXED)) {
				kfree(node);
				return nullptr;
			}
			init_wait_entry(&wait, 0);
			// Queued while the guard is still held, so the holder cannot release between the
			// failed claim and the queueing and leave this waiter asleep.
			prepare_to_wait(&shared_claim_wait, &wait, TASK_UNINTERRUPTIBLE);
		}
		schedule();
		finish_wait(&shared_claim_wait, &wait);
	}
}

void resource_release_region(resource *root, u32 start, u32 size)
{
	u32 end = start + size - 1;
	bool wake = false;
	{
		tree_lock_guard g;
		resource **p = &root->child;
		for (resource *r; (r = *p);) {
			if (r->start <= start && r->end >= end) {
				// A containing node that is not busy is a window, so the search goes on among its
				// children.
				if (!(r->flags & IORESOURCE_BUSY)) {
					p = &r->child;
					continue;
				}
				// A busy node must match exactly: releasing 0x1000-0x17ff out of 0x1000-0x1fff
				// only warns.
				if (r->start != start || r->end != end)
					break;
				*p = r->sibling;
				r->parent = r->sibling = nullptr;
				// Read before the node is freed; the wake-up itself waits until the guard is gone.
				wake = r->flags & IORESOURCE_MUXED;
				if (!from_boot_table(r))
					kfree(r);
				goto done;
			}
			p = &r->sibling;
		}
		pr_warn("resource: Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
		return;
	}
done:
	if (wake)
		wake_up_all(&shared_claim_wait);
}

/* ---- claims released with their device ---- */

namespace
{

/* A managed claim: found again by root, start and size, or by its node. */
struct managed_region {
	list_head link;
	device *dev;
	resource *root;
	resource *node;
	u32 start, size;
};

/* Guarded by the tree lock. */
LIST_HEAD(managed_regions);

// Runs as the device's devres action and also as the undo step when registering that action fails.
// It frees the record, so r is dead afterwards.
void managed_region_release(void *data)
{
	auto *r = static_cast<managed_region *>(data);
	{
		tree_lock_guard g;
		list_del(&r->link);
	}
	resource_release_region(r->root, r->start, r->size);
	kfree(r);
}

/*
 * Releases the device's newest managed claim of node, or when node is null
 * of [start, start + size) in root; false when it holds none.
 */
bool release_managed_matching(device *dev, resource *root, u32 start, u32 size, resource *node)
{
	managed_region *found = nullptr;
	{
		tree_lock_guard g;
		managed_region *r;
		list_for_each_entry_reverse(r, &managed_regions, link)
		{
			bool match = node ? r->node == node
					  : r->root == root && r->start == start && r->size == size;
			if (r->dev == dev && match) {
				found = r;
				break;
			}
		}
	}
	if (!found || !devm_action_present(dev, managed_region_release, found))
		return false;
	// Runs managed_region_release, which takes the guard itself, so the search above had to drop
	// it first.
	devm_run_action(dev, managed_region_release, found);
	return true;
}

} // namespace

resource *resource_claim_region_managed(device *dev, resource *root, u32 start, u32 size,
					const char *name)
{
	// Allocated before the claim, so running out of memory here leaves no claim to undo.
	auto *r = static_cast<managed_region *>(kmalloc(sizeof(managed_region), GFP_KERNEL));
	if (!r)
		return nullptr;
	resource *node = resource_claim_region(root, start, size, name, 0);
	if (!node) {
		kfree(r);
		return nullptr;
	}
	*r = {{}, dev, root, node, start, size};
	{
		tree_lock_guard g;
		list_add_tail(&r->link, &managed_regions);
	}
	if (__devm_add_action(dev, managed_region_release, r, "devm_region_release")) {
		managed_region_release(r);
		return nullptr;
	}
	return node;
}

void resource_release_region_managed(device *dev, resource *root, u32 start, u32 size)
{
	WARN_ON(!release_managed_matching(dev, root, start, size, nullptr));
}

void resource_release_managed(device *dev, resource *node)
{
	WARN_ON(!release_managed_matching(dev, nullptr, 0, 0, node));
}

int resource_allocate_space(resource *root, resource *node, u32 size, u32 min, u32 max, u32 align,
			    resource_align_fn align_fn, void *align_data)
{
	if (!align_fn)
		align_fn = align_default;
	tree_lock_guard g;
	resource found = {};
	if (node->parent) {
		/* Already placed: move it, treating its own range as free. */
		if (find_space(root, node, size, min, max, align, align_fn, align_data, &found))
			return -EBUSY;
		// The new range contains the old one, so children still fit and the place among the
		// siblings stays right; only the bounds change.
		if (found.start <= node->start && found.end >= node->end) {
			node->start = found.start;
			node->end = found.end;
			return 0;
		}
		// Shrinking or moving could leave children outside the node, so a node with children is
		// refused.
		if (node->child)
			return -EBUSY;
		if (found.start >= node->start && found.end <= node->end) {
			node->start = found.start;
			node->end = found.end;
			return 0;
		}
		(void)release_locked(node);
		node->start = found.start;
		node->end = found.end;
		return claim_locked(root, node) ? -EBUSY : 0;
	}
	if (find_space(root, nullptr, size, min, max, align, align_fn, align_data, &found))
		return -EBUSY;
	node->start = found.start;
	node->end = found.end;
	return claim_locked(root, node) ? -EBUSY : 0;
}

// Returns 0 when every node touched matches, 1 when nothing matches and 2 for a mix. Space that no
// top-level node covers counts as neither.
int resource_intersects(u32 start, u32 size, unsigned long flags, unsigned long desc)
{
	u32 end = start + size - 1;
	unsigned matches = 0, others = 0;
	tree_lock_guard g;
	for (resource *top = iomem_resource.child; top; top = top->sibling) {
		if (top->end < start || top->start > end)
			continue;
		if (node_matches(top, flags, desc)) {
			matches++;
			continue;
		}
		// The top node does not match itself, so its clipped part must be tiled by matching
		// descendants; lo moves up past each one found.
		u32 lo = max(top->start, start), hi = min(top->end, end);
		bool covered = false;
		for (resource *d = top->child; d; d = next_node(top, d, false)) {
			if (d->end < lo || d->start > hi || !node_matches(d, flags, desc))
				continue;
			matches++;
			// A hole before this match means part of the top node is something else.
			if (d->start > lo)
				break;
			if (d->end >= hi) {
				covered = true;
				break;
			}
			lo = d->end + 1;
		}
		if (!covered)
			others++;
	}
	if (!matches)
		return 1;
	return others ? 2 : 0;
}

// Calls fn with the guard released and looks the tree up afresh after each range. A non-zero
// result stops the walk, and -EINVAL means that no whole page of RAM was found.
int resource_walk_ram(unsigned long first_pfn, unsigned long pages, void *arg,
		      int (*fn)(unsigned long pfn, unsigned long pages, void *arg))
{
	u64 win_start = u64(first_pfn) << PAGE_SHIFT;
	u64 win_end = (u64(first_pfn + pages) << PAGE_SHIFT) - 1;
	int ret = -EINVAL;
	const unsigned long want = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	while (win_start < win_end) {
		u64 s = 0, e = 0;
		bool found = false;
		{
			tree_lock_guard g;
			resource *r = iomem_resource.child;
			while (r && r->end < win_start)
				r = r->sibling;
			for (; r; r = next_node(&iomem_resource, r, false)) {
				// Pre-order visits nodes by rising start, so no later node can reach the window.
				if (r->start > win_end)
					break;
				if (r->end >= win_start && (r->flags & want) == want) {
					s = max(u64(r->start), win_start);
					e = min(u64(r->end), win_end);
					found = true;
					break;
				}
			}
		}
		if (!found)
			break;
		// Rounds inward to whole pages: with 4 KiB pages, 0x1800-0x3fff gives first 2 and last 4,
		// so pages 2 and 3.
		u64 first = (s + PAGE_SIZE - 1) >> PAGE_SHIFT, last = (e + 1) >> PAGE_SHIFT;
		if (last > first) {
			ret = fn((unsigned long)first, (unsigned long)(last - first), arg);
			if (ret)
				return ret;
		}
		win_start = e + 1;
	}
	return ret;
}

static int pfn_is_ram_fn(unsigned long, unsigned long, void *)
{
	return 1;
}

bool resource_pfn_is_ram(unsigned long pfn)
{
	return resource_walk_ram(pfn, 1, nullptr, pfn_is_ram_fn) == 1;
}

int iomem_option(char *value)
{
	if (KLIBC(strstr)(value, "relaxed"))
		iomem_strict = false;
	// Tested second, so a value holding both words ends up strict.
	if (KLIBC(strstr)(value, "strict"))
		iomem_strict = true;
	return 1;
}

int reserve_option(char *value)
{
	char *p = value;
	while (reserve_count < RESERVE_OPTION_MAX && p && *p) {
		char *end;
		unsigned long start = simple_strtoul(p, &end, 0);
		if (*end != ',')
			break;
		unsigned long size = simple_strtoul(end + 1, &end, 0);
		// Starts below 0x10000 are taken as I/O ports: "0x3f8,8" claims ports 0x3f8-0x3ff.
		resource *root = start < 0x10000 ? &ioport_resource : &iomem_resource;
		resource *r = &reserve_nodes[reserve_count];
		*r = {};
		r->name = "reserved";
		r->start = phys_addr_t(start);
		r->end = phys_addr_t(start + size - 1);
		r->flags = (root->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY;
		if (size && resource_claim(root, r) == 0)
			reserve_count++;
		if (*end != ',')
			break;
		p = end + 1;
	}
	return 1;
}

} // extern "C"

/* ---- the listings ---- */

namespace
{

resource *listing_root(seq_file *m)
{
	return static_cast<resource_listing *>(m->private_data)->root;
}

void *listing_start(seq_file *m, loff_t *pos)
{
	preempt_disable(); /* the tree stays read-locked for the whole read */
	resource *root = listing_root(m);
	resource *r = root->child;
	// The position is a node index, so each start counts again from the first child.
	for (loff_t i = 0; r && i < *pos; i++)
		r = next_node(root, r, false);
	return r;
}

void *listing_next(seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return next_node(listing_root(m), static_cast<resource *>(v), false);
}

void listing_stop(seq_file *, void *)
{
	// Balances the disable in listing_start, so each start needs exactly one stop.
	preempt_enable();
}

int listing_show(seq_file *m, void *v)
{
	auto *listing = static_cast<resource_listing *>(m->private_data);
	auto *r = static_cast<resource *>(v);
	int width = listing->root->end < 0x10000 ? 4 : 8;
	int depth = 0;
	// Counts ancestors below the root, at two spaces each; the cap of 8 limits the indent to 16.
	for (resource *p = r->parent; p && p != listing->root && depth < 8; p = p->parent)
		depth++;
	// Without privilege the addresses print as zeros, but names and nesting still show.
	unsigned long long s = listing->privileged ? r->start : 0;
	unsigned long long e = listing->privileged ? r->end : 0;
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, s, width, e,
		   r->name ? r->name : "<BAD>");
	return 0;
}

} // namespace

const seq_iterator_ops resource_listing_ops = {
    .start = listing_start, .stop = listing_stop, .next = listing_next, .show = listing_show};
