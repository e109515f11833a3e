/*
 * Backing devices, least form: the record super blocks and inodes point to,
 * and the shared no-op device of file systems without one. Registration,
 * read-ahead defaults and writeback contexts come with the page cache.
 */
#pragma once

#include <norva/types.h>

/* Capabilities. */
#define BDI_CAP_WRITEBACK      0x1u
#define BDI_CAP_WRITEBACK_ACCT 0x2u
#define BDI_CAP_STRICTLIMIT    0x10u

struct backing_dev_info {
	u64 id;
	unsigned long ra_pages;
	unsigned long io_pages;
	unsigned capabilities;
	const char *name;
};

extern "C" {
/* No writeback and no read-ahead: the device of memory and pseudo file systems. */
extern backing_dev_info noop_backing_dev_info;
}
