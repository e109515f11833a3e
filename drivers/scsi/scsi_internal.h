/*
 * What the SCSI core's files share among themselves: the device-info
 * set-up and /proc hooks, the device types, and the host-number lookup.
 */
#pragma once

#include <norva/kernel.h>
#include <norva/scsi.h>

struct seq_file;

int scsi_devinfo_setup(char *param_text);
void scsi_devinfo_teardown(void);
int scsi_devinfo_show(seq_file *m, void *unused);
void scsi_devinfo_write_text(char *text);

[[nodiscard]] int scsi_proc_setup(void);
[[nodiscard]] int scsi_proc_devinfo_add(void);
void scsi_proc_devinfo_remove(void);
void scsi_proc_teardown(void);
/* A host's /proc/scsi/<proc name>/<number> entry (templates with a show hook). */
/* The template's /proc/scsi directory, counted per host: 0 or -ENOMEM. */
[[nodiscard]] int scsi_proc_hostdir_add(const scsi_host_type *t);
void scsi_proc_hostdir_remove(const scsi_host_type *t);
void scsi_proc_host_add(scsi_host *host);
void scsi_proc_host_remove(scsi_host *host);

[[nodiscard]] int scsi_sysfs_setup(void);
/* The host's class device "host%d" and its files (added once the bus device is). */
[[nodiscard]] int scsi_host_class_add(scsi_host *host);
void scsi_host_class_del(scsi_host *host);
void scsi_sysfs_teardown(void);

extern const device_type scsi_dev_type;
extern const device_type scsi_target_type;
extern const device_type scsi_host_type_object;

extern "C" bool scsi_is_host_device(const device *dev);
static inline bool scsi_is_sdev_device(const device *dev)
{
	return dev->type == &scsi_dev_type;
}
static inline scsi_device *scsi_device_of(device *dev)
{
	return record_of(dev, scsi_device, sdev_gendev);
}

/* A host by number with a reference, or null. */
/* A reference on the host, or null once it is being deleted. */
scsi_host *scsi_host_ref(scsi_host *host);
scsi_host *scsi_host_find(unsigned host_no);
/* Commands of the host in flight. */
int scsi_host_count_busy(const scsi_host *host);
void scsi_host_unref(scsi_host *host);

/* The text of a /proc/scsi/scsi write: 0 on success or a negative error. */
[[nodiscard]] int scsi_proc_command(char *text, size_t length);

/* The /proc/scsi/scsi text of one device. */
void scsi_proc_show_device(seq_file *m, const scsi_device *dev);

/* The /proc write rule: a page of at most 4096 bytes, terminated. */
[[nodiscard]] char *scsi_proc_copy_text(const char *ubuf, size_t count, int *err);

extern char scsi_dev_flags_param[256];

/* The completion paths recovery uses (scsi_lib.cc). */
void scsi_command_requeue_eh_retry(scsi_command *cmd);
void scsi_command_finish_eh(scsi_command *cmd);

/* The release of a device's and a target's last reference. */
void scsi_device_final_free(device *gendev);
void scsi_target_final_free(device *gendev);
