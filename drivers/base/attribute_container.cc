/*
 * Attribute containers and the transport classes built on them. Each
 * container keeps, on a klist, one record per device it matched: the
 * record embeds the class device, whose parent is the matched device. One
 * mutex guards the container list and every walk over it.
 */
#include <norva/attribute_container.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sysfs.h>

namespace
{

// Matches devices against registered containers, keeps a class device for each match, and lets
// transport classes act on those class devices step by step. Attaching makes the records, the
// walks hand them to a callback, and detaching takes them off again. The transport functions pass
// their own step as that callback, in the order set-up, add, configure, remove, destroy. Callbacks
// run with container_mutex held, so a hook that called attach, detach, drop or a walk would block
// on itself.
DEFINE_MUTEX(container_mutex);
LIST_HEAD(container_list);

// The class device's reference count governs the whole record: record_release frees it when the
// last reference goes. cont is a plain pointer that holds nothing.
struct container_record {
	klist_member node;
	attribute_container *cont;
	device classdev;
};

container_record *record_of_classdev(device *classdev)
{
	return record_of(classdev, container_record, classdev);
}

void record_get(klist_member *n)
{
	(void)get_device(&record_of(n, container_record, node)->classdev);
}

void record_put(klist_member *n)
{
	put_device(&record_of(n, container_record, node)->classdev);
}

// Gives back the reference to the matched device that attach took. The parent is read before kfree
// because classdev lies inside rec.
void record_release(device *classdev)
{
	container_record *rec = record_of_classdev(classdev);
	put_device(classdev->parent);
	kfree(rec);
}

bool creates_classdevs(const attribute_container *cont)
{
	return !(cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS);
}

/* Walks containers through their list links only, never through the head. */
#define each_container(pos)                                                                       \
	for (list_head *it_ = container_list.next;                                                \
	     it_ != &container_list && ((pos) = record_of(it_, attribute_container, node), true); \
	     it_ = it_->next)

/* Calls fn for every record of dev in cont, up to (not including) stop; the first non-zero result
 * ends it. */
int each_record_of(attribute_container *cont, device *dev, attribute_container_fn fn,
		   container_record *stop)
{
	klist_iterator iter;
	klist_iter_begin(&cont->containers, &iter);
	int ret = 0;
	while (klist_member *n = klist_iter_next(&iter)) {
		container_record *rec = record_of(n, container_record, node);
		// stop is the record whose callback failed, which has cleaned up after itself. A null stop
		// matches no record, so the whole list is walked.
		if (rec == stop)
			break;
		if (rec->classdev.parent != dev)
			continue;
		ret = fn(cont, dev, &rec->classdev);
		if (ret)
			break;
	}
	klist_iter_end(&iter);
	return ret;
}

/* The record of dev in cont on which fn failed, or null. */
container_record *first_failing(attribute_container *cont, device *dev, attribute_container_fn fn,
				int *ret)
{
	klist_iterator iter;
	klist_iter_begin(&cont->containers, &iter);
	container_record *failed = nullptr;
	while (klist_member *n = klist_iter_next(&iter)) {
		container_record *rec = record_of(n, container_record, node);
		if (rec->classdev.parent != dev)
			continue;
		*ret = fn(cont, dev, &rec->classdev);
		if (*ret) {
			failed = rec;
			break;
		}
	}
	klist_iter_end(&iter);
	return failed;
}

// Valid just for containers whose cls points into a transport_class; with a plain device_class the
// result would point at something else.
transport_class *transport_of(const attribute_container *cont)
{
	return record_of(const_cast<device_class *>(cont->cls), transport_class, cls);
}

transport_attr_container *tcont_of(attribute_container *cont)
{
	return record_of(cont, transport_attr_container, ac);
}

/* The remove hook of anonymous transport classes: it marks their class devices as lasting. */
int anon_transport_dummy(transport_attr_container *, device *, device *)
{
	// The address is what counts: the remove and destroy steps compare the class's hook with it.
	return 0;
}

int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev)
{
	transport_class *tclass = transport_of(cont);
	if (tclass->setup)
		(void)tclass->setup(tcont_of(cont), dev, classdev);
	return 0;
}

int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev)
{
	transport_attr_container *tcont = tcont_of(cont);
	transport_class *tclass = transport_of(cont);
	if (tclass->remove)
		(void)tclass->remove(tcont, dev, classdev);
	/* A container without class devices has nothing to take down. */
	if (classdev && tclass->remove != anon_transport_dummy) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->object, tcont->statistics);
		if (tcont->encryption)
			sysfs_remove_group(&classdev->object, tcont->encryption);
		attribute_container_hide_class_device(classdev);
	}
	return 0;
}

// Shows the class device, then adds the optional groups. When a group fails, it takes back its own
// steps and runs the remove hook, because the undo walk leaves out the failing record.
int transport_add_classdev(attribute_container *cont, device *dev, device *classdev)
{
	transport_attr_container *tcont = tcont_of(cont);
	int err = attribute_container_show_class_device(classdev);
	if (err)
		return err;
	if (tcont->statistics) {
		err = sysfs_create_group(&classdev->object, tcont->statistics);
		if (err)
			goto fail;
	}
	if (tcont->encryption) {
		err = sysfs_create_group(&classdev->object, tcont->encryption);
		if (err) {
			if (tcont->statistics)
				sysfs_remove_group(&classdev->object, tcont->statistics);
			goto fail;
		}
	}
	return 0;
fail:
	attribute_container_hide_class_device(classdev);
	if (transport_class *tclass = transport_of(cont); tclass->remove)
		(void)tclass->remove(tcont, dev, classdev);
	return err;
}

int transport_configure_classdev(attribute_container *cont, device *dev, device *classdev)
{
	transport_class *tclass = transport_of(cont);
	if (tclass->configure)
		(void)tclass->configure(tcont_of(cont), dev, classdev);
	return 0;
}

// Drops the reference from device_initialize. Anonymous classes keep it, so their class devices
// outlive their place on the list until the owner calls put_device.
int transport_destroy_classdev(attribute_container *cont, device *, device *classdev)
{
	if (transport_of(cont)->remove != anon_transport_dummy)
		put_device(classdev);
	return 0;
}

} // namespace

extern "C" {

attribute_container *attribute_container_of(device *classdev)
{
	return record_of_classdev(classdev)->cont;
}

// cls, match and flags must be filled in by now, since the next attach may use them. Devices
// attached earlier are not matched again.
void attribute_container_add(attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_setup(&cont->containers, record_get, record_put);
	mutex_lock(&container_mutex);
	list_add_tail(&cont->node, &container_list);
	mutex_unlock(&container_mutex);
}

int attribute_container_drop(attribute_container *cont)
{
	int ret = 0;
	mutex_lock(&container_mutex);
	preempt_disable();
	// Attach and detach change the records under the same mutex, so no record can come in between
	// this test and list_del. After -EBUSY the container is still listed and the drop can be tried
	// again once its devices are detached.
	bool live = !list_empty(&cont->containers.members);
	preempt_enable();
	if (live)
		ret = -EBUSY;
	else
		list_del(&cont->node);
	mutex_unlock(&container_mutex);
	return ret;
}

int attribute_container_create_attrs(device *classdev)
{
	attribute_container *cont = attribute_container_of(classdev);
	if (!cont->grp && !cont->attrs)
		return 0;
	if (cont->grp) {
		BUG_ON(cont->attrs);
		return sysfs_create_group(&classdev->object, cont->grp);
	}
	for (const device_attr_file *const *a = cont->attrs; *a; a++) {
		int err = device_create_file(classdev, *a);
		if (err)
			return err;
	}
	return 0;
}

// Reads grp and attrs afresh, so they must not change between creating the files and deleting
// them.
void attribute_container_delete_attrs(device *classdev)
{
	attribute_container *cont = attribute_container_of(classdev);
	if (!cont->grp && !cont->attrs)
		return;
	if (cont->grp) {
		sysfs_remove_group(&classdev->object, cont->grp);
		return;
	}
	for (const device_attr_file *const *a = cont->attrs; *a; a++)
		device_remove_file(classdev, *a);
}

int attribute_container_show_class_device(device *classdev)
{
	int err = device_add(classdev);
	if (err)
		return err;
	err = attribute_container_create_attrs(classdev);
	if (err)
		device_del(classdev);
	return err;
}

void attribute_container_hide_class_device(device *classdev)
{
	attribute_container_delete_attrs(classdev);
	device_del(classdev);
}

// A null fn shows each new class device at once. A given fn replaces that, which is how the set-up
// step leaves class devices out of sight until the add step.
void attribute_container_attach_device(device *dev, attribute_container_fn fn)
{
	mutex_lock(&container_mutex);
	attribute_container *cont;
	each_container(cont)
	{
		if (!creates_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto *rec =
		    static_cast<container_record *>(kzalloc(sizeof(container_record), GFP_KERNEL));
		if (!rec) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		rec->cont = cont;
		device *classdev = &rec->classdev;
		device_initialize(classdev);
		classdev->parent = get_device(dev);
		classdev->cls = cont->cls;
		// From here put_device is the way to free the record, as on the failed name below: a bare
		// kfree would keep the parent's reference for good.
		classdev->release = record_release;
		if (dev_set_name(classdev, "%s", dev_name(dev))) {
			put_device(classdev);
			continue;
		}
		if (fn)
			(void)fn(cont, dev, classdev);
		else
			(void)attribute_container_show_class_device(classdev);
		klist_append(&rec->node, &cont->containers);
	}
	mutex_unlock(&container_mutex);
}

void attribute_container_detach_device(device *dev, attribute_container_fn fn)
{
	mutex_lock(&container_mutex);
	attribute_container *cont;
	each_container(cont)
	{
		// match is asked again and must answer as it did at attach; otherwise the record stays
		// listed and the container cannot be dropped.
		if (!creates_classdevs(cont) || !cont->match(cont, dev))
			continue;
		klist_iterator iter;
		klist_iter_begin(&cont->containers, &iter);
		while (klist_member *n = klist_iter_next(&iter)) {
			container_record *rec = record_of(n, container_record, node);
			if (rec->classdev.parent != dev)
				continue;
			// The reference from device_initialize still holds the record while it is taken down.
			// A given fn takes over the decision to drop it.
			klist_remove_node(&rec->node);
			if (fn) {
				(void)fn(cont, dev, &rec->classdev);
			} else {
				attribute_container_delete_attrs(&rec->classdev);
				device_unregister(&rec->classdev);
			}
		}
		klist_iter_end(&iter);
	}
	mutex_unlock(&container_mutex);
}

void attribute_container_for_each(device *dev, attribute_container_fn fn)
{
	mutex_lock(&container_mutex);
	attribute_container *cont;
	each_container(cont)
	{
		if (!cont->match(cont, dev))
			continue;
		// Such a container has no records, so fn gets one call with a null class device. Otherwise
		// a non-zero result ends that container's records, and the next container is still
		// visited.
		if (!creates_classdevs(cont))
			(void)fn(cont, dev, nullptr);
		else
			(void)each_record_of(cont, dev, fn, nullptr);
	}
	mutex_unlock(&container_mutex);
}

// Runs fn up to the first failure, then undo over what had succeeded, and returns fn's error. With
// containers A, B and C and a failure in B, undo gets B's records before the failing one, then
// A's; C is not touched. The mutex is held over both passes, so failed_cont is still on the list
// as the stopping point.
int attribute_container_for_each_undoable(device *dev, attribute_container_fn fn,
					  attribute_container_fn undo)
{
	int ret = 0;
	mutex_lock(&container_mutex);
	attribute_container *cont, *failed_cont = nullptr;
	container_record *failed_rec = nullptr;
	each_container(cont)
	{
		if (!cont->match(cont, dev))
			continue;
		if (!creates_classdevs(cont))
			ret = fn(cont, dev, nullptr);
		else
			failed_rec = first_failing(cont, dev, fn, &ret);
		if (ret) {
			failed_cont = cont;
			break;
		}
	}
	if (ret && !undo) {
		WARN_ON(ret);
	} else if (ret) {
		// failed_rec is null when the failing call was for a container without class devices;
		// there is then no earlier record in it to undo.
		if (failed_rec)
			(void)each_record_of(failed_cont, dev, undo, failed_rec);
		each_container(cont)
		{
			if (cont == failed_cont)
				break;
			if (!cont->match(cont, dev))
				continue;
			if (!creates_classdevs(cont))
				(void)undo(cont, dev, nullptr);
			else
				(void)each_record_of(cont, dev, undo, nullptr);
		}
	}
	mutex_unlock(&container_mutex);
	return ret;
}

int transport_class_register(transport_class *tclass)
{
	return class_register(&tclass->cls);
}

void transport_class_unregister(transport_class *tclass)
{
	class_unregister(&tclass->cls);
}

// Overwrites the remove hook with the marker before the container becomes reachable. The class
// itself is registered separately, through transport_class_register.
int anon_transport_class_register(anon_transport_class *atc)
{
	atc->container.ac.cls = &atc->tclass.cls;
	atc->tclass.remove = anon_transport_dummy;
	attribute_container_add(&atc->container.ac);
	return 0;
}

// The class devices must have left the list first, as after transport_destroy_device_classes;
// otherwise the drop gives -EBUSY and trips BUG_ON.
void anon_transport_class_unregister(anon_transport_class *atc)
{
	BUG_ON(attribute_container_drop(&atc->container.ac));
}

void transport_setup_device_classes(device *dev)
{
	attribute_container_attach_device(dev, transport_setup_classdev);
}

// A failure is undone with the remove step, but the records stay listed, so
// transport_destroy_device_classes is still needed.
int transport_add_device_classes(device *dev)
{
	return attribute_container_for_each_undoable(dev, transport_add_classdev,
						     transport_remove_classdev);
}

void transport_configure_device_classes(device *dev)
{
	attribute_container_for_each(dev, transport_configure_classdev);
}

void transport_remove_device_classes(device *dev)
{
	attribute_container_for_each(dev, transport_remove_classdev);
}

void transport_destroy_device_classes(device *dev)
{
	attribute_container_detach_device(dev, transport_destroy_classdev);
}

} // extern "C"
