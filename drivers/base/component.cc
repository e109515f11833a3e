/*
 * The component framework: registered components wait on one list, and an
 * aggregate is brought up when every entry of its match list has claimed
 * one. One mutex serialises the lists, every bring-up, bind and take-down.
 */
#include <norva/bug.h>
#include <norva/component.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Bind and unbind callbacks run with this mutex held. Since it is not recursive, a callback that
// registers or unregisters a component or an aggregate would deadlock.
DEFINE_MUTEX(component_mutex);
LIST_HEAD(component_list);
LIST_HEAD(aggregate_list);

/* Walks records through their list links only, never through the head. */
#define each_record(pos, head, type, member) \
	for (list_head *it_ = (head)->next;  \
	     it_ != (head) && ((pos) = record_of(it_, type, member), true); it_ = it_->next)

// Null ops match any aggregate on this parent, and the first in list order wins.
// component_bind_each and component_unbind_each rely on that, as they are given the parent alone.
component_aggregate *aggregate_find(device *parent, const component_aggregate_callbacks *ops)
{
	component_aggregate *agg;
	each_record(agg, &aggregate_list, component_aggregate, node)
	{
		if (agg->parent == parent && (!ops || agg->ops == ops))
			return agg;
	}
	return nullptr;
}

// The plain compare takes precedence when both callbacks are set. An entry with neither matches
// nothing, so its aggregate never becomes ready.
bool entry_matches(const component_match_entry &e, const component *c)
{
	if (e.compare)
		return e.compare(c->dev, e.data);
	if (e.compare_typed)
		return e.compare_typed(c->dev, c->subcomponent, e.data);
	return false;
}

/* Claims a component for every open entry; false when one stays open. */
bool aggregate_find_components(component_aggregate *agg)
{
	component_match_list *match = agg->match;
	bool ready = true;
	// Claims last even when the aggregate is not ready, so a later pass fills just the entries
	// still open. Without a match list the loop is skipped and the aggregate is ready at once.
	for (size_t i = 0; match && i < match->num; i++) {
		component_match_entry &e = match->entries[i];
		if (e.found)
			continue;
		component *c, *hit = nullptr;
		each_record(c, &component_list, component, node)
		{
			// A component belongs to one aggregate at a time, but the same aggregate may match it
			// again through another entry.
			if (c->aggregate && c->aggregate != agg)
				continue;
			if (entry_matches(e, c)) {
				hit = c;
				break;
			}
		}
		if (!hit) {
			ready = false;
			continue;
		}
		e.found = hit;
		// Has to be read before the owner is set on the next line. If two entries name c0, the
		// first sees no owner and gets duplicate = false; the second sees agg and gets true, so c0
		// is bound once.
		e.duplicate = hit->aggregate != nullptr;
		hit->aggregate = agg;
	}
	return ready;
}

/* 1 when brought up, 0 when not ready, or the bind's error. */
int aggregate_try_bring_up(component_aggregate *agg, component *added)
{
	if (!aggregate_find_components(agg))
		return 0;
	// A new component triggers a bring-up only in the aggregate that claimed it.
	// component_aggregate_add passes null and skips this test.
	if (added && added->aggregate != agg)
		return 0;
	if (!devres_open_group(agg->parent, agg, GFP_KERNEL))
		return -ENOMEM;
	int ret = agg->ops->bind(agg->parent);
	if (ret < 0) {
		(void)devres_release_group(agg->parent, nullptr);
		if (ret != -EPROBE_DEFER)
			dev_info(agg->parent, "adev bind failed: %d\n", ret);
		return ret;
	}
	// The group is closed but kept under the id agg, so that aggregate_take_down can later release
	// what the bind acquired on the parent.
	devres_close_group(agg->parent, nullptr);
	agg->bound = 1;
	return 1;
}

void aggregate_take_down(component_aggregate *agg)
{
	if (!agg->bound)
		return;
	agg->ops->unbind(agg->parent);
	(void)devres_release_group(agg->parent, agg);
	agg->bound = 0;
}

/* The component leaves every entry that recorded it. */
void aggregate_forget(component_aggregate *agg, component *c)
{
	component_match_list *match = agg->match;
	for (size_t i = 0; match && i < match->num; i++)
		if (match->entries[i].found == c)
			match->entries[i].found = nullptr;
}

// Opens one devres group on the parent and one on the component, so a failed bind can be undone on
// both. After success the component's group remains, with c as its id, until component_unbind_one
// releases it.
int component_bind_one(component *c, component_aggregate *agg, void *data)
{
	device *parent = agg->parent;
	void *parent_group = devres_open_group(parent, nullptr, GFP_KERNEL);
	if (!parent_group)
		return -ENOMEM;
	if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
		(void)devres_release_group(parent, parent_group);
		return -ENOMEM;
	}
	int ret = c->ops->bind(c->dev, parent, data);
	if (!ret) {
		c->bound = 1;
		devres_close_group(c->dev, c);
		/* What the bind took on the parent stays with the parent. */
		devres_drop_group(parent, parent_group);
		dev_info(parent, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
		return 0;
	}
	(void)devres_release_group(c->dev, c);
	(void)devres_release_group(parent, parent_group);
	if (ret != -EPROBE_DEFER)
		dev_err(parent, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
	return ret;
}

void component_unbind_one(component *c, component_aggregate *agg, void *data)
{
	if (WARN_ON(!c->bound))
		return;
	// The callback runs before the group is released, so it can still use the resources its bind
	// acquired.
	if (c->ops->unbind)
		c->ops->unbind(c->dev, agg->parent, data);
	c->bound = 0;
	(void)devres_release_group(c->dev, c);
}

/* Registers a component and offers it to every aggregate not yet up. */
int component_add(device *dev, const component_callbacks *ops, int subcomponent)
{
	auto *c = static_cast<component *>(kzalloc(sizeof(component), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->ops = ops;
	c->subcomponent = subcomponent;
	c->dev = dev;
	int ret = 0;
	mutex_lock(&component_mutex);
	list_add_tail(&c->node, &component_list);
	component_aggregate *agg;
	each_record(agg, &aggregate_list, component_aggregate, node)
	{
		if (agg->bound)
			continue;
		// A result of 1 means the aggregate came up and ends the search; a negative one makes the
		// registration fail. Zero moves on to the next aggregate.
		ret = aggregate_try_bring_up(agg, c);
		if (ret)
			break;
	}
	if (ret < 0) {
		// The match list may already point at c, so that link is cleared before c is freed. The
		// other components keep their claims.
		if (c->aggregate)
			aggregate_forget(c->aggregate, c);
		list_del(&c->node);
		kfree(c);
	}
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

} // namespace

extern "C" {

// Zero is refused because component_register uses it for components without a type.
int component_register_typed(device *dev, const component_callbacks *ops, int subcomponent)
{
	if (WARN_ON(subcomponent == 0))
		return -EINVAL;
	return component_add(dev, ops, subcomponent);
}

int component_register(device *dev, const component_callbacks *ops)
{
	return component_add(dev, ops, 0);
}

void component_unregister(device *dev, const component_callbacks *ops)
{
	mutex_lock(&component_mutex);
	component *c, *found = nullptr;
	each_record(c, &component_list, component, node)
	{
		if (c->dev == dev && c->ops == ops) {
			found = c;
			break;
		}
	}
	if (WARN_ON(!found)) {
		mutex_unlock(&component_mutex);
		return;
	}
	list_del(&found->node);
	// The order matters: component_unbind_each finds components through the match entries, so
	// forgetting this one first would leave it without its unbind. The aggregate stays listed and
	// can come up again once the open entry is filled.
	if (component_aggregate *agg = found->aggregate) {
		aggregate_take_down(agg);
		aggregate_forget(agg, found);
	}
	mutex_unlock(&component_mutex);
	kfree(found);
}

// Meant to be called from the aggregate's bind callback, where the mutex is already held; it
// checks for that and does not lock.
int component_bind_each(device *parent, void *data) NO_THREAD_SAFETY_ANALYSIS
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	component_aggregate *agg = aggregate_find(parent, nullptr);
	if (!agg)
		return -EINVAL;
	component_match_list *match = agg->match;
	for (size_t i = 0; match && i < match->num; i++) {
		component_match_entry &e = match->entries[i];
		if (e.duplicate || !e.found)
			continue;
		int ret = component_bind_one(e.found, agg, data);
		if (ret) {
			// Undoes the earlier entries in reverse. If entry 2 fails, i-- visits 1 and then 0;
			// entry 2 itself was already cleaned up by component_bind_one.
			while (i--) {
				component_match_entry &b = match->entries[i];
				if (!b.duplicate && b.found)
					component_unbind_one(b.found, agg, data);
			}
			return ret;
		}
	}
	return 0;
}

void component_unbind_each(device *parent, void *data) NO_THREAD_SAFETY_ANALYSIS
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	component_aggregate *agg = aggregate_find(parent, nullptr);
	if (!agg)
		return;
	component_match_list *match = agg->match;
	for (size_t i = match ? match->num : 0; i--;) {
		component_match_entry &e = match->entries[i];
		if (!e.duplicate && e.found)
			component_unbind_one(e.found, agg, data);
	}
}

// Creates the list on first use. If the entry array cannot be allocated after that, *match is
// already set and still has to go to component_match_free.
int component_match_add(component_match_list **match, void *data,
			int (*compare)(device *dev, void *data),
			int (*compare_typed)(device *dev, int subcomponent, void *data))
{
	component_match_list *m = *match;
	if (!m) {
		m = static_cast<component_match_list *>(kzalloc(sizeof(*m), GFP_KERNEL));
		if (!m)
			return -ENOMEM;
		*match = m;
	}
	if (m->num == m->alloc) {
		// Capacity runs 16, 32, 64 and so on. Growing moves the array, so pointers to entries do
		// not survive another add.
		size_t alloc = m->alloc ? m->alloc * 2 : 16;
		auto *grown = static_cast<component_match_entry *>(
		    kcalloc(alloc, sizeof(component_match_entry), GFP_KERNEL));
		if (!grown)
			return -ENOMEM;
		if (m->num)
			memcpy(grown, m->entries, m->num * sizeof(component_match_entry));
		kfree(m->entries);
		m->entries = grown;
		m->alloc = alloc;
	}
	component_match_entry &e = m->entries[m->num++];
	e = {};
	e.data = data;
	e.compare = compare;
	e.compare_typed = compare_typed;
	return 0;
}

void component_match_free(component_match_list *match, device *parent)
{
	if (!match)
		return;
	for (size_t i = 0; i < match->num; i++)
		if (match->entries[i].release)
			match->entries[i].release(parent, match->entries[i].data);
	kfree(match->entries);
	kfree(match);
}

// Returns 0 both when the aggregate came up and when it still waits for components; agg->bound
// tells which. The caller owns agg and keeps it alive until component_aggregate_del, while a
// failed add has already unlisted it.
int component_aggregate_add(component_aggregate *agg)
{
	mutex_lock(&component_mutex);
	agg->bound = 0;
	list_add_tail(&agg->node, &aggregate_list);
	int ret = aggregate_try_bring_up(agg, nullptr);
	if (ret < 0) {
		list_del(&agg->node);
		component_match_list *match = agg->match;
		for (size_t i = 0; match && i < match->num; i++) {
			component *c = match->entries[i].found;
			// Giving up the claims lets other aggregates use these components, and lets the same
			// aggregate be added again.
			if (c && c->aggregate == agg)
				c->aggregate = nullptr;
			match->entries[i].found = nullptr;
		}
	}
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

void component_aggregate_del(component_aggregate *agg)
{
	mutex_lock(&component_mutex);
	aggregate_take_down(agg);
	list_del(&agg->node);
	// The components stay registered, merely without an owner. The match list is not freed here
	// either; that is left to whoever built it.
	component_match_list *match = agg->match;
	for (size_t i = 0; match && i < match->num; i++) {
		component *c = match->entries[i].found;
		if (c && c->aggregate == agg)
			c->aggregate = nullptr;
		match->entries[i].found = nullptr;
	}
	mutex_unlock(&component_mutex);
}

} // extern "C"
