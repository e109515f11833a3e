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
int udbg_console_loglevel = 7;
bool udbg_console_registered;
}

namespace
{

/* The early console's write operation, called once per kernel message. */
void udbg_console_write(int level, const char *text, size_t len)
{
	if (level != LOGLEVEL_CONT && level >= udbg_console_loglevel)
		return;
	udbg_send_count(text, int(len));
}

} // namespace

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
	if (!udbg_putc || udbg_console_registered)
		return;
	/* The messages stored before any console existed (the version banner) come first. */
	printk_early_console_replay(udbg_console_write);
	udbg_console_registered = true;
	if (KLIBC(strstr)(boot_command_line, "udbg-immortal"))
		_printk(KERN_INFO "early console immortal !\n");
}

void udbg_early_start(void)
{
	ug_udbg_early();
	udbg_console_loglevel = 10;
	udbg_console_register();
}

} // extern "C"
