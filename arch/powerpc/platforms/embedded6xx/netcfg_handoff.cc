/*
 * Network-configuration hand-off. A loader may leave the console's stored
 * network configuration in a reserved region: a magic word and 7004 bytes.
 * With the magic, the bytes are offered once through /dev/dav-aduvuv; after
 * the file that read them closes, the region is wiped, given back to the
 * allocator and the device goes. Without it the region is wiped and
 * released at start-up.
 */
#include <asm/barrier.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/memremap.h>
#include <norva/miscdevice.h>
#include <norva/mutex.h>
#include <norva/netcfg_handoff.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#define HANDOFF "dav-aduvuv-handoff: "

namespace
{

// Seven letters and a zero fill 8 bytes, so the configuration data starts at offset 8.
constexpr char netcfg_magic[8] = {'W', 'I', 'I', 'N', 'E', 'T', 'C', 0};

DEFINE_MUTEX(netcfg_lock);
// A nonzero netcfg_size also serves as the mark that a region has been reserved.
phys_addr_t netcfg_base, netcfg_size;
// Null before set-up and after the release; open and read then answer -ENODATA.
char *netcfg_map GUARDED_BY(netcfg_lock);
bool netcfg_read_done GUARDED_BY(netcfg_lock), netcfg_open GUARDED_BY(netcfg_lock);

/* Wipes the region and gives exactly the reserved range back to the allocator. */
void netcfg_release() REQUIRES(netcfg_lock)
{
	if (!netcfg_map)
		return;
	// The magic goes first, through volatile stores and a barrier, so a partly wiped region can't
	// pass for a valid hand-off. The whole wipe has to precede the free, after which the memory
	// may belong to someone else.
	auto *words = reinterpret_cast<volatile u32 *>(netcfg_map);
	words[0] = 0;
	words[1] = 0;
	mb();
	KLIBC(memset)(netcfg_map + 8, 0, size_t(netcfg_size - 8));
	memremap_unmap(netcfg_map);
	netcfg_map = nullptr;
	int err = memblock_phys_free(netcfg_base, netcfg_size);
	if (err)
		_printk(KERN_WARNING HANDOFF "failed to remove reserved-memory range: %d\n", err);
	netcfg_base = netcfg_size = 0;
}

int netcfg_file_open(inode *, file *)
{
	mutex_lock(&netcfg_lock);
	int err = 0;
	if (!netcfg_map)
		err = -ENODATA;
	else if (netcfg_open)
		err = -EBUSY;
	else
		netcfg_open = true;
	mutex_unlock(&netcfg_lock);
	return err;
}

// Accepts nothing but one read of the whole block from position 0. The position isn't advanced;
// netcfg_read_done is what refuses a second read.
ssize_t netcfg_file_read(file *, char *buf, size_t count, s64 *pos)
{
	mutex_lock(&netcfg_lock);
	ssize_t ret;
	if (!netcfg_map)
		ret = -ENODATA;
	else if (*pos != 0 || count != NETCFG_DATA_SIZE || netcfg_read_done)
		ret = -EINVAL;
	else if (_copy_to_user(buf, netcfg_map + 8, NETCFG_DATA_SIZE))
		ret = -EFAULT;
	else {
		// Set after a complete copy, so a reader that got -EFAULT may try again.
		netcfg_read_done = true;
		ret = NETCFG_DATA_SIZE;
	}
	mutex_unlock(&netcfg_lock);
	return ret;
}

// Declared early to break a circle: the release needs netcfg_device, which points to netcfg_fops,
// which names the release.
int netcfg_file_release(inode *, file *);

constexpr file_ops netcfg_fops = {
    .read = netcfg_file_read,
    .open = netcfg_file_open,
    .release = netcfg_file_release,
};

miscdevice netcfg_device = {
    .minor = MISC_DYNAMIC_MINOR, .name = "dav-aduvuv", .ops = &netcfg_fops, .mode = 0600};

int netcfg_file_release(inode *, file *)
{
	mutex_lock(&netcfg_lock);
	netcfg_open = false;
	// Copied under the lock because the device is deregistered after unlocking. An open that slips
	// in between finds no map and gets -ENODATA. A close without a successful read keeps the
	// region and the device for the next opener.
	bool done = netcfg_read_done;
	if (done)
		netcfg_release();
	mutex_unlock(&netcfg_lock);
	if (done)
		misc_deregister(&netcfg_device);
	return 0;
}

int netcfg_rmem_setup(int, reserved_mem *rmem)
{
	return netcfg_reserve(rmem);
}

int netcfg_initcall(void)
{
	return netcfg_setup();
}

} // namespace

device_initcall(netcfg_initcall);

extern "C" {

const reserved_mem_callbacks netcfg_reserved_mem_ops = {.setup = netcfg_rmem_setup};

int netcfg_reserve(reserved_mem *rmem)
{
	if (netcfg_size) {
		_printk(KERN_ERR HANDOFF "multiple handoff regions specified\n");
		return -EBUSY;
	}
	// The base must be a multiple of 4096: 0x13ff0000 passes, 0x13ff0800 doesn't.
	if (rmem->size != NETCFG_REGION_SIZE || (rmem->base & 0xfff)) {
		_printk(KERN_ERR HANDOFF "handoff region must be %lu bytes and page-aligned\n",
			(unsigned long)NETCFG_REGION_SIZE);
		return -EINVAL;
	}
	netcfg_base = rmem->base;
	netcfg_size = rmem->size;
	return 0;
}

// Depends on netcfg_reserve having run before; with no region recorded there is nothing to do,
// which counts as success.
int netcfg_setup(void)
{
	if (!netcfg_size)
		return 0;
	char *map =
	    static_cast<char *>(memremap(netcfg_base, size_t(netcfg_size), MEMREMAP_WRITE_BACK));
	if (!map) {
		_printk(KERN_ERR HANDOFF "failed to map handoff memory\n");
		return -ENOMEM;
	}
	mutex_lock(&netcfg_lock);
	// Set before the magic is checked because netcfg_release() works through this pointer, and
	// before the device is registered so that an immediate open finds the data.
	netcfg_map = map;
	if (KLIBC(memcmp)(map, netcfg_magic, sizeof(netcfg_magic))) {
		netcfg_release();
		mutex_unlock(&netcfg_lock);
		_printk(KERN_INFO HANDOFF "no configuration present; handoff memory released\n");
		return 0;
	}
	mutex_unlock(&netcfg_lock);
	int err = misc_register(&netcfg_device);
	if (err) {
		_printk(KERN_ERR HANDOFF "failed to register misc device: %d\n", err);
		// Without a device nobody could read the data, so it is wiped and released here as well.
		mutex_lock(&netcfg_lock);
		netcfg_release();
		mutex_unlock(&netcfg_lock);
		return err;
	}
	_printk(KERN_INFO HANDOFF "configuration available in /dev/%s\n", netcfg_device.name);
	return 0;
}

} // extern "C"
