/* The memory character devices of major 1: their table by minor and their operations. */
#pragma once

#include <norva/types.h>

struct device;
struct device_class;
struct file;
struct file_ops;
struct inode;

constexpr u32 MEM_MAJOR = 1;
constexpr unsigned MEM_DEVICE_MINORS = 12;

struct mem_device_entry {
	const char *name;
	const file_ops *ops;
	u32 file_mode; /* OR-ed into the opened file's mode */
	u16 node_mode; /* the device node's permissions, 0 for the default */
};

extern "C" {
extern const mem_device_entry mem_device_table[MEM_DEVICE_MINORS];
extern const file_ops mem_major_ops;
[[nodiscard]] int mem_major_open(inode *i, file *f);
/* The "mem" class's node naming: keeps the device name, gives the row's node mode. */
char *mem_node_mode(const device *dev, u16 *mode);
extern const device_class mem_device_class;
[[nodiscard]] s64 null_dev_seek(file *f, s64 offset, int whence);
[[nodiscard]] ssize_t null_dev_read(file *f, char *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t null_dev_write(file *f, const char *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t full_dev_write(file *f, const char *buf, size_t count, s64 *pos);
[[nodiscard]] ssize_t zero_dev_read(file *f, char *buf, size_t count, s64 *pos);
[[nodiscard]] int mem_devices_init(void);
}
