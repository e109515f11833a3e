/*
 * Misc devices: small drivers sharing character major 10, one node each,
 * with a fixed minor below 255 or a dynamic one from 256 on.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct device;
struct file;
struct file_ops;
struct inode;
struct sysfs_attribute_group;

#define MISC_MAJOR 10u
/* The minor a record asks for to be given a dynamic one. */
#define MISC_DYNAMIC_MINOR 255
#define MISC_MINOR_LAST    0xfffffu

struct miscdevice {
	int minor;
	const char *name;
	const file_ops *ops;
	list_head list;
	device *parent;
	/* The class device made at registration (an error pointer when that failed). */
	device *created;
	const sysfs_attribute_group *const *groups;
	const char *nodename;
	u16 mode;
};

extern "C" {
[[nodiscard]] int misc_register(miscdevice *misc);
void misc_deregister(miscdevice *misc);
/* The open of major 10: hands the file to the record of its minor. */
int misc_major_open(inode *i, file *f);
/* The node of a misc class device: its mode (when set) and a kernel copy of its node name,
 * or none. */
char *misc_node_info(const device *dev, u16 *mode);
/* Start-up: /proc/misc, the class and major 10; 0 or an error. */
int misc_registry_init(void);
/* The module request of an open that found no record (replaceable by the host tests). */
extern int (*misc_request_module)(int major, int minor);
}
