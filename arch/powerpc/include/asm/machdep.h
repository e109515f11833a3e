/*
 * Machine descriptions: one record of board hooks per supported board,
 * placed in the ".machine.desc" section. The start-up picks the one whose
 * compatible string the device tree's root matches and copies it into
 * ppc_md, through which the architecture code calls the board. An empty
 * slot is a hook the board does not have.
 */
#pragma once

#include <asm/udbg.h>
#include <norva/compiler.h>
#include <norva/types.h>

struct seq_file;
struct broken_down_time;

/* 59 words; the word index of each slot is fixed. */
struct machine_desc {
	const char *name;                                     /* 0 */
	const char *compatible;                               /* 1 */
	const char *const *compatibles;                       /* 2 */
	void *reserved3;                                      /* 3 */
	int (*probe)(void);                                   /* 4 */
	void (*setup_arch)(void);                             /* 5 */
	void (*show_cpuinfo)(seq_file *m);                    /* 6 */
	unsigned long (*get_proc_freq)(unsigned cpu);         /* 7 */
	void (*init_IRQ)(void);                               /* 8 */
	unsigned (*get_irq)(void);                            /* 9 */
	void *reserved10[5];                                  /* 10-14: bus fix-ups */
	void (*restart)(char *cmd);                           /* 15 */
	void (*halt)(void);                                   /* 16 */
	void (*panic)(char *str);                             /* 17 */
	long (*time_init)(void);                              /* 18 */
	s64 (*get_boot_time)(void);                           /* 19 */
	int (*set_rtc_time)(broken_down_time *tm);            /* 20 */
	void (*get_rtc_time)(broken_down_time *tm);           /* 21 */
	void (*calibrate_decr)(void);                         /* 22 */
	void (*progress)(const char *s, unsigned short code); /* 23 */
	/* NVRAM: byte and whole-buffer access, the size and the sync (boards that have one). */
	u8 (*nvram_read_val)(int addr);                                               /* 24 */
	void (*nvram_write_val)(int addr, u8 val);                                    /* 25 */
	ssize_t (*nvram_read)(char *buf, size_t count, s64 *index);                   /* 26 */
	ssize_t (*nvram_write)(const char *buf, size_t count, s64 *index);            /* 27 */
	s64 (*nvram_size)(void);                                                      /* 28 */
	void (*nvram_sync)(void);                                                     /* 29 */
	void *reserved30[10];                                                         /* 30-39 */
	u32 (*phys_mem_access_prot)(unsigned long pfn, unsigned long size, u32 prot); /* 40 */
	void (*power_save)(void);                                                     /* 41 */
	void (*enable_pmcs)(void);                                                    /* 42 */
	int (*set_dabr)(unsigned long dabr, unsigned long dabrx);                     /* 43 */
	void *reserved44[9];                                                          /* 44-52 */
	void (*machine_shutdown)(void);                                               /* 53 */
	void *reserved54[4];                                                          /* 54-57 */
	int (*get_random_seed)(unsigned long *v);                                     /* 58 */
};
static_assert(sizeof(machine_desc) == 59 * 4);
static_assert(__builtin_offsetof(machine_desc, probe) == 4 * 4);
static_assert(__builtin_offsetof(machine_desc, get_irq) == 9 * 4);
static_assert(__builtin_offsetof(machine_desc, restart) == 15 * 4);
static_assert(__builtin_offsetof(machine_desc, get_rtc_time) == 21 * 4);
static_assert(__builtin_offsetof(machine_desc, progress) == 23 * 4);
static_assert(__builtin_offsetof(machine_desc, nvram_sync) == 29 * 4);
static_assert(__builtin_offsetof(machine_desc, machine_shutdown) == 53 * 4);

/* Places a board's description in the machine-description section. */
#define declare_machine(name) \
	__used __section(".machine.desc") __aligned(4) machine_desc mach_##name =

extern "C" {
extern machine_desc ppc_md;
/* The kernel's power-off routine, stored by the board's probe. */
extern void (*pm_power_off)(void);
}

/* A start-up progress message: through the board's hook, or the early console before one exists. */
static inline void ppc_progress(const char *s, unsigned short code)
{
	if (ppc_md.progress)
		ppc_md.progress(s, code);
	else
		udbg_progress(s, code);
}

/* Stopping the machine (machine_stop.cc). */
extern "C" {
[[noreturn]] void ppc_machine_hang(void);
void ppc_machine_shutdown(void);
[[noreturn]] void ppc_machine_restart(char *cmd);
[[noreturn]] void ppc_machine_halt(void);
[[noreturn]] void ppc_machine_power_off(void);
[[nodiscard]] int ppc_get_random_seed_longs(unsigned long *v, unsigned int count);
}
