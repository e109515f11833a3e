/*
 * The USB Gecko adapter as a terminal: one line, "ttyGC0", over the EXI
 * channel the board pass found, and the legacy console "usbgecko" that
 * takes over from the early console. The adapter raises no interrupt, so a
 * timer polls for input while the line is open. Output is written as it
 * comes: the line discipline has already turned "\n" into "\r\n".
 */
#include <asm/udbg.h>
#include <norva/console.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/timer.h>
#include <norva/tty.h>
#include <norva/usbgecko.h>

#include "../../arch/powerpc/platforms/embedded6xx/usbgecko_udbg.h"

namespace
{

/* Polls per second while the line is open. */
constexpr unsigned long UG_POLL_INTERVAL = HZ / 100;
/* Bytes taken from the adapter in one poll. */
constexpr int UG_POLL_BURST = 64;

tty_port ug_port;
timer_list ug_poll_timer;
constinit bool ug_polling;
tty_driver *ug_driver;

void ug_poll(timer_list *)
{
	int n = 0;
	for (int c; n < UG_POLL_BURST && (c = ug_poll_char()) >= 0; n++)
		(void)tty_insert_flip_char(&ug_port, u8(c), TTY_NORMAL);
	if (n)
		tty_flip_buffer_push(&ug_port);
	if (load_once(ug_polling))
		(void)mod_timer(&ug_poll_timer, jiffies + UG_POLL_INTERVAL);
}

int ug_activate(tty_port *, tty *)
{
	store_once(ug_polling, true);
	(void)mod_timer(&ug_poll_timer, jiffies + UG_POLL_INTERVAL);
	return 0;
}

void ug_shutdown(tty_port *)
{
	store_once(ug_polling, false);
	(void)timer_delete_sync(&ug_poll_timer);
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
	for (size_t i = 0; i < count; i++)
		ug_send_raw(char(buf[i]));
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
	ug_put_text(text, len);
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

int usbgecko_tty_init(void)
{
	if (!ug_channel())
		return -ENODEV;
	tty_driver *d = __tty_alloc_driver(1, nullptr, TTY_DRIVER_FRESH_SETTINGS);
	if (is_error_ptr(d))
		return int(ptr_error(d));
	d->driver_name = "usbgecko";
	d->name = "ttyGC";
	d->type = TTY_DRIVER_TYPE_USBGECKO;
	d->init_termios = tty_std_termios;
	d->ops = &ug_tty_ops;
	tty_port_init(&ug_port);
	ug_port.ops = &ug_port_ops;
	timer_setup(&ug_poll_timer, ug_poll, 0);
	tty_port_attach_line(&ug_port, d, 0);
	int err = tty_register_driver(d);
	if (err) {
		tty_driver_kref_put(d);
		return err;
	}
	ug_driver = d;
	/* The early console hands over here: every later message reaches the adapter once. */
	return console_register(&usbgecko_console);
}

void usbgecko_poll_now(void)
{
	ug_poll(&ug_poll_timer);
}

} // extern "C"

namespace
{
/*
 * The adapter sits on the EXI bus: its terminal is made when the EXI
 * block's device binds, and "ttyGC0" is that device's child. The console
 * cannot be taken away again, so the driver offers no bind or unbind.
 */
int usbgecko_probe(platform_device *pdev)
{
	int err = usbgecko_tty_init();
	if (err)
		return err;
	device *line = device_create(&tty_device_class, &pdev->dev,
				     tty_devnum(ug_driver->major, ug_driver->minor_start), nullptr,
				     "%s%u", ug_driver->name, 0u);
	if (is_error_ptr(line))
		dev_warn(&pdev->dev, "no device for %s0: %ld\n", ug_driver->name, ptr_error(line));
	return 0;
}

const of_match_entry usbgecko_ids[] = {{"", "", "nintendo,flipper-exi", nullptr}, {}};

constinit platform_driver usbgecko_driver = {
    .probe = usbgecko_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "usbgecko", .suppress_bind_attrs = 1, .of_match_table = usbgecko_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

int usbgecko_driver_init(void)
{
	return __platform_driver_register(&usbgecko_driver, nullptr, "usbgecko");
}
} // namespace

device_initcall(usbgecko_driver_init);
