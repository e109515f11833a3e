/*
 * Device-managed interrupt requests: the interrupt is freed with its
 * device (at unbind, or when the probe that requested it fails), or
 * earlier by devm_release_irq.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/list.h>
#include <norva/printk.h>
#include <norva/slab.h>

namespace
{

// Ties one devres action to one interrupt request. The record is the action's data and stays on
// managed_irqs from the successful request until devm_irq_release unlinks and frees it.
struct devm_irq_record {
	list_head link; /* on managed_irqs, to find it by number and cookie */
	device *dev;
	unsigned irq;
	void *dev_id;
};

LIST_HEAD(managed_irqs);

void devm_irq_release(void *data)
{
	auto *rec = static_cast<devm_irq_record *>(data);
	list_del(&rec->link);
	(void)free_irq(rec->irq, rec->dev_id);
	kfree(rec);
}

} // namespace

extern "C" {

int devm_request_threaded_irq(device *dev, unsigned irq, irq_handler_t handler,
			      irq_handler_t thread_fn, u32 flags, const char *name, void *dev_id)
{
	// Allocated before the request, so that running out of memory leaves no interrupt to undo.
	auto *rec = static_cast<devm_irq_record *>(kmalloc(sizeof(devm_irq_record), GFP_KERNEL));
	if (!rec)
		return -ENOMEM;
	int ret = request_threaded_irq(irq, handler, thread_fn, flags, name ? name : dev_name(dev),
				       dev_id);
	if (ret == 0) {
		rec->dev = dev;
		rec->irq = irq;
		rec->dev_id = dev_id;
		list_add_tail(&rec->link, &managed_irqs);
		// Once this succeeds the device's action list decides when rec is freed; on failure the
		// steps above are undone here and ret carries the error to the exit below.
		ret = __devm_add_action(dev, devm_irq_release, rec, "devm_irq_release");
		if (ret == 0)
			return 0;
		list_del(&rec->link);
		(void)free_irq(irq, dev_id);
	}
	kfree(rec);
	if (ret != -EPROBE_DEFER)
		_printk(KERN_ERR "%s: error %d: request_irq(%u) %ps %ps %s\n", dev_name(dev), ret,
			irq, reinterpret_cast<void *>(handler), reinterpret_cast<void *>(thread_fn),
			name ? name : "");
	return ret;
}

void devm_release_irq(device *dev, unsigned irq, void *dev_id)
{
	devm_irq_record *rec;
	list_for_each_entry(rec, &managed_irqs, link)
	{
		// A shared line can have several records with one number, told apart by dev_id.
		if (rec->dev == dev && rec->irq == irq && rec->dev_id == dev_id) {
			// This frees rec, so the walk must end here: the loop would read rec->link next.
			devm_run_action(dev, devm_irq_release, rec);
			return;
		}
	}
	WARN(true, "%s: no managed interrupt %u to release\n", dev_name(dev), irq);
}
}
