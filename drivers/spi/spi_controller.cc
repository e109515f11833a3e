/*
 * SPI bus controllers: allocation and registration (bus numbers after the
 * "spi" aliases, GPIO chip selects, the class device "spi%u"), the message
 * queue with its pump thread, the default batch runner (chip selects,
 * delays, time-outs, statistics), synchronous submission with its
 * immediate path, the bus lock and suspend/resume.
 */
#include <asm/irqflags.h>
#include <asm/ppc_time.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gpio_consumer.h>
#include <norva/hrtimer.h>
#include <norva/idr.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/spi.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timer.h>

#include "internal.h"

namespace
{

// Carries batches from device drivers to a controller's callbacks, one at a time per controller. A
// synchronous batch runs in its caller's thread while the queue is idle; otherwise it goes, like
// an asynchronous one, through queue_submit to the pump thread. Both paths meet in start_batch,
// which prepares the hardware and calls run_batch, and spi_finish_batch then cleans up and signals
// the end. io_lock is held while a batch runs, bus_lock keeps synchronous callers apart, and
// board_lock guards the bus numbers and the controller list. A controller must be allocated and
// registered before it takes batches.
DEFINE_MUTEX(board_lock);
constinit idr controller_ids = {};
constinit bool controller_ids_ready;
LIST_HEAD(controller_list);

constexpr unsigned SPI_DEFAULT_CS_CHANGE_US = 10;

const sysfs_attribute_group *const controller_groups[] = {&spi_statistics_group, nullptr};

// Runs when the last reference is dropped. The private area lies in the same allocation, so kfree
// takes it as well.
void controller_release(device *dev)
{
	spi_bus_controller *ctlr = to_spi_bus_controller(dev);
	spi_counters_free(ctlr->counters);
	kfree(ctlr);
}

// Sets up the number table on first use. Callers hold board_lock, which keeps two of them from
// initialising it at once.
idr *ids(void)
{
	if (!controller_ids_ready) {
		idr_init(&controller_ids);
		controller_ids_ready = true;
	}
	return &controller_ids;
}

} // namespace

extern "C" {

constinit const device_class spi_master_class = {
    .name = "spi_master",
    .class_groups = nullptr,
    .dev_groups = controller_groups,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = controller_release,
    .shutdown_pre = nullptr,
    .ns_type = nullptr,
    .namespace_of = nullptr,
    .get_ownership = nullptr,
    .pm = nullptr,
};

// Returns a zeroed controller with one reference, which the caller gives back with
// spi_controller_put. Until device_initialize a failure frees the memory directly; after it,
// controller_release does.
spi_bus_controller *spi_controller_allocate(device *parent, size_t private_size)
{
	if (!parent)
		return nullptr;
	// Rounds up to 16 so that the private area behind the structure is aligned: a size of 1000
	// would give 1008.
	size_t head = (sizeof(spi_bus_controller) + 15) & ~size_t(15);
	auto *ctlr = static_cast<spi_bus_controller *>(kzalloc(head + private_size, GFP_KERNEL));
	if (!ctlr)
		return nullptr;
	ctlr->counters = spi_counters_allocate();
	if (!ctlr->counters) {
		kfree(ctlr);
		return nullptr;
	}
	device_initialize(&ctlr->dev);
	INIT_LIST_HEAD(&ctlr->queue);
	INIT_LIST_HEAD(&ctlr->link);
	mutex_init_generic(&ctlr->io_lock);
	mutex_init_generic(&ctlr->device_add_lock);
	mutex_init_generic(&ctlr->bus_lock);
	// Negative means no number was chosen, so registration looks for an alias or takes a free one.
	ctlr->bus_number = -1;
	ctlr->chip_select_count = 1;
	ctlr->num_data_lanes = 1;
	ctlr->dev.cls = &spi_master_class;
	ctlr->dev.parent = parent;
	/* The parent's node, shared: the EXI block's three channels all have it. */
	if (parent->of_node)
		device_reuse_of_node(&ctlr->dev, parent);
	else
		device_set_node(&ctlr->dev, parent->fwnode);
	dev_set_drvdata(&ctlr->dev, reinterpret_cast<char *>(ctlr) + head);
	return ctlr;
}

void spi_controller_put(spi_bus_controller *ctlr)
{
	if (ctlr)
		put_device(&ctlr->dev);
}

} // extern "C"

namespace
{

void release_controller_action(void *data)
{
	spi_controller_put(static_cast<spi_bus_controller *>(data));
}

// Managed actions run in reverse order. This one is added after the release action, so the
// controller is unregistered while its memory is still held.
void unregister_controller_action(void *data)
{
	spi_controller_unregister(static_cast<spi_bus_controller *>(data));
}

void pump_work_fn(kthread_runner_work *work);

/* Queue control; the queue fields change with interrupts off. */
int queue_start(spi_bus_controller *ctlr)
{
	unsigned long irq = arch_local_irq_save();
	// A queue that already runs, or whose pump hasn't yet gone idle, can't be started again.
	if (ctlr->queue_running || ctlr->pump_busy) {
		arch_local_irq_restore(irq);
		return -EBUSY;
	}
	ctlr->queue_running = true;
	ctlr->current_batch = nullptr;
	arch_local_irq_restore(irq);
	// Batches may be waiting already; without this kick they would stay until the next submission.
	// Before the first queued batch there is no thread to kick.
	if (ctlr->pump_thread)
		(void)kthread_runner_queue(ctlr->pump_thread, &ctlr->pump_work);
	return 0;
}

// Waits until the queue is empty and the pump idle, testing 500 times with at least 10 ms between
// tests, so about 5 seconds. On time-out the queue is left running and -EBUSY is returned. It
// sleeps.
int queue_stop(spi_bus_controller *ctlr)
{
	for (unsigned tries = 0; tries < 500; tries++) {
		unsigned long irq = arch_local_irq_save();
		if (list_empty(&ctlr->queue) && !ctlr->pump_busy) {
			ctlr->queue_running = false;
			arch_local_irq_restore(irq);
			return 0;
		}
		arch_local_irq_restore(irq);
		usleep_range_state(10000, 11000, TASK_UNINTERRUPTIBLE);
	}
	return -EBUSY;
}

// The thread is destroyed only after the queue has stopped; if that fails it stays, since batches
// may still depend on it.
int queue_destroy(spi_bus_controller *ctlr)
{
	int err = queue_stop(ctlr);
	if (err) {
		dev_err(&ctlr->dev, "problem destroying queue\n");
		return err;
	}
	if (ctlr->pump_thread)
		kthread_runner_destroy(ctlr->pump_thread);
	ctlr->pump_thread = nullptr;
	return 0;
}

/* The core's transfer callback: queue a validated batch. */
int queue_submit(spi_device *spi, spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = spi->controller;
	unsigned long irq = arch_local_irq_save();
	// Without a pump thread nothing would ever take the batch off the queue, so callers run
	// ensure_pump first.
	if (!ctlr->queue_running || !ctlr->pump_thread) {
		arch_local_irq_restore(irq);
		return -ESHUTDOWN;
	}
	batch->transferred_length = 0;
	batch->batch_status = -EINPROGRESS;
	list_add_tail(&batch->queue_link, &ctlr->queue);
	// From here on synchronous callers queue up as well instead of running at once.
	ctlr->queue_idle = false;
	// A busy pump queues its own work again after a batch and will find this one, so only an idle
	// pump needs a kick.
	bool kick = !ctlr->pump_busy;
	arch_local_irq_restore(irq);
	if (kick)
		(void)kthread_runner_queue(ctlr->pump_thread, &ctlr->pump_work);
	return 0;
}

/*
 * The pump's thread, made when the first batch has to wait in the queue
 * (process context): most controllers run every batch in the caller's
 * thread and never need it.
 */
int ensure_pump(spi_bus_controller *ctlr)
{
	// Nothing to do for a controller that brought its own transfer callback and has no queue.
	if (ctlr->pump_thread || !ctlr->uses_queue)
		return 0;
	kthread_runner *r = kthread_runner_create(0, -1, "%s", dev_name(&ctlr->dev));
	if (is_error_ptr(r)) {
		dev_err(&ctlr->dev, "failed to create message pump kworker\n");
		return int(ptr_error(r));
	}
	wake_up_process(r->task);
	if (ctlr->realtime) {
		dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
		sched_set_fifo_default(r->task);
	}
	// Published last, when the thread is awake and has its scheduling class, because queue_submit
	// takes a non-null pointer as ready for use.
	store_once(ctlr->pump_thread, r);
	return 0;
}

// Installs queue_submit as the transfer callback. The default runner is filled in only when the
// driver has no run_batch; registration then made sure that run_one_transfer exists.
int queue_init(spi_bus_controller *ctlr)
{
	ctlr->transfer = queue_submit;
	if (!ctlr->run_batch)
		ctlr->run_batch = spi_default_run_batch;
	ctlr->queue_running = false;
	ctlr->pump_busy = false;
	ctlr->queue_idle = true;
	kthread_runner_work_init(&ctlr->pump_work, pump_work_fn);
	ctlr->uses_queue = true;
	int err = queue_start(ctlr);
	if (err) {
		dev_err(&ctlr->dev, "problem starting queue\n");
		(void)queue_destroy(ctlr);
		ctlr->uses_queue = false;
		return err;
	}
	return 0;
}

// Claims the parent's "cs" lines and names them. An index without a GPIO is a native chip select
// of the controller; a missing property counts as no lines at all.
int gpio_chip_selects(spi_bus_controller *ctlr)
{
	device *dev = ctlr->dev.parent;
	int count = gpiod_line_count(dev, "cs");
	if (count == -ENOENT)
		count = 0;
	else if (count < 0)
		return count;
	// The table covers the larger of the two counts; entries past the listed lines stay null.
	if (count > ctlr->chip_select_count)
		ctlr->chip_select_count = u16(count);
	if (count) {
		auto **table = static_cast<gpio_line_handle **>(devm_kzalloc(
		    dev, sizeof(gpio_line_handle *) * ctlr->chip_select_count, GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		ctlr->cs_gpio_table = table;
		u32 native = 0;
		for (int i = 0; i < count; i++) {
			gpio_line_handle *h =
			    devm_gpiod_line_get_optional(dev, "cs", unsigned(i), GPIOD_OUT_LOW);
			if (is_error_ptr(h))
				return int(ptr_error(h));
			table[i] = h;
			if (h) {
				char *name = devm_kasprintf(dev, GFP_KERNEL, "%s CS%d",
							    dev_name(&ctlr->dev), i);
				if (!name)
					return -ENOMEM;
				int err = gpiod_set_consumer_name(h, name);
				if (err)
					return err;
			} else {
				if (ctlr->native_cs_limit && i >= ctlr->native_cs_limit) {
					dev_err(dev, "Invalid native chip select %d\n", i);
					return -EINVAL;
				}
				native |= 1u << i;
			}
		}
		// The lowest index not used as a native chip select: with 0 and 1 native the mask is 3 and
		// the result is 2.
		ctlr->free_native_cs = s8(__builtin_ctz(~native));
		// Such a controller has its native select driven along with the GPIO, so it needs one that
		// no device is wired to.
		if ((ctlr->flags & SPI_CTLR_GPIO_CS_NATIVE) && ctlr->native_cs_limit &&
		    ctlr->free_native_cs >= ctlr->native_cs_limit) {
			dev_err(dev, "No unused native chip select available\n");
			return -EINVAL;
		}
	}
	ctlr->supported_mode_bits |= SPI_MODE_CS_HIGH;
	return 0;
}

// Removes the number only while it still belongs to this controller.
void release_bus_number(spi_bus_controller *ctlr)
{
	mutex_lock(&board_lock);
	if (idr_find(ids(), unsigned(ctlr->bus_number)) == ctlr)
		(void)idr_remove(ids(), unsigned(ctlr->bus_number));
	mutex_unlock(&board_lock);
}

} // namespace

extern "C" {

spi_bus_controller *spi_controller_allocate_managed(device *parent, size_t private_size)
{
	spi_bus_controller *ctlr = spi_controller_allocate(parent, private_size);
	if (!ctlr)
		return nullptr;
	if (__devm_add_action(parent, release_controller_action, ctlr,
			      "devm_spi_release_controller")) {
		spi_controller_put(ctlr);
		return nullptr;
	}
	return ctlr;
}

// Takes a bus number, adds the device, starts the queue and creates the children, in that order. A
// failure after the number is taken gives it back; the caller's reference is left alone in either
// case.
int spi_controller_register(spi_bus_controller *ctlr)
{
	if (!ctlr->dev.parent)
		return -ENODEV;
	// Some way to move data is required; memory operations alone are enough and then no queue is
	// made.
	if (!ctlr->memory_operations && !ctlr->transfer && !ctlr->run_one_transfer &&
	    !ctlr->run_batch)
		return -EINVAL;

	int id = ctlr->bus_number;
	if (id < 0 && ctlr->dev.of_node)
		id = of_alias_find_id(ctlr->dev.of_node, "spi");
	mutex_lock(&board_lock);
	int got;
	if (id >= 0) {
		// The range id to id + 1 allows just this number, so a number in use shows as -ENOSPC and
		// is reported as -EBUSY.
		got = idr_alloc(ids(), ctlr, id, id + 1, GFP_KERNEL);
	} else {
		// Free numbers start above the highest alias, so they can't take one the tree has
		// reserved: with spi2 the highest, the search starts at 3.
		int first = of_alias_highest_id("spi");
		first = first < 0 ? 0 : first + 1;
		got = idr_alloc(ids(), ctlr, first, 0, GFP_KERNEL);
	}
	mutex_unlock(&board_lock);
	if (got < 0) {
		WARN(1, "couldn't get idr");
		return got == -ENOSPC ? -EBUSY : got;
	}
	ctlr->bus_number = s16(got);
	ctlr->bus_locked = false;
	completion_init(&ctlr->transfer_completion);
	completion_init(&ctlr->batch_completion);
	if (!ctlr->max_dma_segment)
		ctlr->max_dma_segment = 0x7fffffff;
	int err = dev_set_name(&ctlr->dev, "spi%u", unsigned(ctlr->bus_number));
	if (err)
		goto free_id;
	if (ctlr->use_gpio_chip_selects) {
		err = gpio_chip_selects(ctlr);
		if (err)
			goto free_id;
	}
	if (!ctlr->chip_select_count) {
		err = -EINVAL;
		goto free_id;
	}
	// -1 records that no chip select is active.
	for (s8 &cs : ctlr->last_cs)
		cs = -1;
	err = device_add(&ctlr->dev);
	if (err < 0)
		goto free_id;
	// Must be tested before queue_init, which sets transfer itself.
	if (ctlr->transfer) {
		dev_info(ctlr->dev.parent, "controller is unqueued, this is deprecated\n");
	} else if (ctlr->run_one_transfer || ctlr->run_batch) {
		err = queue_init(ctlr);
		if (err) {
			device_del(&ctlr->dev);
			goto free_id;
		}
	}
	mutex_lock(&board_lock);
	list_add_tail(&ctlr->link, &controller_list);
	mutex_unlock(&board_lock);
	// Comes last because a child's driver may start transfers as soon as it is bound, and the
	// queue has to run by then.
	spi_enumerate_of_children(ctlr);
	return 0;
free_id:
	release_bus_number(ctlr);
	return err;
}

// If the unregister action can't be recorded, the controller is unregistered at once, so a failure
// never leaves it registered.
int spi_controller_register_managed(device *parent, spi_bus_controller *ctlr)
{
	int err = spi_controller_register(ctlr);
	if (err)
		return err;
	err = __devm_add_action(parent, unregister_controller_action, ctlr,
				"devm_spi_unregister_controller");
	if (err)
		spi_controller_unregister(ctlr);
	return err;
}

// The children go first, while the queue still runs, so their drivers can finish their transfers.
// The caller's own reference remains to be put.
void spi_controller_unregister(spi_bus_controller *ctlr)
{
	spi_unregister_children(ctlr);
	mutex_lock(&board_lock);
	bool mine = idr_find(ids(), unsigned(ctlr->bus_number)) == ctlr;
	mutex_unlock(&board_lock);
	if (ctlr->uses_queue && queue_destroy(ctlr))
		dev_err(&ctlr->dev, "queue remove failed\n");
	mutex_lock(&board_lock);
	list_del_init(&ctlr->link);
	mutex_unlock(&board_lock);
	(void)get_device(&ctlr->dev);
	// The extra reference keeps the controller alive past device_del, as its number is still read
	// afterwards.
	device_del(&ctlr->dev);
	if (mine)
		release_bus_number(ctlr);
	put_device(&ctlr->dev);
}

// Drains the queue first, then raises the flag that turns new synchronous batches away. The flag
// is set even when the queue didn't stop, and the error is returned.
int spi_controller_pm_suspend(spi_bus_controller *ctlr)
{
	int err = 0;
	if (ctlr->uses_queue) {
		err = queue_stop(ctlr);
		if (err)
			dev_err(&ctlr->dev, "queue stop failed\n");
	}
	// Taking bus_lock waits for a running spi_sync to end; a later one sees the flag and returns
	// -ESHUTDOWN.
	mutex_lock(&ctlr->bus_lock);
	ctlr->flags |= SPI_CTLR_SUSPENDED;
	mutex_unlock(&ctlr->bus_lock);
	return err;
}

// Returns -EBUSY when the queue is still running, as after a suspend that couldn't stop it.
int spi_controller_pm_resume(spi_bus_controller *ctlr)
{
	mutex_lock(&ctlr->bus_lock);
	ctlr->flags &= u16(~SPI_CTLR_SUSPENDED);
	mutex_unlock(&ctlr->bus_lock);
	int err = 0;
	if (ctlr->uses_queue) {
		err = queue_start(ctlr);
		if (err)
			dev_err(&ctlr->dev, "queue restart failed\n");
	}
	return err;
}

// Returns nanoseconds, or -EINVAL for an unknown unit or a delay in clocks without a transfer or a
// usable clock rate.
int spi_delay_to_ns(const spi_delay_spec *d, const spi_transfer *xfer)
{
	u32 v = d->value;
	switch (d->unit) {
	case SPI_DELAY_USECS:
		return int(v * 1000);
	case SPI_DELAY_NSECS:
		return int(v);
	case SPI_DELAY_SCK: {
		if (!xfer)
			return -EINVAL;
		// Until the real rate is known, half the requested one is assumed, which makes the delay
		// longer rather than too short.
		u32 hz = xfer->effective_clock_hz ? xfer->effective_clock_hz : xfer->clock_hz / 2;
		if (hz < 1)
			return -EINVAL;
		// The clock period is rounded up: at 3 MHz it counts as 334 ns, so 10 clocks give 3340 ns.
		return int(v * ((1000000000u + hz - 1) / hz));
	}
	}
	return -EINVAL;
}

// Spins for delays up to 10 us and sleeps for longer ones, so those need a context that may sleep.
// Anything from 1 to 1000 ns becomes 1 us.
int spi_delay_wait(const spi_delay_spec *d, const spi_transfer *xfer)
{
	int ns = spi_delay_to_ns(d, xfer);
	if (ns < 0)
		return ns;
	if (!ns)
		return 0;
	if (ns <= 1000) {
		udelay(1);
		return 0;
	}
	// Rounds up: 1500 ns spins for 2 us, 100 us sleeps for 100 to 125 us, and from 4000 us on the
	// wait is in whole milliseconds.
	unsigned us = (unsigned(ns) + 999) / 1000;
	if (us <= 10)
		udelay(us);
	else if (us < 4000)
		usleep_range_state(us, us + us / 4, TASK_UNINTERRUPTIBLE);
	else
		msleep((us + 999) / 1000);
	return 0;
}

// Twice the time on the wire plus 200 ms: 4096 bytes at 1 MHz take 32 ms, which gives 264. An
// unset clock counts as 100 kHz, which also avoids a division by zero.
u32 spi_transfer_timeout_ms(const spi_transfer *xfer)
{
	u64 speed = xfer->clock_hz ? xfer->clock_hz : 100000;
	u64 ms = 8000ull * xfer->length / speed;
	ms = 2 * ms + 200;
	return ms > 0xffffffffull ? 0xffffffffu : u32(ms);
}

// Selects or releases the device. What was last driven is kept in the controller, so repeated
// calls cost nothing.
void spi_drive_chip_select(spi_device *spi, bool enable, bool force)
{
	spi_bus_controller *ctlr = spi->controller;
	bool high = spi->mode & SPI_MODE_CS_HIGH;
	if (!force) {
		bool any_last = false;
		for (unsigned i = 0; i < spi->chip_select_count; i++)
			if (ctlr->last_cs[i] == s8(spi->chip_select_numbers[i]))
				any_last = true;
		// The same index mask, polarity and state mean the lines are right already, so neither
		// they nor the delays are touched. With force the lines are driven regardless.
		if (spi->chip_select_index_mask == ctlr->last_cs_index_mask &&
		    ctlr->last_cs_high == high && any_last == enable)
			return;
	}
	ctlr->last_cs_index_mask = spi->chip_select_index_mask;
	for (unsigned i = 0; i < SPI_CS_MAX; i++)
		ctlr->last_cs[i] =
		    enable && i < spi->chip_select_count ? s8(spi->chip_select_numbers[0]) : s8(-1);
	ctlr->last_cs_high = high;
	// The electrical level for the controller's callback: selecting an active-low device passes
	// false. GPIO lines are given enable itself instead.
	bool level = high ? enable : !enable;
	bool gpio = spi_is_cs_gpio(spi);
	// The hold time has to pass before the line is released. A controller with set_cs_timing is
	// left to keep its native selects' times itself.
	if ((gpio || !ctlr->set_cs_timing) && !enable)
		(void)spi_delay_wait(&spi->cs_hold_delay, nullptr);
	if (gpio) {
		if (!(spi->mode & SPI_MODE_NO_CS)) {
			for (unsigned i = 0; i < spi->chip_select_count; i++) {
				if (!(spi->chip_select_index_mask & (1u << i)) ||
				    !spi->chip_select_gpios[i])
					continue;
				(void)gpiod_set_value_cansleep(spi->chip_select_gpios[i], enable);
				(void)spi_delay_wait(enable ? &spi->cs_setup_delay
							    : &spi->cs_inactive_delay,
						     nullptr);
			}
		}
		if ((ctlr->flags & SPI_CTLR_GPIO_CS_NATIVE) && ctlr->set_chip_select)
			ctlr->set_chip_select(spi, level);
	} else if (ctlr->set_chip_select) {
		ctlr->set_chip_select(spi, level);
	}
	if (gpio || !ctlr->set_cs_timing)
		(void)spi_delay_wait(enable ? &spi->cs_setup_delay : &spi->cs_inactive_delay,
				     nullptr);
}

} // extern "C"

namespace
{

// How long the device stays released between two transfers. Zero microseconds means the default of
// 10 us, while zero in another unit means no wait.
void change_delay(spi_transfer_batch *batch, spi_transfer *xfer)
{
	spi_delay_spec d = xfer->cs_toggle_delay;
	if (!d.value) {
		if (d.unit == SPI_DELAY_USECS)
			udelay(SPI_DEFAULT_CS_CHANGE_US);
		return;
	}
	if (spi_delay_wait(&d, xfer) < 0) {
		// The message is printed once for the whole system, not once per device.
		static bool said;
		if (!said) {
			said = true;
			dev_err(&batch->device->dev,
				"Use of unsupported delay unit %i, using default of %luus\n",
				int(d.unit), (unsigned long)SPI_DEFAULT_CS_CHANGE_US);
		}
		udelay(SPI_DEFAULT_CS_CHANGE_US);
	}
}

// Returns null for the last transfer, whose link leads back to the list head.
spi_transfer *next_transfer(spi_transfer_batch *batch, spi_transfer *xfer)
{
	if (xfer->link.next == &batch->transfers)
		return nullptr;
	return record_of(xfer->link.next, spi_transfer, link);
}

} // namespace

/* The runner of controllers that move one transfer at a time. */
extern "C" int spi_default_run_batch(spi_bus_controller *ctlr, spi_transfer_batch *batch)
{
	spi_device *spi = batch->device;
	bool keep_cs = false;
	int ret = 0;
	spi_transfer *first = list_empty(&batch->transfers)
				  ? nullptr
				  : record_of(batch->transfers.next, spi_transfer, link);
	if (!first || !(first->flags & SPI_XFER_CS_OFF))
		spi_drive_chip_select(spi, true, false);
	SPI_COUNT_BOTH(ctlr, spi, messages);
	spi_transfer *xfer;
	list_for_each_entry(xfer, &batch->transfers, link)
	{
		spi_count_transfer(ctlr, spi, xfer);
		if (!ctlr->timestamps_supported)
			xfer->timestamp_before = 0;
		if ((xfer->tx_buf || xfer->rx_buf) && xfer->length) {
			// Must come before the transfer starts: a fast interrupt may complete it before the
			// wait below begins, and a later reset would lose that signal.
			completion_reinit(&ctlr->transfer_completion);
			ret = ctlr->run_one_transfer(ctlr, spi, xfer);
			if (ret < 0) {
				SPI_COUNT_BOTH(ctlr, spi, errors);
				dev_err(&spi->dev, "SPI transfer failed: %d\n", ret);
				goto out;
			}
			// A positive result means the transfer is still running and its end will be signalled;
			// 0 means it is done, and a negative value is an error.
			if (ret > 0) {
				u32 ms = spi_transfer_timeout_ms(xfer);
				unsigned long left = wait_for_completion_timeout(
				    &ctlr->transfer_completion, __msecs_to_jiffies(ms));
				// A time-out or I/O error goes into the batch status and ret returns to 0, so the
				// status alone carries it.
				if (!left) {
					SPI_COUNT_BOTH(ctlr, spi, timedout);
					dev_err(&spi->dev, "SPI transfer timed out\n");
					batch->batch_status = -ETIMEDOUT;
				} else if (xfer->error_flags & SPI_XFER_ERR_IO) {
					batch->batch_status = -EIO;
				}
				ret = 0;
			}
		} else if (xfer->length) {
			dev_err(&spi->dev, "Bufferless transfer has length %u\n", xfer->length);
		}
		if (!ctlr->timestamps_supported)
			xfer->timestamp_after = xfer->length;
		// Any status other than in progress ends the batch before this transfer's length is
		// counted.
		if (batch->batch_status != -EINPROGRESS)
			goto out;
		(void)spi_delay_wait(&xfer->post_delay, xfer);
		spi_transfer *next = next_transfer(batch, xfer);
		if (xfer->flags & SPI_XFER_CS_CHANGE) {
			// On the last transfer the flag keeps the device selected after the batch; between two
			// transfers it releases the device for a moment.
			if (!next) {
				keep_cs = true;
			} else {
				if (!(xfer->flags & SPI_XFER_CS_OFF))
					spi_drive_chip_select(spi, false, false);
				change_delay(batch, xfer);
				if (!(next->flags & SPI_XFER_CS_OFF))
					spi_drive_chip_select(spi, true, false);
			}
		} else if (next &&
			   (next->flags & SPI_XFER_CS_OFF) != (xfer->flags & SPI_XFER_CS_OFF)) {
			spi_drive_chip_select(spi, !(xfer->flags & SPI_XFER_CS_OFF), false);
		}
		batch->transferred_length += xfer->length;
	}
out:
	if (ret != 0 || !keep_cs)
		spi_drive_chip_select(spi, false, false);
	// A time-out or I/O error recorded above is kept; otherwise ret becomes the final status.
	if (batch->batch_status == -EINPROGRESS)
		batch->batch_status = ret;
	if (batch->batch_status && ctlr->handle_error)
		ctlr->handle_error(ctlr, batch);
	// Calls the owner's completion callback, after which the batch may be gone, so only the local
	// ret is used from here.
	spi_finish_batch(ctlr, batch);
	return ret;
}

/* Ends a batch: buffers, undo records, unpreparation, completion. */
extern "C" void spi_finish_batch(spi_bus_controller *ctlr, spi_transfer_batch *batch)
{
	// Comes first, while the split copies that hold the shared buffers are still in the list.
	spi_batch_release_buffers(ctlr, batch);
	if (batch->prepared && ctlr->unprepare_batch) {
		int err = ctlr->unprepare_batch(ctlr, batch);
		if (err)
			dev_err(&ctlr->dev, "failed to unprepare message: %d\n", err);
	}
	batch->prepared = false;
	// A batch its owner optimised in advance keeps its splits for the next run.
	if (!batch->pre_optimised && batch->optimised && !ctlr->defer_optimise)
		spi_unoptimize_batch(batch);
	// One half of a handshake with start_batch: the two flags are handled together with interrupts
	// off, so either the waiter sees the batch finished or this side sees the waiter and signals
	// it.
	unsigned long irq = arch_local_irq_save();
	ctlr->batch_incomplete = false;
	bool signal = ctlr->batch_needs_completion;
	arch_local_irq_restore(irq);
	if (signal)
		complete(&ctlr->batch_completion);
	batch->state = nullptr;
	// Last, because the owner may reuse or free the batch as soon as it is told.
	if (batch->complete)
		batch->complete(batch->context);
}

namespace
{

/* Starts one batch on the hardware; was_busy: the hardware is prepared already. */
int start_batch(spi_bus_controller *ctlr, spi_transfer_batch *batch, bool was_busy)
{
	// On each failure before run_batch the batch gets the error as its status and is finished
	// here, so its owner is always told.
	int err;
	if (!was_busy && ctlr->automatic_runtime_pm) {
		err = spi_parent_resume(ctlr);
		if (err < 0) {
			dev_err(&ctlr->dev, "Failed to power device: %d\n", err);
			batch->batch_status = err;
			spi_finish_batch(ctlr, batch);
			return err;
		}
	}
	if (!was_busy && ctlr->prepare_hardware) {
		err = ctlr->prepare_hardware(ctlr);
		if (err) {
			dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", err);
			if (ctlr->automatic_runtime_pm)
				spi_parent_idle(ctlr);
			batch->batch_status = err;
			spi_finish_batch(ctlr, batch);
			return err;
		}
	}
	// prepared is set only after success, so spi_finish_batch undoes just what was done.
	if (ctlr->prepare_batch) {
		err = ctlr->prepare_batch(ctlr, batch);
		if (err) {
			dev_err(&ctlr->dev, "failed to prepare message: %d\n", err);
			batch->batch_status = err;
			spi_finish_batch(ctlr, batch);
			return err;
		}
		batch->prepared = true;
	}
	err = spi_batch_prepare_buffers(ctlr, batch);
	if (err) {
		batch->batch_status = err;
		spi_finish_batch(ctlr, batch);
		return err;
	}
	ctlr->batch_incomplete = true;
	ctlr->batch_needs_completion = false;
	// Also drops a signal left by a batch that failed before it ran, which would otherwise end the
	// next wait too early.
	completion_reinit(&ctlr->batch_completion);
	err = ctlr->run_batch(ctlr, batch);
	if (err) {
		dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
		return err;
	}
	// The other half of the handshake: run_batch may return before the batch ends, and the wait is
	// skipped if spi_finish_batch has already run.
	unsigned long irq = arch_local_irq_save();
	ctlr->batch_needs_completion = true;
	bool wait = ctlr->batch_incomplete;
	arch_local_irq_restore(irq);
	if (wait)
		wait_for_completion(&ctlr->batch_completion);
	return 0;
}

// Undoes the hardware preparation in reverse, with the parent's power last. Both callers hold
// io_lock, so no batch is using the buffers freed here.
void go_idle(spi_bus_controller *ctlr)
{
	spi_controller_free_buffers(ctlr);
	if (ctlr->unprepare_hardware && ctlr->unprepare_hardware(ctlr))
		dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
	if (ctlr->automatic_runtime_pm)
		spi_parent_idle(ctlr);
}

// Handles one batch, or one change to idle, per run. Queuing itself again after a batch lets other
// work on the thread and waiters for io_lock in between.
void pump_work_fn(kthread_runner_work *work)
{
	spi_bus_controller *ctlr = record_of(work, spi_bus_controller, pump_work);
	mutex_lock(&ctlr->io_lock);
	unsigned long irq = arch_local_irq_save();
	if (ctlr->current_batch)
		goto stop;
	if (list_empty(&ctlr->queue) || !ctlr->queue_running) {
		if (!ctlr->pump_busy)
			goto stop;
		// Cleared before the slow teardown, so a batch submitted meanwhile kicks the pump again.
		ctlr->pump_busy = false;
		arch_local_irq_restore(irq);
		go_idle(ctlr);
		irq = arch_local_irq_save();
		ctlr->queue_idle = true;
		goto stop;
	}
	{
		spi_transfer_batch *batch =
		    record_of(ctlr->queue.next, spi_transfer_batch, queue_link);
		list_del_init(&batch->queue_link);
		ctlr->current_batch = batch;
		// Remembers whether an earlier batch left the hardware prepared, so a row of batches
		// prepares it only once.
		bool was_busy = ctlr->pump_busy;
		ctlr->pump_busy = true;
		arch_local_irq_restore(irq);
		(void)start_batch(ctlr, batch, was_busy);
		(void)kthread_runner_queue(ctlr->pump_thread, &ctlr->pump_work);
		ctlr->current_batch = nullptr;
		ctlr->dma_fallback = false;
		mutex_unlock(&ctlr->io_lock);
		return;
	}
stop:
	arch_local_irq_restore(irq);
	mutex_unlock(&ctlr->io_lock);
}

void sync_complete(void *context)
{
	complete(static_cast<completion *>(context));
}

// Its callers have interrupts off, so the transfer callback must not sleep.
int submit_async(spi_device *spi, spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = spi->controller;
	if (!ctlr->transfer)
		return -ENOTSUPP;
	SPI_COUNT_BOTH(ctlr, spi, spi_async);
	if (!ctlr->timestamps_supported && !ctlr->run_one_transfer) {
		spi_transfer *xfer;
		list_for_each_entry(xfer, &batch->transfers, link) xfer->timestamp_before = 0;
	}
	return ctlr->transfer(spi, batch);
}

} // namespace

extern "C" {

// Runs a batch and waits for its end, with bus_lock held by the caller. The result is the batch
// status, or the error that kept it from starting.
int spi_sync_bus_locked(spi_device *spi, spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = spi->controller;
	if (ctlr->flags & SPI_CTLR_SUSPENDED) {
		static bool warned;
		if (!warned) {
			warned = true;
			dev_warn(&ctlr->dev, "Attempted to sync while suspend\n");
		}
		return -ESHUTDOWN;
	}
	// With deferred optimisation only the device is set here; the batch isn't validated or split
	// at this point.
	if (ctlr->defer_optimise) {
		batch->device = spi;
	} else if (!batch->pre_optimised) {
		int err = spi_optimize_batch(spi, batch);
		if (err)
			return err;
	}
	SPI_COUNT_BOTH(ctlr, spi, spi_sync);
	// The immediate path: nothing is queued, so the batch runs in this thread and needs no pump.
	if (ctlr->queue_idle && !ctlr->must_queue) {
		batch->transferred_length = 0;
		batch->batch_status = -EINPROGRESS;
		SPI_COUNT_BOTH(ctlr, spi, spi_sync_immediate);
		mutex_lock(&ctlr->io_lock);
		// Read under io_lock. If the pump left the hardware prepared, this path neither prepares
		// it nor takes it down.
		bool was_busy = ctlr->pump_busy;
		ctlr->current_batch = batch;
		if (start_batch(ctlr, batch, was_busy))
			dev_err(&ctlr->dev, "noqueue transfer failed\n");
		ctlr->current_batch = nullptr;
		ctlr->dma_fallback = false;
		if (!was_busy)
			go_idle(ctlr);
		mutex_unlock(&ctlr->io_lock);
		return batch->batch_status;
	}
	int perr = ensure_pump(ctlr);
	if (perr)
		return perr;
	completion done;
	completion_init(&done);
	// The completion lives on this stack, so the function can't return before the callback has run
	// once the batch is queued.
	batch->complete = sync_complete;
	batch->context = &done;
	unsigned long irq = arch_local_irq_save();
	int err = submit_async(spi, batch);
	arch_local_irq_restore(irq);
	if (!err) {
		wait_for_completion(&done);
		err = batch->batch_status;
	}
	// Cleared so that the batch doesn't keep a pointer to the finished stack frame.
	batch->complete = nullptr;
	batch->context = nullptr;
	return err;
}

// Waits for other synchronous callers and for an exclusive holder. A thread that holds the
// exclusive lock must call spi_sync_bus_locked instead, or it would wait for itself.
int spi_sync(spi_device *spi, spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = spi->controller;
	mutex_lock(&ctlr->bus_lock);
	int err = spi_sync_bus_locked(spi, batch);
	mutex_unlock(&ctlr->bus_lock);
	return err;
}

// Queues the batch and returns; its end is told through batch->complete. Optimising allocates
// memory and the first call may create the pump thread, so this needs a context that may sleep.
int spi_async(spi_device *spi, spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = spi->controller;
	int err = batch->pre_optimised ? 0 : spi_optimize_batch(spi, batch);
	if (!err)
		err = ensure_pump(ctlr);
	if (err)
		return err;
	unsigned long irq = arch_local_irq_save();
	// Under an exclusive lock an asynchronous batch is refused, not delayed.
	err = ctlr->bus_locked ? -EBUSY : submit_async(spi, batch);
	arch_local_irq_restore(irq);
	return err;
}

// Returns with bus_lock held, until spi_bus_unlock_exclusive is called. The flag is there for
// spi_async, which doesn't take the mutex.
int spi_bus_lock_exclusive(spi_bus_controller *ctlr) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&ctlr->bus_lock);
	ctlr->bus_locked = true;
	return 0;
}

int spi_bus_unlock_exclusive(spi_bus_controller *ctlr) NO_THREAD_SAFETY_ANALYSIS
{
	// Cleared while the mutex is still held, so it can't wipe out the flag of the next holder.
	ctlr->bus_locked = false;
	mutex_unlock(&ctlr->bus_lock);
	return 0;
}

// If the class can't be registered the bus type is taken back, so a failure leaves neither behind.
int spi_core_init(void)
{
	int err = bus_register(&spi_bus_type);
	if (err)
		return err;
	err = class_register(&spi_master_class);
	if (err)
		bus_unregister(&spi_bus_type);
	return err;
}

} // extern "C"

// Runs before the device initcalls in which controller drivers register, since they need the bus
// type and the class.
postcore_initcall(spi_core_init);
