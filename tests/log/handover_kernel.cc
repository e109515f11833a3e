/*
 * The hand-over test kernel (kimage-log): after the architecture set-up it
 * prints numbered messages on the boot console, registers a real console
 * that writes to the same USB Gecko with a marker in front of each line,
 * and prints more numbered messages, then goes on to start up as usual.
 */
#include <asm/udbg.h>
#include <norva/console.h>
#include <norva/printk.h>

extern "C" void __real_arch_setup(char **command_line);
extern "C" void __wrap_arch_setup(char **command_line);

namespace
{

void marked_write(console *, const char *text, unsigned len)
{
	/* Each record is one or more whole lines: the marker goes before each. */
	unsigned start = 0;
	for (unsigned i = 0; i < len; i++) {
		if (text[i] != '\n')
			continue;
		udbg_send_string("gecko| ");
		(void)udbg_send_count(text + start, int(i + 1 - start));
		start = i + 1;
	}
}

console gecko_test_console = {
    .name = "geckotest",
    .write = marked_write,
    .device = [](console *c, int *index) -> void * {
	    *index = c->index;
	    return c;
    },
    .index = -1,
};

} // namespace

void __wrap_arch_setup(char **command_line)
{
	__real_arch_setup(command_line);
	for (int i = 1; i <= 5; i++)
		_printk(KERN_ERR "handover: message %02d\n", i);
	if (console_register(&gecko_test_console))
		_printk(KERN_ERR "handover: registration failed\n");
	for (int i = 6; i <= 10; i++)
		_printk(KERN_ERR "handover: message %02d\n", i);
}
