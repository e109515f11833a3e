/*
 * The generic property interface over firmware nodes. Every entry point
 * treats a null handle and an error pointer alike, and every property read
 * follows one rule: an answer of the primary node is final, except the few
 * outcomes that mean "not described here", which send the query on to the
 * node's secondary.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/of.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

bool valid(const fwnode *node)
{
	return !is_error_or_null(node);
}

const fwnode_callbacks *ops_of(const fwnode *node)
{
	return valid(node) ? node->ops : nullptr;
}

} // namespace

extern "C" {

fwnode *__dev_fwnode(device *dev)
{
	return dev->of_node ? &dev->of_node->fwnode : dev->fwnode;
}

const fwnode *__dev_fwnode_ro(const device *dev)
{
	return dev->of_node ? &dev->of_node->fwnode : dev->fwnode;
}

fwnode *fwnode_handle_get(fwnode *node)
{
	const fwnode_callbacks *ops = ops_of(node);
	return ops && ops->get ? ops->get(node) : node;
}

void fwnode_handle_put(fwnode *node)
{
	const fwnode_callbacks *ops = ops_of(node);
	if (ops && ops->put)
		ops->put(node);
}

bool fwnode_node_available(const fwnode *node)
{
	if (!valid(node))
		return false;
	const fwnode_callbacks *ops = node->ops;
	return !ops || !ops->available || ops->available(node);
}

bool fwnode_property_present(const fwnode *node, const char *name)
{
	if (!valid(node))
		return false;
	const fwnode_callbacks *ops = node->ops;
	if (ops && ops->property_present && ops->property_present(node, name))
		return true;
	const fwnode_callbacks *sops = ops_of(node->secondary);
	return sops && sops->property_present && sops->property_present(node->secondary, name);
}

bool fwnode_property_read_bool(const fwnode *node, const char *name)
{
	if (!valid(node))
		return false;
	const fwnode_callbacks *ops = node->ops;
	if (ops && ops->property_read_bool && ops->property_read_bool(node, name))
		return true;
	const fwnode_callbacks *sops = ops_of(node->secondary);
	return sops && sops->property_read_bool && sops->property_read_bool(node->secondary, name);
}

int fwnode_read_int_array(const fwnode *node, const char *name, unsigned elem_size, void *buf,
			  size_t count)
{
	if (!valid(node))
		return -EINVAL;
	if (!node->ops || !node->ops->read_int_array)
		return -ENXIO;
	int ret = node->ops->read_int_array(node, name, elem_size, buf, count);
	if (ret != -EINVAL)
		return ret;
	const fwnode *sec = node->secondary;
	if (!valid(sec))
		return -EINVAL;
	if (!sec->ops || !sec->ops->read_int_array)
		return -ENXIO;
	return sec->ops->read_int_array(sec, name, elem_size, buf, count);
}

int fwnode_property_read_u8_array(const fwnode *node, const char *name, u8 *buf, size_t count)
{
	return fwnode_read_int_array(node, name, 1, buf, count);
}

int fwnode_property_read_u32_array(const fwnode *node, const char *name, u32 *buf, size_t count)
{
	return fwnode_read_int_array(node, name, 4, buf, count);
}

int fwnode_property_read_u64_array(const fwnode *node, const char *name, u64 *buf, size_t count)
{
	return fwnode_read_int_array(node, name, 8, buf, count);
}

int fwnode_property_read_strings(const fwnode *node, const char *name, const char **array,
				 size_t count)
{
	if (!valid(node))
		return -EINVAL;
	if (!node->ops || !node->ops->read_string_array)
		return -ENXIO;
	int ret = node->ops->read_string_array(node, name, array, count);
	if (ret != -EINVAL)
		return ret;
	const fwnode *sec = node->secondary;
	if (!valid(sec))
		return -EINVAL;
	if (!sec->ops || !sec->ops->read_string_array)
		return -ENXIO;
	return sec->ops->read_string_array(sec, name, array, count);
}

int fwnode_property_read_string(const fwnode *node, const char *name, const char **text)
{
	int ret = fwnode_property_read_strings(node, name, text, 1);
	return ret < 0 ? ret : 0;
}

int fwnode_property_match_string(const fwnode *node, const char *name, const char *text)
{
	int n = fwnode_property_read_strings(node, name, nullptr, 0);
	if (n < 0)
		return n;
	if (n == 0)
		return -ENODATA;
	auto **values = static_cast<const char **>(kcalloc(size_t(n), sizeof(char *), GFP_KERNEL));
	if (!values)
		return -ENOMEM;
	int ret = fwnode_property_read_strings(node, name, values, size_t(n));
	if (ret >= 0) {
		ret = -ENODATA;
		for (int i = 0; i < n; i++) {
			if (values[i] && !strcmp(values[i], text)) {
				ret = i;
				break;
			}
		}
	}
	kfree(values);
	return ret;
}

int fwnode_property_reference_with_args(const fwnode *node, const char *prop,
					const char *nargs_prop, unsigned nargs, int index,
					fwnode_reference_result *result)
{
	if (!valid(node))
		return -ENOENT;
	int ret = -ENXIO;
	if (node->ops && node->ops->reference_args)
		ret = node->ops->reference_args(node, prop, nargs_prop, nargs, index, result);
	if (!ret)
		return 0;
	const fwnode *sec = node->secondary;
	if (!valid(sec))
		return ret;
	if (!sec->ops || !sec->ops->reference_args)
		return -ENXIO;
	return sec->ops->reference_args(sec, prop, nargs_prop, nargs, index, result);
}

fwnode *fwnode_find_reference(const fwnode *node, const char *prop, int index)
{
	fwnode_reference_result result = {};
	int ret = fwnode_property_reference_with_args(node, prop, nullptr, 0, index, &result);
	return ret ? static_cast<fwnode *>(error_ptr(ret)) : result.node;
}

const char *fwnode_node_name(const fwnode *node)
{
	const fwnode_callbacks *ops = ops_of(node);
	return ops && ops->name ? ops->name(node) : nullptr;
}

const char *fwnode_name_prefix(const fwnode *node)
{
	const fwnode_callbacks *ops = ops_of(node);
	return ops && ops->name_prefix ? ops->name_prefix(node) : nullptr;
}

fwnode *fwnode_parent_get(const fwnode *node)
{
	const fwnode_callbacks *ops = ops_of(node);
	return ops && ops->parent ? ops->parent(node) : nullptr;
}

fwnode *fwnode_parent_next(fwnode *node)
{
	fwnode *parent = fwnode_parent_get(node);
	fwnode_handle_put(node);
	return parent;
}

unsigned fwnode_parent_count(const fwnode *node)
{
	unsigned count = 0;
	for (fwnode *p = fwnode_parent_get(node); p; p = fwnode_parent_next(p))
		count++;
	return count;
}

fwnode *fwnode_parent_nth(fwnode *node, unsigned depth)
{
	fwnode *n = fwnode_handle_get(node);
	for (unsigned i = 0; i < depth && n; i++)
		n = fwnode_parent_next(n);
	return n;
}

fwnode *fwnode_child_next(const fwnode *node, fwnode *child)
{
	/* A walk that moved on to the secondary's children continues among them. */
	fwnode *parent =
	    child ? fwnode_parent_get(child) : fwnode_handle_get(const_cast<fwnode *>(node));
	if (!valid(parent))
		return nullptr;
	fwnode *next = nullptr;
	if (parent->ops && parent->ops->next_child)
		next = parent->ops->next_child(parent, child);
	if (!next) {
		const fwnode *sec = parent->secondary;
		if (valid(sec) && sec->ops && sec->ops->next_child)
			next = sec->ops->next_child(sec, nullptr);
	}
	fwnode_handle_put(parent);
	return next;
}

fwnode *fwnode_available_child_next(const fwnode *node, fwnode *child)
{
	fwnode *next = child;
	do
		next = fwnode_child_next(node, next);
	while (next && !fwnode_node_available(next));
	return next;
}

unsigned fwnode_child_count(const fwnode *node)
{
	unsigned count = 0;
	for (fwnode *c = fwnode_child_next(node, nullptr); c; c = fwnode_child_next(node, c))
		count++;
	return count;
}

fwnode *fwnode_get_named_child_node(const fwnode *node, const char *name)
{
	const fwnode_callbacks *ops = ops_of(node);
	return ops && ops->child_by_name ? ops->child_by_name(node, name) : nullptr;
}

int fwnode_irq_get(const fwnode *node, int index)
{
	if (!valid(node))
		return -EINVAL;
	if (!node->ops || !node->ops->irq)
		return -ENXIO;
	int ret = node->ops->irq(node, index);
	return ret == 0 ? -EINVAL : ret;
}

int fwnode_irq_by_name(const fwnode *node, const char *name)
{
	if (!name)
		return -EINVAL;
	int index = fwnode_property_match_string(node, "interrupt-names", name);
	if (index < 0)
		return index;
	return fwnode_irq_get(node, index);
}

bool device_property_present(device *dev, const char *name)
{
	return fwnode_property_present(__dev_fwnode(dev), name);
}

bool device_property_read_boolean(device *dev, const char *name)
{
	return fwnode_property_read_bool(__dev_fwnode(dev), name);
}

int device_property_read_u32_array(device *dev, const char *name, u32 *buf, size_t count)
{
	return fwnode_property_read_u32_array(__dev_fwnode(dev), name, buf, count);
}

int device_property_read_u64_array(device *dev, const char *name, u64 *buf, size_t count)
{
	return fwnode_property_read_u64_array(__dev_fwnode(dev), name, buf, count);
}

int device_property_read_strings(device *dev, const char *name, const char **array, size_t count)
{
	return fwnode_property_read_strings(__dev_fwnode(dev), name, array, count);
}

int device_property_read_string(device *dev, const char *name, const char **text)
{
	return fwnode_property_read_string(__dev_fwnode(dev), name, text);
}

fwnode *device_child_node_next(device *dev, fwnode *child)
{
	return fwnode_child_next(__dev_fwnode(dev), child);
}

fwnode *device_get_named_child_node(device *dev, const char *name)
{
	return fwnode_get_named_child_node(__dev_fwnode(dev), name);
}

} // extern "C"
