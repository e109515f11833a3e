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

/* A binary file: count bytes from pos of its data. */
struct kernel_bin_attribute {
	const char *name;
	u16 mode;
	size_t (*size)(void);
	ssize_t (*read)(char *buf, loff_t pos, size_t count);
};

extern "C" {
/*
 * "fscaps", "uevent_seqnum", "address_bits", "cpu_byteorder", "vmcoreinfo",
 * "warn_count", "oops_count".
 */
extern const kernel_attribute kernel_attrs[7];
/* "notes": the image's note section (the build ID, then the release note). */
extern const kernel_bin_attribute kernel_notes_attr;
/* The size of the crash-information note that "vmcoreinfo" names. */
#define VMCOREINFO_NOTE_SIZE 4132
/* Creates the object "kernel" with its attributes: 0 or an error (printed). */
[[nodiscard]] int kernel_kobject_init(void);
}
