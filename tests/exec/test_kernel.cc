/*
 * The execution test kernel (kimage-exec): the real kernel, whose thread 1
 * finds its start program in an image the kernel carries, since there is
 * no file system to open one from yet: every path opens that image. The
 * program (two.cc) checks its initial stack and exits with 42, so the boot
 * ends in the panic of an exiting init with exit code 0x2a00. The exit
 * call is wrapped to print the whole value a program exits with, which
 * carries the figures of the timing run ("bench" on the command line).
 */
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/task_exit.h>

#include "../../fs/exec_services.h"

extern "C" {
extern const char exec_test_image[], exec_test_image_end[];
}

namespace
{
inode image_inode;
file image_file;
void image_map(void) {}
const file_ops image_ops = {.prepare_map = image_map};
} // namespace

extern "C" {

file *exec_open_by_walk(int, pathname *, bool)
{
	image_inode.mode = MODE_REG | 0755;
	image_file.f_inode = &image_inode;
	image_file.ops = &image_ops; /* a mapping operation: the image may be mapped */
	get_file(&image_file);
	return &image_file;
}

long exec_kernel_read(file *, void *buf, unsigned long count, s64 pos)
{
	s64 size = exec_test_image_end - exec_test_image;
	if (pos >= size)
		return 0;
	if (s64(count) > size - pos)
		count = unsigned(size - pos);
	memcpy(buf, exec_test_image + pos, count);
	return long(count);
}

bool exec_file_readable(file *)
{
	return true;
}

[[noreturn]] long __real_exit_call(int status);
[[noreturn]] long __wrap_exit_call(int status);

long __wrap_exit_call(int status)
{
	_printk(KERN_INFO "exec-test: exit value 0x%08x (%u)\n", unsigned(status),
		unsigned(status));
	__real_exit_call(status);
}
}
