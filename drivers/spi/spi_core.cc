/*
 * The bus "spi": its devices (allocation, naming, chip-select checks,
 * set-up of mode, word size and speed, registration and removal), devices
 * made from a description or from the device tree, device drivers, and
 * the per-device files with the statistics shared with controllers.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/of.h>
#include <norva/of_irq.h>
#include <norva/percpu.h>
#include <norva/pm_runtime.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/spi.h>
#include <norva/string.h>
#include <norva/swnode.h>
#include <norva/sysfs.h>

#include "internal.h"

namespace
{

// Sets the bit and tells whether it was already set, in one atomic step. When two callers race for
// the same node, exactly one gets false and goes on to create the device.
bool node_mark_populated(of_node *node)
{
	return __atomic_fetch_or(&node->flags, 1ul << OF_NODE_POPULATED, __ATOMIC_ACQ_REL) &
	       (1ul << OF_NODE_POPULATED);
}

// Undoes node_mark_populated, so a later enumeration may create a device for the node again. Used
// when creation fails and when the device is unregistered.
void node_clear_populated(of_node *node)
{
	__atomic_fetch_and(&node->flags, ~(1ul << OF_NODE_POPULATED), __ATOMIC_RELEASE);
}

/* The counters of whichever owner the file belongs to. */
spi_counters *counters_of(device *dev)
{
	// Devices on the spi bus carry their own counters. A device with any other bus pointer is
	// taken to be a controller, so the statistics files may be attached only to these two kinds.
	if (dev->bus == &spi_bus_type)
		return to_spi_device(dev)->counters;
	return to_spi_bus_controller(dev)->counters;
}

// One statistics file together with the byte offset of its value in spi_counters. With the offset
// stored beside the attribute, a single show function serves the whole table.
struct spi_stat_file {
	device_attr_file file;
	unsigned offset;
};

// Sums the counters of all CPUs into a local copy, then picks out the one u64 at the file's
// offset. Each read of a file repeats the whole sum, so values read from two files need not belong
// to the same moment.
ssize_t stat_show(device *dev, device_attr_file *attr, char *buf)
{
	// The attribute is embedded in the record, so the record is found from the attribute's
	// address. An attribute that is not part of a spi_stat_file must not use this function.
	const spi_stat_file *f = record_of(attr, spi_stat_file, file);
	spi_counters copy;
	spi_counters_read(counters_of(dev), &copy);
	u64 value;
	memcpy(&value, reinterpret_cast<const char *>(&copy) + f->offset, sizeof(value));
	return sysfs_emit(buf, "%llu\n", (unsigned long long)value);
}

#define SPI_STAT(n, field)                                                     \
	{                                                                      \
		{{n, 0444}, stat_show, nullptr}, offsetof(spi_counters, field) \
	}
// Histogram buckets are u64, hence the step of 8 bytes: bucket 3 lies 24 bytes after the start of
// the histogram.
#define SPI_HISTO(n, i)                                                                    \
	{                                                                                  \
		{{n, 0444}, stat_show, nullptr}, offsetof(spi_counters, histogram) + (i)*8 \
	}

// The order here fixes only the index that stat_attrs uses; the value shown comes from the offset.
// The histogram labels must agree with the ranges that spi_histogram_bucket gives.
constinit spi_stat_file stat_files[] = {
    SPI_STAT("messages", messages),
    SPI_STAT("transfers", transfers),
    SPI_STAT("errors", errors),
    SPI_STAT("timedout", timedout),
    SPI_STAT("spi_sync", spi_sync),
    SPI_STAT("spi_sync_immediate", spi_sync_immediate),
    SPI_STAT("spi_async", spi_async),
    SPI_STAT("bytes", bytes),
    SPI_STAT("bytes_rx", bytes_rx),
    SPI_STAT("bytes_tx", bytes_tx),
    SPI_HISTO("transfer_bytes_histo_0-1", 0),
    SPI_HISTO("transfer_bytes_histo_2-3", 1),
    SPI_HISTO("transfer_bytes_histo_4-7", 2),
    SPI_HISTO("transfer_bytes_histo_8-15", 3),
    SPI_HISTO("transfer_bytes_histo_16-31", 4),
    SPI_HISTO("transfer_bytes_histo_32-63", 5),
    SPI_HISTO("transfer_bytes_histo_64-127", 6),
    SPI_HISTO("transfer_bytes_histo_128-255", 7),
    SPI_HISTO("transfer_bytes_histo_256-511", 8),
    SPI_HISTO("transfer_bytes_histo_512-1023", 9),
    SPI_HISTO("transfer_bytes_histo_1024-2047", 10),
    SPI_HISTO("transfer_bytes_histo_2048-4095", 11),
    SPI_HISTO("transfer_bytes_histo_4096-8191", 12),
    SPI_HISTO("transfer_bytes_histo_8192-16383", 13),
    SPI_HISTO("transfer_bytes_histo_16384-32767", 14),
    SPI_HISTO("transfer_bytes_histo_32768-65535", 15),
    SPI_HISTO("transfer_bytes_histo_65536+", 16),
    SPI_STAT("transfers_split_maxsize", transfers_split_maxsize),
};
// A new counter changes this number, and must also be added to stat_attrs and to the summing loop
// in spi_counters_read, which uses 28 as well.
static_assert(sizeof(stat_files) / sizeof(stat_files[0]) == 28);

// The null-terminated list that sysfs walks. An entry of stat_files that is not listed here gets
// no file.
constinit sysfs_attribute *stat_attrs[] = {&stat_files[0].file.attr,
					   &stat_files[1].file.attr,
					   &stat_files[2].file.attr,
					   &stat_files[3].file.attr,
					   &stat_files[4].file.attr,
					   &stat_files[5].file.attr,
					   &stat_files[6].file.attr,
					   &stat_files[7].file.attr,
					   &stat_files[8].file.attr,
					   &stat_files[9].file.attr,
					   &stat_files[10].file.attr,
					   &stat_files[11].file.attr,
					   &stat_files[12].file.attr,
					   &stat_files[13].file.attr,
					   &stat_files[14].file.attr,
					   &stat_files[15].file.attr,
					   &stat_files[16].file.attr,
					   &stat_files[17].file.attr,
					   &stat_files[18].file.attr,
					   &stat_files[19].file.attr,
					   &stat_files[20].file.attr,
					   &stat_files[21].file.attr,
					   &stat_files[22].file.attr,
					   &stat_files[23].file.attr,
					   &stat_files[24].file.attr,
					   &stat_files[25].file.attr,
					   &stat_files[26].file.attr,
					   &stat_files[27].file.attr,
					   nullptr};

ssize_t modalias_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

constinit device_attr_file modalias_file = {{"modalias", 0444}, modalias_show, nullptr};
constinit sysfs_attribute *device_attrs[] = {&modalias_file.attr, nullptr};

} // namespace

extern "C" {

// Having a name, this group becomes a subdirectory called "statistics" rather than files placed
// directly beside the device's others.
constinit const sysfs_attribute_group spi_statistics_group = {
    .name = "statistics",
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = stat_attrs,
    .bin_attrs = nullptr,
};

// Without a name, the group puts modalias straight into the device's own directory.
constinit const sysfs_attribute_group spi_device_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = device_attrs,
    .bin_attrs = nullptr,
};

constinit const sysfs_attribute_group *const spi_device_groups[] = {&spi_device_group,
								    &spi_statistics_group, nullptr};

// Maps a length to its power-of-two bucket by the position of its highest set bit. A length of 100
// has bit 6 as its highest, so it falls in bucket 6, the range 64 to 127.
unsigned spi_histogram_bucket(u32 len)
{
	// Zero must be caught before the bit scan, because __builtin_clz(0) is undefined. Lengths 0
	// and 1 share the first bucket.
	if (len <= 1)
		return 0;
	// The last bucket is open-ended: 65535 still gives 15 below, while 65536 and everything larger
	// land in 16.
	if (len >= 65536)
		return 16;
	return 31 - unsigned(__builtin_clz(len));
}

// Bytes that one word takes in memory, rounded up to 1, 2 or 4: 12 bits take 2 bytes and 24 bits
// take 4, not 3.
unsigned spi_word_bytes(unsigned bits)
{
	return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

// Zeroed per-CPU storage, since the counters are only ever added to. May sleep because of
// GFP_KERNEL, and returns null when memory runs out.
spi_counters *spi_counters_allocate(void)
{
	return alloc_percpu_gfp(spi_counters, GFP_KERNEL | __GFP_ZERO);
}

void spi_counters_free(spi_counters *c)
{
	free_percpu(c);
}

// Adds up the copies of all CPUs without stopping the writers. The CPUs are read one after
// another, so the total is not a snapshot of a single instant.
void spi_counters_read(const spi_counters *c, spi_counters *out)
{
	*out = {};
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		const spi_counters *p = per_cpu_ptr(c, cpu);
		spi_counters snap;
		u32 seq;
		// The copy is taken again while the sequence number is odd, which marks an update under
		// way, or while it differs from the value read before the copy.
		do {
			seq = __atomic_load_n(&p->sequence, __ATOMIC_ACQUIRE);
			memcpy(&snap, p, sizeof(snap));
		} while ((seq & 1) || seq != __atomic_load_n(&p->sequence, __ATOMIC_ACQUIRE));
		// From messages onwards the structure is treated as a plain array of 28 u64 values. The
		// fields must therefore stay contiguous and of that type; the sequence number is not part
		// of the sum.
		u64 *dst = &out->messages;
		const u64 *src = &snap.messages;
		for (unsigned i = 0; i < 28; i++)
			dst[i] += src[i];
	}
}

// Counts one transfer for both the controller and the device. The number of messages is left alone
// here, unlike in spi_count_exchanges.
void spi_count_transfer(spi_bus_controller *ctlr, spi_device *spi, const spi_transfer *xfer)
{
	unsigned bucket = spi_histogram_bucket(xfer->length);
	u64 len = xfer->length;
	// The controller's own fill and sink buffers stand in for a missing direction, so data moved
	// through them counts as neither sent nor received. A write of 64 bytes using the sink buffer
	// adds 64 to bytes and bytes_tx, and 0 to bytes_rx.
	u64 tx = xfer->tx_buf && xfer->tx_buf != ctlr->fill_tx_buffer ? len : 0;
	u64 rx = xfer->rx_buf && xfer->rx_buf != ctlr->sink_rx_buffer ? len : 0;
	auto add = [&](spi_counters &c) {
		c.transfers++;
		c.histogram[bucket]++;
		c.bytes += len;
		c.bytes_tx += tx;
		c.bytes_rx += rx;
	};
	// The counters are per CPU, so the task must not move to another CPU in the middle of an
	// update.
	preempt_disable();
	spi_counters_update(ctlr->counters, add);
	spi_counters_update(spi->counters, add);
	preempt_enable();
}

// Counts a batch of equal messages at once, each holding one transfer that both sends and receives
// len bytes. With count 10 and len 4, messages, transfers and bucket 2 grow by 10, and the three
// byte counters by 40 each.
void spi_count_exchanges(spi_device *spi, u32 count, u32 len)
{
	if (!count)
		return;
	unsigned bucket = spi_histogram_bucket(len);
	// Widened before multiplying, because the product may not fit in 32 bits: 70000 exchanges of
	// 65536 bytes make 4587520000.
	u64 bytes = u64(count) * len;
	auto add = [&](spi_counters &c) {
		c.messages += count;
		c.transfers += count;
		c.histogram[bucket] += count;
		c.bytes += bytes;
		c.bytes_tx += bytes;
		c.bytes_rx += bytes;
	};
	preempt_disable();
	spi_counters_update(spi->controller->counters, add);
	spi_counters_update(spi->counters, add);
	preempt_enable();
}

} // extern "C"

namespace
{

// Tries the ways of matching from the most to the least specific: override, device tree, id table,
// driver name. A nonzero result means the driver fits.
int spi_bus_match(device *dev, const driver *drv)
{
	spi_device *spi = to_spi_device(dev);
	// An override is final. The device then binds only to the driver of that name, and is refused
	// by others even if their tables list it.
	if (dev->driver_override)
		return strcmp(dev->driver_override, drv->name) == 0;
	if (of_match_device(drv->of_match_table, dev))
		return 1;
	const spi_device_driver *sdrv = to_spi_device_driver(drv);
	// A driver with an id table is judged by that table alone; its own name is compared only when
	// it has none. An entry with an empty name ends the table.
	if (sdrv->id_table) {
		for (const spi_device_id *id = sdrv->id_table; id->name[0]; id++)
			if (strcmp(id->name, spi->modalias) == 0)
				return 1;
		return 0;
	}
	return strcmp(spi->modalias, drv->name) == 0;
}

// Sends the same "spi:" string that the modalias file shows, so user space can look up a module
// for the device by it.
int spi_bus_uevent(const device *dev, uevent_environment *env)
{
	const spi_device *spi = record_of(dev, spi_device, dev);
	return add_uevent_var(env, "MODALIAS=%s%s", "spi:", spi->modalias);
}

// Prepares the interrupt and the power domain before the driver's own probe runs. A driver without
// a probe function still binds successfully.
int spi_bus_probe(device *dev)
{
	spi_device *spi = to_spi_device(dev);
	const spi_device_driver *sdrv = to_spi_device_driver(dev->driver);
	if (dev->of_node) {
		int irq = of_irq_resolve(dev->of_node, 0);
		// The interrupt's provider may not be ready yet, so the probe is put off rather than run
		// without an interrupt. Other errors count as having no interrupt and leave irq at 0.
		// Devices without a device tree node keep the irq from their board record.
		if (irq == -EPROBE_DEFER)
			return dev_err_probe(dev, irq, "Failed to get irq\n");
		spi->irq = irq < 0 ? 0 : irq;
	}
	int err = pm_domain_attach_device(dev, true);
	if (err)
		return err;
	if (sdrv->probe) {
		err = sdrv->probe(spi);
		// When the driver refuses the device, the bus does not call remove, so the domain has to
		// be detached here.
		if (err)
			pm_domain_detach_device(dev, true);
	}
	return err;
}

// Reverse order of the probe: the driver's remove runs while the power domain is still attached,
// as it may need to talk to the hardware.
void spi_bus_remove(device *dev)
{
	const spi_device_driver *sdrv = to_spi_device_driver(dev->driver);
	if (sdrv->remove)
		sdrv->remove(to_spi_device(dev));
	pm_domain_detach_device(dev, true);
}

void spi_bus_shutdown(device *dev)
{
	// Shutdown is also called for devices that no driver is bound to.
	if (!dev->driver)
		return;
	const spi_device_driver *sdrv = to_spi_device_driver(dev->driver);
	if (sdrv->shutdown)
		sdrv->shutdown(to_spi_device(dev));
}

// Runs when the last reference goes. It gives back the controller reference taken in
// spi_device_allocate, which until then keeps spi->controller valid, and frees the structure last
// because the other two steps read from it.
void spi_device_release(device *dev)
{
	spi_device *spi = to_spi_device(dev);
	spi_controller_put(spi->controller);
	spi_counters_free(spi->counters);
	kfree(spi);
}

} // namespace

extern "C" {

constinit const bus_type spi_bus_type = {
    .name = "spi",
    .dev_name = nullptr,
    .bus_groups = nullptr,
    .dev_groups = spi_device_groups,
    .drv_groups = nullptr,
    .match = spi_bus_match,
    .uevent = spi_bus_uevent,
    .probe = spi_bus_probe,
    .sync_state = nullptr,
    .remove = spi_bus_remove,
    .shutdown = spi_bus_shutdown,
    .reserved11 = nullptr,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reserved16 = nullptr,
    .dma_configure = nullptr,
    .dma_cleanup = nullptr,
    .pm = nullptr,
    .driver_override = 1,
};

// Registers a driver after comparing its device tree table with its SPI names. The comparison only
// warns; a mismatch does not stop the registration.
int __spi_register_driver(module *owner, spi_device_driver *sdrv)
{
	sdrv->drv.owner = owner;
	sdrv->drv.bus = &spi_bus_type;
	for (const of_match_entry *m = sdrv->drv.of_match_table; m && m->compatible[0]; m++) {
		const char *compat = m->compatible;
		const char *comma = strchr(compat, ',');
		// Only the part after the vendor prefix is compared, so "vendor,chip" is looked up as
		// "chip". A compatible without a comma is used whole.
		const char *name = comma ? comma + 1 : compat;
		bool found = false;
		if (sdrv->id_table) {
			for (const spi_device_id *id = sdrv->id_table; id->name[0] && !found; id++)
				found = strcmp(id->name, name) == 0;
		} else {
			found = strcmp(sdrv->drv.name, name) == 0;
		}
		if (!found)
			pr_warn("SPI driver %s has no spi_device_id for %s\n", sdrv->drv.name,
				compat);
	}
	return driver_register(&sdrv->drv);
}

void spi_driver_unregister(spi_device_driver *sdrv)
{
	driver_unregister(&sdrv->drv);
}

// Returns an unregistered device with one reference, which the caller must end with
// spi_device_drop or, once registered, with spi_device_unregister. The device holds a reference on
// its controller for its whole life.
spi_device *spi_device_allocate(spi_bus_controller *ctlr)
{
	if (!ctlr || !get_device(&ctlr->dev))
		return nullptr;
	auto *spi = static_cast<spi_device *>(kzalloc(sizeof(spi_device), GFP_KERNEL));
	if (!spi) {
		spi_controller_put(ctlr);
		return nullptr;
	}
	spi->counters = spi_counters_allocate();
	if (!spi->counters) {
		// Until device_initialize has run there is no reference count to drop, so failures up to
		// here undo each step by hand. After it, only put_device may free the structure.
		kfree(spi);
		spi_controller_put(ctlr);
		return nullptr;
	}
	spi->controller = ctlr;
	spi->dev.parent = &ctlr->dev;
	spi->dev.bus = &spi_bus_type;
	spi->dev.release = spi_device_release;
	spi->mode = ctlr->new_device_mode_bits;
	spi->chip_select_count = 1;
	// 0xff marks an unused chip-select slot.
	memset(spi->chip_select_numbers, 0xff, sizeof(spi->chip_select_numbers));
	device_initialize(&spi->dev);
	return spi;
}

void spi_device_drop(spi_device *spi)
{
	if (spi)
		put_device(&spi->dev);
}

// Builds and registers a device from a board record. Returns null on failure, with everything
// taken here given back, and otherwise the registered device.
spi_device *spi_create_device(spi_bus_controller *ctlr, const spi_board_record *rec)
{
	spi_device *spi = spi_device_allocate(ctlr);
	if (!spi)
		return nullptr;
	size_t n = strnlen(rec->modalias, SPI_NAME_SIZE);
	WARN_ON(n >= SPI_NAME_SIZE);
	// A name that fills the whole field without a terminator is cut by one character, to leave
	// room for the zero written below.
	if (n >= SPI_NAME_SIZE)
		n = SPI_NAME_SIZE - 1;
	memcpy(spi->modalias, rec->modalias, n);
	spi->modalias[n] = 0;
	spi->chip_select_numbers[0] = u8(rec->chip_select);
	spi->max_clock_hz = rec->max_speed_hz;
	// Replaces the controller's default mode bits set at allocation, whereas device_from_node adds
	// to them.
	spi->mode = rec->mode;
	spi->irq = rec->irq;
	spi->dev.platform_data = const_cast<void *>(rec->platform_data);
	spi->controller_setup_data = rec->controller_data;
	spi->controller_device_state = nullptr;
	spi->chip_select_index_mask = 0x1;
	if (rec->software_node) {
		int err = device_swnode_attach(
		    &spi->dev, static_cast<const software_node *>(rec->software_node));
		if (err) {
			dev_err(&ctlr->dev, "failed to add software node to '%s': %d\n",
				spi->modalias, err);
			spi_device_drop(spi);
			return nullptr;
		}
	}
	// Registration does not drop the caller's reference when it fails, so the software node is
	// detached first and the device freed after.
	if (spi_device_register(spi)) {
		if (rec->software_node)
			software_node_detach_from_device(&spi->dev);
		spi_device_drop(spi);
		return nullptr;
	}
	return spi;
}

} // extern "C"

namespace
{

// Carries the device being added through the untyped argument of the bus iteration.
struct cs_clash {
	spi_device *spi;
};

// Called for each device on the bus. A nonzero result ends the iteration and becomes the result of
// the whole search.
int check_cs_clash(device *dev, void *data)
{
	spi_device *mine = static_cast<cs_clash *>(data)->spi;
	spi_device *other = to_spi_device(dev);
	// Chip-select numbers have meaning only within one controller, so devices of other controllers
	// cannot clash.
	if (other == mine || other->controller != mine->controller)
		return 0;
	for (unsigned i = 0; i < mine->chip_select_count; i++)
		for (unsigned j = 0; j < other->chip_select_count; j++)
			if (mine->chip_select_numbers[i] == other->chip_select_numbers[j]) {
				dev_err(dev, "chipselect %u already in use\n",
					mine->chip_select_numbers[i]);
				return -EBUSY;
			}
	return 0;
}

int first_setup(spi_device *spi)
{
	return spi_device_setup(spi);
}

} // namespace

extern "C" {

// Names the device, checks its chip selects, sets up the hardware and makes the device visible, in
// that order. On failure the caller still owns its reference and must drop it.
int spi_device_register(spi_device *spi)
{
	spi_bus_controller *ctlr = spi->controller;
	device *parent = ctlr->dev.parent;
	int err;
	// A software node gives the name if there is one. Otherwise it is the controller's name and
	// the first chip select: select 1 on "spi0" becomes "spi0.1".
	if (spi->dev.fwnode && fwnode_is_software_node(spi->dev.fwnode))
		err = dev_set_name(&spi->dev, "spi-%pfwP", spi->dev.fwnode);
	else
		err = dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev),
				   unsigned(spi->chip_select_numbers[0]));
	if (err)
		return err;
	// Held from the clash check until after device_add. Otherwise two devices with the same chip
	// select could both pass the check before either was on the bus.
	mutex_lock(&ctlr->device_add_lock);
	// Must come before the loops below, which use this count to index arrays of SPI_CS_MAX
	// entries.
	if (spi->chip_select_count > SPI_CS_MAX) {
		dev_err(parent, "num_cs %d > max %d\n", int(spi->chip_select_count),
			int(SPI_CS_MAX));
		err = -EOVERFLOW;
		goto out;
	}
	for (unsigned i = 0; i < spi->chip_select_count; i++) {
		if (spi->chip_select_numbers[i] >= ctlr->chip_select_count) {
			dev_err(&spi->dev, "cs%d >= max %d\n", int(spi->chip_select_numbers[i]),
				int(ctlr->chip_select_count));
			err = -EINVAL;
			goto out;
		}
		for (unsigned j = i + 1; j < spi->chip_select_count; j++)
			if (spi->chip_select_numbers[i] == spi->chip_select_numbers[j]) {
				dev_err(&spi->dev, "chipselect %u already in use\n",
					unsigned(spi->chip_select_numbers[i]));
				err = -EBUSY;
				goto out;
			}
	}
	for (unsigned i = spi->chip_select_count; i < SPI_CS_MAX; i++)
		spi->chip_select_numbers[i] = 0xff;
	{
		cs_clash c = {spi};
		err = bus_iterate_devices(&spi_bus_type, nullptr, &c, check_cs_clash);
		if (err)
			goto out;
	}
	// The numbers were checked against the controller's count above, so they can index its table
	// here.
	if (ctlr->cs_gpio_table)
		for (unsigned i = 0; i < spi->chip_select_count; i++)
			spi->chip_select_gpios[i] =
			    ctlr->cs_gpio_table[spi->chip_select_numbers[i]];
	// The device is configured before device_add, because adding it may bind a driver at once, and
	// that driver's probe may already start transfers.
	err = first_setup(spi);
	if (err < 0) {
		dev_err(&spi->dev, "can't setup %s, status %d\n", dev_name(&spi->dev), err);
		goto out;
	}
	err = device_add(&spi->dev);
	if (err < 0) {
		dev_err(&spi->dev, "can't add %s, status %d\n", dev_name(&spi->dev), err);
		// Undoes what the controller's setup callback did for a device that never became visible.
		if (ctlr->cleanup)
			ctlr->cleanup(spi);
	}
out:
	mutex_unlock(&ctlr->device_add_lock);
	return err;
}

// Takes the device off the bus and drops the reference that came with its allocation; null is
// ignored. The caller must not use the pointer afterwards unless it holds a reference of its own.
void spi_device_unregister(spi_device *spi)
{
	if (!spi)
		return;
	if (spi->dev.of_node)
		node_clear_populated(spi->dev.of_node);
	if (spi->dev.fwnode && fwnode_is_software_node(spi->dev.fwnode))
		software_node_detach_from_device(&spi->dev);
	// The driver is unbound here, so the controller's cleanup comes after it, when the driver no
	// longer uses the device. The final put must be last, as it may free spi.
	device_del(&spi->dev);
	if (spi->controller->cleanup)
		spi->controller->cleanup(spi);
	put_device(&spi->dev);
}

// Checks and adjusts the mode, word size and speed, then applies them to the controller.
// Registration calls it for every new device. It may change spi->mode, word_bits and max_clock_hz,
// so callers should read them again afterwards.
int spi_device_setup(spi_device *spi)
{
	spi_bus_controller *ctlr = spi->controller;
	u32 mode = spi->mode;
	// Clearing the lowest set bit leaves something only if there were at least two: 6 & 5 is 4,
	// while 4 & 3 is 0.
	auto more_than_one = [](u32 m) { return m && (m & (m - 1)); };
	if (more_than_one(mode & (SPI_MODE_TX_DUAL | SPI_MODE_TX_QUAD | SPI_MODE_NO_TX)) ||
	    more_than_one(mode & (SPI_MODE_RX_DUAL | SPI_MODE_RX_QUAD | SPI_MODE_NO_RX))) {
		dev_err(&spi->dev, "setup: can not select any two of dual, quad and no-rx/tx at "
				   "the same time\n");
		return -EINVAL;
	}
	if ((mode & SPI_MODE_3WIRE) && (mode & SPI_MODE_MULTI_LINE))
		return -EINVAL;
	if ((mode & SPI_MODE_MOSI_IDLE_LOW) && (mode & SPI_MODE_MOSI_IDLE_HIGH)) {
		dev_err(&spi->dev,
			"setup: MOSI configured to idle low and high at the same time.\n");
		return -EINVAL;
	}
	// These three bits are accepted even if the controller does not list them; any other bit must
	// be in its supported set.
	u32 bad = mode &
		  ~(ctlr->supported_mode_bits | SPI_MODE_CS_WORD | SPI_MODE_NO_RX | SPI_MODE_NO_TX);
	// Extra data lines only make transfers faster, so unsupported ones are dropped with a warning.
	// Any other unsupported bit is an error, since ignoring it would change how the device is
	// addressed or clocked.
	if (bad & SPI_MODE_MULTI_LINE) {
		dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n",
			 bad & SPI_MODE_MULTI_LINE);
		spi->mode &= ~(bad & SPI_MODE_MULTI_LINE);
		bad &= ~SPI_MODE_MULTI_LINE;
	}
	if (bad) {
		dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
		return -EINVAL;
	}
	// Zero means the default of 8 bits. Otherwise bit n-1 of the mask stands for a word of n bits,
	// so 16 bits need bit 15. An empty mask means no restriction, and the test against 32 comes
	// first to keep the shift in range.
	if (!spi->word_bits) {
		spi->word_bits = 8;
	} else if (ctlr->word_size_mask &&
		   (spi->word_bits > 32 ||
		    !(ctlr->word_size_mask & (1u << (spi->word_bits - 1))))) {
		return -EINVAL;
	}
	// A speed of 0 means no wish and takes the controller's limit; a higher one is lowered to it.
	// A controller limit of 0 leaves the device's value as it is.
	if (ctlr->max_clock_hz && (!spi->max_clock_hz || spi->max_clock_hz > ctlr->max_clock_hz))
		spi->max_clock_hz = ctlr->max_clock_hz;

	// Keeps the setup callback, the timing and the chip-select change together under the
	// controller's I/O lock. Each error return below must release it.
	mutex_lock(&ctlr->io_lock);
	if (ctlr->setup) {
		int err = ctlr->setup(spi);
		if (err) {
			mutex_unlock(&ctlr->io_lock);
			dev_err(&ctlr->dev, "Failed to setup device: %d\n", err);
			return err;
		}
	}
	bool rpm = ctlr->automatic_runtime_pm;
	if (ctlr->set_cs_timing && !spi_is_cs_gpio(spi)) {
		if (rpm) {
			int err = spi_parent_resume(ctlr);
			if (err < 0) {
				mutex_unlock(&ctlr->io_lock);
				dev_err(&ctlr->dev, "Failed to power device: %d\n", err);
				return err;
			}
		}
		int err = ctlr->set_cs_timing(spi);
		// Balances the resume above, whether or not setting the timing succeeded, which is why err
		// is tested only afterwards.
		if (rpm) {
			spi_parent_idle(ctlr);
		}
		if (err) {
			mutex_unlock(&ctlr->io_lock);
			return err;
		}
	}
	// The callback may touch controller registers, so a controller with automatic runtime PM is
	// woken around the call.
	if (rpm && ctlr->set_chip_select) {
		int err = spi_parent_resume(ctlr);
		if (err < 0) {
			mutex_unlock(&ctlr->io_lock);
			dev_err(&ctlr->dev, "Failed to power device: %d\n", err);
			return err;
		}
		spi_drive_chip_select(spi, false, true);
		spi_parent_idle(ctlr);
	} else {
		spi_drive_chip_select(spi, false, true);
	}
	mutex_unlock(&ctlr->io_lock);
	// The controller has one message pump for all its devices, so one realtime device raises it
	// for all of them. Nothing here sets it back. Without a pump thread only the flag is recorded.
	if (spi->realtime && !ctlr->realtime) {
		ctlr->realtime = true;
		dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
		if (ctlr->pump_thread)
			sched_set_fifo_default(ctlr->pump_thread->task);
	}
	return 0;
}

} // extern "C"

namespace
{

/* Lanes of one direction: the map, the widths and the mode bits they give. */
int read_lanes(spi_bus_controller *ctlr, spi_device *spi, of_node *node, bool tx)
{
	const char *map_name = tx ? "spi-tx-lane-map" : "spi-rx-lane-map";
	const char *width_name = tx ? "spi-tx-bus-width" : "spi-rx-bus-width";
	const char *dir = tx ? "tx" : "rx";
	u8 *order = tx ? spi->tx_lane_order : spi->rx_lane_order;
	u8 *count = tx ? &spi->tx_lane_count : &spi->rx_lane_count;
	u32 values[8];
	int entries = of_property_read_variable_u32_array(node, map_name, values, 1, 8);
	// -EINVAL means the property is absent. The lanes are then mapped one to one, from 0 to 7.
	if (entries == -EINVAL) {
		entries = 8;
		for (unsigned i = 0; i < 8; i++)
			values[i] = i;
	} else if (entries < 0) {
		dev_err(&ctlr->dev, "failed to read %s property: %d\n", map_name, entries);
		return entries;
	}
	for (int i = 0; i < entries; i++)
		order[i] = u8(values[i]);
	u32 widths[8];
	int n = of_property_count_elems_of_size(node, width_name, 4);
	// Without a width property there is one lane and no extra mode bit, and the map is not checked
	// against the controller.
	if (n == -EINVAL) {
		*count = 1;
		return 0;
	}
	if (n < 0) {
		dev_err(&ctlr->dev, "failed to read %s property: %d\n", width_name, n);
		return n;
	}
	// Each width needs a lane in the map. As the map has at most 8 entries, this also keeps the
	// read below within widths.
	if (n > entries) {
		dev_err(&ctlr->dev,
			"spi-%s-bus-width has more elements (%d) than spi-%s-lane-map (%d)\n", dir,
			n, dir, entries);
		return -EINVAL;
	}
	int got = of_property_read_variable_u32_array(node, width_name, widths, 1, u32(n));
	if (got < 0) {
		dev_err(&ctlr->dev, "failed to read %s property: %d\n", width_name, got);
		return got;
	}
	// One mode bit describes all lanes of a direction, so they must share a width. Widths of 4 and
	// 4 with no map give two lanes, 0 and 1, in quad mode.
	for (int i = 1; i < n; i++)
		if (widths[i] != widths[0]) {
			dev_err(&ctlr->dev,
				"spi-%s-bus-width has inconsistent values: first %d vs later %d\n",
				dir, int(widths[0]), int(widths[i]));
			return -EINVAL;
		}
	*count = u8(n);
	switch (widths[0]) {
	// Width 0 states that the direction is not wired at all.
	case 0:
		spi->mode |= tx ? SPI_MODE_NO_TX : SPI_MODE_NO_RX;
		break;
	case 1:
		break;
	case 2:
		spi->mode |= tx ? SPI_MODE_TX_DUAL : SPI_MODE_RX_DUAL;
		break;
	case 4:
		spi->mode |= tx ? SPI_MODE_TX_QUAD : SPI_MODE_RX_QUAD;
		break;
	case 8:
		spi->mode |= tx ? SPI_MODE_TX_OCTAL : SPI_MODE_RX_OCTAL;
		break;
	// An unknown width is not fatal; the mode simply gets no extra bit.
	default:
		dev_warn(&ctlr->dev, "spi-%s-bus-width %d not supported\n", dir, int(widths[0]));
		break;
	}
	// Only the lanes in use are checked. The default map runs up to 7 and would otherwise fail on
	// controllers with fewer lanes.
	for (int i = 0; i < n; i++)
		if (order[i] >= ctlr->num_data_lanes) {
			dev_err(&ctlr->dev,
				"spi-%s-lane-map has invalid value %d (num_data_lanes=%d)\n", dir,
				int(order[i]), int(ctlr->num_data_lanes));
			return -EINVAL;
		}
	return 0;
}

void read_cs_delay(of_node *node, const char *name, spi_delay_spec *d)
{
	u32 ns;
	// An absent property leaves the delay at the zero it got from allocation.
	if (of_read_u32(node, name, &ns))
		return;
	if (ns < 65536) {
		d->value = u16(ns);
		d->unit = SPI_DELAY_NSECS;
	} else {
		// Too large for 16 bits as nanoseconds, so it is stored in microseconds, rounded up so
		// that the delay is never shorter than asked: 70001 ns becomes 71 us.
		d->value = u16((ns + 999) / 1000);
		d->unit = SPI_DELAY_USECS;
	}
}

// Creates and registers a device from one device tree node. Returns 0 or a negative error; every
// failure after allocation goes through the fail label, which drops the device and with it the
// controller reference.
int device_from_node(spi_bus_controller *ctlr, of_node *node)
{
	spi_device *spi = spi_device_allocate(ctlr);
	if (!spi) {
		dev_err(&ctlr->dev, "spi_device alloc error for %pOF\n", node);
		return -ENOMEM;
	}
	int err = of_modalias_from_compatible(node, spi->modalias, sizeof(spi->modalias));
	if (err < 0) {
		dev_err(&ctlr->dev, "cannot find modalias for %pOF\n", node);
		goto fail;
	}
	if (of_property_read_bool(node, "spi-cpha"))
		spi->mode |= SPI_MODE_CPHA;
	if (of_property_read_bool(node, "spi-cpol"))
		spi->mode |= SPI_MODE_CPOL;
	if (of_property_read_bool(node, "spi-3wire"))
		spi->mode |= SPI_MODE_3WIRE;
	if (of_property_read_bool(node, "spi-lsb-first"))
		spi->mode |= SPI_MODE_LSB_FIRST;
	if (of_property_read_bool(node, "spi-cs-high"))
		spi->mode |= SPI_MODE_CS_HIGH;
	err = read_lanes(ctlr, spi, node, true);
	if (err)
		goto fail;
	err = read_lanes(ctlr, spi, node, false);
	if (err)
		goto fail;
	{
		u32 cs[SPI_CS_MAX];
		int n = of_property_read_variable_u32_array(node, "reg", cs, 1, SPI_CS_MAX);
		if (n < 0) {
			dev_err(&ctlr->dev, "%pOF has no valid 'reg' property (%d)\n", node, n);
			err = n;
			goto fail;
		}
		// Such a device selects several chips at once, which only controllers with this flag can
		// do.
		if (of_property_read_bool(node, "parallel-memories") &&
		    !(ctlr->flags & SPI_CTLR_MULTI_CS)) {
			dev_err(&ctlr->dev, "SPI controller doesn't support multi CS\n");
			err = -EINVAL;
			goto fail;
		}
		spi->chip_select_count = u8(n);
		for (int i = 0; i < n; i++)
			spi->chip_select_numbers[i] = u8(cs[i]);
		spi->chip_select_index_mask = 0x1;
	}
	{
		u32 hz;
		if (!of_read_u32(node, "spi-max-frequency", &hz))
			spi->max_clock_hz = hz;
	}
	read_cs_delay(node, "spi-cs-setup-delay-ns", &spi->cs_setup_delay);
	read_cs_delay(node, "spi-cs-hold-delay-ns", &spi->cs_hold_delay);
	read_cs_delay(node, "spi-cs-inactive-delay-ns", &spi->cs_inactive_delay);
	// Must come before registration, as the probe that may run from there finds the interrupt
	// through the node.
	device_set_node(&spi->dev, of_fwnode_handle(node));
	err = spi_device_register(spi);
	if (err) {
		dev_err(&ctlr->dev, "spi_device register error %pOF\n", node);
		goto fail;
	}
	return 0;
fail:
	spi_device_drop(spi);
	return err;
}

int unregister_child(device *dev, void *)
{
	// A controller may have children on other buses, which are not this code's to remove.
	// Returning 0 keeps the iteration going.
	if (dev->bus == &spi_bus_type)
		spi_device_unregister(to_spi_device(dev));
	return 0;
}

} // namespace

extern "C" {

// Creates a device for each available child node of the controller. A child that fails is logged
// and skipped, and the rest are still tried.
void spi_enumerate_of_children(spi_bus_controller *ctlr)
{
	of_node *parent = ctlr->dev.of_node;
	if (!parent)
		return;
	for (of_node *node = of_get_next_available_child(parent, nullptr); node;
	     node = of_get_next_available_child(parent, node)) {
		// Marked before creation, so a node that already has a device, or that another caller is
		// working on, is passed over.
		if (node_mark_populated(node))
			continue;
		if (device_from_node(ctlr, node)) {
			dev_err(&ctlr->dev, "Failed to create SPI device for %pOF\n", node);
			node_clear_populated(node);
		}
	}
}

// Unregisters the SPI devices below a controller; the controller itself stays registered.
void spi_unregister_children(spi_bus_controller *ctlr)
{
	(void)device_for_each_child(&ctlr->dev, nullptr, unregister_child);
}

} // extern "C"
