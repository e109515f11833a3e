/*
 * The "kernel" object of the settings file system (/sys/kernel) and its
 * read-only attributes. The show routines fill the one-page buffer of a
 * settings file; the object itself is registered with that file system.
 */
#pragma once

#include <norva/types.h>

struct kernel_attribute {
	const char *name;
	u16 mode;
	ssize_t (*show)(char *buf);
};

extern "C" {
/*
 * "fscaps", "uevent_seqnum", "address_bits", "cpu_byteorder", "vmcoreinfo",
 * "warn_count", "oops_count".
 */
extern const kernel_attribute kernel_attrs[7];
/* The 64-bit sequence number of object events. */
extern u64 uevent_seqnum;
/* The size of the crash-information note that "vmcoreinfo" names. */
#define VMCOREINFO_NOTE_SIZE 4132
/* Creates the object "kernel" with its attributes: 0 or an error (printed). */
[[nodiscard]] int kernel_kobject_init(void);
}
