/*
 * Interrupt domains: each controller's translation of hardware line numbers
 * to interrupt numbers (a linear map, a sparse map above it), the default
 * domain, and the mapping of interrupt specifiers.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <stdarg.h>

#include "internals.h"

namespace
{
// Domains in order of creation; find_domain takes the first that fits, so the order decides
// between two that both would.
LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_list_lock);
// Stands in when a caller passes no domain or a specifier has no firmware node. irq_domain_remove
// clears it if it points at the domain being removed.
constinit irq_domain *irq_default_domain;
// Numbers the domains that have no usable node, so their names differ.
constinit int unknown_domains;

/* Controller firmware nodes made by __irq_domain_alloc_fwnode. */
struct controller_fwnode {
	struct fwnode fwnode;
	phys_addr_t pa;
	u32 type;
	// Raised by irq_domain_instantiate and lowered by irq_domain_remove, which frees the node when
	// it reaches zero.
	u32 refs; /* domains created for it */
	char name[];
};

const char *controller_name(const fwnode *fw)
{
	return record_of(fw, controller_fwnode, fwnode)->name;
}

/* A controller node has a name and nothing else. */
constexpr fwnode_callbacks controller_fwnode_ops = {
    .get = nullptr,
    .put = nullptr,
    .available = nullptr,
    .match_data = nullptr,
    .dma_supported = nullptr,
    .dma_kind = nullptr,
    .property_present = nullptr,
    .property_read_bool = nullptr,
    .read_int_array = nullptr,
    .read_string_array = nullptr,
    .name = controller_name,
    .name_prefix = nullptr,
    .parent = nullptr,
    .next_child = nullptr,
    .child_by_name = nullptr,
    .reference_args = nullptr,
    .next_endpoint = nullptr,
    .remote_endpoint = nullptr,
    .port_owner = nullptr,
    .parse_endpoint = nullptr,
    .map_registers = nullptr,
    .irq = nullptr,
    .add_links = nullptr,
};

// The address of the ops table serves as the type tag, so a null or foreign node gives null and is
// never cast to the wrong record.
controller_fwnode *as_controller(const fwnode *fw)
{
	return irq_controller_fwnode_is(fw)
		   ? record_of(const_cast<fwnode *>(fw), controller_fwnode, fwnode)
		   : nullptr;
}

// Formats twice, first to measure and then to write. The argument list has to be restarted in
// between because the first pass uses it up. The caller owns the string; null means no memory.
__printf(1, 2) char *alloc_name(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int len = KLIBC(vsnprintf)(nullptr, 0, fmt, ap);
	va_end(ap);
	auto *s = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_KERNEL));
	if (!s)
		return nullptr;
	va_start(ap, fmt);
	KLIBC(vsnprintf)(s, size_t(len) + 1, fmt, ap);
	va_end(ap);
	return s;
}

/* Gives the domain its name; 0 or a negative error. */
int domain_set_name(irq_domain *d, const irq_domain_info *info)
{
	fwnode *fw = info->fwnode;
	controller_fwnode *cf = as_controller(fw);
	char *name = nullptr;
	if (cf &&
	    (cf->type == IRQ_CONTROLLER_NODE_NAMED || cf->type == IRQ_CONTROLLER_NODE_NAMED_ID)) {
		if (info->name_suffix)
			return -EINVAL;
		// Without a bus token the domain borrows the node's own string. The allocated flag stays
		// clear, so domain_free leaves that string alone.
		if (!info->bus_token) {
			d->name = cf->name;
			return 0;
		}
		name = alloc_name("%s-%d", cf->name, int(info->bus_token));
	} else if (is_of_node(fw)) {
		const char *sep = info->name_suffix ? "-" : "";
		const char *suf = info->name_suffix ? info->name_suffix : "";
		name = info->bus_token
			   ? alloc_name("%pfw%s%s-%d", fw, sep, suf, int(info->bus_token))
			   : alloc_name("%pfw%s%s", fw, sep, suf);
		// Turns a path such as /soc/intc into :soc:intc. The loop also copes with a failed
		// allocation, which is reported further down.
		for (char *p = name; p && *p; p++)
			if (*p == '/')
				*p = ':';
	} else {
		if (fw)
			pr_err("irq: Invalid fwnode type for irqdomain\n");
		// The third such domain is called unknown-3, or unknown-3-2 with bus token 2.
		int n = ++unknown_domains;
		name = info->bus_token ? alloc_name("unknown-%d-%d", n, int(info->bus_token))
				       : alloc_name("unknown-%d", n);
	}
	if (!name)
		return -ENOMEM;
	d->name = name;
	d->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

void domain_free(irq_domain *d)
{
	if (d->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(d->name);
	kfree(d);
}

void domain_lock(irq_domain *d) ACQUIRE(d->lock)
{
	mutex_lock(&d->lock);
}
void domain_unlock(irq_domain *d) RELEASE(d->lock)
{
	mutex_unlock(&d->lock);
}

// Picks the map by number: with a revmap_size of 32, hwirq 31 goes into the array and 32 into the
// tree. Null data removes the entry. The array is written with store_once because
// __irq_resolve_mapping reads it without the lock.
void revmap_store(irq_domain *d, unsigned long hwirq, irq_data *data) REQUIRES(d->lock)
{
	if (hwirq < d->revmap_size)
		store_once(d->revmap[hwirq], data);
	else if (data)
		(void)mtree_insert(&d->revmap_tree, hwirq, data, GFP_KERNEL);
	else
		mtree_erase(&d->revmap_tree, hwirq);
}

/* Association of irq with hwirq, under the domain's lock. */
int associate(irq_domain *d, unsigned irq, unsigned long hwirq) REQUIRES(d->lock)
{
	// hwirq_max is exclusive: the highest number accepted is one below it.
	if (hwirq >= d->hwirq_max) {
		WARN(true, "error: hwirq 0x%x is too large for %s\n", unsigned(hwirq), d->name);
		return -EINVAL;
	}
	irq_data *data = irq_data_lookup(irq);
	if (!data) {
		WARN(true, "error: virq%i is not allocated", int(irq));
		return -EINVAL;
	}
	// An interrupt number belongs to one domain at a time; it has to be disposed of before it can
	// be associated again.
	if (data->domain) {
		WARN(true, "error: virq%i is already associated", int(irq));
		return -EINVAL;
	}
	// Filled in before the map callback so that it can find the domain and hardware number in the
	// descriptor's data. Both are taken back if the callback refuses.
	data->hwirq = u32(hwirq);
	data->domain = d;
	if (d->ops->map) {
		int ret = d->ops->map(d, irq, hwirq);
		if (ret) {
			// -EPERM is passed on without a message; other refusals are logged.
			if (ret != -EPERM)
				pr_info(
				    "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
				    d->name, hwirq, int(irq), ret);
			data->domain = nullptr;
			data->hwirq = 0;
			return ret;
		}
	}
	// The reverse map is written only after the callback has agreed, so dispatch cannot resolve a
	// line that is half set up. Clearing IRQ_NOREQUEST last opens it to request_threaded_irq.
	d->mapping_count++;
	revmap_store(d, hwirq, data);
	irq_modify_status(irq, IRQ_NOREQUEST, 0);
	return 0;
}

/* A new mapping under the domain's lock: a descriptor near hwirq, associated. */
unsigned create_mapping(irq_domain *d, unsigned long hwirq) REQUIRES(d->lock)
{
	unsigned nr = irq_get_nr_descriptors();
	// Starts the search near the hardware number. With 100 descriptors, hwirq 250 gives hint 50,
	// while 200 gives 0 and is raised to 1, since 0 is the value that reports failure.
	unsigned hint = nr ? unsigned(hwirq % nr) : 1;
	if (!hint)
		hint = 1;
	int irq = irq_alloc_desc_range(-1, hint, 1, -1, nullptr, nullptr);
	// The first search looked only upwards from the hint, so free numbers below it get a second
	// try. With a hint of 1 that would repeat the same search.
	if (irq < 0 && hint >= 2)
		irq = irq_alloc_desc_range(-1, 1, 1, -1, nullptr, nullptr);
	if (irq < 0)
		return 0;
	if (associate(d, unsigned(irq), hwirq) < 0) {
		irq_free_desc_range(unsigned(irq), 1);
		return 0;
	}
	return unsigned(irq);
}

// Asks each domain in turn: by its select callback if there are specifier cells, else by match,
// else by comparing node and bus token. The domain comes back without a reference and with the
// list lock released.
irq_domain *find_domain(fwnode *fw, irq_spec *specifier, u32 token)
{
	irq_domain *found = nullptr;
	irq_domain *h;
	mutex_lock(&irq_domain_list_lock);
	list_for_each_entry(h, &irq_domain_list, link)
	{
		bool ok;
		if (h->ops->select && specifier && specifier->param_count)
			ok = h->ops->select(h, specifier, token);
		else if (h->ops->match)
			ok = h->ops->match(h, to_of_node(fw), token);
		else
			ok = fw == h->fwnode && (token == DOMAIN_BUS_ANY || h->bus_token == token);
		if (ok) {
			found = h;
			break;
		}
	}
	mutex_unlock(&irq_domain_list_lock);
	return found;
}
} // namespace

extern "C" {
bool irq_controller_fwnode_is(const fwnode *fw)
{
	return fw && fw->ops == &controller_fwnode_ops;
}

// Builds the name in a local buffer, so names longer than 63 characters are cut, then stores it
// behind the record in the same allocation. Returns null when memory is short.
fwnode *__irq_domain_alloc_fwnode(u32 type, int id, const char *name, phys_addr_t pa)
{
	char buf[64];
	if (type == IRQ_CONTROLLER_NODE_NAMED)
		KLIBC(snprintf)(buf, sizeof(buf), "%s", name);
	else if (type == IRQ_CONTROLLER_NODE_NAMED_ID)
		KLIBC(snprintf)(buf, sizeof(buf), "%s-%d", name, id);
	else
		KLIBC(snprintf)(buf, sizeof(buf), "irqchip@%pa", &pa);
	// Counts the terminating zero, which the memcpy below carries along.
	size_t len = strlen(buf) + 1;
	auto *f =
	    static_cast<controller_fwnode *>(kzalloc(sizeof(controller_fwnode) + len, GFP_KERNEL));
	if (!f)
		return nullptr;
	memcpy(f->name, buf, len);
	fwnode_setup(&f->fwnode, &controller_fwnode_ops);
	f->type = type;
	f->pa = pa;
	return &f->fwnode;
}

void irq_domain_free_fwnode(fwnode *fw)
{
	// A node from elsewhere is not embedded in a controller_fwnode, so computing its record and
	// freeing it would corrupt memory; it is warned about and left.
	if (WARN_ON(!irq_controller_fwnode_is(fw)))
		return;
	kfree(record_of(fw, controller_fwnode, fwnode));
}

// Returns the domain or an error pointer, never null, so callers test it with is_error_ptr.
irq_domain *irq_domain_instantiate(const irq_domain_info *info)
{
	if (WARN_ON(info->direct_max))
		return static_cast<irq_domain *>(error_ptr(-EINVAL));
	if (info->size >= (1u << 30))
		return static_cast<irq_domain *>(error_ptr(-ENOMEM));
	// The linear reverse map is the tail of the same allocation. kzalloc makes its entries null,
	// which reads as not mapped.
	size_t bytes = sizeof(irq_domain) + info->size * sizeof(irq_data *);
	auto *d = static_cast<irq_domain *>(kzalloc(bytes, GFP_KERNEL));
	if (!d)
		return static_cast<irq_domain *>(error_ptr(-ENOMEM));
	d->flags = info->domain_flags;
	int ret = domain_set_name(d, info);
	if (ret < 0) {
		kfree(d);
		return static_cast<irq_domain *>(error_ptr(ret));
	}
	INIT_LIST_HEAD(&d->link);
	mutex_init_generic(&d->lock);
	// The tree takes no lock of its own; the domain's mutex covers its updates.
	mtree_init(&d->revmap_tree, MAPLE_LOCK_EXTERN);
	d->ops = info->ops;
	d->host_data = info->host_data;
	d->root = d;
	d->fwnode = info->fwnode;
	if (controller_fwnode *cf = as_controller(d->fwnode))
		cf->refs++;
	d->bus_token = info->bus_token;
	d->extra[0] = info->extra[0];
	d->extra[1] = info->extra[1];
	d->exit = info->exit;
	d->hwirq_max = info->hwirq_max;
	d->revmap_size = info->size;
	if (info->init) {
		ret = info->init(d);
		if (ret < 0) {
			// Only the count is taken back here. The node is not freed, so after a failure it is
			// still the caller's.
			if (controller_fwnode *cf = as_controller(d->fwnode))
				cf->refs--;
			domain_free(d);
			return static_cast<irq_domain *>(error_ptr(ret));
		}
	}
	// The domain joins the list after its init callback has succeeded, so find_domain cannot
	// return one that is still being built.
	mutex_lock(&irq_domain_list_lock);
	list_add_tail(&d->link, &irq_domain_list);
	mutex_unlock(&irq_domain_list_lock);

	if (info->virq_base) {
		int first = irq_alloc_desc_range(int(info->virq_base), info->virq_base, info->size,
						 -1, nullptr, nullptr);
		// Not fatal: the descriptors may exist already. If one does not, associate warns about
		// that number and the others still get mapped.
		if (first < 0)
			pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n",
				int(info->virq_base));
		domain_lock(d);
		for (unsigned long i = 0; i + info->hwirq_base < info->size; i++)
			(void)associate(d, info->virq_base + unsigned(i), info->hwirq_base + i);
		domain_unlock(d);
	}
	return d;
}

// hwirq_max equals the size, so every line the domain accepts lies in the linear map. A first_irq
// of 0 leaves the mappings to be made on demand. Unlike irq_domain_instantiate, failure is null
// here.
irq_domain *irq_domain_create_simple(fwnode *fwnode, unsigned size, unsigned first_irq,
				     const irq_domain_operations *ops, void *host_data)
{
	irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = size;
	info.hwirq_max = size;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	irq_domain *d = irq_domain_instantiate(&info);
	return is_error_ptr(d) ? nullptr : d;
}

// Mappings must have been disposed of beforehand; the warning below covers those held in the tree.
void irq_domain_remove(irq_domain *d) NO_THREAD_SAFETY_ANALYSIS /* its creator alone */
{
	if (d->exit)
		d->exit(d);
	mutex_lock(&irq_domain_list_lock);
	WARN_ON(!mtree_empty(&d->revmap_tree));
	list_del(&d->link);
	if (irq_default_domain == d)
		irq_default_domain = nullptr;
	mutex_unlock(&irq_domain_list_lock);
	if (controller_fwnode *cf = as_controller(d->fwnode)) {
		// The node goes with its last domain, even if it lent its name: domain_free does not touch
		// a borrowed string.
		if (!--cf->refs)
			irq_domain_free_fwnode(d->fwnode);
	}
	domain_free(d);
}

void irq_domain_set_default(irq_domain *d)
{
	mutex_lock(&irq_domain_list_lock);
	irq_default_domain = d;
	mutex_unlock(&irq_domain_list_lock);
}

irq_domain *irq_domain_get_default(void)
{
	return load_once(irq_default_domain);
}

// Returns the existing number, a new one, or 0 on failure. Look-up and creation share one hold of
// the domain lock; otherwise two callers could each create a number for the same hardware line.
unsigned irq_create_mapping_affinity(irq_domain *d, unsigned long hwirq, const void *)
{
	if (!d)
		d = irq_default_domain;
	if (!d) {
		WARN(true, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity",
		     hwirq);
		return 0;
	}
	domain_lock(d);
	unsigned irq = irq_find_mapping(d, hwirq);
	if (!irq)
		irq = create_mapping(d, hwirq);
	domain_unlock(d);
	return irq;
}

unsigned irq_map_spec(irq_spec *specifier)
{
	fwnode *fw = specifier->fwnode;
	irq_domain *d;
	if (fw) {
		// A domain registered for wired interrupts is preferred; any domain of the same node is
		// the fallback.
		d = find_domain(fw, specifier, DOMAIN_BUS_WIRED);
		if (!d)
			d = find_domain(fw, specifier, DOMAIN_BUS_ANY);
	} else {
		d = irq_default_domain;
	}
	if (!d) {
		if (fw)
			pr_warn("irq: no irq domain found for %pfw !\n", fw);
		else
			pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
		return 0;
	}
	unsigned long hwirq;
	u32 type = IRQ_TYPE_NONE;
	if (d->ops->xlate) {
		if (d->ops->xlate(d, to_of_node(fw), specifier->param, specifier->param_count,
				  &hwirq, &type))
			return 0;
	} else {
		// Without a translation callback the first cell is taken as the hardware number, so an
		// empty specifier cannot be mapped.
		if (!specifier->param_count)
			return 0;
		hwirq = specifier->param[0];
	}
	WARN_ON(type & ~IRQ_TYPE_SENSE_MASK);
	type &= IRQ_TYPE_SENSE_MASK;

	domain_lock(d);
	unsigned irq = irq_find_mapping(d, hwirq);
	if (irq) {
		irq_desc *desc = irq_desc_lookup(irq);
		u32 have = desc->common_state & IRQ_TYPE_SENSE_MASK;
		// An existing mapping may be shared if the caller names no trigger or the same one. A line
		// recorded as level-high and asked for as rising edge gives 0, but a line with no trigger
		// recorded takes the new one.
		if (type != IRQ_TYPE_NONE && type != have) {
			if (have != IRQ_TYPE_NONE) {
				pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n",
					hwirq, d->name);
				irq = 0;
			} else {
				// Only recorded at this point; setup_action copies it into a request that names no
				// trigger of its own.
				desc->common_state |= type | IRQD_TYPE_SET;
			}
		}
	} else {
		irq = create_mapping(d, hwirq);
		if (irq && type != IRQ_TYPE_NONE) {
			irq_desc *desc = irq_desc_lookup(irq);
			desc->common_state =
			    (desc->common_state & ~IRQ_TYPE_SENSE_MASK) | type | IRQD_TYPE_SET;
		}
	}
	domain_unlock(d);
	return irq;
}

void irq_args_to_fwspec(const of_node *controller, const u32 *cells, unsigned count,
			irq_spec *specifier)
{
	specifier->fwnode = controller ? const_cast<fwnode *>(&controller->fwnode) : nullptr;
	// Cells beyond IRQ_SPEC_MAX_PARAMS are dropped. Entries from param_count on are not written,
	// so readers must respect the count.
	specifier->param_count = min(count, unsigned(IRQ_SPEC_MAX_PARAMS));
	for (unsigned i = 0; i < specifier->param_count; i++)
		specifier->param[i] = cells[i];
}

irq_domain *irq_domain_find_by_fwspec(irq_spec *specifier, u32 bus_token)
{
	return find_domain(specifier->fwnode, specifier, bus_token);
}

unsigned irq_map_of_args(const of_reference_args *args)
{
	irq_spec specifier;
	irq_args_to_fwspec(args->node, args->args, unsigned(args->args_count), &specifier);
	return irq_map_spec(&specifier);
}

void irq_dispose_mapping(unsigned irq)
{
	irq_desc *desc = irq ? irq_desc_lookup(irq) : nullptr;
	if (!desc)
		return;
	irq_domain *d = desc->data.domain;
	if (!d) {
		WARN(true, "virq%i doesn't exist; cannot disassociate\n", int(irq));
		return;
	}
	domain_lock(d);
	// Kept aside because the field is cleared before revmap_store needs the number to remove the
	// entry.
	unsigned long hwirq = desc->data.hwirq;
	// The line is taken down from the outside in: new requests are refused, controller and flow
	// handler are detached, and running handlers are waited for. Only then are the unmap callback
	// run, the reverse map entry removed and the descriptor released.
	irq_modify_status(irq, 0, IRQ_NOREQUEST);
	(void)irq_bind_chip(irq, nullptr);
	irq_install_flow(irq, nullptr, false, nullptr);
	synchronize_irq(irq);
	if (d->ops->unmap)
		d->ops->unmap(d, irq);
	desc->data.hwirq = 0;
	desc->data.domain = nullptr;
	d->mapping_count--;
	revmap_store(d, hwirq, nullptr);
	domain_unlock(d);
	irq_free_desc_range(irq, 1);
}

/* Lock-free: the maps are read as published. */
irq_desc *__irq_resolve_mapping(irq_domain *d, unsigned long hwirq,
				unsigned *irq) NO_THREAD_SAFETY_ANALYSIS
{
	// Null stands for the default domain. A line without a mapping gives null, which
	// irq_desc_run_flow turns into -EINVAL. The irq pointer is optional and is written only on
	// success.
	if (!d)
		d = load_once(irq_default_domain);
	if (!d)
		return nullptr;
	irq_data *data = hwirq < d->revmap_size
			     ? load_once(d->revmap[hwirq])
			     : static_cast<irq_data *>(mtree_load(&d->revmap_tree, hwirq));
	if (!data)
		return nullptr;
	if (irq)
		*irq = data->irq;
	return data->common;
}

// For specifiers that carry just the line number; further cells are ignored. The outputs are
// written only on success.
int irq_domain_xlate_onecell(irq_domain *, of_node *, const u32 *cells, unsigned count,
			     unsigned long *out_hwirq, u32 *out_type)
{
	if (WARN_ON(count < 1))
		return -EINVAL;
	*out_hwirq = cells[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

// Takes the line from the first cell and the trigger from the second, keeping only the sense bits
// so that other flags do not reach the descriptor's state.
int irq_domain_xlate_twocell(irq_domain *, of_node *, const u32 *cells, unsigned count,
			     unsigned long *out_hwirq, u32 *out_type)
{
	if (WARN_ON(count < 2))
		return -EINVAL;
	*out_hwirq = cells[0];
	*out_type = cells[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

// Accepts both forms: a missing second cell reads as no trigger given, which leaves a recorded
// type in force.
int irq_domain_xlate_onetwocell(irq_domain *, of_node *, const u32 *cells, unsigned count,
				unsigned long *out_hwirq, u32 *out_type)
{
	if (WARN_ON(count < 1))
		return -EINVAL;
	*out_hwirq = cells[0];
	*out_type = count > 1 ? cells[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}
}
