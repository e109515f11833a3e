/* Reporting of the console test programs, over the wrapper's Gecko driver. */
#include "test_console.h"

#include <stdarg.h>

#include "bootwrap.h"
#include "io.h"
#include "stdio.h"
#include "ugecko.h"

extern "C" {
/* ugecko.cc's tree search is not used here. */
struct dt_ops dt_ops;
}

namespace
{

constexpr uptr EXI_CHANNEL0 = 0x0d006800;
constexpr uptr GPIO_SHARED_OUT = 0x0d8000e0, GPIO_SHARED_DIR = 0x0d8000e4, GPIO_OWNER = 0x0d8000fc;
constexpr u32 GPIO_SHUTDOWN = 0x2;

int passed, failed;

} // namespace

void tc_init(void)
{
	passed = failed = 0;
	// The inclusive bound gives exactly two passes, the first channel and the one a stride above
	// it.
	for (uptr base = EXI_CHANNEL0; base <= EXI_CHANNEL0 + EXI_CHANNEL_STRIDE;
	     base += EXI_CHANNEL_STRIDE) {
		ug_io_base = base;
		if (ug_io_transaction(UG_CMD_IDENTIFY) == UG_ID)
			return;
	}
	// Neither channel answered, so the last base tried must not stay selected.
	ug_io_base = 0;
}

void tc_write(const char *s, size_t n)
{
	ug_console_write(s, (int)n);
}

void tc_say(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	tc_write(buf, (size_t)n);
}

void tc_check(bool ok, const char *what)
{
	tc_say("check %s: %s\n", what, ok ? "ok" : "FAIL");
	(ok ? passed : failed)++;
}

void tc_finish(void)
{
	tc_say("%d passed, %d failed\n", passed, failed);
	// Each of the three updates is a read-modify-write, so the other pins keep their settings.
	out_be32(GPIO_OWNER, in_be32(GPIO_OWNER) & ~GPIO_SHUTDOWN);
	out_be32(GPIO_SHARED_DIR, in_be32(GPIO_SHARED_DIR) | GPIO_SHUTDOWN);
	out_be32(GPIO_SHARED_OUT, in_be32(GPIO_SHARED_OUT) | GPIO_SHUTDOWN);
	// The function must not return, so it spins until power goes; the volatile asm keeps the
	// compiler from discarding an otherwise empty endless loop.
	for (;;)
		__asm__ volatile("");
}
