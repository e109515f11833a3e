/*
 * /proc/config.gz: the gzip stream of the build configuration that the
 * build links into the image's read-only data between the markers
 * "IKCFG_ST" and "IKCFG_ED", read-only, its size the stream's.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/libfs.h>
#include <norva/proc_fs.h>
#include <norva/file.h>

/* The stream (weak: kernels linked without the configuration have none). */
extern "C" {
extern __weak const char kernel_config_data[], kernel_config_data_end[];
}

namespace
{

size_t config_size(void)
{
	return size_t(kernel_config_data_end - kernel_config_data);
}

ssize_t config_gz_read(file *, char *buf, size_t count, s64 *pos)
{
	return simple_read_from_buffer(buf, count, pos, kernel_config_data, config_size());
}

constexpr proc_entry_ops config_gz_ops = {.read = config_gz_read, .lseek = default_llseek};

int config_gz_init(void)
{
	proc_dir_entry *e = proc_create("config.gz", 0444, nullptr, &config_gz_ops);
	if (!e)
		return -ENOMEM;
	proc_set_size(e, s64(config_size()));
	return 0;
}

} // namespace

device_initcall(config_gz_init);
