/*
 * Software nodes: each registered description gets a record holding its
 * settings-file directory (under /sys/kernel/software_nodes, nested like the
 * descriptions) and an embedded firmware node whose operations read the
 * description's property table. A record lives while references remain:
 * the creation reference, one per device attachment and one per cross link.
 * Nodes made by swnode_create own a copy of their properties; small values
 * are kept inside the copied entries themselves.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/kernel.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/mm_helpers.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/swnode.h>
#include <norva/sysfs.h>

namespace
{

// Binds a description to its directory and its firmware node. Code that holds only one of the
// embedded members steps back to the whole record with rec_of or rec_of_kobj. The reference count
// in kobj governs everything here, and swnode_release frees it.
struct swnode_record {
	kobject kobj;
	fwnode node;
	const software_node *desc;
	// Unique among siblings; it also forms the name of a node without one and the id of an
	// endpoint.
	int id;
	device *manager; /* the device whose removal frees the node */
	// Children hand their ids back here when they are released, so a parent record has to outlive
	// its children.
	ida child_ids;
	list_head entry; /* among the parent's children */
	list_head children;
	swnode_record *parent;
	// Set only once the record has been added, so a failed add leaves both with the caller.
	u8 allocated; /* the description and its properties belong to the record */
};

DEFINE_IDA(swnode_top_ids);

// The addresses of these tables serve as type marks: the lookup compares a directory's type with
// one, and fwnode_is_software_node compares a node's operations with the other.
extern const fwnode_callbacks swnode_ops;
extern const ktype swnode_type;

// The node must be embedded in a record. Where a foreign node could turn up, callers test it with
// fwnode_is_software_node first.
swnode_record *rec_of(const fwnode *node)
{
	return record_of(const_cast<fwnode *>(node), swnode_record, node);
}

swnode_record *rec_of_kobj(kobject *kobj)
{
	return record_of(kobj, swnode_record, kobj);
}

/* The record of a registered description; no reference is taken. */
swnode_record *software_node_lookup(const software_node *desc)
{
	// The set is created during driver model start-up; until then every lookup finds nothing.
	if (!desc || !software_nodes_kset)
		return nullptr;
	kobject *k;
	list_for_each_entry(k, &software_nodes_kset->members, entry)
	{
		// The type is checked before stepping back to the record, because that step is valid only
		// for directories made here. Descriptions match by address, so two with equal names remain
		// distinct.
		if (k->type == &swnode_type && rec_of_kobj(k)->desc == desc)
			return rec_of_kobj(k);
	}
	return nullptr;
}

fwnode *swnode_get_node(swnode_record *rec)
{
	kobject_get(&rec->kobj);
	return &rec->node;
}

/* Properties. */

const swnode_property *prop_find(const swnode_property *props, const char *name)
{
	// An entry without a name ends the table, and a null table counts as empty.
	for (const swnode_property *p = props; p && p->name; p++)
		if (!strcmp(p->name, name))
			return p;
	return nullptr;
}

const swnode_property *node_prop(const fwnode *node, const char *name)
{
	return prop_find(rec_of(node)->desc->properties, name);
}

// An inline value lives in the entry itself, so the returned pointer is good only as long as that
// entry stays in place.
const void *prop_data(const swnode_property *p)
{
	return p->is_inline ? static_cast<const void *>(&p->value) : p->value.pointer;
}

/* The value of a property holding at least `need` bytes. */
int prop_value(const swnode_property *p, size_t need, const void **value)
{
	// The errors keep three cases apart: no such property is -EINVAL, one without data is
	// -ENODATA, and one shorter than asked is -EOVERFLOW. A 2-byte value asked for 4 bytes gives
	// the last; a longer value is accepted.
	if (!p)
		return -EINVAL;
	if (!p->length || !prop_data(p))
		return -ENODATA;
	if (p->length < need)
		return -EOVERFLOW;
	*value = prop_data(p);
	return 0;
}

// Only the name counts, so a property without data is present too. The same function answers
// boolean reads, where presence means true.
bool swnode_property_present(const fwnode *node, const char *name)
{
	return node_prop(node, name) != nullptr;
}

int swnode_read_int_array(const fwnode *node, const char *name, unsigned elem_size, void *buf,
			  size_t count)
{
	const swnode_property *p = node_prop(node, name);
	// Without a buffer the call returns the number of elements: 8 bytes read as 4-byte elements
	// make 2.
	if (!buf) {
		if (!p)
			return -EINVAL;
		return elem_size ? int(p->length / elem_size) : -ENXIO;
	}
	// Accepts sizes 1, 2, 4 and 8. A power of two shares no bit with the number below it, whereas
	// 6 and 5 share bit 2, so 6 is refused.
	if (!elem_size || elem_size > 8 || (elem_size & (elem_size - 1)))
		return -ENXIO;
	// Keeps the multiplication below from wrapping to a small size that would pass the length
	// check. A missing property still reports -EINVAL.
	if (count > SIZE_MAX / elem_size)
		return p ? -EOVERFLOW : -EINVAL;
	const void *v;
	int err = prop_value(p, elem_size * count, &v);
	if (err)
		return err;
	memcpy(buf, v, elem_size * count);
	return 0;
}

int swnode_read_string_array(const fwnode *node, const char *name, const char **array, size_t count)
{
	const swnode_property *p = node_prop(node, name);
	if (!p)
		return -EINVAL;
	size_t total = p->length / sizeof(const char *);
	if (!array)
		return int(total);
	// Asking for more strings than are stored is no error; the result says how many were
	// delivered.
	size_t n = count < total ? count : total;
	const void *v;
	int err = prop_value(p, n * sizeof(const char *), &v);
	if (err)
		return err;
	// Only pointers are copied. The text still belongs to the property table, so it must not be
	// freed by the caller or used after the node is gone.
	memcpy(array, v, n * sizeof(const char *));
	return int(n);
}

/* Copies of property tables. */

void prop_strings_free(const swnode_property *p)
{
	const char *const *s = static_cast<const char *const *>(prop_data(p));
	if (!s)
		return;
	for (size_t i = 0; i < p->length / sizeof(const char *); i++)
		kfree(s[i]);
}

void props_free(swnode_property *table)
{
	if (!table)
		return;
	// Frees everything up to the first entry without a name, which is also how a partly filled
	// copy is cleaned up. The strings go before the array that holds their pointers.
	for (swnode_property *p = table; p->name; p++) {
		if (p->kind == SWNODE_KIND_STRING)
			prop_strings_free(p);
		if (!p->is_inline)
			kfree(p->value.pointer);
		kfree(p->name);
	}
	kfree(table);
}

/* One entry into a zeroed slot; on failure the slot is left zeroed. */
int prop_copy(swnode_property *dst, const swnode_property *src)
{
	// A property kept behind a pointer must have data, while an inline one may be empty, as a
	// boolean is.
	if (!src->is_inline && (!src->length || !src->value.pointer))
		return -ENODATA;
	// References are read through the pointer only, so an inline one could not be used. An inline
	// length beyond the entry's own space is refused before anything is read.
	if (src->is_inline &&
	    (src->kind == SWNODE_KIND_REFERENCE || src->length > SWNODE_INLINE_BYTES))
		return -EINVAL;
	const void *from = prop_data(src);
	// The size alone decides where the copy lives: a short value moves into the entry even if the
	// source kept it behind a pointer.
	bool fits = src->length <= SWNODE_INLINE_BYTES;
	void *out = nullptr;
	void *to = &dst->value;
	if (!fits) {
		out = kmalloc(src->length, GFP_KERNEL);
		if (!out)
			return -ENOMEM;
		to = out;
	}
	size_t nstr = 0;
	// Strings are duplicated one by one and a null element stays null. nstr counts the finished
	// ones, so a failure can undo exactly those.
	if (src->kind == SWNODE_KIND_STRING) {
		const char *const *s = static_cast<const char *const *>(from);
		const char **d = static_cast<const char **>(to);
		for (nstr = 0; nstr < src->length / sizeof(const char *); nstr++) {
			d[nstr] = s[nstr] ? kstrdup(s[nstr], GFP_KERNEL) : nullptr;
			if (s[nstr] && !d[nstr])
				goto fail;
		}
	} else {
		memcpy(to, from, src->length);
	}
	dst->name = kstrdup(src->name, GFP_KERNEL);
	if (!dst->name)
		goto fail;
	// Nothing can fail from here on, so the entry is never left half described.
	dst->length = src->length;
	dst->is_inline = fits;
	dst->kind = src->kind;
	if (!fits)
		dst->value.pointer = out;
	return 0;
fail:
	if (src->kind == SWNODE_KIND_STRING) {
		const char **d = static_cast<const char **>(to);
		// The string at nstr is the one that failed, or the end of the array when the name failed,
		// so only those below it are freed. This comes before the slot is cleared, because the
		// pointers may sit in the slot itself.
		while (nstr-- > 0)
			kfree(d[nstr]);
	}
	kfree(out);
	memset(dst, 0, sizeof(*dst));
	return -ENOMEM;
}

swnode_property *props_copy(const swnode_property *props)
{
	size_t n = 0;
	while (props && props[n].name)
		n++;
	// The extra zeroed entry ends the table. A null source therefore gives a valid table with no
	// properties, not a null pointer.
	auto *table =
	    static_cast<swnode_property *>(kcalloc(n + 1, sizeof(swnode_property), GFP_KERNEL));
	if (!table)
		return error_ptr<swnode_property>(-ENOMEM);
	for (size_t i = 0; i < n; i++) {
		int err = prop_copy(&table[i], &props[i]);
		if (err) {
			// The failed slot is zeroed and so has no name, which makes props_free stop after the
			// entries that were completed.
			props_free(table);
			return error_ptr<swnode_property>(err);
		}
	}
	return table;
}

/* References. */

const swnode_reference *prop_refs(const swnode_property *p, size_t *count)
{
	*count = 0;
	// The count is already 0 when this returns null, so callers can go by the count alone.
	if (!p || p->kind != SWNODE_KIND_REFERENCE || p->is_inline || !p->value.pointer)
		return nullptr;
	*count = p->length / sizeof(swnode_reference);
	return static_cast<const swnode_reference *>(p->value.pointer);
}

/* The node an entry names: its registered software node, else its firmware node. */
fwnode *ref_target(const swnode_reference *ref)
{
	if (ref->node) {
		swnode_record *r = software_node_lookup(ref->node);
		return r ? &r->node : nullptr;
	}
	return ref->target;
}

// The errors tell callers what is missing: -ENOENT for no such property or index, -ENOTCONN for a
// software node that is named but not registered. ref_target would turn the latter into null, so
// the target is resolved here separately.
int swnode_reference_args(const fwnode *node, const char *prop, const char *nargs_prop,
			  unsigned nargs, int index, fwnode_reference_result *result)
{
	const swnode_property *p = node_prop(node, prop);
	if (!p)
		return -ENOENT;
	if (p->kind != SWNODE_KIND_REFERENCE || p->is_inline)
		return -EINVAL;
	size_t count;
	const swnode_reference *refs = prop_refs(p, &count);
	if (index < 0 || size_t(index) >= count)
		return -ENOENT;
	const swnode_reference *ref = &refs[index];
	fwnode *target;
	if (ref->node) {
		swnode_record *r = software_node_lookup(ref->node);
		if (!r)
			return -ENOTCONN;
		target = &r->node;
	} else {
		target = ref->target;
		if (!target)
			return -EINVAL;
	}
	// The number of arguments can come from the target itself, in which case it replaces the
	// caller's nargs.
	if (nargs_prop) {
		u32 n;
		int err = fwnode_property_read_u32_array(target, nargs_prop, &n, 1);
		if (err)
			return err;
		nargs = n;
	}
	// Bounds the copy below, since the count may have been read from a property.
	if (nargs > FWNODE_REFERENCE_ARGS_MAX)
		return -EINVAL;
	// Without a result the call only checks that the reference resolves. With one, the caller
	// receives a counted node and has to drop it.
	if (result) {
		result->node = fwnode_handle_get(target);
		result->nargs = nargs;
		for (unsigned i = 0; i < nargs; i++)
			result->args[i] = ref->args[i];
	}
	return 0;
}

/* The tree. */

fwnode *swnode_get(fwnode *node)
{
	return swnode_get_node(rec_of(node));
}

void swnode_put(fwnode *node)
{
	kobject_put(&rec_of(node)->kobj);
}

const char *swnode_name(const fwnode *node)
{
	return kobject_name(&rec_of(node)->kobj);
}

/*
 * A software node's ancestors are all software nodes, so a node with a
 * parent always prints its path from the root.
 */
const char *swnode_name_prefix(const fwnode *node)
{
	return rec_of(node)->parent ? "/" : "";
}

fwnode *swnode_parent(const fwnode *node)
{
	swnode_record *parent = rec_of(node)->parent;
	return parent ? swnode_get_node(parent) : nullptr;
}

fwnode *swnode_next_child(const fwnode *node, fwnode *prev)
{
	swnode_record *rec = rec_of(node);
	list_head *at = &rec->children;
	if (prev) {
		// A node of another kind is not on this list, so the walk ends, though its reference is
		// still dropped as the caller expects.
		if (!fwnode_is_software_node(prev)) {
			fwnode_handle_put(prev);
			return nullptr;
		}
		at = &rec_of(prev)->entry;
	}
	fwnode *next = nullptr;
	// The list is circular: arriving back at the parent's head means that there are no more
	// children, or none at all.
	if (at->next != &rec->children)
		next = swnode_get_node(record_of(at->next, swnode_record, entry));
	// Dropped only after the next child is held, because the step starts from prev's own list
	// entry.
	if (prev)
		fwnode_handle_put(prev);
	return next;
}

fwnode *swnode_child_by_name(const fwnode *node, const char *name)
{
	swnode_record *c;
	list_for_each_entry(c, &rec_of(node)->children, entry)
	{
		// Compares the directory name, so children without a name in their description can be
		// found as well, such as "node0".
		if (!strcmp(kobject_name(&c->kobj), name))
			return swnode_get_node(c);
	}
	return nullptr;
}

bool is_port(const fwnode *node)
{
	const char *name = rec_of(node)->desc->name;
	// Nodes made by swnode_create have no name in their description, hence the null check.
	return name && !strncmp(name, "port@", 5);
}

/* The next "port@" child of the container after port (whose reference is dropped). */
fwnode *next_port(fwnode *container, fwnode *port)
{
	// Each step passes the current reference to the child walk, so children that are not ports are
	// released as they are skipped.
	do
		port = swnode_next_child(container, port);
	while (port && !is_port(port));
	return port;
}

/* Drops the reference on prev, as the child walk does. */
fwnode *swnode_next_endpoint(const fwnode *node, fwnode *prev)
{
	fwnode *container;
	fwnode *port;
	fwnode *ep = nullptr;
	if (prev) {
		// The walk keeps no state of its own: the port and the container are found again as the
		// parent and grandparent of prev.
		port = swnode_parent(prev);
		container = port ? swnode_parent(port) : nullptr;
		// The child walk consumes prev; without a port it has to be dropped by hand.
		if (port)
			ep = swnode_next_child(port, prev);
		else
			fwnode_handle_put(prev);
	} else {
		// Ports may sit below a "ports" child or directly below the node. In the second case an
		// extra reference is taken on the node, so the drop at the end balances either way.
		container = swnode_child_by_name(node, "ports");
		if (!container)
			container = swnode_get(const_cast<fwnode *>(node));
		port = next_port(container, nullptr);
		if (port)
			ep = swnode_next_child(port, nullptr);
	}
	// Passes over ports without endpoints until one is found or the ports run out.
	while (!ep && port && container) {
		port = next_port(container, port);
		if (port)
			ep = swnode_next_child(port, nullptr);
	}
	// These are the walk's own references; the one on ep goes to the caller.
	fwnode_handle_put(port);
	fwnode_handle_put(container);
	return ep;
}

fwnode *swnode_remote_endpoint(const fwnode *node)
{
	size_t count;
	const swnode_reference *refs = prop_refs(node_prop(node, "remote-endpoint"), &count);
	// Only the first entry counts, and only if it names a software node; the entry's firmware node
	// target is not followed here.
	if (!count || !refs[0].node)
		return nullptr;
	swnode_record *r = software_node_lookup(refs[0].node);
	return r ? swnode_get_node(r) : nullptr;
}

fwnode *swnode_port_owner(fwnode *port)
{
	fwnode *parent = swnode_parent(port);
	// A "ports" container is skipped, so the owner is the node above it. Its reference is swapped
	// for the owner's; otherwise the parent's own reference goes to the caller.
	if (parent && !strcmp(swnode_name(parent), "ports")) {
		fwnode *owner = swnode_parent(parent);
		fwnode_handle_put(parent);
		return owner;
	}
	return parent;
}

int swnode_parse_endpoint(const fwnode *node, fwnode_endpoint_info *endpoint)
{
	swnode_record *rec = rec_of(node);
	if (!rec->parent)
		return -EINVAL;
	const char *name = kobject_name(&rec->parent->kobj);
	u32 port;
	// The port number comes from the parent's name: "port@3" gives 3. The length check rejects a
	// bare "port@", and text that is not a number is refused too.
	if (strlen(name) <= 5 || strncmp(name, "port@", 5) || kstrtou32(name + 5, 10, &port))
		return -EINVAL;
	endpoint->port = port;
	// The id is the record's number among its siblings; the endpoint's own name plays no part.
	endpoint->id = u32(rec->id);
	endpoint->local = node;
	return 0;
}

int swnode_add_links(fwnode *node)
{
	for (const swnode_property *p = rec_of(node)->desc->properties; p && p->name; p++) {
		// Left out, so two endpoints that name each other do not come to depend on one another.
		if (!strcmp(p->name, "remote-endpoint"))
			continue;
		size_t count;
		const swnode_reference *refs = prop_refs(p, &count);
		for (size_t i = 0; i < count; i++) {
			fwnode *target = ref_target(&refs[i]);
			// A target that is not registered yet gets no dependency, and neither does a reference
			// to the node itself.
			if (target && target != node)
				(void)fwnode_dependency_add(node, target, 0);
		}
	}
	return 0;
}

const fwnode_callbacks swnode_ops = {
    .get = swnode_get,
    .put = swnode_put,
    .available = nullptr,
    .match_data = nullptr,
    .dma_supported = nullptr,
    .dma_kind = nullptr,
    .property_present = swnode_property_present,
    .property_read_bool = swnode_property_present,
    .read_int_array = swnode_read_int_array,
    .read_string_array = swnode_read_string_array,
    .name = swnode_name,
    .name_prefix = swnode_name_prefix,
    .parent = swnode_parent,
    .next_child = swnode_next_child,
    .child_by_name = swnode_child_by_name,
    .reference_args = swnode_reference_args,
    .next_endpoint = swnode_next_endpoint,
    .remote_endpoint = swnode_remote_endpoint,
    .port_owner = swnode_port_owner,
    .parse_endpoint = swnode_parse_endpoint,
    .map_registers = nullptr,
    .irq = nullptr,
    .add_links = swnode_add_links,
};

/* Records. */

void swnode_release(kobject *kobj)
{
	swnode_record *rec = rec_of_kobj(kobj);
	fwnode_dependencies_drop(&rec->node);
	// The id goes back to the pool it came from, the parent's or the top-level one, which is why
	// rec->parent must still be valid here.
	if (rec->parent) {
		ida_free(&rec->parent->child_ids, unsigned(rec->id));
		list_del_init(&rec->entry);
	} else {
		ida_free(&swnode_top_ids, unsigned(rec->id));
	}
	// The properties are reached through the description, so they have to be freed first.
	if (rec->allocated) {
		props_free(const_cast<swnode_property *>(rec->desc->properties));
		kfree(rec->desc);
	}
	ida_destroy(&rec->child_ids);
	kfree(rec);
}

const ktype swnode_type = {
    .release = swnode_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

/* Registers desc under parent; on failure nothing of the record is left. */
fwnode *swnode_record_add(const software_node *desc, swnode_record *parent, bool allocated)
{
	if (!software_nodes_kset)
		return error_ptr<fwnode>(-ENODEV);
	auto *rec = static_cast<swnode_record *>(kzalloc(sizeof(swnode_record), GFP_KERNEL));
	if (!rec)
		return error_ptr<fwnode>(-ENOMEM);
	ida *ids = parent ? &parent->child_ids : &swnode_top_ids;
	int id = ida_alloc_max(ids, INT_MAX, GFP_KERNEL);
	if (id < 0) {
		// No kobject has been set up yet, so the record can simply be freed.
		kfree(rec);
		return error_ptr<fwnode>(id);
	}
	// Everything swnode_release reads, from the id and parent to the list entry, has to be in
	// place before the kobject is added, since a failed add ends in that release.
	fwnode_setup(&rec->node, &swnode_ops);
	rec->desc = desc;
	rec->id = id;
	INIT_LIST_HEAD(&rec->entry);
	INIT_LIST_HEAD(&rec->children);
	ida_init(&rec->child_ids);
	rec->parent = parent;
	rec->kobj.set = software_nodes_kset;
	kobject *up = parent ? &parent->kobj : nullptr;
	int err = desc->name ? kobject_init_and_add(&rec->kobj, &swnode_type, up, "%s", desc->name)
			     : kobject_init_and_add(&rec->kobj, &swnode_type, up, "node%d", id);
	// Dropping the reference runs swnode_release, which returns the id and frees the record; a
	// plain kfree would lose the id.
	if (err) {
		kobject_put(&rec->kobj);
		return error_ptr<fwnode>(err);
	}
	// Still clear when the add fails, so the release leaves the description and properties alone
	// and swnode_create frees them once.
	rec->allocated = allocated;
	if (parent)
		list_add_tail(&rec->entry, &parent->children);
	(void)kobject_uevent(&rec->kobj, KOBJ_ADD);
	return &rec->node;
}

/* The software node of a device, as its primary or its secondary. */
swnode_record *dev_swnode(const device *dev)
{
	fwnode *node = dev->fwnode;
	if (fwnode_is_software_node(node))
		return rec_of(node);
	if (!is_error_or_null(node) && fwnode_is_software_node(node->secondary))
		return rec_of(node->secondary);
	return nullptr;
}

void swnode_links_add(device *dev, swnode_record *rec)
{
	// A device's secondary node is given its back pointer here, unless another device has already
	// claimed it.
	if (&rec->node != dev->fwnode && !rec->node.dev)
		rec->node.dev = dev;
	// This reference belongs to the links and is dropped by swnode_links_remove. It is kept even
	// if a link cannot be made, so that the later drop still balances.
	kobject_get(&rec->kobj);
	if (sysfs_create_link(&dev->object, &rec->kobj, "software_node"))
		return;
	// The links exist as a pair: if the one back to the device fails, the first is taken away
	// again.
	if (sysfs_create_link(&rec->kobj, &dev->object, dev_name(dev)))
		sysfs_remove_link(&dev->object, "software_node");
}

void swnode_links_remove(device *dev, swnode_record *rec)
{
	sysfs_remove_link(&rec->kobj, dev_name(dev));
	sysfs_remove_link(&dev->object, "software_node");
	// Clears only a back pointer that names this device, as another one sharing the node may hold
	// it.
	if (rec->node.dev == dev && &rec->node != dev->fwnode)
		rec->node.dev = nullptr;
	kobject_put(&rec->kobj);
}

} // namespace

extern "C" {

bool fwnode_is_software_node(const fwnode *node)
{
	return !is_error_or_null(node) && node->ops == &swnode_ops;
}

const software_node *swnode_of_fwnode(const fwnode *node)
{
	return fwnode_is_software_node(node) ? rec_of(node)->desc : nullptr;
}

fwnode *swnode_fwnode_of(const software_node *desc)
{
	swnode_record *rec = software_node_lookup(desc);
	return rec ? &rec->node : nullptr;
}

int swnode_register(const software_node *desc)
{
	// A description can be registered once at a time, and its parent has to be registered before
	// it.
	if (software_node_lookup(desc))
		return -EEXIST;
	swnode_record *parent = nullptr;
	if (desc->parent) {
		parent = software_node_lookup(desc->parent);
		if (!parent)
			return -EINVAL;
	}
	fwnode *node = swnode_record_add(desc, parent, false);
	return is_error_ptr(node) ? int(ptr_error(node)) : 0;
}

fwnode *swnode_create(const swnode_property *props, fwnode *parent)
{
	// An error pointer is handed straight back, so a chain of creations can be checked once at its
	// end.
	if (is_error_ptr(parent))
		return parent;
	swnode_record *prec = nullptr;
	if (parent) {
		if (!fwnode_is_software_node(parent))
			return error_ptr<fwnode>(-EINVAL);
		prec = rec_of(parent);
	}
	swnode_property *copy = props_copy(props);
	if (is_error_ptr(copy))
		return error_ptr<fwnode>(int(ptr_error(copy)));
	auto *desc = static_cast<software_node *>(kzalloc(sizeof(software_node), GFP_KERNEL));
	if (!desc) {
		props_free(copy);
		return error_ptr<fwnode>(-ENOMEM);
	}
	desc->parent = prec ? prec->desc : nullptr;
	desc->properties = copy;
	fwnode *node = swnode_record_add(desc, prec, true);
	if (is_error_ptr(node)) {
		props_free(copy);
		kfree(desc);
	}
	return node;
}

int device_swnode_attach(device *dev, const software_node *desc)
{
	// A device carries one software node at most, whether as its primary or its secondary.
	if (dev_swnode(dev))
		return -EBUSY;
	swnode_record *rec = software_node_lookup(desc);
	// The first attachment registers the description if nobody has done so; later ones share the
	// record.
	if (!rec) {
		int err = swnode_register(desc);
		if (err)
			return err;
		rec = software_node_lookup(desc);
	}
	// The attachment's own reference, dropped when the node is detached.
	kobject_get(&rec->kobj);
	device_set_secondary_fwnode(dev, &rec->node);
	// A device that is not registered has no directory to link from yet; software_node_link_device
	// makes the links later.
	if (device_is_registered(dev))
		swnode_links_add(dev, rec);
	return 0;
}

int device_swnode_create_managed(device *dev, const swnode_property *props,
				 const software_node *parent)
{
	fwnode *up = nullptr;
	if (parent) {
		up = swnode_fwnode_of(parent);
		if (!up)
			return -EINVAL;
	}
	fwnode *node = swnode_create(props, up);
	if (is_error_ptr(node))
		return int(ptr_error(node));
	swnode_record *rec = rec_of(node);
	// No extra reference is taken: the creation reference now belongs to the device, and manager
	// marks that its removal has to drop it.
	rec->manager = dev;
	device_set_secondary_fwnode(dev, node);
	if (device_is_registered(dev))
		swnode_links_add(dev, rec);
	return 0;
}

void software_node_detach_from_device(device *dev)
{
	// The record has to be found before the secondary node is cleared, because that pointer may be
	// the way to it.
	swnode_record *rec = dev_swnode(dev);
	if (!rec)
		return;
	if (device_is_registered(dev))
		swnode_links_remove(dev, rec);
	device_set_secondary_fwnode(dev, nullptr);
	// Cleared so that a later unlink does not drop the same reference again.
	if (rec->manager == dev)
		rec->manager = nullptr;
	// Comes last, since it may free the record.
	kobject_put(&rec->kobj);
}

void software_node_link_device(device *dev)
{
	swnode_record *rec = dev_swnode(dev);
	if (rec)
		swnode_links_add(dev, rec);
}

void software_node_unlink_device(device *dev)
{
	swnode_record *rec = dev_swnode(dev);
	if (!rec)
		return;
	swnode_links_remove(dev, rec);
	// Only a managed node ends with its device. One that was attached stays in place, with its
	// reference, until it is detached.
	if (rec->manager == dev) {
		rec->manager = nullptr;
		device_set_secondary_fwnode(dev, nullptr);
		kobject_put(&rec->kobj);
	}
}

} // extern "C"
