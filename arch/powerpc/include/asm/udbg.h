/*
 * The early-debug ("udbg") output layer: character hooks that a board
 * driver fills (the USB Gecko adapter), the string and format senders built
 * on them, and the early console that hands kernel messages to them.
 */
#pragma once

#include <norva/console.h>

#include <norva/compiler.h>
#include <norva/types.h>

extern "C" {
extern void (*udbg_putc)(char c);
extern void (*udbg_flush)(void);
extern int (*udbg_getc)(void);
extern int (*udbg_getc_poll)(void);

void udbg_send_string(const char *s);
/* Sends at most n bytes of s, up to its end; returns the count sent (never negative). */
int udbg_send_count(const char *s, int n);
__printf(1, 2) void udbg_send_format(const char *fmt, ...);

/* The progress printer of the early console: the message and a newline. */
void udbg_progress(const char *s, unsigned short code);

/* Starts the board's early output and the early console at log level 10. */
void udbg_early_start(void);
/* Registers the early console "udbg" (once): it replays the log, then prints every message. */
void udbg_console_register(void);
extern console udbg_console;
extern bool udbg_console_registered;
}
