/*
 * The driver-model test kernel (kimage-dm): once the initialisation calls
 * have run and the built-in archive is unpacked, thread 1 runs the case
 * that "dm-test=CASE" names, prints "dm-test: CASE" first and
 * "N passed, N failed" last, and powers the console off.
 *	coredump: a dump of a faux device, its files and links, a second
 *	dump dropped, reading past the end, deletion by a write, and the
 *	"disabled" switch.
 *	firmware: the archive's plain, zstd-only and XZ-only images, the
 *	refused names, a missing name with and without its warning, a
 *	shared buffer, a partial read and an asynchronous request.
 *	swnode: platform devices made from property lists and from a
 *	software node, their cross links, the properties a bound driver
 *	reads, and the managed node gone with its device.
 *	cdev: a character device added together with its device, opened
 *	and read through a node, refused with the device's name taken,
 *	and gone with its device.
 */
#include <norva/cdev.h>
#include <norva/dev_number.h>
#include <norva/devcoredump.h>
#include <norva/do_mounts.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/open.h>
#include <norva/device.h>
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/faux.h>
#include <norva/firmware.h>
#include <norva/init.h>
#include <norva/iov_iter.h>
#include <norva/kernfs.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <asm/current.h>
#include <norva/string.h>
#include <norva/swnode.h>
#include <norva/sysfs.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

#include "../harness/test_checks.h"

extern "C" {
// With the linker's symbol wrapping, calls to wait_for_initramfs arrive in the __wrap_ function,
// and the __real_ name reaches the function it replaces. C linkage keeps both names unmangled, so
// that the linker can match them.
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"dm-test", false, 0, 0};
// Static rather than local, as a whole page would take too much of a kernel stack.
alignas(4096) char show_page[4096];

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

// A null directory counts as having no such child. The reference is dropped before the return,
// which is fine because the pointer is then only compared with null.
bool has_child(kernfs_node *dir, const char *name)
{
	kernfs_node *kn = dir ? kernfs_lookup_child_ns(dir, name, nullptr) : nullptr;
	kernfs_put(kn);
	return kn != nullptr;
}

// Returning 0 lets the walk go on to the next device, so the count covers the whole class.
int count_one(device *, void *count)
{
	++*static_cast<int *>(count);
	return 0;
}

int dumps(void)
{
	int count = 0;
	(void)class_for_each_device(&devcd_class, nullptr, &count, count_one);
	return count;
}

// A device found here comes with a reference, which the caller drops with put_device().
device *dump_named(const char *name)
{
	return class_find_device(&devcd_class, nullptr, name, device_match_name);
}

// Byte i holds i * 7 modulo 256, so a read at an offset can be checked without keeping a copy:
// offset 990 gives 18 and offset 999 gives 81. The result is null when the allocation fails. The
// caller passes the buffer on to dev_coredumpv(), which takes ownership, so nothing here frees it.
void *pattern(size_t size)
{
	auto *data = static_cast<u8 *>(vmalloc_noprof(size));
	for (size_t i = 0; data && i < size; i++)
		data[i] = u8(i * 7);
	return data;
}

/* The file's attribute: what the settings file system keeps on its node. */
template <typename T>
T *file_attr(kernfs_node *dir, const char *name)
{
	kernfs_node *kn = kernfs_lookup_child_ns(dir, name, nullptr);
	if (!kn)
		return nullptr;
	// The cast is unchecked: T must be the type that the file's creator stored. The attribute is
	// used after the node's reference is dropped, so the caller needs the device or class that
	// owns it to stay registered.
	T *attr = static_cast<T *>(kn->owner_data);
	kernfs_put(kn);
	return attr;
}

void coredump_case(void)
{
	faux_device *fdev = faux_device_create("dm-test-dump", nullptr, nullptr);
	check("a faux device to dump", fdev != nullptr);
	if (!fdev)
		return;
	device *failing = &fdev->dev;
	dev_coredumpv(failing, pattern(1000), 1000, GFP_KERNEL);
	// The fixed name expects this to be the first dump since boot.
	device *cd = dump_named("devcd1");
	check("dev_coredumpv of 1000 bytes makes devcd1", cd != nullptr);
	if (!cd)
		return;
	check("devcd1 links to the failing device", has_child(cd->object.dir, "failing_device"));
	check("the failing device links to devcd1", has_child(failing->object.dir, "devcoredump"));

	dev_coredumpv(failing, pattern(10), 10, GFP_KERNEL);
	check("a second dump of that device is dropped", dumps() == 1);

	auto *data = file_attr<const sysfs_bin_attribute>(cd->object.dir, "data");
	check("devcd1 has a \"data\" file of mode 0600", data && data->attr.mode == 0600);
	if (data) {
		char buf[64];
		// The file's read method is called directly, without an open file. With 1000 bytes of
		// data, offset 990 leaves 10, fewer than the 64 asked for.
		ssize_t n = data->read(nullptr, &cd->object, data, buf, 990, sizeof(buf));
		check("a read at 990 gives the last 10 bytes",
		      n == 10 && u8(buf[0]) == u8(990 * 7) && u8(buf[9]) == u8(999 * 7));
		check("a read at the end gives 0 bytes",
		      data->read(nullptr, &cd->object, data, buf, 1000, sizeof(buf)) == 0);
		check("a read past the end gives 0 bytes",
		      data->read(nullptr, &cd->object, data, buf, 5000, sizeof(buf)) == 0);
		char one[] = "x";
		check("a write returns its count",
		      data->write(nullptr, &cd->object, data, one, 0, 1) == 1);
	}
	// Drops the reference from dump_named(), so that it does not keep the device alive past its
	// deletion. cd must not be used from here on.
	put_device(cd);
	// The deletion that the write asked for runs from this workqueue, so the flush must come
	// before the checks that the dump is gone.
	__flush_workqueue(system_percpu_wq);
	check("the write deleted the dump", dumps() == 0 && !dump_named("devcd1"));
	check("the failing device lost its link", !has_child(failing->object.dir, "devcoredump"));

	// This lookup takes a reference on the class's private part, dropped once the attribute is
	// found.
	class_private *sp = class_lookup_private(&devcd_class);
	auto *attr = sp ? file_attr<sysfs_attribute>(sp->subsys.kobj.dir, "disabled") : nullptr;
	if (sp)
		class_private_put(sp);
	// Goes from the embedded attribute back to the class_attr_file around it, which holds the show
	// and store methods.
	auto *disabled = attr ? record_of(attr, class_attr_file, attr) : nullptr;
	check("the class has \"disabled\" of mode 0644", disabled && attr->mode == 0644);
	if (disabled) {
		char *buf = show_page; /* show texts go into a whole page */
		// The expected 2 is the length of the digit and its newline. Only those two bytes are
		// compared.
		check("\"disabled\" reads 0",
		      disabled->show(&devcd_class, disabled, buf) == 2 && !strncmp(buf, "0\n", 2));
		dev_coredumpv(failing, pattern(100), 100, GFP_KERNEL);
		check("a new dump after the deletion", dumps() == 1);
		check("\"disabled\" refuses 0",
		      disabled->store(&devcd_class, disabled, "0", 1) == -EINVAL);
		check("\"disabled\" takes 1", disabled->store(&devcd_class, disabled, "1", 1) == 1);
		// Unlike after the write above, there is no flush: the dump must be gone by the time store
		// returns.
		check("disabling deleted the dump", dumps() == 0);
		dev_coredumpv(failing, pattern(100), 100, GFP_KERNEL);
		check("a dump after disabling is freed at once", dumps() == 0);
		check("\"disabled\" reads 1",
		      disabled->show(&devcd_class, disabled, buf) == 2 && !strncmp(buf, "1\n", 2));
	}
	faux_device_destroy(fdev);
}

/* The byte at i of the archive's image number n (see CMakeLists.txt). */
u8 image_byte(unsigned n, size_t i)
{
	// The modulus 251 is prime and below 256, so a value fits a byte and the pattern does not
	// repeat in step with power-of-two blocks. For image 0, byte 1000 is 3000 % 251 = 239.
	return u8((i * (n + 3) + n) % 251);
}

bool image_is(const firmware *fw, unsigned n, size_t size)
{
	// The size is compared first, so the loop cannot read beyond a short image.
	if (!fw || fw->size != size)
		return false;
	for (size_t i = 0; i < size; i++)
		if (fw->data[i] != image_byte(n, i))
			return false;
	return true;
}

// Lives on the stack of firmware_case(), which therefore has to wait for the callback before it
// returns. The data pointer is kept for comparison only, since the callback releases its image.
struct async_result {
	completion done;
	int calls;
	const u8 *data;
};

void async_done(const firmware *fw, void *context)
{
	auto *r = static_cast<async_result *>(context);
	r->calls++;
	r->data = fw ? fw->data : nullptr;
	release_firmware(fw);
	// Signalled last: once the waiter wakes, it may read the results and leave the frame that
	// holds them.
	complete(&r->done);
}

void firmware_case(void)
{
	// The plain image stays held until the end of the case, so that the asynchronous request below
	// finds its buffer still loaded.
	const firmware *plain = nullptr, *zonly = nullptr, *xzonly = nullptr;
	check("the plain image loads",
	      request_firmware(&plain, "test/plain.bin", nullptr) == 0 && image_is(plain, 0, 3000));
	check("the zstd-only image loads unpacked",
	      request_firmware(&zonly, "test/zonly.bin", nullptr) == 0 &&
		  image_is(zonly, 1, 20000));
	check("the XZ-only image loads unpacked",
	      request_firmware(&xzonly, "test/xzonly.bin", nullptr) == 0 &&
		  image_is(xzonly, 2, 10000));
	release_firmware(zonly);
	release_firmware(xzonly);

	const firmware *fw = nullptr;
	check("\"../plain.bin\" is refused",
	      request_firmware(&fw, "../plain.bin", nullptr) == -EINVAL);
	check("\"test/../../x\" is refused",
	      request_firmware(&fw, "test/../../x", nullptr) == -EINVAL);
	check("a missing image gives -ENOENT",
	      request_firmware(&fw, "missing.bin", nullptr) == -ENOENT && !fw);
	check("and so without its warning",
	      firmware_request_nowarn(&fw, "quietly-missing.bin", nullptr) == -ENOENT);

	async_result r = {};
	// Must precede the request, as the callback may run before request_firmware_nowait() returns.
	completion_init(&r.done);
	check("an asynchronous request is queued",
	      request_firmware_nowait(nullptr, true, "test/plain.bin", nullptr, GFP_KERNEL, &r,
				      async_done) == 0);
	wait_for_completion(&r.done);
	// The completion shows only that the callback ran once. The flush lets the queued work finish,
	// so a repeated call from it would show in the count.
	__flush_workqueue(system_percpu_wq);
	check("its callback ran once", r.calls == 1);
	check("it shared the buffer of the held request", plain && r.data == plain->data);

	char part[100];
	// Bytes 1000 to 1099 of the image land in part, and the size reported is the 100 read, not the
	// image's 3000. The comparisons run only if the request succeeded, so fw is set by then.
	check("a partial read at an offset into a preallocated buffer",
	      firmware_read_partial(&fw, "test/plain.bin", nullptr, part, sizeof(part), 1000) ==
		      0 &&
		  fw->size == sizeof(part) && u8(part[0]) == image_byte(0, 1000) &&
		  u8(part[99]) == image_byte(0, 1099));
	release_firmware(fw);
	release_firmware(plain);
}

struct dm_case {
	const char *name;
	void (*run)(void);
};

/* What the software-node driver's probe read. */
u32 probed_clock;
// Points at the string held by the device's node, not at a copy, so it may be read only while that
// device is registered.
const char *probed_label;
int probes;

int swnode_probe(platform_device *pdev)
{
	probes++;
	// An error return here keeps the driver from binding, which the case then sees in the device's
	// driver pointer.
	if (device_property_read_u32_array(&pdev->dev, "clock-frequency", &probed_clock, 1))
		return -EINVAL;
	return device_property_read_string(&pdev->dev, "label", &probed_label);
}

platform_driver swnode_driver = [] {
	platform_driver d = {};
	d.probe = swnode_probe;
	// The platform bus matches on this name, so it has to equal the tpl.name used in
	// swnode_case().
	d.drv.name = "dm-swnode";
	return d;
}();

/* Whether the node's directory lists the device, and the device links back. */
bool cross_linked(fwnode *node, platform_device *pdev)
{
	kernfs_node *nodes = software_nodes_kset->kobj.dir;
	// dir is null if the node has no directory. has_child() then answers false.
	kernfs_node *dir = kernfs_lookup_child_ns(nodes, fwnode_node_name(node), nullptr);
	bool both = has_child(dir, dev_name(&pdev->dev)) &&
		    has_child(pdev->dev.object.dir, "software_node");
	kernfs_put(dir);
	return both;
}

void swnode_case(void)
{
	// The empty entry ends the list. The second list holds other values, so results left over from
	// the first probe cannot pass for those of the second.
	static const swnode_property props[] = {
	    swnode_prop_u32("clock-frequency", 27000000),
	    swnode_prop_string("label", "from-properties"),
	    {},
	};
	static const swnode_property desc_props[] = {
	    swnode_prop_u32("clock-frequency", 54000000),
	    swnode_prop_string("label", "from-node"),
	    {},
	};
	static const software_node desc = {"dm-swnode-desc", nullptr, desc_props};
	kernfs_node *nodes = software_nodes_kset ? software_nodes_kset->kobj.dir : nullptr;
	check("the software-node set exists", nodes != nullptr);
	if (!nodes)
		return;
	// Registered before any device, so that each device is probed while it is being registered and
	// the checks can follow directly.
	check("the driver registers",
	      !__platform_driver_register(&swnode_driver, nullptr, nullptr));

	platform_device_template tpl = {};
	tpl.name = "dm-swnode";
	// Without an id the device is named plain "dm-swnode", the link name looked up at the end of
	// the case.
	tpl.id = PLATFORM_DEVID_NONE;
	tpl.properties = props;
	platform_device *pdev = platform_device_register_full(&tpl);
	check("a device from a property list", !is_error_or_null(pdev));
	if (is_error_or_null(pdev))
		return;
	fwnode *node = pdev->dev.fwnode;
	check("its node is a software node", fwnode_is_software_node(node));
	// The name is copied because the node goes away with the device, and the check after the
	// unregistration still needs it.
	char name[32];
	(void)strscpy(name, fwnode_node_name(node), sizeof(name));
	check("node and device link each other", cross_linked(node, pdev));
	check("the driver bound", pdev->dev.driver == &swnode_driver.drv && probes == 1);
	check("probe read the copied integer", probed_clock == 27000000);
	// Equal text at a different address shows that the node holds its own copy of the string.
	check("probe read the copied string", probed_label &&
						  !strcmp(probed_label, "from-properties") &&
						  probed_label != props[1].value.str[0]);
	platform_device_unregister(pdev);
	check("the managed node went with the device", !has_child(nodes, name));

	// The properties are cleared because a template may carry a list or a node, not both, as the
	// last check of this case confirms.
	tpl.properties = nullptr;
	tpl.swnode = &desc;
	pdev = platform_device_register_full(&tpl);
	check("a device from a software node", !is_error_or_null(pdev));
	if (is_error_or_null(pdev))
		return;
	check("the description was registered", swnode_fwnode_of(&desc) == pdev->dev.fwnode);
	check("node and device link each other", cross_linked(pdev->dev.fwnode, pdev));
	check("probe read the node's values",
	      probed_clock == 54000000 && probed_label && !strcmp(probed_label, "from-node"));
	platform_device_unregister(pdev);
	kernfs_node *dir = kernfs_lookup_child_ns(nodes, "dm-swnode-desc", nullptr);
	check("the description outlives the device", dir != nullptr);
	check("its link to the device is gone", dir && !has_child(dir, "dm-swnode"));
	kernfs_put(dir);

	// tpl.swnode is still set, so this template now has both.
	tpl.properties = props;
	check("properties and a node together are refused",
	      platform_device_register_full(&tpl) == error_ptr<platform_device>(-EINVAL));
	platform_driver_unregister(&swnode_driver);
}

ssize_t cdev_case_read(kiocb *, iov_iter *to)
{
	// The position is ignored, so each read gives the text from its start. The terminator is left
	// out: 7 bytes are copied.
	static const char text[] = "dm-cdev";
	return ssize_t(_copy_to_iter(text, sizeof(text) - 1, to));
}

constexpr file_ops cdev_case_fops = {.read_iterator = cdev_case_read};

/* The case's devices are static: nothing to free. */
void static_device_release(device *) {}

/* The text a read of the node gives, or "" when it cannot be opened or read. */
const char *node_text(const char *path)
{
	// Each call overwrites this buffer, so a result must be compared before the next call.
	static char buf[16];
	buf[0] = 0;
	file *f = file_open_kernel_path(path, OPEN_RDONLY, 0);
	if (is_error_ptr(f))
		return buf;
	s64 pos = 0;
	// One byte is held back for the terminator. A negative result is an error and leaves the text
	// empty.
	ssize_t n = kernel_read_checked(f, buf, sizeof(buf) - 1, &pos);
	buf[n > 0 ? n : 0] = 0;
	fput(f);
	return buf;
}

void cdev_case(void)
{
	dev_number base = 0;
	// Two numbers are taken: the first for dev, the next for clash.
	check("a number range is allocated", alloc_chrdev_region(&base, 0, 2, "dm-cdev") == 0);
	static cdev c, twin;
	static device dev, clash;
	cdev_init(&c, &cdev_case_fops);
	// From here the device is reference-counted and is given up with put_device().
	device_initialize(&dev);
	dev.release = static_device_release;
	dev.devt = base;
	check("the device is named", dev_set_name(&dev, "dm-cdev") == 0);
	check("the character device is added with its device", cdev_device_add(&c, &dev) == 0);
	check("the character device hangs below its device", c.kobj.parent == &dev.object);
	check("a node of its number opens it",
	      boot_mknod("/dm-cdev", MODE_CHAR | 0600, dev_encode32(base)) == 0 &&
		  !strcmp(node_text("/dm-cdev"), "dm-cdev"));
	/* A second device of the same name is refused, and its character device goes with it. */
	cdev_init(&twin, &cdev_case_fops);
	device_initialize(&clash);
	clash.release = static_device_release;
	// A number of its own, so that only the name can be the reason for the refusal.
	clash.devt = dev_make(dev_major(base), dev_minor(base) + 1);
	check("a second device is named", dev_set_name(&clash, "dm-cdev") == 0);
	check("a taken name refuses the pair", cdev_device_add(&twin, &clash) != 0);
	// Making the node succeeds even with no device behind its number. It is the open that fails,
	// which node_text() reports as "".
	check("the refused character device is not reachable",
	      boot_mknod("/dm-cdev-twin", MODE_CHAR | 0600, dev_encode32(clash.devt)) == 0 &&
		  !strcmp(node_text("/dm-cdev-twin"), ""));
	// The failed add leaves the reference from device_initialize() to be dropped here.
	put_device(&clash);
	cdev_device_del(&c, &dev);
	check("deleted with its device, a new node of its number reaches nothing",
	      boot_mknod("/dm-cdev-gone", MODE_CHAR | 0600, dev_encode32(base)) == 0 &&
		  !strcmp(node_text("/dm-cdev-gone"), ""));
	put_device(&dev);
	(void)boot_unlink("/dm-cdev");
	(void)boot_unlink("/dm-cdev-twin");
	(void)boot_unlink("/dm-cdev-gone");
	// The count must match the allocation above.
	unregister_chrdev_region(base, 2);
}

constexpr dm_case cases[] = {
    {"coredump", coredump_case},
    {"firmware", firmware_case},
    {"swnode", swnode_case},
    {"cdev", cdev_case},
};

} // namespace

void __wrap_wait_for_initramfs(void)
{
	// Every caller gets the real wait first, whether or not a case is to run.
	__real_wait_for_initramfs();
	/*
	 * The firmware loader and helpers started during the start-up calls
	 * wait for the archive too: only thread 1's first wait runs a case.
	 */
	static bool started;
	// Only thread 1 ever sets the flag, and the others return whatever it holds, so it needs no
	// lock.
	if (started || get_current()->pid != 1)
		return;
	// Set before the case runs, so that a wait made by thread 1 within the case returns instead of
	// starting it again.
	started = true;
	const char *arg = strstr(boot_command_line, "dm-test=");
	if (!arg)
		return;
	arg += strlen("dm-test=");
	for (const dm_case &c : cases) {
		size_t len = strlen(c.name);
		// The name must end where the argument does: "cdev quiet" matches cdev, "cdevs" does not.
		// Reading arg[len] stays within the string, since the len bytes before it matched and none
		// of them is its terminator.
		if (!strncmp(arg, c.name, len) && (arg[len] == 0 || arg[len] == ' ')) {
			_printk(KERN_INFO "dm-test: %s\n", c.name);
			c.run();
		}
	}
	// Also reached when no name matched, in which case no check has run.
	test_checks_report(checks);
	reboot_power_off();
}
