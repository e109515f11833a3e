/*
 * The wrapper's console: printf formats into one fixed buffer and hands the
 * text to the console's write operation (the USB Gecko when one answered;
 * without it the wrapper is silent). Also the wrapper's single stop routine.
 */
#include "stdio.h"

extern "C" {
struct console_ops console_ops;
}

namespace
{
char sprint_buf[BOOT_SPRINT_BUF_SIZE];
}

extern "C" int printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(sprint_buf, sizeof(sprint_buf), fmt, args);
	va_end(args);
	if (console_ops.write)
		console_ops.write(sprint_buf, n);
	return n;
}

extern "C" [[noreturn]] void exit(void)
{
	if (platform_ops.exit)
		(platform_ops.exit)();
	for (;;)
		__asm__ volatile("");
}
