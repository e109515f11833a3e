/*
 * The card block driver "mmcblk": its start-up (minors per disk from
 * "mmcblk.perdev_minors", the "mmc_rpmb" bus and character region, block
 * major 179) and its registration on the "mmc" bus.
 */
#include <norva/blkdev.h>
#include <norva/cdev.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mmc.h>
#include <norva/printk.h>

namespace
{

constexpr unsigned MMC_BLOCK_MAJOR = 179;
constexpr unsigned RPMB_MINORS = 256;

dev_number rpmb_devt;

void empty_block_probe(u32) {}

/*
 * Binding a card waits for the card block queue; until it exists no card
 * becomes a disk.
 */
int mmc_blk_drv_probe(mmc_card_record *)
{
	return -ENODEV;
}

const bus_type mmc_rpmb_bus_type = {.name = "mmc_rpmb"};

mmc_card_driver mmc_blk_driver = {
    .drv = {.name = "mmcblk", .probe_type = 1},
    .probe = mmc_blk_drv_probe,
};

} // namespace

extern "C" {

int mmcblk_perdev_minors = 8;

/* The number of disks the minors allow (set at start-up). */
unsigned mmcblk_max_devices;

int mmcblk_setup(void)
{
	if (mmcblk_perdev_minors <= 0) {
		printk(KERN_ERR "mmcblk: invalid minors per device: %d\n", mmcblk_perdev_minors);
		return -EINVAL;
	}
	int err = bus_register(&mmc_rpmb_bus_type);
	if (err) {
		printk(KERN_ERR "mmcblk: could not register RPMB bus type\n");
		return err;
	}
	err = alloc_chrdev_region(&rpmb_devt, 0, RPMB_MINORS, "rpmb");
	if (err) {
		printk(KERN_ERR "mmcblk: failed to allocate rpmb chrdev region\n");
		goto fail_bus;
	}
	if (mmcblk_perdev_minors != 8)
		printk(KERN_INFO "mmcblk: using %d minors per device\n", mmcblk_perdev_minors);
	mmcblk_max_devices = 1048576u / unsigned(mmcblk_perdev_minors);
	if (mmcblk_max_devices > 256)
		mmcblk_max_devices = 256;
	err = __register_blkdev(MMC_BLOCK_MAJOR, "mmc", empty_block_probe);
	if (err)
		goto fail_chrdev;
	err = mmc_card_driver_register(&mmc_blk_driver);
	if (err)
		goto fail_blkdev;
	return 0;
fail_blkdev:
	unregister_blkdev(MMC_BLOCK_MAJOR, "mmc");
fail_chrdev:
	unregister_chrdev_region(rpmb_devt, RPMB_MINORS);
fail_bus:
	bus_unregister(&mmc_rpmb_bus_type);
	return err;
}
device_initcall(mmcblk_setup);

} // extern "C"
