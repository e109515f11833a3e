/*
 * For host tests of character devices: an open file of a device number
 * through the character-device layer, with its read, write, ioctl and
 * poll operations called directly.
 */
#pragma once

#include <norva/cdev.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>

struct char_node_file {
	inode i{};
	file f{};
	explicit char_node_file(dev_number number, bool nonblock = true)
	{
		init_special_inode(&i, MODE_CHAR | 0600, number);
		f.ops = i.fops;
		if (nonblock)
			f.flags = FILE_O_NONBLOCK;
	}
	~char_node_file()
	{
		if (i.cdev)
			char_inode_forget(&i);
	}
	int open() { return char_device_open(&i, &f); }
	void close()
	{
		f.ops->release(&i, &f);
		cdev_release_ref(static_cast<cdev *>(i.cdev));
	}
	ssize_t read(void *buf, size_t n)
	{
		s64 pos = 0;
		return f.ops->read(&f, static_cast<char *>(buf), n, &pos);
	}
	ssize_t write(const void *buf, size_t n)
	{
		s64 pos = 0;
		return f.ops->write(&f, static_cast<const char *>(buf), n, &pos);
	}
	long ioctl(unsigned cmd, const void *arg)
	{
		auto fn = reinterpret_cast<file_ioctl_fn>(f.ops->ioctl);
		return fn(&f, cmd, reinterpret_cast<unsigned long>(arg));
	}
	u32 poll() { return f.ops->poll(&f, nullptr); }
};
