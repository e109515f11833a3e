/*
 * The early-debug output layer and the early console built on it. A board
 * driver fills the character hooks; the console hands every kernel message
 * below its log level to them until the real consoles take over.
 */
#include <asm/udbg.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <stdarg.h>

#include "../platforms/embedded6xx/usbgecko_udbg.h"

extern "C" {
void (*udbg_putc)(char c);
void (*udbg_flush)(void);
int (*udbg_getc)(void);
int (*udbg_getc_poll)(void);
bool udbg_console_registered;
}

namespace
{

/* The early console's write operation, called once per kernel message. */
void udbg_console_write(console *, const char *text, unsigned len)
{
	udbg_send_count(text, int(len));
}

constexpr int UDBG_CONSOLE_LOGLEVEL = 10;

} // namespace

extern "C" console udbg_console = {
    .name = "udbg",
    .write = udbg_console_write,
    .flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME,
    .index = -1,
};

extern "C" {

void udbg_send_string(const char *s)
{
	if (!udbg_putc)
		return;
	while (*s)
		udbg_putc(*s++);
	if (udbg_flush)
		udbg_flush();
}

int udbg_send_count(const char *s, int n)
{
	if (!udbg_putc)
		return 0;
	int i = 0;
	for (; i < n && s[i]; i++)
		udbg_putc(s[i]);
	if (udbg_flush)
		udbg_flush();
	return i;
}

void udbg_send_format(const char *fmt, ...)
{
	if (!udbg_putc)
		return;
	char buf[256];
	va_list args;
	va_start(args, fmt);
	KLIBC(vsnprintf)(buf, sizeof(buf), fmt, args);
	va_end(args);
	udbg_send_string(buf);
}

void udbg_progress(const char *s, unsigned short code)
{
	(void)code;
	udbg_send_string(s);
	udbg_send_string("\n");
}

void udbg_console_register(void)
{
	if (!udbg_putc)
		return;
	/*
	 * The first call comes before the command line is known: a later call
	 * applies "udbg-immortal" to the registered console.
	 */
	bool immortal = KLIBC(strstr)(boot_command_line, "udbg-immortal");
	if (immortal && (udbg_console.flags & CON_BOOT)) {
		_printk(KERN_INFO "early console immortal !\n");
		if (udbg_console_registered)
			console_boot_flag_clear(&udbg_console);
		else
			udbg_console.flags &= u16(~CON_BOOT);
	}
	if (udbg_console_registered)
		return;
	/* The messages stored before any console existed come first. */
	udbg_console_registered = !console_register(&udbg_console);
}

void udbg_early_start(void)
{
	ug_udbg_early();
	console_levels[0] = UDBG_CONSOLE_LOGLEVEL;
	udbg_console_register();
}

} // extern "C"
