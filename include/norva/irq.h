/*
 * Interrupt descriptors, controller records and flow handlers. Every
 * interrupt number the kernel knows has one irq_desc; a controller is an
 * irq_chip, a table of operations on an irq_data; a flow handler runs one
 * event of a line through its controller and its actions.
 *
 * The descriptor "lock" is external interrupts off plus the preemption
 * count (one processor): irq_desc_lock()/irq_desc_unlock().
 */
#pragma once

#include <norva/kobject.h>
#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/rcupdate.h>
#include <norva/types.h>
#include <norva/wait.h>

struct irq_desc;
struct irq_domain;
struct irq_action;
struct module;

/* Trigger types (low four bits of the status and the common state). */
#define IRQ_TYPE_NONE         0x0u
#define IRQ_TYPE_EDGE_RISING  0x1u
#define IRQ_TYPE_EDGE_FALLING 0x2u
#define IRQ_TYPE_EDGE_BOTH    0x3u
#define IRQ_TYPE_LEVEL_HIGH   0x4u
#define IRQ_TYPE_LEVEL_LOW    0x8u
#define IRQ_TYPE_LEVEL_MASK   0xcu
#define IRQ_TYPE_SENSE_MASK   0xfu

/* Status ("settings") bits of a descriptor. */
#define IRQ_LEVEL               0x100u
#define IRQ_PER_CPU             0x200u
#define IRQ_NOPROBE             0x400u
#define IRQ_NOREQUEST           0x800u
#define IRQ_NOAUTOEN            0x1000u
#define IRQ_NO_BALANCING        0x2000u
#define IRQ_NESTED_THREAD       0x8000u
#define IRQ_NOTHREAD            0x10000u
#define IRQ_PER_CPU_DEVID       0x20000u
#define IRQ_IS_POLLED           0x40000u
#define IRQ_DISABLE_UNLAZY      0x80000u
#define IRQ_HIDDEN              0x100000u
#define IRQ_NO_DEBUG            0x200000u
#define IRQ_STATUS_CHANGEABLE   0x1fbf0fu
#define IRQ_STATUS_SHOW_IN_PROC 0x400000u /* core-computed: a real, visible action */

/* Internal state bits of a descriptor. */
#define IRQS_AUTODETECT   0x1u
#define IRQS_SPURIOUS_OFF 0x2u
#define IRQS_POLL_ACTIVE  0x8u
#define IRQS_ONESHOT      0x20u
#define IRQS_REPLAY       0x40u
#define IRQS_WAITING      0x80u
#define IRQS_PENDING      0x200u
#define IRQS_SUSPENDED    0x800u
#define IRQS_NMI          0x2000u
#define IRQS_SYSFS        0x4000u

/* Common state bits, shared with the controllers. */
#define IRQD_ACTIVATED        0x200u
#define IRQD_NO_BALANCING     0x400u
#define IRQD_PER_CPU          0x800u
#define IRQD_LEVEL            0x2000u
#define IRQD_WAKEUP_SET       0x4000u
#define IRQD_DISABLED         0x10000u
#define IRQD_MASKED           0x20000u
#define IRQD_IN_PROGRESS      0x40000u
#define IRQD_WAKEUP_ARMED     0x80000u
#define IRQD_STARTED          0x400000u
#define IRQD_TYPE_SET         0x2000000u
#define IRQD_HANDLE_HARDIRQ   0x8000000u
#define IRQD_SUSPEND_ENABLED  0x20000000u
#define IRQD_RESEND_WHEN_BUSY 0x40000000u

/* Controller flags (irq_chip::flags). */
#define IRQCHIP_SET_TYPE_MASKED       0x1u
#define IRQCHIP_MASK_ON_SUSPEND       0x4u
#define IRQCHIP_SKIP_SET_WAKE         0x10u
#define IRQCHIP_ONESHOT_SAFE          0x20u
#define IRQCHIP_EOI_THREADED          0x40u
#define IRQCHIP_ENABLE_WAKEUP_SUSPEND 0x200u
#define IRQCHIP_IMMUTABLE             0x800u /* its callbacks are never replaced */

/* set_type results. */
#define IRQ_SET_MASK_OK        0
#define IRQ_SET_MASK_OK_NOCOPY 1
#define IRQ_SET_MASK_OK_DONE   2

/* The build's count of interrupt numbers and the start-up pre-allocation. */
#define NR_IRQS          512
#define NR_IRQS_PREALLOC 16

/* The binding of one interrupt to its controller. */
struct irq_data {
	u32 mask;
	u32 irq;
	u32 hwirq;
	irq_desc *common; /* the descriptor that holds the common state */
	const struct irq_chip *chip;
	irq_domain *domain;
	void *chip_data;
};

/* A controller's operations on one line; a null slot is "not provided". */
struct irq_chip {
	const char *name;
	u32 (*irq_startup)(irq_data *d);
	void (*irq_shutdown)(irq_data *d);
	void (*irq_enable)(irq_data *d);
	void (*irq_disable)(irq_data *d);
	void (*irq_ack)(irq_data *d);
	void (*irq_mask)(irq_data *d);
	void (*irq_mask_ack)(irq_data *d);
	void (*irq_unmask)(irq_data *d);
	void (*irq_eoi)(irq_data *d);
	int (*irq_set_affinity)(irq_data *d, const void *mask, bool force);
	void *unused_11;
	int (*irq_retrigger)(irq_data *d);
	int (*irq_set_type)(irq_data *d, u32 type);
	int (*irq_set_wake)(irq_data *d, u32 on);
	void (*irq_bus_lock)(irq_data *d);
	void (*irq_bus_sync_unlock)(irq_data *d);
	void *unused_17_21[5];
	int (*irq_request_resources)(irq_data *d);
	void (*irq_release_resources)(irq_data *d);
	void *unused_24_25[2];
	int (*irq_get_state)(irq_data *d, u32 which, bool *state);
	int (*irq_set_state)(irq_data *d, u32 which, bool state);
	void *unused_28_30[3];
	int (*irq_nmi_setup)(irq_data *d);
	void (*irq_nmi_teardown)(irq_data *d);
	void *unused_33;
	u32 flags;
};
static_assert(__builtin_offsetof(irq_chip, irq_retrigger) == 12 * sizeof(void *));
static_assert(__builtin_offsetof(irq_chip, irq_request_resources) == 22 * sizeof(void *));
static_assert(__builtin_offsetof(irq_chip, irq_nmi_setup) == 31 * sizeof(void *));
static_assert(__builtin_offsetof(irq_chip, flags) == 34 * sizeof(void *));

typedef void (*irq_flow_handler_t)(irq_desc *desc);

/* A handler's result bits. */
enum irqreturn : int {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
};
typedef int irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *cookie);

struct irq_desc {
	u32 common_state;
	void *handler_data;
	void *msi_desc; /* always null: no message-signalled interrupts */
	irq_data data;
	u32 *stats; /* the event counter of the one processor */
	irq_flow_handler_t handle_irq;
	irq_action *action;
	u32 status;
	u32 istate;
	u32 depth;
	u32 wake_depth;
	u32 tot_count;
	u32 last_unhandled;
	u32 irq_count;
	u32 irqs_unhandled;
	atomic_t threads_handled;
	u32 threads_handled_last;
	void *percpu_enabled;
	u32 threads_oneshot;
	atomic_t threads_active;
	waitqueue_head wait_for_threads; /* woken when threads_active drops to 0 */
	void *proc_dir;
	atomic_t refcount;
	rcu_callback rcu;
	u32 stat_single; /* storage of the per-CPU counter on this one processor */
	module *owner;
	const char *name;
	kobject kobj; /* the /sys/kernel/irq directory, while IRQS_SYSFS is set */
};

static inline irq_desc *irq_data_to_desc(irq_data *d)
{
	return d->common;
}
static inline u32 irq_desc_get_state(const irq_desc *desc)
{
	return desc->common_state;
}
static inline u32 irqd_get_trigger_type(const irq_data *d)
{
	return d->common->common_state & IRQ_TYPE_SENSE_MASK;
}
static inline bool irqd_irq_disabled(const irq_data *d)
{
	return d->common->common_state & IRQD_DISABLED;
}
static inline bool irqd_irq_masked(const irq_data *d)
{
	return d->common->common_state & IRQD_MASKED;
}
static inline void *irq_data_get_irq_chip_data(irq_data *d)
{
	return d->chip_data;
}

extern "C" {
extern const irq_chip no_irq_chip;

/* The boot options "noirqdebug", "irqfixup" and "irqpoll". */
int irq_option_noirqdebug(char *value);
/* "threadirqs" (early): handlers that allow it run in their threads. */
int irq_option_threadirqs(char *value);
extern bool irq_forced_threading;
/* "irqhandler.duration_warn_us=": handlers running longer are reported (0: not timed). */
int irq_option_duration_warn_us(char *value);
extern u64 irq_duration_warn_us;
int irq_option_irqfixup(char *value);
int irq_option_irqpoll(char *value);

/* Descriptor store. */
irq_desc *irq_desc_lookup(unsigned irq);
/* The descriptor of the lowest number at or after *irq, which it sets; null when none. */
irq_desc *irq_desc_next(unsigned *irq);
/* Start-up: the /proc/irq directory and every existing line with a real controller. */
void irq_proc_setup(void);
irq_data *irq_data_lookup(unsigned irq);
unsigned irq_get_nr_descriptors(void);
[[nodiscard]] int irq_alloc_desc_range(int irq, unsigned from, unsigned count, int node,
				       module *owner, const void *affinity);
void irq_free_desc_range(unsigned from, unsigned count);
/* Start-up: pre-allocates the first numbers and prints the sizes. */
[[nodiscard]] int early_irq_init(void);

/* Dispatch. */
[[nodiscard]] int irq_desc_run_flow(irq_desc *desc);
[[nodiscard]] int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq);
[[nodiscard]] int generic_handle_irq_safe(unsigned irq);
void handle_unbound_irq(irq_desc *desc);
irqreturn_t irq_handle_actions(irq_desc *desc);
irqreturn_t irq_run_event(irq_desc *desc);
irq_desc *irq_desc_get_locked(unsigned irq, unsigned long *flags, bool bus_lock);
void irq_desc_put_locked(irq_desc *desc, unsigned long flags, bool bus_lock);
unsigned long irq_desc_lock(irq_desc *desc);
void irq_desc_unlock(irq_desc *desc, unsigned long flags);

/* Controller binding. */
[[nodiscard]] int irq_bind_chip(unsigned irq, const irq_chip *chip);
[[nodiscard]] int irq_bind_handler_data(unsigned irq, void *data);
[[nodiscard]] int irq_set_chip_data(unsigned irq, void *data);
[[nodiscard]] int irq_set_trigger_type(unsigned irq, u32 type);
void irq_set_chip_and_handler_name(unsigned irq, const irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
void irq_install_flow(unsigned irq, irq_flow_handler_t handle, bool is_chained, const char *name);
void irq_set_chained_handler_with_data(unsigned irq, irq_flow_handler_t handle, void *data);
void irq_modify_status(unsigned irq, u32 clear, u32 set);

/* Flow handlers. */
void handle_simple_irq(irq_desc *desc);
void handle_level_flow(irq_desc *desc);

/* State operations (under the descriptor lock). */
[[nodiscard]] int irq_line_startup(irq_desc *desc, bool resend, bool force);
void irq_line_shutdown(irq_desc *desc);
void irq_line_deactivate(irq_desc *desc);
void irq_line_enable(irq_desc *desc);
void irq_line_disable(irq_desc *desc);
void irq_line_mask(irq_desc *desc);
/* Masks (and ends where needed) every line in use, before entering a new kernel. */
void irq_mask_all_for_kexec(void);
void irq_line_unmask(irq_desc *desc);
void irq_line_mask_ack(irq_desc *desc);
[[nodiscard]] int irq_line_resend(irq_desc *desc, bool inject);
[[nodiscard]] int irq_apply_trigger(irq_desc *desc, u32 type);
bool irq_event_can_run(irq_desc *desc);

/* Spurious accounting, called by the event core after the actions ran. */
void irq_account_event(irq_desc *desc, irqreturn_t result);
}

/* The event counter of the one processor. */
static inline u32 irq_desc_count(const irq_desc *desc)
{
	return *desc->stats;
}
