/*
 * The release list of managed device resources: one record per action,
 * appended at registration and run from the newest back at unbind, so that
 * a resource is released before those it was built on.
 */
#include <norva/devres.h>
#include <norva/errno.h>
#include <norva/slab.h>

namespace
{

struct devres_action {
	list_head entry;
	void (*action)(void *);
	void *data;
	const char *name;
};

devres_action *newest_match(devres_list *list, void (*action)(void *), void *data)
{
	for (list_head *p = list->entries.prev; p != &list->entries; p = p->prev) {
		devres_action *a = record_of(p, devres_action, entry);
		if (a->action == action && a->data == data)
			return a;
	}
	return nullptr;
}

} // namespace

extern "C" {

int devres_list_add(devres_list *list, void (*action)(void *), void *data, const char *name)
{
	devres_action *a = static_cast<devres_action *>(kmalloc(sizeof(*a), GFP_KERNEL));
	if (!a)
		return -ENOMEM;
	a->action = action;
	a->data = data;
	a->name = name;
	list_add_tail(&a->entry, &list->entries);
	return 0;
}

bool devres_list_find(devres_list *list, void (*action)(void *), void *data)
{
	return newest_match(list, action, data) != nullptr;
}

int devres_list_remove(devres_list *list, void (*action)(void *), void *data)
{
	devres_action *a = newest_match(list, action, data);
	if (!a)
		return -ENOENT;
	list_del(&a->entry);
	kfree(a);
	return 0;
}

int devres_list_release(devres_list *list, void (*action)(void *), void *data)
{
	devres_action *a = newest_match(list, action, data);
	if (!a)
		return -ENOENT;
	list_del(&a->entry);
	a->action(a->data);
	kfree(a);
	return 0;
}

int devres_list_release_all(devres_list *list)
{
	int ran = 0;
	while (!list_empty(&list->entries)) {
		devres_action *a = list_last_entry(&list->entries, devres_action, entry);
		list_del(&a->entry);
		a->action(a->data);
		kfree(a);
		ran++;
	}
	return ran;
}
}
