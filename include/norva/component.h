/*
 * Components: devices that offer themselves to an aggregate, which names
 * the components it needs in a match list and is brought up only when
 * every entry has found one. The aggregate binds its components inside
 * managed-resource groups, so that an unbind releases what a bind took.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct device;

struct component_callbacks {
	int (*bind)(device *comp, device *parent, void *data);
	void (*unbind)(device *comp, device *parent, void *data);
};

struct component_aggregate_callbacks {
	int (*bind)(device *parent);
	void (*unbind)(device *parent);
};

struct component_aggregate;

struct component {
	list_head node;
	component_aggregate *aggregate;
	u8 bound;
	const component_callbacks *ops;
	int subcomponent;
	device *dev;
};

struct component_match_entry {
	void *data;
	int (*compare)(device *dev, void *data);
	int (*compare_typed)(device *dev, int subcomponent, void *data);
	void (*release)(device *dev, void *data);
	component *found;
	u8 duplicate;
};

struct component_match_list {
	size_t alloc;
	size_t num;
	component_match_entry *entries;
};

struct component_aggregate {
	list_head node;
	u8 bound;
	const component_aggregate_callbacks *ops;
	device *parent;
	component_match_list *match;
};

extern "C" {
[[nodiscard]] int component_register(device *dev, const component_callbacks *ops);
[[nodiscard]] int component_register_typed(device *dev, const component_callbacks *ops,
					   int subcomponent);
void component_unregister(device *dev, const component_callbacks *ops);
/* Called from an aggregate's callbacks, with the component mutex held. */
[[nodiscard]] int component_bind_each(device *parent, void *data);
void component_unbind_each(device *parent, void *data);

/* Adds one entry to a match list (allocated on first use): 0 or -ENOMEM. */
[[nodiscard]] int component_match_add(component_match_list **match, void *data,
				      int (*compare)(device *dev, void *data),
				      int (*compare_typed)(device *dev, int subcomponent,
							   void *data));
void component_match_free(component_match_list *match, device *parent);
/* Registers an aggregate and brings it up when it can; 0 or an error of its bind. */
[[nodiscard]] int component_aggregate_add(component_aggregate *agg);
void component_aggregate_del(component_aggregate *agg);
}
