/*
 * Start-up-only code and data, and the initialisation-call tables.
 *
 * __init functions and __initdata/__initconst data live in the image's init
 * area, which is given back once start-up is over: nothing may use them after
 * the start-up phase reaches 2 (freeing start-up memory).
 *
 * Initialisation calls are registered per level, in the order the start-up
 * sequence runs them: early, then pure (0) to late (7), and the console
 * level:
 *	device_initcall(my_driver_init);
 */
#pragma once

#include <norva/compiler.h>

typedef int (*initcall_t)(void);

/* The boot command line, filled from "/chosen" by the early device-tree scan. */
#define COMMAND_LINE_SIZE 2048
extern "C" char boot_command_line[COMMAND_LINE_SIZE];

#if defined(NORVA_HOSTED_KERNEL) || defined(NORVA_HOST_TEST)
/* The host tests have no init area and run no start-up sequence. */
#define __init
#define __initdata
#define __initconst
#define __define_initcall(fn, level) [[maybe_unused]] static initcall_t __initcall_##fn##level = fn
#else
#define __init      __section(".init.text") __cold
#define __initdata  __section(".init.data")
#define __initconst __section(".init.rodata")
#define __define_initcall(fn, level) \
	static initcall_t __initcall_##fn##level __used __section(".initcall_" #level) = fn
#endif

#define early_initcall(fn)    __define_initcall(fn, early)
#define pure_initcall(fn)     __define_initcall(fn, 0)
#define core_initcall(fn)     __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn)     __define_initcall(fn, 3)
#define subsys_initcall(fn)   __define_initcall(fn, 4)
#define fs_initcall(fn)       __define_initcall(fn, 5)
/* The last call of the fs level: filling the root file system. */
#define rootfs_initcall(fn) __define_initcall(fn, 5_last)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn)   __define_initcall(fn, 7)
/* The last calls of the late level: after every other start-up call. */
#define late_last_initcall(fn) __define_initcall(fn, 7_last)
#define console_initcall(fn)   __define_initcall(fn, console)

/* How far start-up has come; it only moves forward. */
enum kernel_phase_t : int {
	KERNEL_PHASE_BOOTING = 0,
	KERNEL_PHASE_SCHEDULING = 1, /* threads 1 and 2 exist */
	KERNEL_PHASE_FREEING_INIT = 2,
	KERNEL_PHASE_RUNNING = 3,
	KERNEL_PHASE_HALT = 4,
	KERNEL_PHASE_POWER_OFF = 5,
	KERNEL_PHASE_RESTART = 6,
};

extern "C" {
extern kernel_phase_t kernel_phase;
/* Set while the main start routine must keep external interrupts off. */
extern bool early_irqs_off;
/* The boot command line with the extra init arguments, and its length. */
extern char *saved_command_line;
extern unsigned saved_command_line_len;
/* Turns on the timing messages around every initialisation call. */
extern bool initcall_debug;

[[noreturn]] void startup_main(void);
[[noreturn]] void startup_rest(void);
/* Prints the command line in pieces of at most 1000 bytes ("Kernel command line: "). */
void print_kernel_cmdline(const char *cmdline);
/* Runs one initialisation call (-EPERM when black-listed); returns its result. */
[[nodiscard]] int initcall_run_one(initcall_t fn);
bool initcall_is_blacklisted(initcall_t fn);
[[nodiscard]] int init_exec(const char *path);
[[nodiscard]] int init_try_exec(const char *path);
/* Whether the start program may be executed: 0 or an error (no root yet: -ENOENT). */
[[nodiscard]] int init_eaccess(const char *name);
void init_open_console(void);
void wait_for_initramfs(void);
}

/* The tables' bounds, in order early, 0 ... 7, console (from the linker script). */
/* Weak: the host tests have no tables. */
extern "C" {
extern __weak initcall_t __initcall_early_start[], __initcall_early_end[];
extern __weak initcall_t __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[],
    __initcall7_start[], __initcall_end[];
extern __weak initcall_t __con_initcall_start[], __con_initcall_end[];
}
