/*
 * The processor in the driver model: the system bus "cpu" with its root
 * files (online, possible, present, the feature modalias...), cpu0
 * registered by the architecture, the per-CPU "topology" directory and
 * "cpu_capacity" through hot-plug steps, the cache-information step (the
 * architecture describes no cache levels, so it finds nothing), and the
 * system bus "container".
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/cpu.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/of.h>
#include <norva/panic.h>
#include <norva/pm_qos.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include <asm/cputable.h>

namespace
{
// Holds a borrowed pointer into the caller's cpu object, null until cpu_register_device succeeds
// for processor 0. cpu_device_lookup serves everything from this slot, so the hot-plug steps below
// depend on it being filled.
constinit device *cpu_devices[1] = {};
// One bit per processor number, set as the last act of a successful registration; the root file
// "enabled" prints it.
constinit unsigned long cpu_enabled_bits = 0;
constinit cpu_cache_record cpu_cache = {};

// Width in bits of each mask printed here. It also yields the highest processor number, 1 - 1 = 0,
// for kernel_max.
constexpr int NR_CPU_BITS = 1;
constexpr unsigned PAGE_BYTES = 4096;

int cpu_bus_match(device *, const driver *)
{
	return 0; /* no driver binds a processor */
}

// Writes one line naming the platform and each set user feature bit, and returns its length
// without the terminating zero. A missing cpu spec gives an empty platform and no features. Both
// the sysfs file and the uevent use it, so the buffer must hold PAGE_BYTES.
ssize_t cpu_modalias_text(char *buf)
{
	ssize_t n = snprintf(buf, PAGE_BYTES, "cpu:type:%s:feature:",
			     cur_cpu_spec && cur_cpu_spec->platform ? cur_cpu_spec->platform : "");
	const u32 words[2] = {cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0,
			      cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0};
	// Bits 0 to 31 come from the first word and 32 to 63 from the second. Bit 33, for instance, is
	// bit 1 of words[1] and prints as ",0021".
	for (unsigned bit = 0; bit < 64; bit++) {
		if (!(words[bit / 32] & (1u << (bit % 32))))
			continue;
		// Seven bytes are five for the next ",XXXX" entry, one for the newline and one for the
		// final zero. Stopping here keeps the two stores after the loop inside the page.
		if (n + 7 >= ssize_t(PAGE_BYTES)) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		n += snprintf(buf + n, PAGE_BYTES - size_t(n), ",%04X", bit);
	}
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

// Gives user space the same string as the modalias file, so module loading can match on either.
// The text is built in a temporary page that is freed whether or not adding the variable succeeds.
int cpu_bus_uevent(const device *, uevent_environment *env)
{
	char *buf = static_cast<char *>(kmalloc(PAGE_BYTES, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ssize_t n = cpu_modalias_text(buf);
	// The text ends in a newline, which a uevent variable must not carry; overwriting it with zero
	// drops it.
	buf[n - 1] = 0;
	int err = add_uevent_var(env, "MODALIAS=%s", buf);
	kfree(buf);
	return err;
}

// Prints the mask as a range list limited to NR_CPU_BITS: a mask of 1 gives "0", and an empty mask
// gives a bare newline.
ssize_t print_bits(char *buf, unsigned long bits)
{
	return sysfs_emit(buf, "%*pbl\n", NR_CPU_BITS, &bits);
}

ssize_t online_show(const bus_type *, char *buf)
{
	return print_bits(buf, cpu_online_bits());
}
ssize_t possible_show(const bus_type *, char *buf)
{
	return print_bits(buf, cpu_possible_bits());
}
// Reads the same mask as "possible", so a processor that may exist is reported as present.
ssize_t present_show(const bus_type *, char *buf)
{
	return print_bits(buf, cpu_possible_bits());
}
ssize_t enabled_show(const bus_type *, char *buf)
{
	return print_bits(buf, cpu_enabled_bits);
}
ssize_t kernel_max_show(const bus_type *, char *buf)
{
	return sysfs_emit(buf, "%d\n", NR_CPU_BITS - 1);
}
// Possible but not online: with both masks at 1 the result is 0 and the file shows an empty line.
ssize_t offline_show(const bus_type *, char *buf)
{
	return print_bits(buf, cpu_possible_bits() & ~cpu_online_bits());
}
ssize_t isolated_show(const bus_type *, char *buf)
{
	return print_bits(buf, 0);
}
ssize_t housekeeping_show(const bus_type *, char *buf)
{
	return sysfs_emit(buf, "\n");
}
ssize_t modalias_show(const bus_type *, char *buf)
{
	return cpu_modalias_text(buf);
}

/* The root files live on the bus's root device: their show receives the device. */
struct cpu_root_file {
	device_attr_file file;
	ssize_t (*show)(const bus_type *, char *);
};

// Single entry point for the root files: it recovers the enclosing record and forwards to its own
// show. The bus argument is null, so a show function added to the table must not use it.
ssize_t cpu_root_show(device *, device_attr_file *attr, char *buf)
{
	return record_of(attr, cpu_root_file, file)->show(nullptr, buf);
}

// The name serves twice, as the file name and as the prefix of the show function, so a new entry
// needs a matching name_show.
#define CPU_ROOT_FILE(name)                                          \
	{                                                            \
		{{#name, 0444}, cpu_root_show, nullptr}, name##_show \
	}
constinit cpu_root_file root_files[] = {
    CPU_ROOT_FILE(online),   CPU_ROOT_FILE(possible),     CPU_ROOT_FILE(present),
    CPU_ROOT_FILE(enabled),  CPU_ROOT_FILE(kernel_max),   CPU_ROOT_FILE(offline),
    CPU_ROOT_FILE(isolated), CPU_ROOT_FILE(housekeeping), CPU_ROOT_FILE(modalias),
};
// Lists the entries of root_files by index and ends with null. A file added to the table above
// appears in sysfs only if it is added here too.
constinit sysfs_attribute *root_attrs[] = {&root_files[0].file.attr, &root_files[1].file.attr,
					   &root_files[2].file.attr, &root_files[3].file.attr,
					   &root_files[4].file.attr, &root_files[5].file.attr,
					   &root_files[6].file.attr, &root_files[7].file.attr,
					   &root_files[8].file.attr, nullptr};
constinit const sysfs_attribute_group cpu_root_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = root_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const cpu_root_groups[] = {&cpu_root_group, nullptr};

constinit const bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .bus_groups = nullptr,
    .dev_groups = nullptr,
    .drv_groups = nullptr,
    .match = cpu_bus_match,
    .uevent = cpu_bus_uevent,
};

int container_online(device *)
{
	return 0;
}

// The container's own offline hook decides whether it may go; without a hook the request succeeds.
int container_offline(device *dev)
{
	auto *cdev = record_of(dev, container_device, dev);
	return cdev->offline ? cdev->offline(cdev) : 0;
}

constinit const bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .bus_groups = nullptr,
    .dev_groups = nullptr,
    .drv_groups = nullptr,
    .match = nullptr,
    .uevent = nullptr,
    .probe = nullptr,
    .sync_state = nullptr,
    .remove = nullptr,
    .shutdown = nullptr,
    .reserved11 = nullptr,
    .online = container_online,
    .offline = container_offline,
};

// Nothing to free: the device is embedded in the cpu object that the caller of cpu_register_device
// supplies.
void cpu_device_release(device *) {}

/* The topology files: one processor, no packages and no siblings. */
ssize_t physical_package_id_show(device *, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", -1);
}
ssize_t core_id_show(device *, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", 0);
}
ssize_t ppin_show(device *, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%llx\n", 0ull);
}

constinit device_attr_file physical_package_id_attr = {
    {"physical_package_id", 0444}, physical_package_id_show, nullptr};
constinit device_attr_file core_id_attr = {{"core_id", 0444}, core_id_show, nullptr};
constinit device_attr_file ppin_attr = {{"ppin", 0400}, ppin_show, nullptr};

// Every mask file shares this reader, because each sibling set holds just the processor itself.
// For processor 0 the mask is 1 << 0 = 1, shown as "1" in mask form and "0" in list form. The
// position and count let a reader take the text in pieces.
ssize_t topology_mask_read(file *, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
			   loff_t pos, size_t count)
{
	unsigned long bits = 1ul << kobj_to_dev(kobj)->id;
	if (attr->private_data)
		return bitmap_print_list_to_buf(buf, &bits, NR_CPU_BITS, pos, count);
	return bitmap_print_mask_to_buf(buf, &bits, NR_CPU_BITS, pos, count);
}

/* private_data marks the list form: it points at list_form. */
constinit const int list_form = 1;
// The const_cast only fits the type of private_data; the reader tests the pointer for null and
// never writes through it.
#define TOPOLOGY_MASK(name, list)                                                    \
	{                                                                            \
		.attr = {name, 0444}, .size = PAGE_BYTES,                            \
		.private_data = list ? const_cast<int *>(&list_form) : nullptr,      \
		.mapping_of = nullptr, .read = topology_mask_read, .write = nullptr, \
		.llseek = nullptr, .mmap = nullptr,                                  \
	}
constinit sysfs_bin_attribute topology_masks[] = {
    TOPOLOGY_MASK("core_cpus", false),       TOPOLOGY_MASK("core_cpus_list", true),
    TOPOLOGY_MASK("core_siblings", false),   TOPOLOGY_MASK("core_siblings_list", true),
    TOPOLOGY_MASK("thread_siblings", false), TOPOLOGY_MASK("thread_siblings_list", true),
    TOPOLOGY_MASK("package_cpus", false),    TOPOLOGY_MASK("package_cpus_list", true),
};
constinit const sysfs_bin_attribute *const topology_bin_attrs[] = {
    &topology_masks[0], &topology_masks[1], &topology_masks[2],
    &topology_masks[3], &topology_masks[4], &topology_masks[5],
    &topology_masks[6], &topology_masks[7], nullptr};
constinit sysfs_attribute *topology_attrs[] = {&physical_package_id_attr.attr, &core_id_attr.attr,
					       &ppin_attr.attr, nullptr};

// Mode 0 keeps ppin out of the directory, while the other files retain their declared mode.
u16 topology_attr_visible(kobject *, sysfs_attribute *attr, int)
{
	return attr == &ppin_attr.attr ? 0 : attr->mode;
}

constinit const sysfs_attribute_group topology_group = {
    .name = "topology",
    .visible_mode = topology_attr_visible,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = topology_attrs,
    .bin_attrs = topology_bin_attrs,
};

// Startup half of the topology step. It fails with -ENOENT unless the processor's device is
// already registered, since the group is created inside that device's directory.
int topology_add_dev(unsigned cpu)
{
	device *dev = cpu_device_lookup(cpu);
	if (!dev)
		return -ENOENT;
	return sysfs_create_group(&dev->object, &topology_group);
}

// A processor without a device has no directory to remove, so teardown still reports success.
int topology_remove_dev(unsigned cpu)
{
	device *dev = cpu_device_lookup(cpu);
	if (dev)
		sysfs_remove_group(&dev->object, &topology_group);
	return 0;
}

// 1024 is the full capacity on the scheduler's scale, fitting for a lone processor.
ssize_t cpu_capacity_show(device *, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", 1024ul);
}
constinit device_attr_file cpu_capacity_attr = {{"cpu_capacity", 0444}, cpu_capacity_show, nullptr};

int capacity_add(unsigned cpu)
{
	device *dev = cpu_device_lookup(cpu);
	if (!dev)
		return -ENOENT;
	return device_create_file(dev, &cpu_capacity_attr);
}

int capacity_remove(unsigned cpu)
{
	device *dev = cpu_device_lookup(cpu);
	if (!dev)
		return -ENOENT;
	device_remove_file(dev, &cpu_capacity_attr);
	return 0;
}

/* The architecture describes no cache levels: detection fails for every processor. */
int cache_levels_detect(unsigned)
{
	return -ENOENT;
}

int cacheinfo_online(unsigned cpu)
{
	int err = cache_levels_detect(cpu);
	if (err)
		return err;
	return 0;
}

// Resets the record in place, so pointers handed out by cpu_cache_info_get stay valid and see the
// cleared contents.
int cacheinfo_offline(unsigned)
{
	/* No cache device was ever made; only the shared information is cleared. */
	cpu_cache = cpu_cache_record{};
	return 0;
}

// A dynamic state returns its allocated number on success, which an initcall would pass on as a
// nonzero result. The value is therefore dropped and 0 returned, even when setup fails.
int topology_capacity_start(void)
{
	(void)__cpuhp_setup_state(CPUHP_ONLINE_DYN, "topology/cpu-capacity", true, capacity_add,
				  capacity_remove, false);
	return 0;
}

int topology_sysfs_start(void)
{
	return __cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", true,
				   topology_add_dev, topology_remove_dev, false);
}

int cacheinfo_sysfs_start(void)
{
	return __cpuhp_setup_state(CPUHP_CACHEINFO_ONLINE, "base/cacheinfo:online", true,
				   cacheinfo_online, cacheinfo_offline, false);
}

} // namespace

extern "C" {

// Must run before cpu_register_device, whose devices name this bus. Failure is fatal here, whereas
// the container bus below only logs it.
void cpu_bus_start(void)
{
	if (bus_system_register(&cpu_subsys, cpu_root_groups))
		panic("Failed to register CPU subsystem");
}

void container_dev_init(void)
{
	int err = bus_system_register(&container_subsys, nullptr);
	if (err)
		pr_err("%s() failed: %d\n", "container_dev_init", err);
}

// Fills in the embedded device and registers it on the cpu bus. Returns 0 or the error from
// device_register; the lookup slot and enabled mask change only on success.
int cpu_register_device(cpu *c, int num)
{
	c->node_id = 0;
	// Clears the whole device, so every field and flag must be set after this point.
	memset(&c->dev, 0, sizeof(c->dev));
	c->dev.id = u32(num);
	c->dev.bus = &cpu_subsys;
	c->dev.release = cpu_device_release;
	if (!c->hotpluggable)
		dev_flag_set(&c->dev, DEV_FLAG_OFFLINE_DISABLED);
	else
		dev_flag_clear(&c->dev, DEV_FLAG_OFFLINE_DISABLED);
	// Processor 0 is the one already running; any other number starts out marked offline.
	if (num != 0)
		dev_flag_set(&c->dev, DEV_FLAG_OFFLINE);
	of_node *node = of_find_cpu_node(num, nullptr);
	c->dev.of_node = node;
	c->dev.fwnode = node ? of_fwnode_handle(node) : nullptr;
	c->dev.groups = nullptr;
	int err = device_register(&c->dev);
	if (err) {
		// After a failed device_register the reference must still be dropped with put_device, as
		// the device object was already initialized.
		put_device(&c->dev);
		return err;
	}
	if (num == 0)
		cpu_devices[0] = &c->dev;
	(void)device_qos_expose_latency_limit(&c->dev, DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT);
	cpu_enabled_bits |= 1ul << num;
	return 0;
}

// Returns null for numbers other than 0, and for 0 before registration. No reference is taken for
// the caller.
device *cpu_device_lookup(unsigned num)
{
	return num == 0 ? cpu_devices[0] : nullptr;
}

// The number is ignored because all callers share the one static record.
cpu_cache_record *cpu_cache_info_get(unsigned)
{
	return &cpu_cache;
}

} // extern "C"

// The subsys level runs before the device level, so the capacity step is set up ahead of topology
// and cacheinfo. The processor device has to exist by then for capacity_add to find it.
subsys_initcall(topology_capacity_start);
device_initcall(topology_sysfs_start);
device_initcall(cacheinfo_sysfs_start);
