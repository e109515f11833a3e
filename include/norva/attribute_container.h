/*
 * Attribute containers: an extra class device, with its attribute files,
 * for every device a container matches; and transport classes built on
 * them, whose five steps (set up, add, configure, remove, destroy) a
 * subsystem runs as its devices come and go.
 */
#pragma once

#include <norva/device.h>
#include <norva/klist.h>
#include <norva/list.h>

/* The container creates no class devices: its walks pass a null one. */
constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x1;

struct attribute_container {
	list_head node;
	klist containers; /* one class-device record per matched device */
	const device_class *cls;
	const sysfs_attribute_group *grp;
	const device_attr_file *const *attrs;
	int (*match)(attribute_container *cont, device *dev);
	unsigned long flags;
};

/* The function a walk calls: container, matched device, class device (or null). */
typedef int (*attribute_container_fn)(attribute_container *cont, device *dev, device *classdev);

struct transport_attr_container;

struct transport_class {
	device_class cls;
	int (*setup)(transport_attr_container *tcont, device *dev, device *classdev);
	int (*configure)(transport_attr_container *tcont, device *dev, device *classdev);
	int (*remove)(transport_attr_container *tcont, device *dev, device *classdev);
};

struct transport_attr_container {
	attribute_container ac;
	const sysfs_attribute_group *statistics;
	const sysfs_attribute_group *encryption;
};

/* A transport class whose class devices outlive the remove and destroy steps. */
struct anon_transport_class {
	transport_class tclass;
	transport_attr_container container;
};

extern "C" {
void attribute_container_add(attribute_container *cont);
[[nodiscard]] int attribute_container_drop(attribute_container *cont);
void attribute_container_attach_device(device *dev, attribute_container_fn fn);
void attribute_container_detach_device(device *dev, attribute_container_fn fn);
void attribute_container_for_each(device *dev, attribute_container_fn fn);
[[nodiscard]] int attribute_container_for_each_undoable(device *dev, attribute_container_fn fn,
							attribute_container_fn undo);
[[nodiscard]] int attribute_container_show_class_device(device *classdev);
void attribute_container_hide_class_device(device *classdev);
[[nodiscard]] int attribute_container_create_attrs(device *classdev);
void attribute_container_delete_attrs(device *classdev);
/* The container of a class device the containers made. */
attribute_container *attribute_container_of(device *classdev);

[[nodiscard]] int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);
void transport_setup_device_classes(device *dev);
[[nodiscard]] int transport_add_device_classes(device *dev);
void transport_configure_device_classes(device *dev);
void transport_remove_device_classes(device *dev);
void transport_destroy_device_classes(device *dev);
}
