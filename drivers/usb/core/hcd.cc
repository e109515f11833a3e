/*
 * The host-controller core: a controller's lifecycle (create, add with
 * its root hub, remove, last reference), shared controller pairs, the
 * controller-died path, root-hub wakeup, bus suspend and resume, the
 * bus-time arithmetic of periodic scheduling, and the traffic monitor's
 * registration. Root-hub emulation is hcd_root_hub.cc, request blocks
 * hcd_urb.cc.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/idr.h>
#include <norva/interrupt.h>
#include <norva/math64.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>

#include "usb_internal.h"

extern "C" {
// Maps bus numbers to buses. Changes are made under usb_bus_idr_lock, which usb_remove_hcd also
// holds while it tears down the root hub.
constinit DEFINE_IDR(usb_bus_idr);
constinit DEFINE_MUTEX(usb_bus_idr_lock);
// Null while no monitor is registered; there is room for one at a time.
const usb_monitor_ops *usb_monitor;
}

namespace
{

/* Root-hub PHYs: no provider exists, so there is never a set and nothing to do. */
void *phy_alloc(device *)
{
	// Null is not an error pointer, so hcd_phy_setup carries on and passes null to the other
	// operations, which ignore it.
	return nullptr;
}
int phy_op(void *)
{
	return 0;
}
void phy_void_op(void *) {}
int phy_set_mode(void *, int)
{
	return 0;
}

constexpr int PHY_MODE_HOST_SS = 1;
constexpr int PHY_MODE_HOST = 2;

// A controller without a peer is its own primary, so the result can be used without a null test.
usb_hcd *primary_of(usb_hcd *hcd)
{
	return usb_hcd_is_primary_hcd(hcd) ? hcd : hcd->primary_hcd;
}

// Reads the primary's flag for either half, so a shared pair makes the same decision.
bool skips_phy_setup(usb_hcd *hcd)
{
	return primary_of(hcd)->bit_flags & HCD_SKIP_PHY_SETUP;
}

int hcd_phy_setup(usb_hcd *hcd)
{
	if (skips_phy_setup(hcd))
		return 0;
	const usb_roothub_phy_table &ops = usb_roothub_phy_ops;
	void *phys = usb_hcd_is_primary_hcd(hcd) ? ops.alloc(hcd->bus.dma_dev)
						 : ops.alloc_usb3(hcd->bus.dma_dev);
	if (is_error_ptr(phys))
		return int(ptr_error(phys));
	int err = ops.init(phys);
	// Tries SuperSpeed host mode first and falls back to plain host mode; only a failure of both
	// counts as an error.
	if (!err && ops.set_mode(phys, PHY_MODE_HOST_SS))
		err = ops.set_mode(phys, PHY_MODE_HOST);
	if (!err)
		err = ops.power_on(phys);
	if (err) {
		// The handle is not yet stored in the controller, so it has to be given up here.
		ops.exit(phys);
		return err;
	}
	hcd->phy_list = phys;
	return 0;
}

// Also runs for a controller that skipped setup. Its phy_list is then null, which the operations
// above accept.
void hcd_phy_release(usb_hcd *hcd)
{
	usb_roothub_phy_ops.power_off(hcd->phy_list);
	usb_roothub_phy_ops.exit(hcd->phy_list);
	hcd->phy_list = nullptr;
}

// Common body of the two create functions. A null primary makes a standalone controller with its
// own locks; otherwise the new one joins the primary. The caller receives one reference.
usb_hcd *hcd_create(const host_controller_driver *drv, device *dev, const char *bus_name,
		    usb_hcd *primary)
{
	// The driver's private data lies in the same allocation, directly behind the structure. It is
	// zeroed, so flags and pointers not set below start as 0.
	auto *hcd =
	    static_cast<usb_hcd *>(kzalloc(sizeof(usb_hcd) + drv->private_size, GFP_KERNEL));
	if (!hcd)
		return nullptr;
	if (!primary) {
		hcd->address0_lock = static_cast<mutex *>(kmalloc(sizeof(mutex), GFP_KERNEL));
		hcd->bandwidth_lock = static_cast<mutex *>(kmalloc(sizeof(mutex), GFP_KERNEL));
		if (!hcd->address0_lock || !hcd->bandwidth_lock) {
			// kfree accepts null, so it does not matter which of the two allocations failed.
			kfree(hcd->address0_lock);
			kfree(hcd->bandwidth_lock);
			kfree(hcd);
			return nullptr;
		}
		mutex_init_generic(hcd->address0_lock);
		mutex_init_generic(hcd->bandwidth_lock);
		// Only a primary or standalone controller becomes the device's driver data; creating the
		// shared half leaves that pointer as it is.
		dev_set_drvdata(dev, hcd);
	} else {
		// The halves share both mutexes by pointer and are linked both ways. The peer lock keeps
		// others from seeing a half-made pair, and usb_put_hcd takes it to undo the links.
		mutex_lock(&usb_port_peer_lock);
		hcd->address0_lock = primary->address0_lock;
		hcd->bandwidth_lock = primary->bandwidth_lock;
		hcd->primary_hcd = primary;
		primary->primary_hcd = primary;
		hcd->shared_hcd = primary;
		primary->shared_hcd = hcd;
		mutex_unlock(&usb_port_peer_lock);
	}
	refcount_set(&hcd->refs, 1);
	usb_bus_part &bus = hcd->bus;
	bus.next_address = 1;
	// -1 means no bus number yet; hcd_register_bus fills it in.
	bus.number = -1;
	bus.controller = dev;
	bus.dma_dev = dev;
	bus.name = bus_name;
	mutex_init_generic(&bus.address_lock);
	// The timer and both work items are prepared at creation, so cancelling them later is valid
	// even if they never ran.
	timer_setup(&hcd->root_hub_timer, root_hub_timer, 0);
	work_init(&hcd->wakeup_work, hcd_wakeup_work);
	work_init(&hcd->died_work, hcd_dead_notice_work);
	hcd->driver = drv;
	hcd->speed = drv->flags & HCD_SPEED_MASK;
	hcd->product_name = drv->product_name ? drv->product_name : "USB Host Controller";
	return hcd;
}

// Must run before the interrupt is requested, since finished requests are handed back through
// these queues.
void giveback_queue_init(hcd_giveback_queue *q, bool high)
{
	q->running = 0;
	q->high_priority = high;
	INIT_LIST_HEAD(&q->urbs);
	work_init(&q->work, hcd_giveback_worker);
	q->completing_ep = nullptr;
}

int hcd_register_bus(usb_hcd *hcd)
{
	mutex_lock(&usb_bus_idr_lock);
	// The upper bound is exclusive, so numbers run from 1 to 63. Any failure, including lack of
	// memory, is reported as -E2BIG.
	int id = idr_alloc(&usb_bus_idr, &hcd->bus, 1, 64, GFP_KERNEL);
	if (id < 0) {
		pr_err("%s: failed to get bus number\n", "usbcore");
		mutex_unlock(&usb_bus_idr_lock);
		return -E2BIG;
	}
	hcd->bus.number = id;
	// Listeners run with the bus lock held, so they must not take it themselves.
	usb_notify_bus_added(&hcd->bus);
	mutex_unlock(&usb_bus_idr_lock);
	dev_info(hcd->bus.controller, "new USB bus registered, assigned bus number %d\n", id);
	return 0;
}

void hcd_deregister_bus(usb_hcd *hcd)
{
	dev_info(hcd->bus.controller, "USB bus %d deregistered\n", hcd->bus.number);
	mutex_lock(&usb_bus_idr_lock);
	(void)idr_remove(&usb_bus_idr, unsigned(hcd->bus.number));
	mutex_unlock(&usb_bus_idr_lock);
	// Sent after the number was released and outside the lock. The bus structure still holds the
	// old number for listeners to read.
	usb_notify_bus_removed(&hcd->bus);
}

/* Clears the root-hub pointer under the peer lock and drops the reference it held. */
void hcd_drop_root_hub(usb_hcd *hcd)
{
	mutex_lock(&usb_port_peer_lock);
	usb_device *rhdev = hcd->bus.root_hub;
	hcd->bus.root_hub = nullptr;
	mutex_unlock(&usb_port_peer_lock);
	// Dropped outside the lock, since the last put may run the device's release code.
	usb_put_dev(rhdev);
}

// Translates the controller's speed class into the root hub's speed, lanes and rate. One lane and
// no rate are the defaults; an unknown class gives -EINVAL, and usb_add_hcd then unwinds.
int set_root_hub_speed(usb_hcd *hcd, usb_device *rhdev)
{
	rhdev->rx_lanes = 1;
	rhdev->tx_lanes = 1;
	rhdev->ssp_rate = USB_SSP_RATE_NONE;
	switch (hcd->speed) {
	case HCD_SPEED_USB11:
		rhdev->speed = USB_FULL_SPEED;
		return 0;
	case HCD_SPEED_USB2:
		rhdev->speed = USB_HIGH_SPEED;
		return 0;
	case HCD_SPEED_USB3:
		rhdev->speed = USB_SUPER_SPEED;
		return 0;
	case HCD_SPEED_USB31:
		rhdev->speed = USB_SUPER_SPEED_PLUS;
		rhdev->ssp_rate = USB_SSP_RATE_GEN2x1;
		return 0;
	case HCD_SPEED_USB32:
		rhdev->speed = USB_SUPER_SPEED_PLUS;
		rhdev->rx_lanes = 2;
		rhdev->tx_lanes = 2;
		rhdev->ssp_rate = USB_SSP_RATE_GEN2x2;
		return 0;
	default:
		return -EINVAL;
	}
}

/* Polls once when new-style polling is on and wanted. */
void poll_if_wanted(usb_hcd *hcd)
{
	if ((hcd->bit_flags & HCD_NEW_STYLE_POLLING) && hcd_run_flag(hcd, run_poll))
		usb_hcd_poll_rh_status(hcd);
}

// The caller must hold hcd_root_hub_lock, which also guards the registered flag.
void mark_one_dead(usb_hcd *hcd)
{
	hcd_run_flag_clear(hcd, run_root_hub_live);
	hcd_run_flag_set(hcd, run_dead);
	// The root hub is touched only while registered. Polling stops, and the hub is kicked so that
	// its own code handles the loss.
	if (hcd->bit_flags & HCD_ROOT_HUB_REGISTERED) {
		hcd_run_flag_clear(hcd, run_poll);
		usb_device_state_set(hcd->bus.root_hub, USB_DEV_STATE_NOT_ATTACHED);
		usb_hub_kick(hcd->bus.root_hub);
	}
}

/* Whether a child of a root-hub port is attached and awake. */
bool root_port_busy(usb_device *rhdev)
{
	// Hub ports are numbered from 1, so the port count itself is included.
	for (int port = 1; port <= rhdev->port_count; port++) {
		usb_device *child = usb_hub_port_child(rhdev, unsigned(port));
		if (child && child->state != USB_DEV_STATE_NOT_ATTACHED &&
		    child->state != USB_DEV_STATE_SUSPENDED)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

const usb_roothub_phy_table usb_roothub_phy_ops = {
    .alloc = phy_alloc,
    .init = phy_op,
    .exit = phy_void_op,
    .set_mode = phy_set_mode,
    .calibrate = phy_op,
    .power_on = phy_op,
    .power_off = phy_void_op,
    .suspend = phy_op,
    .resume = phy_op,
    .alloc_usb3 = phy_alloc,
};

usb_hcd *usb_create_hcd(const host_controller_driver *drv, device *dev, const char *bus_name)
{
	return hcd_create(drv, dev, bus_name, nullptr);
}

usb_hcd *usb_create_shared_hcd(const host_controller_driver *drv, device *dev, const char *bus_name,
			       usb_hcd *primary)
{
	return hcd_create(drv, dev, bus_name, primary);
}

usb_hcd *hcd_get(usb_hcd *hcd)
{
	if (hcd)
		refcount_inc(&hcd->refs);
	return hcd;
}

// When one half of a pair goes first, the mutexes stay because the peer still uses them. The peer,
// now without a partner, frees them on its own last put.
void usb_put_hcd(usb_hcd *hcd)
{
	if (!hcd || !refcount_dec_and_test(&hcd->refs))
		return;
	mutex_lock(&usb_port_peer_lock);
	if (!hcd->shared_hcd) {
		kfree(hcd->address0_lock);
		kfree(hcd->bandwidth_lock);
	} else {
		usb_hcd *peer = hcd->shared_hcd;
		peer->shared_hcd = nullptr;
		// With a null primary_hcd the survivor counts as primary from here on.
		peer->primary_hcd = nullptr;
	}
	mutex_unlock(&usb_port_peer_lock);
	kfree(hcd);
}

bool usb_hcd_is_primary_hcd(const usb_hcd *hcd)
{
	return !hcd->primary_hcd || hcd->primary_hcd == hcd;
}

// Brings a created controller into service. Each step that fails jumps to the label that undoes
// the steps already done, in reverse order, so the order of steps and the order of labels must be
// changed together.
int usb_add_hcd(usb_hcd *hcd, unsigned irqnum, u32 irqflags)
{
	const host_controller_driver *drv = hcd->driver;
	device *controller = hcd->bus.controller;
	usb_device *rhdev;
	bool primary = usb_hcd_is_primary_hcd(hcd);

	int err = hcd_phy_setup(hcd);
	if (err)
		return err;
	dev_info(controller, "%s\n", hcd->product_name);

	// Only 0 and 2 are taken over from the default; any other value gives policy 1.
	hcd->auth_policy = usbcore_authorized_default == 0   ? 0
			   : usbcore_authorized_default == 2 ? 2
							     : 1;
	hcd_run_flag_set(hcd, run_accessible);
	hcd_run_flag_set(hcd, run_intf_authorized);

	err = hcd_pools_create(hcd);
	if (err)
		goto phys;
	err = hcd_register_bus(hcd);
	if (err)
		goto pools;

	rhdev = usb_device_create(nullptr, &hcd->bus, 0);
	if (!rhdev) {
		dev_err(hcd->bus.dma_dev, "unable to allocate root hub\n");
		err = -ENOMEM;
		goto bus;
	}
	// The pointer is set under the peer lock, as it is cleared, because others look up root hubs
	// through it.
	mutex_lock(&usb_port_peer_lock);
	hcd->bus.root_hub = rhdev;
	mutex_unlock(&usb_port_peer_lock);

	err = set_root_hub_speed(hcd, rhdev);
	if (err)
		goto root_hub;
	device_set_wakeup_capable(&rhdev->dev, true);
	hcd_run_flag_set(hcd, run_root_hub_live);

	if (drv->reset) {
		err = drv->reset(hcd);
		// Only a negative result is a failure, and the same holds for start below.
		if (err < 0) {
			dev_err(controller, "can't setup: %d\n", err);
			goto live;
		}
	}
	hcd->bit_flags |= HCD_ROOT_HUB_POLLABLE;
	(void)usb_roothub_phy_ops.calibrate(hcd->phy_list);

	giveback_queue_init(&hcd->high_prio_queue, true);
	giveback_queue_init(&hcd->low_prio_queue, false);

	// Only the primary requests the interrupt; a shared half does not request one, and irqnum is
	// ignored for it.
	if (primary && irqnum) {
		if (drv->irq) {
			(void)snprintf(hcd->irq_name, sizeof(hcd->irq_name), "%s:usb%d",
				       drv->description, hcd->bus.number);
			// The interrupt core keeps the name pointer, so the text lives in the controller and
			// not on the stack. The handler can run as soon as this returns, which is why the
			// queues are ready by now.
			err = request_irq(irqnum, hcd_interrupt, irqflags, hcd->irq_name, hcd);
			if (err) {
				dev_err(controller, "request interrupt %d failed\n", irqnum);
				goto live;
			}
			hcd->irq = irqnum;
			dev_info(controller, "irq %d, %s 0x%08llx\n", irqnum,
				 (drv->flags & cap_mmio) ? "io mem" : "io port",
				 (unsigned long long)hcd->regs_start);
		} else {
			hcd->irq = 0;
			if (hcd->regs_start)
				dev_info(controller, "%s 0x%08llx\n",
					 (drv->flags & cap_mmio) ? "io mem" : "io port",
					 (unsigned long long)hcd->regs_start);
		}
	}

	// Set before start, so the driver already finds the controller running while it starts.
	hcd->state = HCD_STATE_RUNNING;
	err = drv->start ? drv->start(hcd) : 0;
	if (err < 0) {
		dev_err(controller, "startup error %d\n", err);
		goto irq;
	}

	// A primary may have put off its root hub until its partner works. When the partner is added,
	// the primary's root hub is registered first and then its own.
	if (!primary && hcd->shared_hcd && hcd_run_flag(hcd->shared_hcd, run_defer_root_hub)) {
		err = hcd_register_root_hub(hcd->shared_hcd);
		if (err)
			goto halt;
		poll_if_wanted(hcd->shared_hcd);
	}
	if (!hcd_run_flag(hcd, run_defer_root_hub)) {
		err = hcd_register_root_hub(hcd);
		if (err)
			goto halt;
		poll_if_wanted(hcd);
	}
	return 0;

// From here each label falls through to the next, so a late failure undoes the most.
halt:
	hcd_halt(hcd);
irq:
	// Only the half that requested the interrupt may free it.
	if (primary && hcd->irq)
		(void)free_irq(irqnum, hcd);
	hcd->irq = 0;
live:
	hcd_run_flag_clear(hcd, run_root_hub_live);
	hcd->bit_flags &= ~HCD_ROOT_HUB_POLLABLE;
	hcd->state = HCD_STATE_HALTED;
root_hub:
	hcd_drop_root_hub(hcd);
bus:
	hcd_deregister_bus(hcd);
	hcd->bus.number = -1;
pools:
	hcd_pools_destroy(hcd);
phys:
	hcd_phy_release(hcd);
	return err;
}

void usb_remove_hcd(usb_hcd *hcd)
{
	if (!hcd)
		return;
	usb_device *rhdev = hcd->bus.root_hub;
	dev_info(hcd->bus.controller, "remove, state %x\n", hcd->state);
	// Pins the root hub, which is still needed after the teardown has dropped the registration's
	// reference.
	usb_get_dev(rhdev);
	hcd_run_flag_clear(hcd, run_root_hub_live);
	if (hcd_is_running(hcd->state))
		hcd->state = HCD_STATE_QUIESCING;

	unsigned long flags;
	// Once the flag is cleared under this lock, usb_hcd_resume_root_hub queues no more wakeup
	// work. Cancelling the work before this point would leave a gap in which it could be queued
	// again.
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	bool registered = hcd->bit_flags & HCD_ROOT_HUB_REGISTERED;
	hcd->bit_flags &= ~HCD_ROOT_HUB_REGISTERED;
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);

	(void)cancel_work_sync(&hcd->wakeup_work);
	(void)cancel_work_sync(&hcd->died_work);

	mutex_lock(&usb_bus_idr_lock);
	if (registered) {
		// The teardown takes the address of a pointer, so it is given a local copy and rhdev stays
		// valid for the puts below.
		usb_device *slot = rhdev;
		usb_device_teardown(&slot);
	}
	mutex_unlock(&usb_bus_idr_lock);

	// The hardware is stopped after the devices are gone, so their drivers could still reach it
	// while disconnecting. The interrupt is freed only afterwards.
	hcd_halt(hcd);
	if (usb_hcd_is_primary_hcd(hcd) && hcd->irq) {
		(void)free_irq(hcd->irq, hcd);
		hcd->irq = 0;
	}
	hcd_deregister_bus(hcd);
	hcd_pools_destroy(hcd);
	hcd_phy_release(hcd);
	/* A root hub never registered still holds the reference of its creation. */
	if (!registered)
		usb_put_dev(rhdev);
	/* The teardown (or the line above) dropped the pointer's reference; this drops the pin. */
	mutex_lock(&usb_port_peer_lock);
	hcd->bus.root_hub = nullptr;
	mutex_unlock(&usb_port_peer_lock);
	usb_put_dev(rhdev);
	hcd->run_flags = 0;
}

void hcd_halt(usb_hcd *hcd)
{
	// Cleared before the timer is deleted, so that polling is not started again while the
	// controller stops.
	hcd->bit_flags &= ~HCD_ROOT_HUB_POLLABLE;
	hcd_run_flag_clear(hcd, run_poll);
	(void)timer_delete_sync(&hcd->root_hub_timer);
	if (hcd->driver->stop)
		hcd->driver->stop(hcd);
	hcd->state = HCD_STATE_HALTED;
	// Repeated because the driver's stop may have turned polling on or armed the timer again.
	hcd_run_flag_clear(hcd, run_poll);
	(void)timer_delete_sync(&hcd->root_hub_timer);
}

// The spinlock is taken with interrupts disabled and the notice goes to a work item, so this can
// be called from an interrupt handler.
void hcd_mark_dead(usb_hcd *hcd)
{
	dev_err(hcd->bus.controller, "HC died; cleaning up\n");
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	mark_one_dead(hcd);
	// A dead primary takes its partner with it; called for the shared half, only that half is
	// marked. The notice is queued on the primary in both cases.
	if (usb_hcd_is_primary_hcd(hcd) && hcd->shared_hcd)
		mark_one_dead(hcd->shared_hcd);
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	(void)queue_work(system_percpu_wq, &primary_of(hcd)->died_work);
}

// Sends the offline event from process context, because sending it may sleep. The root hub may
// already have been removed by then, which ends the work quietly.
void hcd_dead_notice_work(work_item *work)
{
	usb_hcd *hcd = record_of(work, usb_hcd, died_work);
	usb_device *rhdev = hcd->bus.root_hub;
	if (!rhdev)
		return;
	char dead[] = "ERROR=DEAD";
	char *env[] = {dead, nullptr};
	(void)kobject_uevent_env(&rhdev->dev.object, KOBJ_OFFLINE, env);
}

int hcd_interrupt(int, void *cookie)
{
	auto *hcd = static_cast<usb_hcd *>(cookie);
	// An inaccessible or dead controller must not have its registers read, so the interrupt is
	// reported as not ours. That matters on a line shared with other devices.
	if (!hcd_run_flag(hcd, run_accessible) || hcd_run_flag(hcd, run_dead))
		return IRQ_NONE;
	return hcd->driver->irq(hcd) ? IRQ_HANDLED : IRQ_NONE;
}

void usb_hcd_resume_root_hub(usb_hcd *hcd)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	// The flag and the queueing are under one lock, so removal either sees the work and cancels it
	// or prevents it.
	if (hcd->bit_flags & HCD_ROOT_HUB_REGISTERED) {
		pm_wakeup_dev_event(&hcd->bus.root_hub->dev, 0, false);
		// Stays set until hcd_root_resume has called the driver, so a wakeup on its way can be
		// noticed.
		hcd_run_flag_set(hcd, run_wakeup_pending);
		(void)queue_work(system_freezable_wq, &hcd->wakeup_work);
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

void hcd_wakeup_work(work_item *work)
{
	usb_hcd *hcd = record_of(work, usb_hcd, wakeup_work);
	if (hcd->bus.root_hub)
		(void)usb_device_remote_wakeup(hcd->bus.root_hub);
}

// Keeps the root hub in use while a port resumes. The port's bit makes repeated calls take just
// one reference: port 3 uses 0x8, and a second begin for it changes nothing.
void hcd_port_resume_begin(usb_bus_part *bus, unsigned port)
{
	unsigned long bit = 1ul << port;
	if (!(bus->resuming_ports & bit)) {
		bus->resuming_ports |= bit;
		pm_rt_usage_get(&bus->root_hub->dev);
	}
}

void hcd_port_resume_end(usb_bus_part *bus, unsigned port)
{
	unsigned long bit = 1ul << port;
	// An end without a matching begin does nothing, so the use count stays balanced.
	if (bus->resuming_ports & bit) {
		bus->resuming_ports &= ~bit;
		pm_rt_usage_put(&bus->root_hub->dev);
	}
}

int hcd_root_suspend(usb_device *rhdev, u32 message)
{
	usb_hcd *hcd = usb_device_hcd(rhdev);
	// A dead controller has no traffic to stop, so the suspend counts as done.
	if (hcd_run_flag(hcd, run_dead))
		return 0;
	u32 old_state = hcd->state;
	int status;
	if (!hcd->driver->bus_suspend) {
		status = -ENOENT;
	} else {
		// Requests to the root hub are shut off before the driver stops the bus, and allowed again
		// only if that fails.
		hcd_run_flag_clear(hcd, run_root_hub_live);
		hcd->state = HCD_STATE_QUIESCING;
		status = hcd->driver->bus_suspend(hcd);
	}
	if (status) {
		// If the controller died during the attempt, the dead state stays and is not overwritten
		// with the old one.
		if (!hcd_run_flag(hcd, run_dead)) {
			hcd_run_flag_set(hcd, run_root_hub_live);
			hcd->state = old_state;
		}
		return status;
	}
	usb_device_state_set(rhdev, USB_DEV_STATE_SUSPENDED);
	hcd->state = HCD_STATE_SUSPENDED;
	// The PHY is suspended only for a system suspend; an automatic one leaves it on.
	if (!(message & USB_PM_EVENT_AUTO))
		(void)usb_roothub_phy_ops.suspend(hcd->phy_list);
	if ((rhdev->pm_flags & USB_DEV_WAKEUP_ARMED) && hcd->driver->root_hub_status) {
		u8 buffer[32] = {};
		// A port change that arrived while the bus was stopping could go unnoticed. A positive
		// status therefore wakes the bus again and fails the suspend with -EBUSY.
		if (hcd->driver->root_hub_status(hcd, buffer) > 0) {
			(void)hcd_root_resume(rhdev, USB_PM_AUTO_RESUME);
			return -EBUSY;
		}
	}
	return 0;
}

int hcd_root_resume(usb_device *rhdev, u32 message)
{
	usb_hcd *hcd = usb_device_hcd(rhdev);
	if (hcd_run_flag(hcd, run_dead))
		return 0;
	if (!(message & USB_PM_EVENT_AUTO))
		TRY(usb_roothub_phy_ops.resume(hcd->phy_list));
	if (!hcd->driver->bus_resume)
		return -ENOENT;
	// A bus that is already running needs no driver call, so repeated resumes are harmless.
	if (hcd_is_running(hcd->state))
		return 0;
	u32 old_state = hcd->state;
	hcd->state = HCD_STATE_RESUMING;
	int status = hcd->driver->bus_resume(hcd);
	hcd_run_flag_clear(hcd, run_wakeup_pending);
	if (status) {
		// The old state returns and the PHY is suspended again. Errors other than -ESHUTDOWN mean
		// the bus cannot be brought back, so the controller is declared dead.
		hcd->state = old_state;
		(void)usb_roothub_phy_ops.suspend(hcd->phy_list);
		if (status != -ESHUTDOWN)
			hcd_mark_dead(hcd);
		return status;
	}
	(void)usb_roothub_phy_ops.calibrate(hcd->phy_list);
	// The controller may have died during the driver's resume; it must not be marked live again
	// then.
	if (!hcd_run_flag(hcd, run_dead)) {
		usb_device_state_set(rhdev, rhdev->active_config ? USB_DEV_STATE_CONFIGURED
								 : USB_DEV_STATE_ADDRESS);
		hcd_run_flag_set(hcd, run_root_hub_live);
		hcd->state = HCD_STATE_RUNNING;
	}
	// USB gives a resumed device 10 ms to recover before it is addressed. With no awake device on
	// a port the wait is skipped.
	if (root_port_busy(rhdev))
		usleep_range_state(10000, 11000, TASK_UNINTERRUPTIBLE);
	return 0;
}

// Estimates a transaction's bus time in nanoseconds; the products are in picoseconds, hence the
// division by 1000. A speed not listed, such as SuperSpeed, gives -1.
long usb_bus_time_ns(u32 speed, bool is_input, bool is_isoc, unsigned bytes)
{
	// Eight bits a byte with worst-case bit stuffing, one extra bit for six, is 8 * 7 / 6 = 56 /
	// 6. So 64 bytes count as 597 bits.
	u64 b = u64(bytes) * 56 / 6;
	switch (speed) {
	case USB_LOW_SPEED:
		if (is_input)
			return long(div_u64(676670 * b + 2097677, 1000) + 65726);
		return long(div_u64(667000 * b + 2067700, 1000) + 65773);
	case USB_FULL_SPEED: {
		// For a 64-byte bulk transfer: (83540 * 597 + 258974) / 1000 = 50132, and 10107 more gives
		// 60239 ns.
		long t = long(div_u64(83540 * b + 258974, 1000));
		if (is_isoc)
			return t + (is_input ? 8268 : 7265);
		return t + 10107;
	}
	case USB_HIGH_SPEED:
		if (is_isoc)
			return long(div_u64(2083 * b + 639481, 1000) + 5);
		// For 512 bytes b is 4778, and the result is 10875 + 5 = 10880 ns.
		return long(div_u64(2083 * b + 922769, 1000) + 5);
	default:
		return -1;
	}
}

int usb_mon_register(const usb_monitor_ops *ops)
{
	if (usb_monitor)
		return -EBUSY;
	// Makes the contents of the operations visible to other processors before the pointer to them.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	usb_monitor = ops;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return 0;
}

void usb_mon_deregister(void)
{
	// Without a registered monitor this only logs an error and changes nothing.
	if (!usb_monitor) {
		pr_err("USB: monitor was not registered\n");
		return;
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	usb_monitor = nullptr;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

} // extern "C"
