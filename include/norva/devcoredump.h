/*
 * Device coredumps: a driver's memory image of its crashed device, shown
 * to user space as a "devcoredump" class device until read and dismissed.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct device;
struct device_class;
struct module;

extern "C" {
/* Takes ownership of data (from vmalloc): it is freed with the dump, or at once. */
void dev_coredumpv(device *dev, void *data, size_t datalen, gfp_mask gfp);
void devcd_create(device *dev, module *owner, void *data, size_t datalen, gfp_mask gfp,
		  ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data,
				  size_t datalen),
		  void (*free)(void *data), unsigned long timeout);
/* Registers the class; 0 or an error. */
int devcoredump_start(void);
extern const device_class devcd_class;
}
