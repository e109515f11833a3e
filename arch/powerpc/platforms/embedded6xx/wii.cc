/*
 * The console's machine description and board operations: the probe, the
 * board set-up (the control and GPIO register windows, the slot LED), the
 * interrupt controllers, the board's /proc/cpuinfo lines, restart, halt,
 * power-off, shut-down and the platform devices of the chipset bus.
 */
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/udbg.h>
#include <asm/linear_map.h>
#include <asm/sections.h>
#include <norva/cpu.h>
#include <norva/init.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/platform_device.h>
#include <norva/bug.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/string.h>

#include "pic.h"
#include "usbgecko_udbg.h"
#include "wii.h"

namespace
{

/* Control block: reset control; GPIO block: the processor's and the shared lines. */
constexpr unsigned HW_RESETS = 0x94 / 4;
constexpr u32 RESETS_SYS = 0x1;
constexpr unsigned GPIO_OUT = 0x00 / 4, GPIO_SHARED_OUT = 0x20 / 4, GPIO_SHARED_DIR = 0x24 / 4,
		   GPIO_OWNER = 0x3c / 4;
constexpr u32 GPIO_SHUTDOWN = 0x2, GPIO_SLOT_LED = 0x20, GPIO_SENSOR_BAR = 0x100;

volatile u32 *hw_ctrl;
volatile u32 *hw_gpio;

void setbits(volatile u32 *reg, u32 bits)
{
	out_be32(reg, in_be32(reg) | bits);
}

void clrbits(volatile u32 *reg, u32 bits)
{
	out_be32(reg, in_be32(reg) & ~bits);
}

[[noreturn]] void spin_forever(void)
{
	arch_local_irq_disable();
	cpu_stop_here();
}

volatile u32 *wii_map_window(const char *name, const char *compatible)
{
	of_node *node = of_find_node_by_compatible(nullptr, nullptr, compatible);
	if (!node) {
		_printk(KERN_ERR "wii: no compatible node found for %s\n", name);
		return nullptr;
	}
	resource res;
	if (of_node_address_to_resource(node, 0, &res)) {
		_printk(KERN_ERR "wii: no valid reg found for %pOFn\n", node);
		return nullptr;
	}
	phys_addr_t pa = res.start;
	void *v = ioremap(pa, (unsigned long)resource_size(&res));
	_printk(KERN_INFO "wii: %s at %pa mapped to 0x%p\n", name, &pa, v);
	return static_cast<volatile u32 *>(v);
}

/* "/chosen" "norva,kernel-end": one cell, the physical end of the kernel image. */
be32 kernel_end_cell;
of_property kernel_end_property = {
    .name = "norva,kernel-end",
    .length = sizeof(be32),
    .value = &kernel_end_cell,
    .next = nullptr,
    .flags = 0,
    .attr = {},
};

void publish_kernel_end(void)
{
	if (!of_chosen_node)
		return;
	kernel_end_cell = cpu_to_be32(u32(__pa(_end)));
	if (of_property *old = of_find_property(of_chosen_node, kernel_end_property.name, nullptr))
		(void)of_remove_node_property(of_chosen_node, old);
	if (of_add_node_property(of_chosen_node, &kernel_end_property))
		_printk(KERN_ERR "wii: cannot publish %s\n", kernel_end_property.name);
}

int wii_board_probe(void)
{
	pm_power_off = wii_board_power_off;
	ug_udbg_init();
	return 1;
}

void wii_board_setup(void)
{
	/* The default contiguous DMA area (limit 0x20000000) comes with DMA mapping. */
	hw_ctrl = wii_map_window("hw_ctrl", "nintendo,hollywood-control");
	hw_gpio = wii_map_window("hw_gpio", "nintendo,hollywood-gpio");
	if (hw_gpio)
		clrbits(hw_gpio + GPIO_OUT, GPIO_SLOT_LED | GPIO_SENSOR_BAR);
	ug_udbg_init();
	publish_kernel_end();
}

/* The Flipper controller, then the Dodavaziv controller cascaded into it. */
void wii_irq_setup(void)
{
	flipper_pic_setup();
	hlwd_pic_setup();
}

/* No device interrupt reaches the processor after this. */
void wii_board_shutdown(void)
{
	hlwd_mask_all();
	flipper_mask_all();
}

} // namespace

extern "C" {

void wii_board_restart(char *cmd)
{
	(void)cmd;
	arch_local_irq_disable();
	if (hw_ctrl)
		clrbits(hw_ctrl + HW_RESETS, RESETS_SYS);
	spin_forever();
}

void wii_board_halt(void)
{
	if (ppc_md.restart)
		ppc_md.restart(nullptr);
	spin_forever();
}

void wii_board_power_off(void)
{
	arch_local_irq_disable();
	if (hw_gpio) {
		/* Drive SHUTDOWN high through the shared lines. */
		clrbits(hw_gpio + GPIO_OWNER, GPIO_SHUTDOWN);
		setbits(hw_gpio + GPIO_SHARED_DIR, GPIO_SHUTDOWN);
		setbits(hw_gpio + GPIO_SHARED_OUT, GPIO_SHUTDOWN);
	}
	spin_forever();
}

} // extern "C"

namespace
{

/*
 * Every block of the tree becomes a platform device, on this machine only:
 * the root's children, and the children of the chipset bus under it.
 * Drivers bind to them as they register.
 */
constinit const of_match_entry wii_bus_ids[] = {{"", "", "nintendo,hollywood", nullptr}, {}};

/*
 * The one processor, as device cpu0 of the "cpu" bus; it cannot be
 * unplugged. It is there before the subsystem level, whose hot-plug steps
 * add its files.
 */
constinit cpu wii_cpu0 = {};

int wii_cpu_devices_init(void)
{
	return cpu_register_device(&wii_cpu0, 0);
}
arch_initcall(wii_cpu_devices_init);

int wii_bus_populate(void)
{
	if (WARN_ON(!ppc_md.name))
		return 0;
	if (KLIBC(strcmp)(ppc_md.name, "wii") != 0)
		return 0;
	return of_populate_platform_devices(nullptr, wii_bus_ids, nullptr, nullptr);
}
device_initcall(wii_bus_populate);

} // namespace

/* The board's lines of /proc/cpuinfo. */
void wii_cpuinfo(seq_file *m)
{
	seq_puts(m, "vendor\t\t: IBM\n");
	seq_puts(m, "machine\t\t: Nintendo Wii\n");
}

declare_machine(wii){
    .name = "wii",
    .compatible = "nintendo,wii",
    .probe = wii_board_probe,
    .setup_arch = wii_board_setup,
    .show_cpuinfo = wii_cpuinfo,
    .init_IRQ = wii_irq_setup,
    .get_irq = flipper_pending_irq,
    .restart = wii_board_restart,
    .halt = wii_board_halt,
    .progress = udbg_progress,
    .machine_shutdown = wii_board_shutdown,
};
