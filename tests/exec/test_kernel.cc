/*
 * The execution test kernel (kimage-exec): the real kernel with the
 * archive of this directory's programs built in, so that thread 1 runs
 * its start program from rootfs. The programs end the boot with their
 * exit (42 when their checks hold), in the panic of an exiting init. The
 * exit call is wrapped to print the whole value a program exits with,
 * which carries the figures of the timing run ("bench" on the command
 * line).
 */
#include <norva/printk.h>
#include <norva/task_exit.h>

extern "C" {

[[noreturn]] long __real_exit_call(int status);
[[noreturn]] long __wrap_exit_call(int status);

long __wrap_exit_call(int status)
{
	_printk(KERN_INFO "exec-test: exit value 0x%08x (%u)\n", unsigned(status),
		unsigned(status));
	__real_exit_call(status);
}
}
