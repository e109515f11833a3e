/*
 * The archive test kernel (kimage-archive): its built-in archive is the
 * test archive of bench.list, and its root file system's name operations
 * (archive_vfs_ops) only count what they are asked to make. Start-up
 * unpacks the archive as it would into the root; when thread 1 has waited
 * for that, the checks look at the counts, and the archive is unpacked
 * once more, timed beside LZ4 decompression alone of the same stream.
 */
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/traps.h>

#include "../../init/initramfs.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"archive-test", false, 0, 0};

struct {
	unsigned dirs, files, nodes, links, symlinks;
	unsigned long bytes;
	u32 console_dev;
	bool init_seen;
} made;

file *const OPEN_FILE = reinterpret_cast<file *>(0x1000);

} // namespace

extern "C" const archive_fs_ops archive_vfs_ops = {
    .lookup_mode = [](const char *, u32 *) -> int { return -ENOENT; },
    .rmdir = [](const char *) -> int { return 0; },
    .unlink = [](const char *) -> int { return 0; },
    .mkdir = [](const char *, u32) -> int {
	    made.dirs++;
	    return 0;
    },
    .mknod = [](const char *name, u32, u32 dev) -> int {
	    made.nodes++;
	    if (!strcmp(name, "dev/console"))
		    made.console_dev = dev;
	    return 0;
    },
    .symlink = [](const char *target, const char *name) -> int {
	    made.symlinks++;
	    if (!strcmp(name, "init") && !strcmp(target, "/bin/init"))
		    made.init_seen = true;
	    return 0;
    },
    .link = [](const char *, const char *) -> int {
	    made.links++;
	    return 0;
    },
    .open_write = [](const char *, u32, bool) -> file * {
	    made.files++;
	    return OPEN_FILE;
    },
    .write = [](file *, const void *, size_t count, loff_t *pos) -> ssize_t {
	    made.bytes += count;
	    *pos += loff_t(count);
	    return ssize_t(count);
    },
    .truncate = [](file *, loff_t) -> int { return 0; },
    .file_set_time = [](file *, s64) -> int { return 0; },
    .close = [](file *) {},
    .chown = [](const char *, u32, u32, bool) -> int { return 0; },
    .chmod = [](const char *, u32) -> int { return 0; },
    .set_time = [](const char *, s64, bool) -> int { return 0; },
};

namespace
{

unsigned long decompressed;
long count_block(void *, unsigned long len)
{
	decompressed += len;
	return long(len);
}

const char *lz4_error;
void note_error(const char *text)
{
	lz4_error = text;
}

void check_made(const char *when)
{
	_printk(KERN_INFO "archive-test: %s\n", when);
	test_check(checks, "the console node is 5:1",
		   made.console_dev == dev_encode32(dev_make(5, 1)));
	test_check(checks, "/init links to /bin/init", made.init_seen);
	test_check(checks, "one hard link", made.links == 1);
	test_check(checks, "directories, files and nodes were made",
		   made.dirs >= 4 && made.files >= 10 && made.nodes == 3);
}

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	/* A helper started during the start-up calls waits too: the checks are thread 1's. */
	if (get_current()->pid != 1)
		return;
	test_check(checks, "start-up scheduled the unpacking", initramfs_scheduled);
	check_made("unpacked at start-up");
	unsigned long bytes = made.bytes;
	made = {};

	test_check(checks, "the image carries an LZ4 legacy archive",
		   builtin_archive_size > 4 && u8(builtin_archive[0]) == 0x02 &&
		       u8(builtin_archive[1]) == 0x21);

	/* Decompression alone, every block handed to a flush that keeps nothing. */
	long consumed = 0;
	u64 t0 = ppc_read_time_base();
	int ret =
	    lz4_legacy_unpack(reinterpret_cast<u8 *>(builtin_archive), long(builtin_archive_size),
			      nullptr, count_block, nullptr, &consumed, note_error);
	u64 lz4_ticks = ppc_read_time_base() - t0;
	test_check(checks, "decompression reads the whole stream",
		   ret == 0 && !lz4_error && consumed == long(builtin_archive_size));

	t0 = ppc_read_time_base();
	const char *err = archive_unpack(builtin_archive, builtin_archive_size);
	u64 unpack_ticks = ppc_read_time_base() - t0;
	if (err)
		_printk(KERN_ERR "archive-test: %s\n", err);
	test_check(checks, "the archive unpacks again without an error", !err);
	check_made("unpacked again");
	test_check(checks, "the same data both times", made.bytes == bytes);
	_printk(KERN_INFO "archive-bench: %lu archive bytes, %lu unpacked, unpacking in %llu "
			  "time-base ticks, decompression alone in %llu\n",
		builtin_archive_size, decompressed, unpack_ticks, lz4_ticks);
	test_checks_report(checks);
	reboot_power_off();
}
