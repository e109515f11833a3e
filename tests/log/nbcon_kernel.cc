/*
 * The non-blocking console test kernel (kimage-nbcon): a console with both
 * write hooks, registered from a core-level start-up call while the boot
 * console still serves. It writes to the USB Gecko and ends each line with
 * the way the line reached it: " |atomic" (under ownership, from the
 * storing context) or " |thread" (from its printer thread "pr/nbtest0").
 * A late start-up call prints and sleeps, so that the thread gets to run.
 */
#include <asm/irqflags.h>
#include <asm/udbg.h>
#include <norva/console.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/timer.h>

namespace
{

void marked_write(nbcon_write_context *w, const char *marker)
{
	if (!nbcon_enter_unsafe(w))
		return;
	unsigned start = 0;
	for (unsigned i = 0; i < w->len; i++) {
		if (w->outbuf[i] != '\n')
			continue;
		(void)udbg_send_count(w->outbuf + start, int(i - start));
		udbg_send_string(marker);
		start = i + 1;
	}
	(void)nbcon_exit_unsafe(w);
}

void nbtest_write_atomic(console *, nbcon_write_context *w)
{
	marked_write(w, " |atomic\n");
}

void nbtest_write_thread(console *, nbcon_write_context *w)
{
	marked_write(w, " |thread\n");
}

/* The adapter is shared with the legacy consoles, which write with interrupts off. */
void nbtest_lock(console *, unsigned long *flags)
{
	*flags = arch_local_irq_save();
}

void nbtest_unlock(console *, unsigned long flags)
{
	arch_local_irq_restore(flags);
}

console nbtest_console = {
    .name = "nbtest",
    .flags = CON_NBCON | CON_ENABLED,
    .index = 0,
    .write_atomic = nbtest_write_atomic,
    .write_thread = nbtest_write_thread,
    .device_lock = nbtest_lock,
    .device_unlock = nbtest_unlock,
};

int nbtest_register(void)
{
	if (console_register(&nbtest_console))
		_printk(KERN_ERR "nbtest: registration failed\n");
	else
		_printk(KERN_ERR "nbtest: registered\n");
	return 0;
}
core_initcall(nbtest_register);

/* By now the real console has taken over: a pause lets the printer thread print. */
int nbtest_late(void)
{
	_printk(KERN_ERR "nbtest: late message\n");
	msleep(10);
	return 0;
}
late_initcall(nbtest_late);

} // namespace
