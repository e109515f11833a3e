/*
 * What the event and joystick handlers share for each device they
 * connect to: the handle, the node "event%d" or "js%d" with its character
 * device, the reader list and the open count that opens and closes the
 * handle, and the order of teardown at disconnect.
 */
#include <norva/cdev.h>
#include <norva/errno.h>
#include <norva/rcupdate.h>

#include "input_internal.h"

int input_node_connect(input_node *n, input_handler *handler, input_dev *dev, void *priv,
		       const file_ops *fops, void (*release)(device *d))
{
	INIT_LIST_HEAD(&n->readers);
	mutex_init_generic(&n->lock);
	n->exist = true;
	n->handle.dev = dev;
	(void)get_device(&dev->dev);
	n->handle.name = dev_name(&n->dev);
	n->handle.handler = handler;
	n->handle.private_data = priv;
	n->dev.devt = dev_make(INPUT_MAJOR, unsigned(n->minor));
	n->dev.cls = &input_class;
	n->dev.parent = &dev->dev;
	n->dev.release = release;
	device_initialize(&n->dev);
	int err = input_register_handle(&n->handle);
	if (!err) {
		cdev_init(&n->chardev, fops);
		err = cdev_device_add(&n->chardev, &n->dev);
		if (!err)
			return 0;
		n->exist = false;
		input_unregister_handle(&n->handle);
	}
	input_release_minor(unsigned(n->minor));
	put_device(&n->dev);
	return err;
}

void input_node_disconnect(input_node *n, void (*hangup)(input_node *n))
{
	cdev_device_del(&n->chardev, &n->dev);
	mutex_lock(&n->lock);
	n->exist = false;
	hangup(n);
	if (n->open)
		input_close_device(&n->handle);
	mutex_unlock(&n->lock);
	input_release_minor(unsigned(n->minor));
	input_unregister_handle(&n->handle);
	put_device(&n->dev);
}

int input_node_open(input_node *n, list_head *reader, void (*first_open)(input_node *n))
{
	{
		input_irq_guard g;
		list_add_tail(reader, &n->readers);
	}
	int err = 0;
	if (mutex_lock_interruptible(&n->lock)) {
		err = -EINTR;
	} else {
		if (!n->exist) {
			err = -ENODEV;
		} else if (!n->open++) {
			err = input_open_device(&n->handle);
			if (err)
				n->open--;
			else if (first_open)
				first_open(n);
		}
		mutex_unlock(&n->lock);
	}
	if (err)
		input_node_unlink(reader);
	return err;
}

void input_node_close(input_node *n)
{
	mutex_lock(&n->lock);
	if (!--n->open && n->exist)
		input_close_device(&n->handle);
	mutex_unlock(&n->lock);
}

void input_node_unlink(list_head *reader)
{
	{
		input_irq_guard g;
		list_del(reader);
	}
	synchronize_rcu();
}
