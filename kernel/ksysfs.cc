/*
 * /sys/kernel: the top-level "kernel" object's read-only attributes. Until
 * the settings file system exists, kernel_kobject_init only records that
 * the object is set up; the attribute table is what it will register.
 */
#include <norva/ksysfs.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/task_exit.h>
#include <norva/vmcore_info.h>

#include <asm/irqflags.h>
#include <asm/linear_map.h>

namespace
{

constexpr size_t PAGE_BUF = 4096;
constexpr int FILE_CAPS = 1;

bool kernel_kobject_ready;

ssize_t fscaps_show(char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%d\n", FILE_CAPS);
}

ssize_t uevent_seqnum_show(char *buf)
{
	/* One processor: with interrupts off the two halves are read as one. */
	unsigned long flags = arch_local_irq_save();
	u64 seq = uevent_seqnum;
	arch_local_irq_restore(flags);
	return scnprintf(buf, PAGE_BUF, "%llu\n", (unsigned long long)seq);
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
	phys_addr_t note = __pa(vmcoreinfo_text());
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

} // namespace

extern "C" {

u64 uevent_seqnum;

const kernel_attribute kernel_attrs[7] = {
    {"fscaps", 0444, fscaps_show},
    {"uevent_seqnum", 0444, uevent_seqnum_show},
    {"address_bits", 0444, address_bits_show},
    {"cpu_byteorder", 0444, cpu_byteorder_show},
    {"vmcoreinfo", 0444, vmcoreinfo_show},
    {"warn_count", 0444, warn_count_show},
    {"oops_count", 0444, oops_count_show},
};

int kernel_kobject_init(void)
{
	/* The object and its group are registered once the settings file system exists. */
	kernel_kobject_ready = true;
	return 0;
}
}
