/*
 * The kernel's command-line options: the option table, the early and the
 * normal passes, and the argument and environment arrays of the first
 * program that unknown words fill.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/init.h>
#include <norva/kallsyms.h>
#include <norva/types.h>

/* Slots of the first program's argument and environment arrays (a null word follows). */
#define MAX_INIT_ARGS        33
#define MAX_INIT_ENVS        33
#define SETUP_OPTIONS_COUNT  130
#define BOOT_HOSTNAME_MAX    64
#define ROOT_DEVICE_NAME_MAX 63
#define ROOT_MOUNT_READ_ONLY 1
#define ROOT_MOUNT_SILENT    0x8000
#define ROOT_WAIT_FOREVER    (~0u) /* no count of milliseconds in whole seconds */

/* An early handler returns 0 or non-zero (malformed); a normal one 1 (consumed) or 0. */
typedef int (*setup_option_fn)(char *value);

struct setup_option {
	const char *str;
	setup_option_fn handler;
	int early;
};

extern "C" {
extern const setup_option setup_options[];
extern const unsigned setup_options_count;

extern const char *argv_init[MAX_INIT_ARGS + 1];
extern const char *envp_init[MAX_INIT_ENVS + 1];
extern const char *boot_args_overflow_kind;
extern const char *boot_args_overflow_word;

/* "init=", "rdinit=" and whether "rdinit=" was given. */
extern const char *execute_command;
extern const char *ramdisk_execute_command;
extern bool ramdisk_execute_command_set;
extern bool reset_devices;

/* Values of options whose owners do not exist yet, by table index (null: not given). */
extern const char *setup_option_values[SETUP_OPTIONS_COUNT];

/* State the start-up options set for their later users. */
extern bool randomize_kstack_offset;
extern char init_nodename[BOOT_HOSTNAME_MAX + 1];
extern char root_device_name[ROOT_DEVICE_NAME_MAX + 1];
extern const char *root_fs_names;
extern const char *root_mount_data;
/* The mount data of the boot file system "rootfs" ("initramfs_options="). */
extern const char *initramfs_options;
extern u32 root_wait_ms; /* 0 no wait, ROOT_WAIT_FOREVER, else milliseconds */
extern unsigned root_delay_secs;
extern unsigned root_mountflags;
extern bool initrd_load_off;
extern bool initramfs_async;
extern bool retain_initrd;
extern phys_addr_t option_initrd_start;
extern unsigned long option_initrd_size;
extern bool ppc_strict_facility;
/* "nosmap": kernel user-access protection is switched off. */
extern bool ppc_user_access_protection_off;
extern unsigned long long option_memory_limit;

void early_options_parse(void);
void early_options_parse_string(char *cmdline);
int early_option_handle(char *param, char *val, const char *doing, void *arg);
int option_unknown_handle(char *param, char *val, const char *doing, void *arg);
int init_arg_add(char *param, char *val, const char *doing, void *arg);
int option_ignore(char *param, char *val, const char *doing, void *arg);
void env_string_repair(char *param, char *val);

/* Whether "initcall_blacklist=" names the call. */
bool initcall_blacklist_match(initcall_t fn);
}
