/*
 * The serial core: one terminal driver for all lines of a UART driver,
 * every terminal operation in terms of the port operations. Each line has
 * a 4096-byte transmit FIFO (a page used as a power-of-two ring), its
 * modem-control outputs, flow control, settings and baud-rate choice,
 * the serial requests with RS-485 configuration, the /proc/tty/driver
 * text, power states and the "serial-base" bus with runtime power
 * management. No UART in this system registers with it.
 */
#include <norva/capability.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/gpio_consumer.h>
#include <norva/init.h>
#include <norva/irq.h>
#include <norva/jiffies.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/timer.h>
#include <norva/wait.h>
#include <norva/seq_file.h>
#include <norva/serial_core.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "../tty_internal.h"

namespace
{

// Flag bits that check_rs485 accepts besides the address and RS-422 flags it names one by one; a
// bit outside both sets fails with -EINVAL.
constexpr u32 RS485_FLAGS_KNOWN = 0x037;
// Upper bound for both RTS delays: uart_sanitize_serial_rs485 turns a request of 250 ms into 100
// ms instead of refusing it.
constexpr u32 RS485_RTS_DELAY_MAX_MS = 100;
// The input-flag bits whose change makes uart_set_termios reprogram the port. The wider mask
// applies to ports with UPF_SOFT_FLOW, where the start and stop characters are compared as well.
constexpr u32 IFLAG_RELEVANT = 0x1f, IFLAG_RELEVANT_SOFT = 0xe1f;
constexpr u32 B9600 = 13;
// Settings a new line starts with. The speed code in here has to agree with the 9600 that
// uart_driver_register writes into c_ispeed and c_ospeed.
constexpr u32 UART_CFLAG = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
static_assert(UART_CFLAG == 0xcb0d);
// Turns a running counter into a ring slot: counter 4097 & 4095 is slot 1. This works only while
// the FIFO size is a power of two.
constexpr u32 FIFO_MASK = UART_FIFO_SIZE - 1;
// A marker, not a duration. uart_fill_info and uart_set_info pass it through unscaled, while other
// closing_wait values are divided or multiplied by 10.
constexpr unsigned CLOSING_WAIT_NONE = 0xffff;

// Serialises attach and detach and guards the serial_ctrls list with its port counts. It is the
// outer lock: uart_port_detach takes a line's port_mutex inside it, so taking them the other way
// round could deadlock.
DEFINE_MUTEX(port_mutex_global);

/*
 * The serial-base bus: a controller device per parent device and
 * controller number, a port device below it per attached port. Both run
 * under runtime power management; a port device autosuspends 500 ms after
 * its last transmission and holds off suspending while data waits.
 */
const device_type serial_ctrl_type = {.name = "ctrl"};
const device_type serial_port_type = {.name = "port"};

// One controller on the bus, shared by the ports that have the same parent device and ctrl_id.
// Memory belongs to the device reference count and is freed by release_ctrl, not by a direct kfree
// once device_initialize has run.
struct serial_ctrl_device {
	device dev;
	list_head link;
	device *parent;
	u32 ctrl_id;
	// Number of attached ports using this controller; ctrl_put unregisters the device when it
	// falls to zero.
	int ports;
};

/* A port's device on the bus: its port and whether transmission is enabled. */
struct serial_port_device {
	device dev;
	uart_port_record *port;
	// Changed under the port lock by serial_base_tx_enable and serial_base_tx_disable. While it is
	// false the runtime callbacks do not start the transmitter, and waiting data does not hold off
	// a suspend.
	bool tx_enabled;
};

serial_port_device *port_device_of(device *dev)
{
	return record_of(dev, serial_port_device, dev);
}

// Controllers now in use, searched by ctrl_get; reached with port_mutex_global held.
LIST_HEAD(serial_ctrls);
// Set once the bus and both its drivers are registered. Until then port_device_add makes no device
// and reports success, and such a port transmits without runtime power management.
bool serial_base_ready;

// Pairs a device with its driver by comparing the device type's address and then the first four
// letters of the driver name. A device of another type matches nothing.
int serial_base_match(device *dev, const driver *drv)
{
	if (dev->type == &serial_ctrl_type)
		return !KLIBC(strncmp)(drv->name, "ctrl", 4);
	if (dev->type == &serial_port_type)
		return !KLIBC(strncmp)(drv->name, "port", 4);
	return 0;
}

int serial_ctrl_probe(device *dev)
{
	pm_runtime_enable(dev);
	return 0;
}

void serial_ctrl_remove(device *dev)
{
	pm_runtime_disable_with_check(dev, true);
}

// The autosuspend delay and mode are set before runtime power management is enabled, so that the
// first idle period already gets the 500 ms delay. serial_port_remove undoes this in reverse.
int serial_port_probe(device *dev)
{
	pm_runtime_set_autosuspend_delay(dev, 500);
	pm_runtime_set_use_autosuspend(dev, true);
	pm_runtime_enable(dev);
	return 0;
}

void serial_port_remove(device *dev)
{
	pm_runtime_set_use_autosuspend(dev, false);
	pm_runtime_disable_with_check(dev, true);
}

bool port_busy(uart_port_record *p);

/* Data still waiting keeps the port awake: transmission restarts instead. */
int serial_port_runtime_suspend(device *dev)
{
	serial_port_device *pd = port_device_of(dev);
	uart_port_record *p = pd->port;
	// With no port, a dead port or runtime management disabled there is nothing to keep awake for,
	// so the suspend may go ahead without touching the hardware operations.
	if (!p || (p->flags & UPF_DEAD) || pm_rt_disabled(dev))
		return 0;
	// The port lock makes the test and the restart one step against writers, which fill the FIFO
	// under the same lock.
	unsigned long irq = spin_lock_irqsave_flags(&p->lock);
	bool busy = pd->tx_enabled && port_busy(p);
	if (busy)
		p->ops->tx_start(p);
	spin_unlock_irqrestore(&p->lock, irq);
	if (!busy)
		return 0;
	// Restarts the 500 ms idle period; the -EBUSY then refuses this suspend, leaving a later one
	// to try again once the data has drained.
	pm_runtime_mark_busy(dev);
	return -EBUSY;
}

// Completes what kick_tx left undone: data queued while the device slept was not started there, so
// it is started here if the line's gate is open and nothing stops it. The idle period then begins
// anew.
int serial_port_runtime_resume(device *dev)
{
	serial_port_device *pd = port_device_of(dev);
	uart_port_record *p = pd->port;
	if (p) {
		unsigned long irq = spin_lock_irqsave_flags(&p->lock);
		if (pd->tx_enabled && port_busy(p))
			p->ops->tx_start(p);
		spin_unlock_irqrestore(&p->lock, irq);
	}
	pm_runtime_mark_busy(dev);
	return 0;
}

const dev_pm_operations serial_port_pm = {.runtime_suspend = serial_port_runtime_suspend,
					  .runtime_resume = serial_port_runtime_resume};

const bus_type serial_base_bus = {.name = "serial-base", .match = serial_base_match};
driver serial_ctrl_driver = {.name = "ctrl",
			     .bus = &serial_base_bus,
			     .probe = serial_ctrl_probe,
			     .remove = serial_ctrl_remove};
driver serial_port_driver = {.name = "port",
			     .bus = &serial_base_bus,
			     .probe = serial_port_probe,
			     .remove = serial_port_remove,
			     .pm = &serial_port_pm};

// Runs when the last reference to the controller device is dropped, which may be later than
// ctrl_put if someone else still holds one.
void release_ctrl(device *dev)
{
	kfree(record_of(dev, serial_ctrl_device, dev));
}

void release_port_dev(device *dev)
{
	kfree(port_device_of(dev));
}

/* The controller device of (parent, id), made on first use; under the global port mutex. */
serial_ctrl_device *ctrl_get(device *parent, u32 id)
{
	serial_ctrl_device *c;
	list_for_each_entry(c, &serial_ctrls, link) if (c->parent == parent && c->ctrl_id == id)
	{
		// A controller already on the list is shared: the second port with the same parent and id
		// raises the count from 1 to 2 and no new device is made.
		c->ports++;
		return c;
	}
	c = static_cast<serial_ctrl_device *>(kzalloc(sizeof(*c), GFP_KERNEL));
	if (!c)
		return nullptr;
	// From here on the record is reference counted, so the failure path below uses put_device,
	// which frees it through release_ctrl.
	device_initialize(&c->dev);
	c->dev.parent = parent;
	c->dev.type = &serial_ctrl_type;
	c->dev.bus = &serial_base_bus;
	c->dev.release = release_ctrl;
	c->parent = parent;
	c->ctrl_id = id;
	c->ports = 1;
	if (dev_set_name(&c->dev, "%s:%u", parent ? dev_name(parent) : "serial", id) ||
	    device_add(&c->dev)) {
		put_device(&c->dev);
		return nullptr;
	}
	// Listed only after device_add succeeded; a failed controller therefore needs no unlinking and
	// cannot be found by a later lookup.
	list_add(&c->link, &serial_ctrls);
	return c;
}

// Gives back one port's use of the controller, under port_mutex_global. The record is unlinked
// before device_unregister, since that call may free it.
void ctrl_put(serial_ctrl_device *c)
{
	if (--c->ports)
		return;
	list_del(&c->link);
	device_unregister(&c->dev);
}

/* The port's device on the bus, below its controller's. */
int port_device_add(uart_port_record *p)
{
	// Success without a device: port_dev stays null, and kick_tx, base_port_startup and
	// port_device_remove each test for that.
	if (!serial_base_ready)
		return 0;
	serial_ctrl_device *c = ctrl_get(p->dev, p->ctrl_id);
	if (!c)
		return -ENOMEM;
	auto *pd =
	    static_cast<serial_port_device *>(kzalloc(sizeof(serial_port_device), GFP_KERNEL));
	if (!pd) {
		ctrl_put(c);
		return -ENOMEM;
	}
	// Set before device_add, because the driver may bind there and the runtime callbacks read the
	// port from this field.
	pd->port = p;
	device *dev = &pd->dev;
	device_initialize(dev);
	dev->parent = &c->dev;
	dev->type = &serial_port_type;
	dev->bus = &serial_base_bus;
	dev->release = release_port_dev;
	// The name is the controller's name, a dot and the port id, so controller "serial:0" with port
	// 2 gives "serial:0.2".
	if (dev_set_name(dev, "%s.%u", dev_name(&c->dev), p->port_id) || device_add(dev)) {
		// Drops the initial reference, which frees the record through release_port_dev; the
		// controller's count taken above has to be returned separately.
		put_device(dev);
		ctrl_put(c);
		return -ENOMEM;
	}
	// Published last, so port_dev is either null or a fully added device.
	p->port_dev = dev;
	return 0;
}

// Reverses port_device_add, and does nothing for a port that has no device. The child goes first,
// then the controller's count, so the controller outlives its port device.
void port_device_remove(uart_port_record *p)
{
	device *dev = p->port_dev;
	if (!dev)
		return;
	// Read before device_unregister, after which the port device and its parent pointer may be
	// gone.
	auto *c = record_of(dev->parent, serial_ctrl_device, dev);
	p->port_dev = nullptr;
	device_unregister(dev);
	ctrl_put(c);
}

uart_line_state *state_of(tty *t)
{
	return static_cast<uart_line_state *>(t->driver_data);
}

/* The line's port with a reference taken under the port lock, or none. */
uart_port_record *port_ref(uart_line_state *s, unsigned long *irq) NO_THREAD_SAFETY_ANALYSIS
{
	uart_port_record *p = load_once(s->uart_port);
	if (!p)
		return nullptr;
	*irq = spin_lock_irqsave_flags(&p->lock);
	// The lock is still held, with interrupts off, when this returns. The caller must end with
	// port_unref and must not sleep or take the port lock again in between. When no port is
	// returned, irq is left unset and there is nothing to release.
	atomic_inc(&s->refcount);
	return p;
}

// Drops the reference and then the lock taken by port_ref. The count reaches zero only after
// uart_port_detach has dropped the one set at attach, so the wakeup is for the detach waiting on
// remove_wait.
void port_unref(uart_line_state *s, uart_port_record *p,
		unsigned long irq) NO_THREAD_SAFETY_ANALYSIS
{
	if (atomic_dec_and_test(&s->refcount))
		wake_up_all(&s->remove_wait);
	spin_unlock_irqrestore(&p->lock, irq);
}

// Both counters run freely and are masked only when a slot is addressed, so the unsigned
// difference stays right across a wrap: fifo_in 5 and fifo_out 0xffffffff give 6 bytes.
u32 fifo_used(const uart_line_state *s)
{
	return s->fifo_in - s->fifo_out;
}

// Zero when there is no FIFO page, which is what keeps uart_put_char from storing through a null
// pointer on a line that is shut down.
u32 fifo_room(const uart_line_state *s)
{
	return s->fifo ? UART_FIFO_SIZE - fifo_used(s) : 0;
}

// Two separate reasons hold transmission back: the terminal's own stop flags, if a terminal is
// bound, and the port's hw_stopped, set when CTS flow control finds CTS low. The port must be
// attached, as its state is followed unchecked.
bool tx_stopped(uart_port_record *p)
{
	tty *t = p->state->port.bound;
	return (t && (t->stopped || t->hw_stopped)) || p->hw_stopped;
}

/* A priority character, or FIFO data that nothing stops (port lock held). */
bool port_busy(uart_port_record *p)
{
	return p->x_char || (fifo_used(p->state) && !tx_stopped(p));
}

/*
 * Transmission starts when nothing stops it (called with the port lock
 * held). A port on the bus starts at once only while its device is awake;
 * a suspended one starts from its runtime resume.
 */
void kick_tx(uart_port_record *p)
{
	// Data stays in the FIFO when this returns early; uart_start or a CTS change seen by
	// apply_line_settings calls again later.
	if ((p->flags & UPF_DEAD) || tx_stopped(p))
		return;
	device *dev = p->port_dev;
	if (!dev) {
		p->ops->tx_start(p);
		return;
	}
	// The resume is asynchronous because the port lock is held with interrupts off and sleeping is
	// not allowed. The usage count taken here keeps the device from suspending meanwhile.
	int err = pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE | PM_RT_ASYNC);
	// -EINPROGRESS means a resume is already under way and counts as success. On other errors the
	// usage count is handed back at once, or the device could not suspend again.
	if (err < 0 && err != -EINPROGRESS) {
		pm_rt_usage_put(dev);
		return;
	}
	// A device still waking is skipped here; serial_port_runtime_resume starts the transmitter
	// once it is up.
	if (pm_rt_disabled(dev->parent) || dev->power.runtime_status == RPM_ACTIVE)
		p->ops->tx_start(p);
	// Restarts the idle period, then the call below balances the usage count taken for the resume
	// and arranges the autosuspend.
	pm_runtime_mark_busy(dev);
	(void)__pm_runtime_suspend(dev, PM_RT_TAKE_USAGE | PM_RT_ASYNC | PM_RT_AUTO);
}

/* The port's transmission gate on its bus device (started and stopped with the line). */
void base_port_startup(uart_port_record *p)
{
	if (p->port_dev)
		serial_base_tx_enable(p);
}

void base_port_shutdown(uart_port_record *p)
{
	if (p->port_dev)
		serial_base_tx_disable(p);
}

// Changes the cached modem outputs with the port lock held. A bit in both masks ends up set, since
// clear is applied first. The hardware is written only when the value changed and RS-485 is off;
// with RS-485 on the new value is just remembered.
void mctrl_update_locked(uart_port_record *p, unsigned set, unsigned clear)
{
	unsigned old = p->mctrl;
	p->mctrl = (old & ~clear) | set;
	if (old != p->mctrl && !(p->rs485.flags & RS485_ENABLED))
		p->ops->modem_out_set(p, p->mctrl);
}

// Hands the terminal settings to the driver and then brings the port's flow-control state in line
// with them. Passing a null old means there are no earlier settings to compare with, as at
// startup.
void apply_line_settings(tty *t, uart_line_state *s, const tty_termios *old)
{
	uart_port_record *p = s->uart_port;
	if (!p || !p->ops->settings_apply)
		return;
	// Called before the port lock is taken, so the driver's operation can take that lock itself.
	p->ops->settings_apply(p, &t->termios, old);
	unsigned long irq = spin_lock_irqsave_flags(&p->lock);
	if (t->termios.c_cflag & CRTSCTS)
		p->status |= UPSTAT_CTS_ENABLE;
	else
		p->status &= ~UPSTAT_CTS_ENABLE;
	if (t->termios.c_cflag & CLOCAL)
		p->status &= ~UPSTAT_DCD_ENABLE;
	else
		p->status |= UPSTAT_DCD_ENABLE;
	u8 was = p->hw_stopped;
	// Stopped means: CTS flow control is on, the hardware does not handle it by itself
	// (UPSTAT_AUTOCTS) and the CTS input is low now.
	p->hw_stopped = (p->status & UPSTAT_CTS_ENABLE) && !(p->status & UPSTAT_AUTOCTS) &&
			!(p->ops->modem_in_get(p) & TIOCM_CTS);
	// Acts only on a change. Turning CRTSCTS off while CTS is low moves hw_stopped from 1 to 0 and
	// restarts the transmitter, which otherwise would wait for a CTS change that no longer
	// matters. hw_stopped must already be updated, as kick_tx tests it.
	if (!was && p->hw_stopped)
		p->ops->tx_stop(p);
	else if (was && !p->hw_stopped)
		kick_tx(p);
	spin_unlock_irqrestore(&p->lock, irq);
}

// Powers the port, provides the FIFO and starts the hardware. Returns 0 on success, a negative
// error, or 1 when the port has no type, which callers treat as a line without usable hardware and
// not as a failure.
int hw_startup(tty *t, uart_line_state *s, bool init_hw)
{
	uart_port_record *p = s->uart_port;
	if (!p->type)
		return 1;
	uart_power_set(s, UART_PM_ON);
	if (!s->fifo) {
		// Allocated before taking the spinlock, since GFP_KERNEL may sleep. The FIFO is tested
		// again under the lock; if another caller has installed one, this page is still in the
		// local pointer and is freed below.
		auto *page = static_cast<u8 *>(kzalloc(UART_FIFO_SIZE, GFP_KERNEL));
		if (!page)
			return -ENOMEM;
		unsigned long irq = spin_lock_irqsave_flags(&p->lock);
		if (!s->fifo) {
			s->fifo = page;
			s->fifo_in = s->fifo_out = 0;
			page = nullptr;
		}
		spin_unlock_irqrestore(&p->lock, irq);
		kfree(page);
	}
	int err = p->ops->hw_start(p);
	if (err)
		return err;
	if (t) {
		// The hardware has been started by now, so the settings reach a running port.
		apply_line_settings(t, s, nullptr);
		// A speed of zero (B0) asks for a hung-up line, so DTR and RTS are not raised for it.
		if (init_hw && tty_termios_baud_rate(&t->termios))
			uart_mctrl_update(p, TIOCM_DTR | TIOCM_RTS, 0);
	}
	return 0;
}

// Starts the hardware unless the line is already initialised, then opens the transmission gate. It
// does not set TTY_PORT_INITIALIZED itself; that is left to the callers.
int line_startup(tty *t, uart_line_state *s, bool init_hw)
{
	int ret = 0;
	if (!(s->port.flags & TTY_PORT_INITIALIZED)) {
		ret = hw_startup(t, s, init_hw);
		// For an administrator a failed start becomes 1, so the line can still be opened and its
		// port parameters corrected through uart_set_info. The terminal is marked with
		// TTY_IO_ERROR either way.
		if (ret && capable(CAP_SYS_ADMIN))
			ret = 1;
		if (ret && t)
			tty_flag_set(t, TTY_IO_ERROR);
	}
	uart_port_record *p = s->uart_port;
	if (!p)
		return -EIO;
	base_port_startup(p);
	return ret;
}

// Takes the line down for hangup, detach, autoconfiguration and a change of port resources. It
// copes with a missing terminal and a missing port, and the initialised flag keeps hw_stop from
// running on a line that is not up.
void line_shutdown(tty *t, uart_line_state *s)
{
	uart_port_record *p = s->uart_port;
	// Set before delta_msr_wait is woken, so that a sleeper in wait_modem_change finds the error
	// flag and returns -EIO instead of sleeping again.
	if (t)
		tty_flag_set(t, TTY_IO_ERROR);
	if (p)
		base_port_shutdown(p);
	if (p && (s->port.flags & TTY_PORT_INITIALIZED)) {
		s->port.flags &= ~TTY_PORT_INITIALIZED;
		// HUPCL asks for the modem lines to drop when the line goes down; without a terminal there
		// is no setting to consult and they are dropped too.
		if (!t || (t->termios.c_cflag & HUPCL))
			uart_mctrl_update(p, 0, TIOCM_DTR | TIOCM_RTS);
		wake_up_all(&s->port.delta_msr_wait);
		p->ops->hw_stop(p);
	}
	/* Bit 1 of the port's internal flags is the suspended state. */
	s->port.flags &= ~2u;
	u8 *page = nullptr;
	if (p) {
		unsigned long irq = spin_lock_irqsave_flags(&p->lock);
		// The page is detached under the port lock and freed after it. Writers test s->fifo under
		// the same lock, so none can be storing into the page when it is freed.
		page = s->fifo;
		s->fifo = nullptr;
		spin_unlock_irqrestore(&p->lock, irq);
	} else {
		page = s->fifo;
		s->fifo = nullptr;
	}
	kfree(page);
}

/* ---- tty port operations ---- */

uart_line_state *line_of(tty_port *port)
{
	return record_of(port, uart_line_state, port);
}

bool port_carrier_raised(tty_port *port)
{
	uart_port_record *p = line_of(port)->uart_port;
	// A line without a port reports carrier, so an open does not wait for a signal that cannot
	// come.
	if (WARN_ON(!p))
		return true;
	unsigned long irq = spin_lock_irqsave_flags(&p->lock);
	// Modem interrupts are switched on before the inputs are read, so a carrier change just after
	// the reading still raises one.
	if (p->ops->modem_irq_enable)
		p->ops->modem_irq_enable(p);
	unsigned in = p->ops->modem_in_get(p);
	spin_unlock_irqrestore(&p->lock, irq);
	return in & TIOCM_CAR;
}

void port_dtr_rts(tty_port *port, bool raise)
{
	uart_port_record *p = line_of(port)->uart_port;
	if (!p)
		return;
	if (raise)
		uart_mctrl_update(p, TIOCM_DTR | TIOCM_RTS, 0);
	else
		uart_mctrl_update(p, 0, TIOCM_DTR | TIOCM_RTS);
}

// Shuts the line down on behalf of the terminal port layer. Reception is stopped first, then the
// transmission gate is closed and modem waiters are woken before the hardware stops; the FIFO page
// goes next and power last, since the earlier steps still use the hardware.
void port_shutdown(tty_port *port)
{
	uart_line_state *s = line_of(port);
	uart_port_record *p = s->uart_port;
	if (!p) {
		_printk(KERN_WARNING "detached port still initialized!\n");
		WARN_ON(true);
		return;
	}
	unsigned long irq = spin_lock_irqsave_flags(&p->lock);
	p->ops->rx_stop(p);
	spin_unlock_irqrestore(&p->lock, irq);
	base_port_shutdown(p);
	wake_up_all(&port->delta_msr_wait);
	p->ops->hw_stop(p);
	port->flags &= ~2u;
	irq = spin_lock_irqsave_flags(&p->lock);
	u8 *page = s->fifo;
	s->fifo = nullptr;
	spin_unlock_irqrestore(&p->lock, irq);
	kfree(page);
	uart_power_set(s, UART_PM_OFF);
}

// Starts the line for an open. A dead port is refused with -ENXIO, which keeps new opens out while
// uart_port_detach is at work.
int port_activate(tty_port *port, tty *t)
{
	uart_line_state *s = line_of(port);
	uart_port_record *p = s->uart_port;
	if (!p || (p->flags & UPF_DEAD))
		return -ENXIO;
	int ret = line_startup(t, s, false);
	// A positive result is not plain success, so the initialised flag is set here for it;
	// uart_open later turns the positive value into 0 for the user.
	if (ret > 0)
		port->flags |= TTY_PORT_INITIALIZED;
	return ret;
}

/* ---- terminal operations ---- */

int uart_install(tty_driver *d, tty *t)
{
	auto *drv = static_cast<uart_driver_record *>(d->driver_state);
	uart_line_state *s = &drv->state[t->index];
	t->driver_data = s;
	t->port = &s->port;
	return tty_standard_install(d, t);
}

int uart_open(tty *t, file *f)
{
	int ret = tty_port_open(&state_of(t)->port, t, f);
	return ret > 0 ? 0 : ret;
}

// Without driver_data the terminal was not bound to a line by uart_install, so only the open count
// is taken back and no shutdown is attempted.
void uart_close(tty *t, file *f)
{
	uart_line_state *s = state_of(t);
	if (!s) {
		tty_port *port = t->port;
		unsigned long irq = spin_lock_irqsave_flags(&port->lock);
		--port->count;
		spin_unlock_irqrestore(&port->lock, irq);
		return;
	}
	tty_port_close(&s->port, t, f);
}

// Copies as much as fits and returns that number, which may be short or 0. With 4090 bytes queued,
// a write of 10 stores 6 and returns 6. The copy and the start happen under one hold of the port
// lock.
ssize_t uart_write(tty *t, const u8 *buf, size_t count)
{
	uart_line_state *s = state_of(t);
	if (WARN_ON(!s))
		return -EL3HLT;
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p || !s->fifo) {
		// The port can exist while the FIFO does not, as after a shutdown; the lock and reference
		// from port_ref still have to be given back.
		if (p)
			port_unref(s, p, irq);
		return 0;
	}
	size_t done = 0;
	while (done < count && fifo_room(s)) {
		s->fifo[s->fifo_in & FIFO_MASK] = buf[done++];
		s->fifo_in++;
	}
	kick_tx(p);
	port_unref(s, p, irq);
	return ssize_t(done);
}

// Queues one byte without starting the transmitter; uart_start, also installed as flush_chars,
// does that afterwards. Returns 0 when the byte did not fit.
int uart_put_char(tty *t, u8 ch)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p)
		return 0;
	int stored = 0;
	if (fifo_room(s)) {
		s->fifo[s->fifo_in & FIFO_MASK] = ch;
		s->fifo_in++;
		stored = 1;
	}
	port_unref(s, p, irq);
	return stored;
}

void uart_start(tty *t)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	if (uart_port_record *p = port_ref(s, &irq)) {
		kick_tx(p);
		port_unref(s, p, irq);
	}
}

unsigned uart_write_room(tty *t)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	// When no port is attached this value was read without the lock, and the return below discards
	// it.
	unsigned room = fifo_room(s);
	if (p)
		port_unref(s, p, irq);
	return p ? room : 0;
}

unsigned uart_chars_in_buffer(tty *t)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	unsigned used = s->fifo ? fifo_used(s) : 0;
	if (p)
		port_unref(s, p, irq);
	return p ? used : 0;
}

// Throws away what has not yet been taken from the FIFO and lets the driver drop what it has under
// way through tx_flush.
void uart_flush_buffer(tty *t)
{
	uart_line_state *s = state_of(t);
	if (WARN_ON(!s))
		return;
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p)
		return;
	s->fifo_in = s->fifo_out = 0;
	if (p->ops->tx_flush)
		p->ops->tx_flush(p);
	port_unref(s, p, irq);
	// Called after the lock is released, because a woken writer may come straight back into
	// uart_write, which takes the port lock.
	tty_writers_wake(t);
}

// Sends a flow-control character ahead of the queued data, through the driver's xchar_send if it
// has one and through x_char otherwise.
void uart_send_xchar(tty *t, u8 ch)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p)
		return;
	if (p->ops->xchar_send) {
		p->ops->xchar_send(p, ch);
	} else {
		p->x_char = ch;
		// Starts the transmitter directly, not through kick_tx, whose stop test would hold the
		// character back: XON and XOFF have to go out even when data is stopped. A zero character
		// only clears a pending one.
		if (ch && !(p->flags & UPF_DEAD))
			p->ops->tx_start(p);
	}
	port_unref(s, p, irq);
}

// Asks the other side to pause or resume. What the port's status says the hardware can do is left
// to the driver; the rest is done here with the RTS output and the stop or start character.
void throttle_common(tty *t, bool throttle)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p)
		return;
	u32 mask = UPSTAT_SYNC_FIFO;
	if (t->termios.c_iflag & IXOFF)
		mask |= UPSTAT_AUTOXOFF;
	if (t->termios.c_cflag & CRTSCTS)
		mask |= UPSTAT_AUTORTS;
	if (p->status & mask) {
		if (throttle && p->ops->rx_throttle)
			p->ops->rx_throttle(p);
		else if (!throttle && p->ops->rx_unthrottle)
			p->ops->rx_unthrottle(p);
		// Leaves what the hardware does not cover. With IXOFF and CRTSCTS both on and only
		// UPSTAT_AUTORTS in the status, the driver throttles RTS and UPSTAT_AUTOXOFF remains, so
		// the stop character is still sent below.
		mask &= ~p->status;
	}
	// Released before the steps below, since uart_mctrl_update and uart_send_xchar both take the
	// port lock themselves.
	port_unref(s, p, irq);
	if (mask & UPSTAT_AUTORTS)
		uart_mctrl_update(p, throttle ? 0 : TIOCM_RTS, throttle ? TIOCM_RTS : 0);
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(t, throttle ? t->termios.c_cc[VSTOP] : t->termios.c_cc[VSTART]);
}

void uart_throttle(tty *t)
{
	throttle_common(t, true);
}

void uart_unthrottle(tty *t)
{
	throttle_common(t, false);
}

void uart_stop(tty *t)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	if (uart_port_record *p = port_ref(s, &irq)) {
		p->ops->tx_stop(p);
		port_unref(s, p, irq);
	}
}

// Drops the line whatever its open count, under port_mutex. The count goes to zero and blocked
// openers and modem waiters are woken so they can see the change. A line that is not active is
// left as it is.
void uart_hangup(tty *t)
{
	uart_line_state *s = state_of(t);
	tty_port *port = &s->port;
	if (!s->uart_port) {
		_printk(KERN_WARNING "hangup of detached port!\n");
		WARN_ON(true);
		return;
	}
	mutex_lock(&port->port_mutex);
	if (port->flags & TTY_PORT_ACTIVE) {
		uart_flush_buffer(t);
		line_shutdown(t, s);
		unsigned long irq = spin_lock_irqsave_flags(&port->lock);
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, irq);
		port->flags &= ~TTY_PORT_ACTIVE;
		uart_power_set(s, UART_PM_OFF);
		wake_up_all(&port->open_wait);
		wake_up_all(&port->delta_msr_wait);
	}
	mutex_unlock(&port->port_mutex);
}

// Sets or ends a break. port_mutex is held so the line cannot be shut down during the call, and a
// port without a type is skipped but still reports success.
int uart_break_ctl(tty *t, int state)
{
	uart_line_state *s = state_of(t);
	uart_port_record *p = s->uart_port;
	if (!p || tty_flag_test(t, TTY_IO_ERROR))
		return -EIO;
	mutex_lock(&s->port.port_mutex);
	if (p->type)
		p->ops->break_set(p, state);
	mutex_unlock(&s->port.port_mutex);
	return 0;
}

// Reprograms the port when something that matters to it changed, and handles the move to or from
// speed zero, which drops or raises the modem outputs.
void uart_set_termios(tty *t, const tty_termios *old)
{
	uart_line_state *s = state_of(t);
	uart_port_record *p = s->uart_port;
	if (!p || tty_flag_test(t, TTY_IO_ERROR))
		return;
	u32 iflag_mask = (p->flags & UPF_SOFT_FLOW) ? IFLAG_RELEVANT_SOFT : IFLAG_RELEVANT;
	// Kept from before apply_line_settings, which passes the settings to the driver and may see
	// them altered by uart_pick_baud_rate; the speed-zero tests below need the value as requested.
	u32 cflag = t->termios.c_cflag;
	bool same = old && cflag == old->c_cflag && t->termios.c_ispeed == old->c_ispeed &&
		    t->termios.c_ospeed == old->c_ospeed &&
		    !((t->termios.c_iflag ^ old->c_iflag) & iflag_mask) &&
		    (!(p->flags & UPF_SOFT_FLOW) || (t->termios.c_cc[VSTART] == old->c_cc[VSTART] &&
						     t->termios.c_cc[VSTOP] == old->c_cc[VSTOP]));
	if (same)
		return;
	mutex_lock(&s->port.port_mutex);
	apply_line_settings(t, s, old);
	mutex_unlock(&s->port.port_mutex);
	u32 old_cflag = old ? old->c_cflag : 0;
	// From a speed to zero hangs up by dropping DTR and RTS. The opposite move raises DTR, and RTS
	// too unless CRTSCTS is on and the terminal is throttled, as RTS would then invite data the
	// reader has no room for.
	if ((old_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_mctrl_update(p, 0, TIOCM_DTR | TIOCM_RTS);
	} else if (!(old_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned set = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !tty_flag_test(t, TTY_THROTTLED))
			set |= TIOCM_RTS;
		uart_mctrl_update(p, set, 0);
	}
}

// Rounds down: at HZ = 100 a tick is 10,000,000 ns, so 21,400,000 ns gives 2 and anything below a
// tick gives 0. The caller replaces a zero with 1.
unsigned long ns_to_jiffies(u64 ns)
{
	return (unsigned long)(ns / (1000000000ull / HZ));
}

/* Polls the transmitter until it is empty, a signal, an I/O error or the timeout. */
void uart_wait_until_sent(tty *t, int timeout)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p)
		return;
	u32 frame = p->frame_time, fifosize = p->fifosize;
	bool usable = p->type && fifosize;
	bool cts = p->status & UPSTAT_CTS_ENABLE;
	// The values needed are copied out and the lock dropped, because the loop below sleeps.
	port_unref(s, p, irq);
	if (!usable)
		return;
	// Polls about five times per character time, but at least one tick and no longer than the
	// caller's timeout. At 115200 baud a ten-bit frame is about 86,805 ns, far below a tick, so
	// the interval is 1.
	unsigned long char_time = ns_to_jiffies(frame / 5);
	if (!char_time)
		char_time = 1;
	if (timeout && unsigned(timeout) < char_time)
		char_time = unsigned(timeout);
	// Time to drain a full hardware FIFO plus 20 ms. The multiplication is done in 64 bits, as a
	// slow speed with a large FIFO would overflow 32. A frame of 86,805 ns with 16 bytes gives
	// 21,388,880 ns, or 2 ticks at HZ = 100, and a limit of 4.
	unsigned long fill = ns_to_jiffies(u64(frame) * fifosize + 20000000);
	unsigned long limit = 2 * (fill ? fill : 1);
	// The limit replaces a missing or longer timeout unless CTS flow control is on. With it, the
	// other side may hold data back for any time, so the caller's value stands and 0 waits without
	// a deadline.
	if ((timeout == 0 || unsigned(timeout) > limit) && !cts)
		timeout = int(limit);
	unsigned long expire = jiffies + unsigned(timeout);
	while (!p->ops->tx_idle(p)) {
		(void)msleep_interruptible(unsigned(char_time * 1000 / HZ));
		if (signal_pending_check(get_current()) || tty_flag_test(t, TTY_IO_ERROR))
			break;
		if (timeout && time_after(jiffies, expire))
			break;
	}
}

/* Sleeps until one of the requested modem counters moved since the call began. */
int wait_modem_change(tty *t, uart_line_state *s, unsigned long arg)
{
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p)
		return -EIO;
	if (p->ops->modem_irq_enable)
		p->ops->modem_irq_enable(p);
	// The reference point for the comparisons below; changes from before the call do not count.
	uart_counters before = p->icount;
	port_unref(s, p, irq);
	wait_entry entry;
	init_wait_entry(&entry, 0);
	int ret;
	for (;;) {
		// The task is queued before the counters are read. A change between the reading and
		// schedule() then wakes it, where the opposite order could lose that wakeup.
		prepare_to_wait(&s->port.delta_msr_wait, &entry, TASK_INTERRUPTIBLE);
		p = port_ref(s, &irq);
		if (!p) {
			ret = -EIO;
			break;
		}
		uart_counters now = p->icount;
		port_unref(s, p, irq);
		// Compared for inequality, so a counter that wraps round still shows as changed. If arg
		// selects none of these four signals, only an error or a signal to the task ends the wait.
		if (((arg & TIOCM_RNG) && now.rng != before.rng) ||
		    ((arg & TIOCM_DSR) && now.dsr != before.dsr) ||
		    ((arg & TIOCM_CAR) && now.dcd != before.dcd) ||
		    ((arg & TIOCM_CTS) && now.cts != before.cts)) {
			ret = 0;
			break;
		}
		if (tty_flag_test(t, TTY_IO_ERROR)) {
			ret = -EIO;
			break;
		}
		if (signal_pending_check(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(&s->port.delta_msr_wait, &entry);
	return ret;
}

void uart_set_ldisc(tty *t)
{
	uart_line_state *s = state_of(t);
	uart_port_record *p = s->uart_port;
	if (p && p->ops->ldisc_changed && !tty_flag_test(t, TTY_IO_ERROR))
		p->ops->ldisc_changed(p, &t->termios);
}

int uart_tiocmget(tty *t)
{
	uart_line_state *s = state_of(t);
	uart_port_record *p = s->uart_port;
	if (!p || tty_flag_test(t, TTY_IO_ERROR))
		return -EIO;
	unsigned long irq = spin_lock_irqsave_flags(&p->lock);
	// Outputs come from the cached mctrl and inputs from the hardware, both under the port lock so
	// they belong to the same moment.
	int v = int(p->mctrl | p->ops->modem_in_get(p));
	spin_unlock_irqrestore(&p->lock, irq);
	return v;
}

int uart_tiocmset(tty *t, unsigned set, unsigned clear)
{
	uart_line_state *s = state_of(t);
	uart_port_record *p = s->uart_port;
	if (!p || tty_flag_test(t, TTY_IO_ERROR))
		return -EIO;
	uart_mctrl_update(p, set, clear);
	return 0;
}

int uart_get_icount(tty *t, void *out)
{
	uart_line_state *s = state_of(t);
	unsigned long irq;
	uart_port_record *p = port_ref(s, &irq);
	if (!p)
		return -EIO;
	// Copied as a whole under the lock, then unpacked without it, so the counters in one reply are
	// consistent with each other.
	uart_counters c = p->icount;
	port_unref(s, p, irq);
	uart_counter_info info = {};
	info.cts = c.cts;
	info.dsr = c.dsr;
	info.rng = c.rng;
	info.dcd = c.dcd;
	info.rx = c.rx;
	info.tx = c.tx;
	info.frame = c.frame;
	info.overrun = c.overrun;
	info.parity = c.parity;
	info.brk = c.brk;
	info.buf_overrun = c.buf_overrun;
	KLIBC(memcpy)(out, &info, sizeof(info));
	return 0;
}

int uart_get_serial(tty *t, void *out)
{
	uart_serial_info info = {};
	TRY(uart_fill_info(state_of(t), &info));
	KLIBC(memcpy)(out, &info, sizeof(info));
	return 0;
}

// Holds the terminal's settings lock for writing because uart_set_info may apply or start the line
// from t->termios. It is taken outside port_mutex, and that order has to stay.
int uart_set_serial(tty *t, void *in)
{
	uart_serial_info info;
	KLIBC(memcpy)(&info, in, sizeof(info));
	down_write(&t->termios_rwsem);
	int ret = uart_set_info(t, state_of(t), &info);
	up_write(&t->termios_rwsem);
	return ret;
}

int get_rs485(uart_port_record *p, unsigned long arg)
{
	unsigned long irq = spin_lock_irqsave_flags(&p->lock);
	// Snapshot under the spinlock, copied to user memory afterwards, because that copy may fault
	// and sleep.
	uart_rs485_config c = p->rs485;
	spin_unlock_irqrestore(&p->lock, irq);
	return _copy_to_user(reinterpret_cast<void *>(arg), &c, sizeof(c)) ? -EFAULT : 0;
}

// Refuses contradictory requests before they are adjusted: unknown flags, a receive or destination
// address flag without RS485_ADDRB, and a non-zero address whose own flag is missing. With
// addr_dest = 5 and no RS485_ADDR_DEST the result is -EINVAL.
int check_rs485(uart_port_record *p, const uart_rs485_config *c)
{
	u32 f = c->flags;
	if (f & ~(RS485_FLAGS_KNOWN | RS485_ADDRB | RS485_ADDR_RECV | RS485_ADDR_DEST |
		  RS485_MODE_RS422))
		return -EINVAL;
	if ((f & (RS485_ADDR_RECV | RS485_ADDR_DEST)) && !(f & RS485_ADDRB))
		return -EINVAL;
	if ((c->addr_recv && !(f & RS485_ADDR_RECV)) || (c->addr_dest && !(f & RS485_ADDR_DEST)))
		return -EINVAL;
	(void)p;
	return 0;
}

// Checks the request, trims it to what the port supports, applies it and returns the result to the
// caller, who can thus see what was changed.
int set_rs485(tty *t, uart_port_record *p, unsigned long arg)
{
	if (!(p->rs485_supported.flags & RS485_ENABLED))
		return -ENOTTY;
	uart_rs485_config c;
	if (_copy_from_user(&c, reinterpret_cast<const void *>(arg), sizeof(c)))
		return -EFAULT;
	TRY(check_rs485(p, &c));
	// Must come before the GPIO lines and the driver see the configuration, since it clears
	// unsupported flags and clamps the delays.
	uart_sanitize_serial_rs485(p, &c);
	/* The bus terminator and receive-during-transmit lines follow their flags. */
	(void)gpiod_set_value_cansleep(p->rs485_term_gpio, !!(c.flags & RS485_TERMINATE_BUS));
	(void)gpiod_set_value_cansleep(p->rs485_rx_during_tx_gpio,
				       !!(c.flags & RS485_RX_DURING_TX));
	// The GPIO calls above may sleep and so stay outside this lock.
	unsigned long irq = spin_lock_irqsave_flags(&p->lock);
	int ret = p->rs485_config ? p->rs485_config(p, &t->termios, &c) : 0;
	// The stored configuration is replaced only if the driver accepted the new one;
	// mctrl_update_locked reads it to decide whether to write the modem outputs.
	if (!ret)
		p->rs485 = c;
	spin_unlock_irqrestore(&p->lock, irq);
	if (ret)
		return ret;
	return _copy_to_user(reinterpret_cast<void *>(arg), &c, sizeof(c)) ? -EFAULT : 0;
}

// Handles the requests that need the line's state; others go to the driver's hw_ioctl, and
// -ENOIOCTLCMD reports that nobody took them.
int uart_ioctl(tty *t, unsigned cmd, unsigned long arg)
{
	uart_line_state *s = state_of(t);
	uart_port_record *p = s->uart_port;
	switch (cmd) {
	case 0x5453: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (mutex_lock_interruptible(&s->port.port_mutex))
			return -ERESTARTSYS;
		int ret = 0;
		// Opens plus openers still waiting must come to exactly one, the caller's own; probing the
		// hardware under another user would break that user's line.
		if (!p)
			ret = -EIO;
		else if (s->port.count + s->port.blocked_open != 1)
			ret = -EBUSY;
		else {
			line_shutdown(t, s);
			if (p->type && p->ops->resources_release)
				p->ops->resources_release(p);
			p->ops->autoconfig(p, (p->flags & UPF_AUTO_IRQ) ? 3 : 1);
			ret = line_startup(t, s, true);
			if (ret > 0)
				ret = 0;
		}
		mutex_unlock(&s->port.port_mutex);
		return ret;
	}
	case 0x545c:
		return wait_modem_change(t, s, arg);
	case 0x5459: {
		if (!p)
			return -EIO;
		unsigned v = p->ops->tx_idle(p);
		unsigned long irq = spin_lock_irqsave_flags(&p->lock);
		// The hardware may be empty while bytes still wait in software, so bit 0 is cleared then.
		// Data held back by flow control does not clear it.
		if (p->x_char || (fifo_used(s) && !tx_stopped(p)))
			v &= ~1u;
		spin_unlock_irqrestore(&p->lock, irq);
		int out = int(v);
		return _copy_to_user(reinterpret_cast<void *>(arg), &out, sizeof(out)) ? -EFAULT
										       : 0;
	}
	case 0x542e:
		return p ? get_rs485(p, arg) : -EIO;
	case 0x542f: {
		if (!p)
			return -EIO;
		// Keeps a shutdown or another configuration change out while the GPIO lines, driver and
		// stored copy are brought into step.
		mutex_lock(&s->port.port_mutex);
		int ret = set_rs485(t, p, arg);
		mutex_unlock(&s->port.port_mutex);
		return ret;
	}
	}
	if (p && p->ops->hw_ioctl)
		return p->ops->hw_ioctl(p, cmd, arg);
	return -ENOIOCTLCMD;
}

// Builds the list of active signals. Each name begins with a bar and the first bar becomes a
// space: RTS and DTR give "|RTS|DTR" and then " RTS|DTR". With no bit set the string stays empty.
void signal_part(char *buf, size_t size, unsigned mctrl)
{
	static const struct {
		unsigned bit;
		const char *name;
	} names[] = {{TIOCM_RTS, "|RTS"}, {TIOCM_CTS, "|CTS"}, {TIOCM_DTR, "|DTR"},
		     {TIOCM_DSR, "|DSR"}, {TIOCM_CAR, "|CD"},  {TIOCM_RNG, "|RI"}};
	buf[0] = 0;
	for (const auto &n : names)
		if (mctrl & n.bit)
			KLIBC(strlcat)(buf, n.name, size);
	if (buf[0])
		buf[0] = ' ';
}

// Prints one attached port, with port_mutex held by uart_proc_show so the port cannot be detached
// meanwhile. Counters and signals appear only for an administrator and a port that has a type.
void proc_line(seq_file *m, uart_line_state *s)
{
	uart_port_record *p = s->uart_port;
	const char *type = p->ops->type_name ? p->ops->type_name(p) : nullptr;
	seq_printf(m, "%u: uart:%s", p->line, type ? type : "unknown");
	switch (p->iotype) {
	case UPIO_PORT:
		seq_printf(m, " I/O:0x%lx", (unsigned long)p->iobase);
		break;
	case UPIO_HUB6:
		seq_printf(m, " I/O:0x%lx, offset 0x%x", (unsigned long)p->iobase,
			   unsigned(p->hub6));
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32BE:
	case UPIO_MEM16: {
		const char *width = (p->iotype == UPIO_MEM32 || p->iotype == UPIO_MEM32BE) ? "32"
				    : p->iotype == UPIO_MEM16                              ? "16"
											   : "";
		seq_printf(m, " MMIO%s:0x%08x", width, unsigned(p->mapbase));
		break;
	}
	}
	seq_printf(m, " irq:%u", p->irq);
	if (p->type && capable(CAP_SYS_ADMIN)) {
		// The port is powered for the reading of its modem inputs and put back to its former state
		// afterwards, so looking at the file does not leave an idle port switched on.
		int old = s->pm_state;
		uart_power_set(s, UART_PM_ON);
		unsigned long irq = spin_lock_irqsave_flags(&p->lock);
		unsigned status = p->ops->modem_in_get(p);
		spin_unlock_irqrestore(&p->lock, irq);
		if (old != UART_PM_ON)
			uart_power_set(s, old);
		seq_printf(m, " tx:%u rx:%u", p->icount.tx, p->icount.rx);
		if (p->icount.frame)
			seq_printf(m, " fe:%u", p->icount.frame);
		if (p->icount.parity)
			seq_printf(m, " pe:%u", p->icount.parity);
		if (p->icount.brk)
			seq_printf(m, " brk:%u", p->icount.brk);
		if (p->icount.overrun)
			seq_printf(m, " oe:%u", p->icount.overrun);
		if (p->icount.buf_overrun)
			seq_printf(m, " bo:%u", p->icount.buf_overrun);
		// Six names take at most 22 characters and a terminating zero, so the buffer has room to
		// spare.
		char sig[32];
		unsigned outs = p->mctrl & (TIOCM_RTS | TIOCM_DTR);
		signal_part(sig, sizeof(sig),
			    outs | (status & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG)));
		seq_printf(m, "%s", sig);
	}
	seq_printf(m, "\n");
}

} // namespace

extern "C" {

const tty_port_ops uart_line_port_ops = {
    .carrier_raised = port_carrier_raised,
    .dtr_rts = port_dtr_rts,
    .shutdown = port_shutdown,
    .activate = port_activate,
    .destruct = nullptr,
};

// The operations every terminal of a UART driver gets. uart_start serves both as start and as
// flush_chars, since both mean sending what is queued if nothing stops it.
const tty_driver_ops uart_tty_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_start,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .get_serial = uart_get_serial,
    .set_serial = uart_set_serial,
    .proc_show = uart_proc_show,
};

// Creates the line table and the terminal driver for it. The lines start without ports, which
// uart_port_attach adds later. Registering a record that already has a table is a bug and halts
// here.
int uart_driver_register(uart_driver_record *drv)
{
	BUG_ON(drv->state);
	size_t bytes;
	// The table size is computed with an overflow check, so a huge line count fails instead of
	// giving a table too small for its lines.
	if (drv->nr <= 0 ||
	    __builtin_mul_overflow(size_t(drv->nr), sizeof(uart_line_state), &bytes))
		return -ENOMEM;
	drv->state = static_cast<uart_line_state *>(kzalloc(bytes, GFP_KERNEL));
	if (!drv->state)
		return -ENOMEM;
	tty_driver *d = __tty_alloc_driver(unsigned(drv->nr), drv->owner,
					   TTY_DRIVER_CLEAN_INPUT | TTY_DRIVER_OWN_DEVICES);
	if (is_error_ptr(d)) {
		kfree(drv->state);
		drv->state = nullptr;
		return int(ptr_error(d));
	}
	d->driver_name = drv->driver_name;
	d->name = drv->dev_name;
	d->major = u32(drv->major);
	d->minor_start = u32(drv->minor);
	d->type = TTY_DRIVER_TYPE_SERIAL;
	d->subtype = 1;
	d->init_termios = tty_std_termios;
	d->init_termios.c_cflag = UART_CFLAG;
	d->init_termios.c_ispeed = d->init_termios.c_ospeed = 9600;
	// The way back from the terminal driver to this record; uart_install and uart_proc_show depend
	// on it.
	d->driver_state = drv;
	d->ops = &uart_tty_ops;
	// Lines must be complete before tty_register_driver, as they can be opened from then on.
	for (int i = 0; i < drv->nr; i++) {
		uart_line_state *s = &drv->state[i];
		tty_port_init(&s->port);
		s->port.ops = &uart_line_port_ops;
		init_waitqueue_head(&s->remove_wait);
		s->pm_state = UART_PM_OFF;
		tty_port_attach_line(&s->port, d, unsigned(i));
	}
	int err = tty_register_driver(d);
	if (err) {
		// Unwinds in full and clears drv->state, so the same record can be registered again
		// without meeting the check at the top.
		for (int i = 0; i < drv->nr; i++)
			tty_port_destroy(&drv->state[i].port);
		tty_driver_kref_put(d);
		kfree(drv->state);
		drv->state = nullptr;
		return err;
	}
	drv->tty_driver = d;
	return 0;
}

// Takes the terminals away first, then destroys the ports and frees the table they are embedded
// in. Ports should have been detached before, as their state pointers lead into this table.
void uart_driver_unregister(uart_driver_record *drv)
{
	tty_driver *d = drv->tty_driver;
	tty_unregister_driver(d);
	tty_driver_kref_put(d);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

// Puts a port on its line, which must be below nr and free; otherwise the result is -EINVAL.
int uart_port_attach(uart_driver_record *drv, uart_port_record *port)
{
	if (port->line >= unsigned(drv->nr))
		return -EINVAL;
	mutex_lock(&port_mutex_global);
	uart_line_state *s = &drv->state[port->line];
	int ret = 0;
	if (s->uart_port) {
		ret = -EINVAL;
	} else {
		spin_lock_init(&port->lock);
		port->state = s;
		port->flags &= ~UPF_DEAD;
		// One reference stands for the attachment itself, so users coming and going do not bring
		// the count to zero. uart_port_detach drops it.
		atomic_set(&s->refcount, 1);
		ret = port_device_add(port);
		if (!ret) {
			// Makes the port visible to port_ref, which does not take port_mutex_global. Its lock,
			// state and reference count therefore have to be ready before this store.
			store_once(s->uart_port, port);
			// Probes only a port whose type is still unknown; a type given by the driver is kept.
			if (port->ops->autoconfig && !port->type)
				port->ops->autoconfig(port, 1);
		}
	}
	mutex_unlock(&port_mutex_global);
	return ret;
}

// Removes a port in stages: mark it dead, hang up its user, shut the line down, release the
// resources, wait for the remaining references and only then clear the pointers.
void uart_port_detach(uart_driver_record *drv, uart_port_record *port)
{
	uart_line_state *s = &drv->state[port->line];
	mutex_lock(&port_mutex_global);
	mutex_lock(&s->port.port_mutex);
	// Set first and under port_mutex: from here port_activate refuses the port and kick_tx starts
	// nothing more on it.
	port->flags |= UPF_DEAD;
	mutex_unlock(&s->port.port_mutex);
	if (s->uart_port != port) {
		_printk(KERN_ALERT "Removing wrong port: %p != %p\n",
			static_cast<void *>(s->uart_port), static_cast<void *>(port));
		mutex_unlock(&port_mutex_global);
		return;
	}
	// The hangup runs without port_mutex, because uart_hangup takes it. The terminal reference
	// keeps it alive until the hangup is complete.
	if (tty *t = tty_port_tty_get(&s->port)) {
		tty_hangup_sync(t);
		tty_kref_put(t);
	}
	mutex_lock(&s->port.port_mutex);
	s->port.flags &= ~TTY_PORT_CONSOLE;
	// Covers a line still up after the hangup step, for instance one with no terminal bound to it.
	if (s->port.flags & TTY_PORT_INITIALIZED)
		line_shutdown(nullptr, s);
	mutex_unlock(&s->port.port_mutex);
	if (port->type && port->ops->resources_release)
		port->ops->resources_release(port);
	// A port without a type is treated as having no hardware, and attaching the same record again
	// makes autoconfig probe it afresh.
	port->type = 0;
	device *port_dev = port->port_dev;
	mutex_lock(&s->port.port_mutex);
	// Drops the reference set at attach, then waits for operations still between port_ref and
	// port_unref. uart_port is cleared only after that, so they keep a valid port to the end.
	if (atomic_dec_return(&s->refcount) < 0)
		WARN_ON(true);
	wait_event(s->remove_wait, atomic_read(&s->refcount) <= 0);
	store_once(s->uart_port, static_cast<uart_port_record *>(nullptr));
	mutex_unlock(&s->port.port_mutex);
	port->state = nullptr;
	/* The port's device goes, and its controller's once no other port remains. */
	port->port_dev = port_dev;
	port_device_remove(port);
	mutex_unlock(&port_mutex_global);
}

// The port must have a bus device, as port_dev is followed unchecked; base_port_startup and
// base_port_shutdown test for it before calling.
void serial_base_tx_enable(uart_port_record *port)
{
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	port_device_of(port->port_dev)->tx_enabled = true;
	spin_unlock_irqrestore(&port->lock, irq);
}

void serial_base_tx_disable(uart_port_record *port)
{
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	port_device_of(port->port_dev)->tx_enabled = false;
	spin_unlock_irqrestore(&port->lock, irq);
}

// For drivers to call when FIFO space has come free, so that waiting writers continue. The port
// must be attached.
void uart_port_write_wakeup(uart_port_record *port)
{
	BUG_ON(!port->state);
	tty_port_tty_wakeup(&port->state->port);
}

// Chooses a speed between lo and hi from the requested settings, with a second pass after an
// adjustment. Adjusted speeds are written back to the termios, so the user can read what was
// really set.
u32 uart_pick_baud_rate(uart_port_record *port, tty_termios *s, const tty_termios *old, u32 lo,
			u32 hi)
{
	// A request for 38400 stands for the speed chosen by the port's flags: with UPF_SPD_VHI it
	// yields 115200 while the termios still says 38400. Without such a flag it is simply 38400.
	u32 alias = 38400;
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		alias = 57600;
		break;
	case UPF_SPD_VHI:
		alias = 115200;
		break;
	case UPF_SPD_SHI:
		alias = 230400;
		break;
	case UPF_SPD_WARP:
		alias = 460800;
		break;
	}
	for (int tries = 0; tries < 2; tries++) {
		u32 baud = tty_termios_baud_rate(s);
		if (tries == 0 && baud == 38400)
			baud = alias;
		// Speed zero means hang up, but the hardware still needs a working divisor, so at least
		// 9600 is returned and the termios is left at zero.
		if (baud == 0)
			return (lo > 9600 ? lo : 9600u);
		if (baud >= lo && baud <= hi)
			return baud;
		s->c_cflag &= ~CBAUD;
		// Out of range: the former speed is written back and tried on the next pass, still subject
		// to the range test.
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!tries)
				tty_termios_encode_speed(s, baud, baud);
			old = nullptr;
			continue;
		}
		// With no former speed, one just inside the nearer limit is encoded and read back on the
		// next pass. A request of 230400 with hi = 115200 is encoded as 115199.
		u32 nearest = baud <= lo ? lo + 1 : hi - 1;
		tty_termios_encode_speed(s, nearest, nearest);
	}
	WARN_ON(true);
	return (lo > 9600 ? lo : 9600u);
}

// Adjusts a requested configuration to what the port can do instead of failing. A request without
// RS485_ENABLED becomes all zero, which turns the mode off.
void uart_sanitize_serial_rs485(uart_port_record *port, uart_rs485_config *c)
{
	u32 supported = port->rs485_supported.flags;
	if (!(c->flags & RS485_ENABLED)) {
		KLIBC(memset)(c, 0, sizeof(*c));
		return;
	}
	// RS-422 has no use for the RTS direction settings, so other flags are dropped and the RTS and
	// delay steps below are skipped.
	if (c->flags & RS485_MODE_RS422) {
		c->flags &= RS485_MODE_RS422 | RS485_TERMINATE_BUS | RS485_ENABLED;
		KLIBC(memset)(reinterpret_cast<u8 *>(c) + 14, 0, sizeof(*c) - 14);
		return;
	}
	c->flags &= supported;
	u32 rts = c->flags & (RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND);
	// Exactly one of the two RTS flags must be set, as they name opposite levels. With neither or
	// both, RTS_ON_SEND is chosen if the port supports it and RTS_AFTER_SEND otherwise.
	if (rts == 0 || rts == (RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND)) {
		// At most ten notices in five seconds, since a program may repeat the request at will.
		static DEFINE_RATELIMIT_STATE(rts_notice, 5 * HZ, 10);
		if (supported & RS485_RTS_ON_SEND) {
			c->flags = (c->flags & ~RS485_RTS_AFTER_SEND) | RS485_RTS_ON_SEND;
			if (__ratelimit(&rts_notice))
				_printk(KERN_WARNING
					"%s (%u): invalid RTS setting, using RTS_ON_SEND instead\n",
					port->name, port->line);
		} else {
			c->flags = (c->flags & ~RS485_RTS_ON_SEND) | RS485_RTS_AFTER_SEND;
			if (__ratelimit(&rts_notice))
				_printk(
				    KERN_WARNING
				    "%s (%u): invalid RTS setting, using RTS_AFTER_SEND instead\n",
				    port->name, port->line);
		}
	}
	static DEFINE_RATELIMIT_STATE(delay_notice, 5 * HZ, 10);
	// A non-zero delay in the supported record means the port can delay at all. Then 250 becomes
	// 100; on a port without support a non-zero delay becomes 0. The delay after sending follows
	// the same rule.
	if (port->rs485_supported.delay_rts_before_send) {
		if (c->delay_rts_before_send > RS485_RTS_DELAY_MAX_MS) {
			c->delay_rts_before_send = RS485_RTS_DELAY_MAX_MS;
			if (__ratelimit(&delay_notice))
				_printk(KERN_WARNING
					"%s (%u): RTS delay before sending clamped to %u ms\n",
					port->name, port->line, c->delay_rts_before_send);
		}
	} else if (c->delay_rts_before_send) {
		c->delay_rts_before_send = 0;
		if (__ratelimit(&delay_notice))
			_printk(KERN_WARNING "%s (%u): RTS delay before sending not supported\n",
				port->name, port->line);
	}
	if (port->rs485_supported.delay_rts_after_send) {
		if (c->delay_rts_after_send > RS485_RTS_DELAY_MAX_MS) {
			c->delay_rts_after_send = RS485_RTS_DELAY_MAX_MS;
			if (__ratelimit(&delay_notice))
				_printk(KERN_WARNING
					"%s (%u): RTS delay after sending clamped to %u ms\n",
					port->name, port->line, c->delay_rts_after_send);
		}
	} else if (c->delay_rts_after_send) {
		c->delay_rts_after_send = 0;
		if (__ratelimit(&delay_notice))
			_printk(KERN_WARNING "%s (%u): RTS delay after sending not supported\n",
				port->name, port->line);
	}
	// Clears the record from byte 14 to its end, so stray bytes from the caller are neither stored
	// nor returned.
	KLIBC(memset)(reinterpret_cast<u8 *>(c) + 14, 0, sizeof(*c) - 14);
}

// The locking form of mctrl_update_locked; calling it with the port lock held would deadlock.
void uart_mctrl_update(uart_port_record *port, unsigned set, unsigned clear)
{
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	mctrl_update_locked(port, set, clear);
	spin_unlock_irqrestore(&port->lock, irq);
}

// Calls the driver only on a change and gives it the new and the old state. The state is recorded
// even without a port or a power_set operation.
void uart_power_set(uart_line_state *s, int pm_state)
{
	uart_port_record *p = s->uart_port;
	if (s->pm_state != pm_state) {
		if (p && p->ops->power_set)
			p->ops->power_set(p, pm_state, s->pm_state);
		s->pm_state = pm_state;
	}
}

// Fills the user's record under port_mutex so the values belong together. Times are scaled by 10
// and the clock by 16: a close_delay of 500 is reported as 50, and a uartclk of 1843200 as a
// baud_base of 115200.
int uart_fill_info(uart_line_state *s, uart_serial_info *info)
{
	mutex_lock(&s->port.port_mutex);
	uart_port_record *p = s->uart_port;
	if (!p) {
		mutex_unlock(&s->port.port_mutex);
		return -EIO;
	}
	info->type = s32(p->type);
	info->line = s32(p->line);
	info->port = p->iobase;
	info->irq = s32(p->irq);
	info->flags = s32(u32(p->flags));
	info->xmit_fifo_size = s32(p->fifosize);
	info->baud_base = s32(p->uartclk / 16);
	info->close_delay = u16(s->port.close_delay / 10);
	info->closing_wait = s->port.closing_wait == CLOSING_WAIT_NONE
				 ? u16(CLOSING_WAIT_NONE)
				 : u16(s->port.closing_wait / 10);
	info->custom_divisor = s32(p->custom_divisor);
	info->hub6 = s32(p->hub6);
	info->io_type = p->iotype;
	info->iomem_reg_shift = p->regshift;
	info->iomem_base = p->mapbase;
	mutex_unlock(&s->port.port_mutex);
	return 0;
}

// Applies a changed record under port_mutex. It works in steps: find what differs, check
// permission, validate, swap the port resources, store the rest, then reapply the settings or
// start the line.
int uart_set_info(tty *t, uart_line_state *s, const uart_serial_info *info)
{
	tty_port *port = &s->port;
	mutex_lock(&port->port_mutex);
	uart_port_record *p = s->uart_port;
	if (!p) {
		mutex_unlock(&port->port_mutex);
		return -EIO;
	}
	unsigned close_delay = unsigned(info->close_delay) * 10;
	unsigned closing_wait = info->closing_wait == CLOSING_WAIT_NONE
				    ? CLOSING_WAIT_NONE
				    : unsigned(info->closing_wait) * 10;
	u64 old_flags = p->flags;
	// Cast through u32 first, because info->flags is signed and would otherwise spread its top bit
	// over the upper half.
	u64 new_flags = u64(u32(info->flags));
	u32 old_divisor = p->custom_divisor;
	bool change_irq = false, change_port = false;
	u32 new_clock = u32(info->baud_base) * 16;
	int ret = 0;
	// A fixed port ignores the address, interrupt and clock fields, so they count neither as a
	// change nor as an error here.
	if (!(p->flags & UPF_FIXED_PORT)) {
		change_irq = u32(info->irq) != p->irq;
		change_port = info->port != p->iobase || info->iomem_base != p->mapbase ||
			      u8(info->hub6) != p->hub6 || info->io_type != p->iotype ||
			      info->iomem_reg_shift != p->regshift || u32(info->type) != p->type;
		if (!new_clock) {
			ret = -EINVAL;
			goto out;
		}
	}
	// Without privilege anything beyond the user flags and the custom divisor must match the
	// present values. An xmit_fifo_size of 0 means unchanged.
	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port || new_clock != p->uartclk ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (info->xmit_fifo_size && u32(info->xmit_fifo_size) != p->fifosize) ||
		    ((new_flags ^ old_flags) & ~UPF_USR_MASK & 0xffffffffull)) {
			ret = -EPERM;
			goto out;
		}
		p->flags = (p->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		p->custom_divisor = u32(info->custom_divisor);
		goto check_and_exit;
	}
	if (p->ops->info_check) {
		ret = p->ops->info_check(p, const_cast<uart_serial_info *>(info));
		if (ret)
			goto out;
	}
	// The baud base has to be at least 9600; taken as unsigned, a negative one becomes huge and
	// passes this lower bound.
	if (info->irq < 0 || info->irq >= NR_IRQS || u32(info->baud_base) < 9600) {
		ret = -EINVAL;
		goto out;
	}
	if (change_port || change_irq) {
		// Changing the address or interrupt stops the hardware, so it is allowed only when nobody
		// else has the line open.
		if (port->count > 1) {
			ret = -EBUSY;
			goto out;
		}
		line_shutdown(t, s);
	}
	if (change_port) {
		// Saved so that a refused request can put the old description back.
		u32 old_iobase = p->iobase, old_type = p->type, old_mapbase = p->mapbase;
		u8 old_hub6 = p->hub6, old_iotype = p->iotype, old_shift = p->regshift;
		// The old resources are given up before the new ones are claimed, as the two ranges may
		// overlap.
		if (old_type && p->ops->resources_release)
			p->ops->resources_release(p);
		p->iobase = info->port;
		p->type = u32(info->type);
		p->hub6 = u8(info->hub6);
		p->iotype = info->io_type;
		p->regshift = u8(info->iomem_reg_shift);
		p->mapbase = info->iomem_base;
		if (p->type && p->ops->resources_request) {
			ret = p->ops->resources_request(p);
			if (ret) {
				p->iobase = old_iobase;
				p->type = old_type;
				p->hub6 = old_hub6;
				p->iotype = old_iotype;
				p->regshift = old_shift;
				p->mapbase = old_mapbase;
				// The old resources were released above and have to be claimed again. If even that
				// fails the port is left without a type, so it is not used as if it still owned
				// them.
				if (old_type && p->ops->resources_request &&
				    p->ops->resources_request(p))
					p->type = 0;
				else if (old_type)
					ret = -EBUSY;
				goto out;
			}
		}
	}
	if (change_irq)
		p->irq = u32(info->irq);
	if (!(p->flags & UPF_FIXED_PORT))
		p->uartclk = new_clock;
	// Only bits in UPF_CHANGE_MASK are taken from the user; the others, UPF_DEAD among them if
	// outside the mask, keep their values.
	p->flags = (p->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	p->custom_divisor = u32(info->custom_divisor);
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	if (info->xmit_fifo_size)
		p->fifosize = u32(info->xmit_fifo_size);
check_and_exit:
	ret = 0;
	if (p->type) {
		if (port->flags & TTY_PORT_INITIALIZED) {
			// On a running line only a changed speed flag or divisor affects the hardware, so
			// other changes end here without reprogramming it.
			if (((old_flags ^ p->flags) & UPF_SPD_MASK) ||
			    old_divisor != p->custom_divisor) {
				static DEFINE_RATELIMIT_STATE(custom_speed, 5 * HZ, 10);
				if ((p->flags & UPF_SPD_MASK) && __ratelimit(&custom_speed))
					_printk(KERN_NOTICE "%s sets custom speed on %s. This is "
							    "deprecated.\n",
						get_current()->comm, tty_display_name(t));
				mutex_unlock(&port->port_mutex);
				apply_line_settings(t, s, nullptr);
				return 0;
			}
		} else {
			// The line may be down because its resources were just swapped or because an earlier
			// start failed; with the new values it is tried again. A positive result is no error
			// to the caller.
			ret = line_startup(t, s, true);
			if (ret == 0)
				port->flags |= TTY_PORT_INITIALIZED;
			if (ret > 0)
				ret = 0;
		}
	}
out:
	mutex_unlock(&port->port_mutex);
	return ret;
}

// Registers the bus before the drivers that belong to it, and on failure undoes the finished steps
// in reverse.
int serial_base_bus_init(void)
{
	int err = bus_register(&serial_base_bus);
	if (err)
		return err;
	err = driver_register(&serial_ctrl_driver);
	if (err)
		goto drop_bus;
	err = driver_register(&serial_port_driver);
	if (err)
		goto drop_ctrl;
	// Last, so no port device is created before there is a driver to bind to it.
	serial_base_ready = true;
	return 0;
drop_ctrl:
	driver_unregister(&serial_ctrl_driver);
drop_bus:
	bus_unregister(&serial_base_bus);
	return err;
}

// Prints a header and one entry per line with a port. Each line's port_mutex is taken in turn, so
// one busy line does not hold up attach or detach on the others for the whole listing.
int uart_proc_show(seq_file *m, void *driver)
{
	auto *d = static_cast<tty_driver *>(driver);
	auto *drv = static_cast<uart_driver_record *>(d->driver_state);
	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++) {
		uart_line_state *s = &drv->state[i];
		mutex_lock(&s->port.port_mutex);
		if (s->uart_port)
			proc_line(m, s);
		mutex_unlock(&s->port.port_mutex);
	}
	return 0;
}

} // extern "C"

arch_initcall(serial_base_bus_init);
