/*
 * The host-controller core: a controller as its driver describes it (the
 * fixed table of host_controller_driver), the usb_hcd that wraps it with
 * its bus part, root hub, deferred-giveback queues and buffer pools, and
 * the calls controller drivers, their glue and the rest of the USB core
 * make on it.
 */
#pragma once

#include <norva/idr.h>
#include <norva/mutex.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/usb.h>
#include <norva/workqueue.h>

struct dma_pool;
struct gen_pool;

/* The bus part of a controller (a pointer to it is a pointer to the usb_hcd). */
struct usb_bus_part {
	device *controller;
	device *dma_dev;
	s32 number; /* -1 until registered */
	const char *name;
	u8 control_uses_pio;
	u8 no_sg_constraint;
	u32 sg_limit;
	s32 next_address;
	mutex address_lock;
	u32 address_map[4]; /* 128 device addresses */
	usb_device *root_hub;
	usb_bus_part *companion;
	s32 bandwidth_allocated;
	s32 bandwidth_int_reqs;
	s32 bandwidth_isoc_reqs;
	unsigned long resuming_ports;
	u8 monitored;
};

/* Deferred completions of one priority. */
struct hcd_giveback_queue {
	u8 running;
	u8 high_priority;
	list_head urbs;
	work_item work;
	usb_endpoint_state *completing_ep;
};

struct host_controller_driver;

/* One host controller; the driver's private area follows the record. */
struct usb_hcd {
	usb_bus_part bus;
	refcount_t refs;
	const char *product_name;
	u32 speed;
	char irq_name[24];
	timer_list root_hub_timer;
	urb *status_urb;
	work_item wakeup_work;
	work_item died_work;
	const host_controller_driver *driver;
	void *phy_list;
	unsigned long run_flags;
	u32 auth_policy;
	u32 bit_flags;
	u32 irq;
	void *regs;
	u32 regs_start;
	u32 regs_len;
	u32 power_budget_ma;
	hcd_giveback_queue high_prio_queue;
	hcd_giveback_queue low_prio_queue;
	mutex *address0_lock;
	mutex *bandwidth_lock;
	usb_hcd *shared_hcd;
	usb_hcd *primary_hcd;
	dma_pool *pools[4];
	u32 state;
	gen_pool *local_mem;
	alignas(8) u8 private_area[];
};

/* Run-time flag bits (run_flags). */
constexpr unsigned run_accessible = 0;
constexpr unsigned run_poll = 2;
constexpr unsigned run_poll_pending = 3;
constexpr unsigned run_wakeup_pending = 4;
constexpr unsigned run_root_hub_live = 5;
constexpr unsigned run_dead = 6;
constexpr unsigned run_intf_authorized = 7;
constexpr unsigned run_defer_root_hub = 8;

/* Bit flags (bit_flags): the first two are the core's, the rest the driver's. */
constexpr u32 HCD_ROOT_HUB_REGISTERED = 0x8000;
constexpr u32 HCD_ROOT_HUB_POLLABLE = 0x4000;
constexpr u32 HCD_SKIP_PHY_SETUP = 0x0800;
constexpr u32 HCD_NEW_STYLE_POLLING = 0x0400;
constexpr u32 HCD_INTEGRATED_TT = 0x0200;

/* Controller states (state); bit 0 means running. */
constexpr u32 HCD_STATE_HALTED = 0;
constexpr u32 HCD_STATE_RUNNING = 0x01;
constexpr u32 HCD_STATE_SUSPENDED = 0x04;
constexpr u32 HCD_STATE_RESUMING = 0x84;
constexpr u32 HCD_STATE_QUIESCING = 0x85;

/* Driver capability flags (host_controller_driver::flags). */
constexpr u32 cap_mmio = 0x0001;
constexpr u32 cap_dma = 0x0002;
constexpr u32 HCD_NO_COHERENT_MEM = 0x0008;
constexpr u32 HCD_SPEED_MASK = 0x0070;
constexpr u32 HCD_SPEED_USB11 = 0x0010;
constexpr u32 HCD_SPEED_USB2 = 0x0020;
constexpr u32 HCD_SPEED_USB3 = 0x0040;
constexpr u32 HCD_SPEED_USB31 = 0x0050;
constexpr u32 HCD_SPEED_USB32 = 0x0060;
constexpr u32 cap_deferred_giveback = 0x0100;

/* A controller driver: description, capability flags and 42 operation slots. */
struct host_controller_driver {
	const char *description;
	const char *product_name;
	u32 private_size;
	int (*irq)(usb_hcd *hcd);
	u32 flags;
	int (*reset)(usb_hcd *hcd);
	int (*start)(usb_hcd *hcd);
	int (*host_bus_pm_suspend)(usb_hcd *hcd);
	int (*host_bus_pm_resume)(usb_hcd *hcd);
	int (*host_bus_pm_poweroff)(usb_hcd *hcd);
	void (*stop)(usb_hcd *hcd);
	void (*shutdown)(usb_hcd *hcd);
	int (*get_frame_number)(usb_hcd *hcd);
	int (*enqueue)(usb_hcd *hcd, urb *u, gfp_mask gfp);
	int (*dequeue)(usb_hcd *hcd, urb *u, int status);
	int (*map_urb_for_dma)(usb_hcd *hcd, urb *u, gfp_mask gfp);
	void (*unmap_urb_for_dma)(usb_hcd *hcd, urb *u);
	void (*endpoint_disable)(usb_hcd *hcd, usb_endpoint_state *ep);
	void (*endpoint_reset)(usb_hcd *hcd, usb_endpoint_state *ep);
	int (*root_hub_status)(usb_hcd *hcd, u8 *buf);
	int (*root_hub_control)(usb_hcd *hcd, u16 type_req, u16 value, u16 index, u8 *buf,
				u16 length);
	int (*bus_suspend)(usb_hcd *hcd);
	int (*bus_resume)(usb_hcd *hcd);
	int (*port_reset_start)(usb_hcd *hcd, unsigned port);
	unsigned long (*resuming_ports)(usb_hcd *hcd);
	void (*relinquish_port)(usb_hcd *hcd, unsigned port);
	int (*port_handed_over)(usb_hcd *hcd, unsigned port);
	void (*tt_buffer_cleared)(usb_hcd *hcd, usb_endpoint_state *ep);
	int (*device_alloc)(usb_hcd *hcd, usb_device *udev);
	void (*device_free)(usb_hcd *hcd, usb_device *udev);
	int (*streams_alloc)(usb_hcd *hcd, usb_device *udev, usb_endpoint_state **eps,
			     unsigned count, unsigned streams, gfp_mask gfp);
	int (*streams_free)(usb_hcd *hcd, usb_device *udev, usb_endpoint_state **eps,
			    unsigned count, gfp_mask gfp);
	int (*endpoint_add)(usb_hcd *hcd, usb_device *udev, usb_endpoint_state *ep);
	int (*endpoint_drop)(usb_hcd *hcd, usb_device *udev, usb_endpoint_state *ep);
	int (*bandwidth_check)(usb_hcd *hcd, usb_device *udev);
	void (*bandwidth_reset)(usb_hcd *hcd, usb_device *udev);
	int (*device_address)(usb_hcd *hcd, usb_device *udev, unsigned timeout_ms);
	int (*device_enable)(usb_hcd *hcd, usb_device *udev);
	int (*hub_device_update)(usb_hcd *hcd, usb_device *hub, usb_transaction_translator *tt,
				 gfp_mask gfp);
	int (*device_reset)(usb_hcd *hcd, usb_device *udev);
	int (*device_update)(usb_hcd *hcd, usb_device *udev);
	int (*usb2_lpm_set)(usb_hcd *hcd, usb_device *udev, int enable);
	int (*usb3_lpm_timeout_enable)(usb_hcd *hcd, usb_device *udev, unsigned state);
	int (*usb3_lpm_timeout_disable)(usb_hcd *hcd, usb_device *udev, unsigned state);
	int (*raw_port_number)(usb_hcd *hcd, unsigned port);
	int (*port_power)(usb_hcd *hcd, unsigned port, bool enable);
	int (*single_step_set_feature)(usb_hcd *hcd, unsigned port);
};
static_assert(sizeof(host_controller_driver) == 47 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, flags) == 4 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, stop) == 10 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, enqueue) == 13 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, map_urb_for_dma) == 15 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, root_hub_control) == 20 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, port_reset_start) == 23 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, streams_alloc) == 30 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, endpoint_add) == 32 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, device_address) == 36 * sizeof(void *));
static_assert(__builtin_offsetof(host_controller_driver, single_step_set_feature) ==
	      46 * sizeof(void *));

/* The hooks of a traffic monitor, called for a bus whose monitored flag is set. */
struct usb_monitor_ops {
	void (*urb_submit)(usb_bus_part *bus, urb *u);
	void (*urb_submit_error)(usb_bus_part *bus, urb *u, int err);
	void (*urb_complete)(usb_bus_part *bus, urb *u, int status);
};

static inline usb_hcd *bus_to_hcd(usb_bus_part *bus)
{
	return record_of(bus, usb_hcd, bus);
}
static inline void *hcd_private(usb_hcd *hcd)
{
	return hcd->private_area;
}
static inline bool hcd_run_flag(const usb_hcd *hcd, unsigned bit)
{
	return (__atomic_load_n(&hcd->run_flags, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void hcd_run_flag_set(usb_hcd *hcd, unsigned bit)
{
	__atomic_fetch_or(&hcd->run_flags, 1ul << bit, __ATOMIC_RELAXED);
}
static inline void hcd_run_flag_clear(usb_hcd *hcd, unsigned bit)
{
	__atomic_fetch_and(&hcd->run_flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
static inline bool hcd_run_flag_test_and_clear(usb_hcd *hcd, unsigned bit)
{
	return (__atomic_fetch_and(&hcd->run_flags, ~(1ul << bit), __ATOMIC_RELAXED) >> bit) & 1;
}
static inline bool hcd_is_running(u32 state)
{
	return state & HCD_STATE_RUNNING;
}
/* The controller a device hangs off. */
static inline usb_hcd *usb_device_hcd(const usb_device *udev)
{
	return bus_to_hcd(udev->bus);
}

extern "C" {
/* Bus numbering and the traffic monitor. */
extern idr usb_bus_idr;
extern const usb_monitor_ops *usb_monitor;

/* Controller lifecycle. */
usb_hcd *usb_create_hcd(const host_controller_driver *drv, device *dev, const char *bus_name);
usb_hcd *usb_create_shared_hcd(const host_controller_driver *drv, device *dev, const char *bus_name,
			       usb_hcd *primary);
usb_hcd *hcd_get(usb_hcd *hcd);
void usb_put_hcd(usb_hcd *hcd);
bool usb_hcd_is_primary_hcd(const usb_hcd *hcd);
[[nodiscard]] int usb_add_hcd(usb_hcd *hcd, unsigned irqnum, u32 irqflags);
void usb_remove_hcd(usb_hcd *hcd);
void hcd_mark_dead(usb_hcd *hcd);
void hcd_dead_notice_work(work_item *work);
void hcd_wakeup_work(work_item *work);
int hcd_interrupt(int irq, void *cookie);

/* Request blocks between the core and the drivers. */
[[nodiscard]] int usb_hcd_link_urb_to_ep(usb_hcd *hcd, urb *u);
[[nodiscard]] int usb_hcd_check_unlink_urb(usb_hcd *hcd, urb *u, int status);
void usb_hcd_unlink_urb_from_ep(usb_hcd *hcd, urb *u);
void usb_hcd_giveback_urb(usb_hcd *hcd, urb *u, int status);
void hcd_giveback_worker(work_item *work);
[[nodiscard]] int hcd_submit_urb(urb *u, gfp_mask gfp);
int hcd_unlink_urb(urb *u, int status);
void hcd_flush_endpoint(usb_device *udev, usb_endpoint_state *ep);
void hcd_disable_endpoint(usb_device *udev, usb_endpoint_state *ep);
void hcd_reset_endpoint(usb_device *udev, usb_endpoint_state *ep);
[[nodiscard]] int hcd_alloc_bandwidth(usb_device *udev, usb_host_configuration *new_config,
				      usb_interface_setting *cur_alt,
				      usb_interface_setting *new_alt);
void hcd_sync_unlinks(usb_device *udev);
[[nodiscard]] int hcd_frame_number(usb_device *udev);
int hcd_raw_port_number(usb_hcd *hcd, unsigned port);
[[nodiscard]] int hcd_alloc_streams(usb_interface *intf, usb_endpoint_state **eps, unsigned count,
				    unsigned streams, gfp_mask gfp);
[[nodiscard]] int hcd_free_streams(usb_interface *intf, usb_endpoint_state **eps, unsigned count,
				   gfp_mask gfp);

/* The root hub. */
void usb_hcd_poll_rh_status(usb_hcd *hcd);
void usb_hcd_resume_root_hub(usb_hcd *hcd);
void hcd_port_resume_begin(usb_bus_part *bus, unsigned port);
void hcd_port_resume_end(usb_bus_part *bus, unsigned port);
[[nodiscard]] int hcd_root_suspend(usb_device *root_hub, u32 message);
[[nodiscard]] int hcd_root_resume(usb_device *root_hub, u32 message);
long usb_bus_time_ns(u32 speed, bool is_input, bool is_isoc, unsigned bytes);
[[nodiscard]] int usb_mon_register(const usb_monitor_ops *ops);
void usb_mon_deregister(void);

/* Buffer pools and DMA mapping of request blocks. */
void *hcd_buf_alloc(usb_bus_part *bus, size_t size, gfp_mask gfp, dma_addr_t *dma);
void hcd_buf_free(usb_bus_part *bus, size_t size, void *buf, dma_addr_t dma);
void *hcd_buf_alloc_pages(usb_hcd *hcd, size_t size, gfp_mask gfp, dma_addr_t *dma);
void hcd_buf_free_pages(usb_hcd *hcd, size_t size, void *buf, dma_addr_t dma);
[[nodiscard]] int hcd_pools_create(usb_hcd *hcd);
void hcd_pools_destroy(usb_hcd *hcd);
[[nodiscard]] int usb_hcd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_mask gfp);
void usb_hcd_unmap_urb_for_dma(usb_hcd *hcd, urb *u);

/* Root-hub PHYs: none exist in this system, so every operation does nothing. */
struct usb_roothub_phy_table {
	void *(*alloc)(device *dev);
	int (*init)(void *phys);
	void (*exit)(void *phys);
	int (*set_mode)(void *phys, int mode);
	int (*calibrate)(void *phys);
	int (*power_on)(void *phys);
	void (*power_off)(void *phys);
	int (*suspend)(void *phys);
	int (*resume)(void *phys);
	void *(*alloc_usb3)(device *dev);
};
extern const usb_roothub_phy_table usb_roothub_phy_ops;
}
