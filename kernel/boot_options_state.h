/*
 * For host tests of the command line: the state the options set, back to
 * what a boot starts from, so that each line is parsed as at start-up.
 */
#pragma once

#include <norva/boot_options.h>
#include <norva/printk.h>

inline void boot_options_state_reset()
{
	for (auto &slot : argv_init)
		slot = nullptr;
	argv_init[0] = "init";
	for (auto &slot : envp_init)
		slot = nullptr;
	envp_init[0] = "HOME=/";
	envp_init[1] = "TERM=norva";
	boot_args_overflow_kind = boot_args_overflow_word = nullptr;
	execute_command = nullptr;
	console_levels[0] = CONSOLE_LOGLEVEL_DEFAULT;
	root_wait_ms = 0;
	root_mountflags = ROOT_MOUNT_READ_ONLY | ROOT_MOUNT_SILENT;
	for (auto &v : setup_option_values)
		v = nullptr;
}
