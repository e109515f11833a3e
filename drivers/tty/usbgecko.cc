/*
 * The USB Gecko adapter as a terminal: the SPI device driver
 * "exi-usb-gecko" binds to the adapter the EXI bus driver found, makes the
 * one line "ttyGC0" its child and registers the legacy console "usbgecko"
 * that takes over from the early console. The line's input polls go
 * through spi_sync. Output (the line's and the console's, which may run
 * with interrupts off or in a panic) uses the bus driver's polled
 * exchange, which never sleeps: a byte is two exchanges, and a batch
 * through the SPI core for each would cost some thirty times what the
 * terminal may spend a byte. The line's output is counted in the device's
 * statistics as the single-transfer messages it is. The adapter raises no
 * interrupt, so work polls for input while the line is open. Output is written as it comes: the
 * line discipline has already turned "\n" into "\r\n".
 */
#include <asm/irqflags.h>
#include <asm/udbg.h>
#include <hw/exi_usbgecko.h>
#include <norva/console.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exi_spi.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/spi.h>
#include <norva/tty.h>
#include <norva/usbgecko.h>
#include <norva/workqueue.h>

namespace
{

/* Polls per second while the line is open. */
constexpr unsigned long UG_POLL_INTERVAL = HZ / 100;
/* Bytes taken from the adapter in one poll. */
constexpr int UG_POLL_BURST = 64;
/* Busy answers after which a byte is given up. */
constexpr int UG_POLLS = 101;

tty_port ug_port;
delayed_work_item ug_poll_work;
constinit bool ug_polling;
tty_driver *ug_driver;
spi_device *ug_spi;

/* One command through the SPI core: a 4-byte exchange, the answer back. */
u32 line_exchange(u32 word)
{
	u8 out[4] = {u8(word >> 24), u8(word >> 16), u8(word >> 8), u8(word)};
	u8 in[4] = {};
	if (spi_exchange(ug_spi, out, in, sizeof(out)))
		return 0;
	return u32(in[0]) << 24 | u32(in[1]) << 16 | u32(in[2]) << 8 | in[3];
}

/*
 * One byte, after the adapter says it can take one (dropped when it stays
 * busy), with interrupts off so that no other user of the adapter lands
 * between the status and the send. The number of exchanges it made.
 */
unsigned send_irqs_off(char c)
{
	unsigned n = 1;
	while (n <= UG_POLLS &&
	       !(exi_spi_polled_exchange_irqs_off(ug_spi, UG_CMD_TX_STATUS) & UG_READY))
		n++;
	if (n > UG_POLLS)
		return n - 1;
	(void)exi_spi_polled_exchange_irqs_off(ug_spi, ug_send_word(u8(c)));
	return n + 1;
}

int poll_char(void)
{
	if (!(line_exchange(UG_CMD_RX_STATUS) & UG_READY))
		return -1;
	u32 v = line_exchange(UG_CMD_RECEIVE);
	return (v & UG_RX_VALID) ? int(ug_received_byte(v)) : -1;
}

void ug_poll(work_item *)
{
	int n = 0;
	for (int c; n < UG_POLL_BURST && (c = poll_char()) >= 0; n++)
		(void)tty_insert_flip_char(&ug_port, u8(c), TTY_NORMAL);
	if (n)
		tty_flip_buffer_push(&ug_port);
	if (load_once(ug_polling))
		(void)queue_delayed_work_on(WORK_CPU_UNBOUND, system_dfl_wq, &ug_poll_work,
					    UG_POLL_INTERVAL);
}

int ug_activate(tty_port *, tty *)
{
	store_once(ug_polling, true);
	(void)queue_delayed_work_on(WORK_CPU_UNBOUND, system_dfl_wq, &ug_poll_work,
				    UG_POLL_INTERVAL);
	return 0;
}

void ug_shutdown(tty_port *)
{
	store_once(ug_polling, false);
	(void)cancel_delayed_work_sync(&ug_poll_work);
}

const tty_port_ops ug_port_ops = {
    .shutdown = ug_shutdown,
    .activate = ug_activate,
};

int ug_open(tty *t, file *f)
{
	return tty_port_open(&ug_port, t, f);
}

void ug_close(tty *t, file *f)
{
	tty_port_close(&ug_port, t, f);
}

ssize_t ug_write(tty *, const u8 *buf, size_t count)
{
	u32 exchanges = 0;
	for (size_t i = 0; i < count; i++) {
		unsigned long irq = arch_local_irq_save();
		exchanges += send_irqs_off(char(buf[i]));
		arch_local_irq_restore(irq);
	}
	spi_count_exchanges(ug_spi, exchanges, 4);
	return ssize_t(count);
}

unsigned ug_write_room(tty *)
{
	return UG_WRITE_ROOM;
}

void ug_hangup(tty *)
{
	tty_port_hangup(&ug_port);
}

const tty_driver_ops ug_tty_ops = {
    .open = ug_open,
    .close = ug_close,
    .write = ug_write,
    .write_room = ug_write_room,
    .hangup = ug_hangup,
};

/*
 * Kernel messages: the early console's byte path, with "\r" before each
 * "\n". Both consoles write to the one adapter: while the early console
 * is still enabled (the messages of the hand-over itself) it prints them,
 * so that each reaches the adapter once.
 */
void ug_console_write(console *, const char *text, unsigned len)
{
	if (udbg_console_registered && (udbg_console.flags & CON_ENABLED))
		return;
	if (!ug_spi)
		return;
	unsigned long irq = arch_local_irq_save();
	for (unsigned i = 0; i < len; i++) {
		if (text[i] == '\n')
			(void)send_irqs_off('\r');
		(void)send_irqs_off(text[i]);
	}
	arch_local_irq_restore(irq);
}

void *ug_console_device(console *con, int *index)
{
	*index = con->index;
	return ug_driver;
}

} // namespace

extern "C" {

console usbgecko_console = {
    .name = "usbgecko",
    .write = ug_console_write,
    .device = ug_console_device,
    .flags = CON_PRINTBUFFER,
    .index = 0,
};

int usbgecko_tty_init(spi_device *spi)
{
	if (ug_spi)
		return -EBUSY;
	ug_spi = spi;
	/* Its one line's device is the SPI device's child, made at probe. */
	tty_driver *d =
	    __tty_alloc_driver(1, nullptr, TTY_DRIVER_FRESH_SETTINGS | TTY_DRIVER_OWN_DEVICES);
	if (is_error_ptr(d))
		return int(ptr_error(d));
	d->driver_name = "usbgecko";
	d->name = "ttyGC";
	d->type = TTY_DRIVER_TYPE_USBGECKO;
	d->init_termios = tty_std_termios;
	d->ops = &ug_tty_ops;
	tty_port_init(&ug_port);
	ug_port.ops = &ug_port_ops;
	delayed_work_init(&ug_poll_work, ug_poll);
	tty_port_attach_line(&ug_port, d, 0);
	int err = tty_register_driver(d);
	if (err) {
		tty_driver_kref_put(d);
		ug_spi = nullptr;
		return err;
	}
	ug_driver = d;
	/* The early console hands over here: every later message reaches the adapter once. */
	return console_register(&usbgecko_console);
}

void usbgecko_poll_now(void)
{
	ug_poll(&ug_poll_work.work);
}

} // extern "C"

namespace
{
/*
 * The adapter's terminal is made when its SPI device binds, and "ttyGC0"
 * is that device's child. The console cannot be taken away again, so the
 * driver offers no bind or unbind.
 */
int usbgecko_probe(spi_device *spi)
{
	int err = usbgecko_tty_init(spi);
	if (err)
		return err;
	device *line = device_create(&tty_device_class, &spi->dev,
				     tty_devnum(ug_driver->major, ug_driver->minor_start), nullptr,
				     "%s%u", ug_driver->name, 0u);
	if (is_error_ptr(line))
		dev_warn(&spi->dev, "no device for %s0: %ld\n", ug_driver->name, ptr_error(line));
	return 0;
}

constinit spi_device_driver usbgecko_driver = {
    .id_table = nullptr,
    .probe = usbgecko_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .drv = {.name = "exi-usb-gecko", .suppress_bind_attrs = 1},
};

} // namespace

int usbgecko_driver_init(void)
{
	return __spi_register_driver(nullptr, &usbgecko_driver);
}

device_initcall(usbgecko_driver_init);
