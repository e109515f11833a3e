/*
 * The console benchmark's kernel (kimage-bench-tty): after the architecture
 * set-up, while the early console is the only one, it sends the benchmark's
 * 4 KB through `ug_putc` and reports the time, then starts up as usual so
 * that the image's /init writes the same text to /dev/console.
 */
#include <asm/time.h>
#include <norva/printk.h>

#include "../../arch/powerpc/platforms/embedded6xx/usbgecko_udbg.h"
#include "bench_tty_text.h"

extern "C" void __real_arch_setup(char **command_line);
extern "C" void __wrap_arch_setup(char **command_line);

namespace
{

/* The simulator advances the time base once every 12 instructions. */
constexpr u32 SIM_INSTRUCTIONS_PER_TICK = 12;

char text[BENCH_TTY_BYTES];

} // namespace

void __wrap_arch_setup(char **command_line)
{
	__real_arch_setup(command_line);
	bench_tty_fill(text);
	u32 start = ppc_mftbl();
	for (char c : text)
		ug_putc(c);
	u32 ticks = ppc_mftbl() - start;
	_printk(KERN_ERR "bench-tty: ug_putc %u bytes %u ticks %u instructions\n", BENCH_TTY_BYTES,
		ticks, ticks * SIM_INSTRUCTIONS_PER_TICK);
}
