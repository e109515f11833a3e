/*
 * What the host unit tests of the wrapper put in place of the console: the
 * image's boundary symbols, fake registers and physical memory behind the
 * accessors of io.h, a captured console, and exceptions in place of the
 * wrapper's stop and of the jump into the kernel.
 */
#ifndef BOOT_HOST_TEST_SUPPORT_H
#define BOOT_HOST_TEST_SUPPORT_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bootwrap.h"

/* Thrown where the wrapper would stop (its exit). */
struct boot_stopped {
};

/* Thrown where the wrapper would jump into the kernel. */
struct boot_kernel_entered {
	void *entry;
	unsigned long tree;
};

/* One register access, for tests that check sequences. */
struct boot_io_access {
	char kind; /* 'r' or 'w' */
	int bits;  /* 16 or 32 */
	uptr addr;
	u32 val;
};

struct boot_fake_io {
	/* Register values read back when no handler claims the address. */
	std::map<uptr, u32> regs;
	/* Words of "physical memory" for read_phys32. */
	std::map<uptr, u32> phys;
	std::vector<boot_io_access> log;
	/* Optional device handlers; return true when they claimed the access. */
	std::function<bool(uptr addr, u32 *val)> read32;
	std::function<bool(uptr addr, u32 val)> write32;
};

extern boot_fake_io boot_test_io;
/* Everything the wrapper printed since the last reset. */
extern std::string boot_test_console;
/* The flush_cache calls (address, length). */
extern std::vector<std::pair<uptr, unsigned long>> boot_test_flushes;

/*
 * Clears the fakes and the wrapper's global state, installs the capturing
 * console and the throwing exit operation.
 */
void boot_test_reset();

/*
 * A USB Gecko on the fake EXI bus: identify, transmit status and send. It
 * answers on the channel at base and records the bytes sent.
 */
struct boot_fake_gecko {
	explicit boot_fake_gecko(uptr channel) : base(channel) {}
	uptr base;
	std::string received;
	int busy_polls = 0; /* transmit-status answers "not ready" this often first */
	int status_queries = 0;
	void attach(); /* installs the handlers into boot_test_io */
};

#endif
