/*
 * Character devices: reserved ranges of device numbers, and the cdev that
 * attaches a driver's file operations to a range. Opening a
 * character-device inode finds its cdev through the device-number map,
 * caches it in the inode and switches the file to the driver's operations.
 */
#pragma once

#include <norva/dev_number.h>
#include <norva/kobject.h>
#include <norva/list.h>

struct file;
struct file_ops;
struct inode;
struct module;
struct seq_file;

struct cdev {
	kobject kobj;
	module *owner;
	const file_ops *ops;
	list_head inodes; /* the inodes that cache this cdev, by their device_link */
	dev_number dev;
	unsigned count;
};
static_assert(sizeof(void *) != 4 || sizeof(cdev) == 60);

constexpr unsigned CHRDEV_NAME_SIZE = 64;

/* One reserved range of one major. */
struct chrdev_region {
	chrdev_region *next;
	u32 major;
	u32 first_minor;
	u32 count;
	char name[CHRDEV_NAME_SIZE];
	cdev *dev; /* the cdev made by __register_chrdev, else null */
};
static_assert(sizeof(void *) != 4 || sizeof(chrdev_region) == 84);

extern "C" {
extern const file_ops char_device_fops;

[[nodiscard]] int register_chrdev_region(dev_number from, unsigned count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_number *dev, unsigned first_minor, unsigned count,
				      const char *name);
void unregister_chrdev_region(dev_number from, unsigned count);
[[nodiscard]] int __register_chrdev(unsigned major, unsigned first_minor, unsigned count,
				    const char *name, const file_ops *fops);
void __unregister_chrdev(unsigned major, unsigned first_minor, unsigned count, const char *name);

void cdev_init(cdev *c, const file_ops *fops);
cdev *cdev_alloc(void);
[[nodiscard]] int cdev_add(cdev *c, dev_number dev, unsigned count);
void cdev_del(cdev *c);
/* Adds the character device (when the device has a number) and then the device. */
[[nodiscard]] int cdev_device_add(cdev *c, struct device *dev);
/* Deletes the device, then the character device. */
void cdev_device_del(cdev *c, struct device *dev);
void cdev_release_ref(cdev *c);

[[nodiscard]] int char_device_open(inode *i, file *f);
void char_inode_forget(inode *i);
void char_region_show(seq_file *f, unsigned major);

/* Start-up: the number-to-cdev map (part of the VFS caches' start-up). */
void chrdev_boot_init(void);
}
