/*
 * Start-up of the SCSI core: /proc/scsi, the device-info lists with the
 * "scsi_mod.dev_flags" entries and the built-in table, the host class, the
 * logging-level setting and the bus with its device class. A failing step
 * undoes the earlier ones, so that a bad parameter leaves no SCSI core.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/moduleparam.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/sysctl.h>

#include "scsi_internal.h"

char scsi_dev_flags_param[256];

extern "C" {
param_string_desc scsi_dev_flags_desc = {sizeof(scsi_dev_flags_param), scsi_dev_flags_param};
param_string_desc scsi_scan_type_desc = {sizeof(scsi_scan_type), scsi_scan_type};
}

namespace
{

constexpr int logging_max = 2147483647;
constinit int logging_min = 0;
constinit int logging_max_value = logging_max;

constexpr sysctl_table_entry scsi_sysctl_table[] = {
    {.procname = "logging_level",
     .data = &scsi_logging_level,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .range_min = &logging_min,
     .range_max = &logging_max_value},
};

sysctl_table_header *scsi_sysctl_header;

} // namespace

extern "C" int scsi_core_init(void)
{
	int err = scsi_proc_setup();
	if (err)
		goto fail;
	err = scsi_devinfo_setup(scsi_dev_flags_param);
	if (err)
		goto fail_proc;
	err = scsi_proc_devinfo_add();
	if (err)
		goto fail_devinfo;
	err = class_register(&scsi_host_class);
	if (err)
		goto fail_devinfo;
	scsi_sysctl_header = register_sysctl_sz("dev/scsi", scsi_sysctl_table, 1);
	if (!scsi_sysctl_header) {
		err = -ENOMEM;
		goto fail_class;
	}
	err = scsi_sysfs_setup();
	if (err)
		goto fail_sysctl;
	printk(KERN_NOTICE "SCSI subsystem initialized\n");
	return 0;

fail_sysctl:
	unregister_sysctl_table(scsi_sysctl_header);
	scsi_sysctl_header = nullptr;
fail_class:
	class_unregister(&scsi_host_class);
fail_devinfo:
	scsi_proc_devinfo_remove();
	scsi_devinfo_teardown();
fail_proc:
	scsi_proc_teardown();
fail:
	printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -err);
	return err;
}
subsys_initcall(scsi_core_init);
