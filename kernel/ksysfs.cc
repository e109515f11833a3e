/*
 * /sys/kernel: the top-level "kernel" object's read-only attributes and the
 * binary file "notes" over the image's note section, whose release note is
 * defined here. kernel_kobject_init registers the object, the table's
 * files and the notes file.
 */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kobject.h>
#include <norva/sysfs.h>
#include <norva/ksysfs.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/task_exit.h>
#include <norva/vmcore_info.h>

#include <norva/byteorder.h>
#include <norva/fs_helpers.h>
#include <norva/uts_namespace.h>

#include <asm/kernel_tables.h>
#include <asm/linear_map.h>

namespace
{

/* An ELF note naming the kernel's release: "Norva", type 1, the text in a 28-byte field. */
struct release_note {
	be32 namesz, descsz, type;
	// "Norva" and its terminator take 6 bytes, the value of namesz. The field has 8 because ELF
	// notes pad the name to a multiple of four.
	char name[8];
	char desc[28];
};
static_assert(sizeof(release_note) == 48);
// The size counts the terminator, so the release text may have at most 27 characters.
static_assert(sizeof(NORVA_RELEASE) <= sizeof(release_note::desc));

// Nothing refers to this object by name; the used attribute keeps the compiler from dropping it.
[[gnu::section(".note.norva"), gnu::used,
  gnu::aligned(4)]] const release_note norva_release_note = {
    cpu_to_be32(sizeof("Norva")), cpu_to_be32(sizeof(release_note::desc)), cpu_to_be32(1), "Norva",
    NORVA_RELEASE};

size_t notes_size(void)
{
	const char *start, *stop;
	arch_kernel_notes_bounds(&start, &stop);
	return size_t(stop - start);
}

// The position is a local copy, so the caller's offset does not move. The read is cut at the end
// of the section: with 84 bytes of notes, a read at 80 gives 4 and one at 84 gives 0.
ssize_t notes_read(char *buf, loff_t pos, size_t count)
{
	const char *start, *stop;
	arch_kernel_notes_bounds(&start, &stop);
	return memory_read_from_buffer(buf, count, &pos, start, size_t(stop - start));
}

// The show routines take no size, so a caller's buffer must hold at least this many bytes.
constexpr size_t PAGE_BUF = 4096;
constexpr int FILE_CAPS = 1;

ssize_t fscaps_show(char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%d\n", FILE_CAPS);
}

ssize_t uevent_seqnum_show(char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%llu\n",
			 (unsigned long long)atomic64_read(&uevent_seqnum));
}

ssize_t address_bits_show(char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%zu\n", sizeof(void *) * 8);
}

ssize_t cpu_byteorder_show(char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%s\n", "big");
}

ssize_t vmcoreinfo_show(char *buf)
{
	phys_addr_t note = vmcoreinfo_note_phys();
	// The %pa conversion takes the address of a phys_addr_t, hence the local variable. The size is
	// printed in hex without a prefix: "1024" means 4132 bytes.
	return scnprintf(buf, PAGE_BUF, "%pa %x\n", &note, VMCOREINFO_NOTE_SIZE);
}

ssize_t warn_count_show(char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%d\n", int(warn_count_read()));
}

ssize_t oops_count_show(char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%d\n", int(oops_count_read()));
}

/* The settings files of the table below, each showing through its entry's routine. */
kobject_attribute kernel_kobj_attrs[7];
// One slot more than there are attributes: the last stays null and ends the list for sysfs.
sysfs_attribute *kernel_attr_ptrs[8];
// Without a group name the files appear directly in the object's own directory.
const sysfs_attribute_group kernel_attr_group = {.name = nullptr, .attrs = kernel_attr_ptrs};

ssize_t kernel_attr_show(kobject *, kobject_attribute *ka, char *buf);

ssize_t notes_file_read(file *, kobject *, const sysfs_bin_attribute *, char *buf, loff_t pos,
			size_t count)
{
	return kernel_notes_attr.read(buf, pos, count);
}

sysfs_bin_attribute notes_file = {.attr = {"notes", 0444}, .read = notes_file_read};

} // namespace

extern "C" {

// The order ties this table to kernel_kobj_attrs, entry by entry. A new attribute also needs both
// arrays above enlarged, the pointer array keeping its spare null slot.
const kernel_attribute kernel_attrs[7] = {
    {"fscaps", 0444, fscaps_show},
    {"uevent_seqnum", 0444, uevent_seqnum_show},
    {"address_bits", 0444, address_bits_show},
    {"cpu_byteorder", 0444, cpu_byteorder_show},
    {"vmcoreinfo", 0444, vmcoreinfo_show},
    {"warn_count", 0444, warn_count_show},
    {"oops_count", 0444, oops_count_show},
};

const kernel_bin_attribute kernel_notes_attr = {"notes", 0444, notes_size, notes_read};

namespace
{
ssize_t kernel_attr_show(kobject *, kobject_attribute *ka, char *buf)
{
	// The entry is found by position, so ka must point into kernel_kobj_attrs: its element 5 leads
	// to warn_count.
	return kernel_attrs[ka - kernel_kobj_attrs].show(buf);
}
} // namespace

int kernel_kobject_init(void)
{
	// The pointers must be filled before the group is created, since sysfs reads the files from
	// them.
	for (size_t i = 0; i < ARRAY_SIZE(kernel_attrs); i++) {
		kernel_kobj_attrs[i] = {
		    {kernel_attrs[i].name, kernel_attrs[i].mode}, kernel_attr_show, nullptr};
		kernel_attr_ptrs[i] = &kernel_kobj_attrs[i].attr;
	}
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj) {
		_printk(KERN_ERR "failed to create the kernel object\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (!err) {
		// The size is known only at run time and is taken once, here. An empty note section is no
		// error: the notes file is just not added.
		notes_file.size = u32(kernel_notes_attr.size());
		if (notes_file.size)
			err = sysfs_add_bin_file(kernel_kobj, &notes_file);
		if (err)
			sysfs_remove_group(kernel_kobj, &kernel_attr_group);
	}
	// Drops the object and clears the global, so a failed start leaves no pointer to a released
	// object.
	if (err) {
		kobject_put(kernel_kobj);
		kernel_kobj = nullptr;
		return err;
	}
	return 0;
}
}
