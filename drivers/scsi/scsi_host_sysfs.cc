/*
 * The host's class device "host%d" in class "scsi_host" and its attribute
 * files: queue figures, names and modes, the recovery deadline, the state,
 * a reset request and a manual scan.
 */
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/scsi.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/sysfs.h>

#include "scsi_internal.h"

namespace
{

scsi_host *host_of(device *dev)
{
	return record_of(dev, scsi_host, shost_dev);
}

#define HOST_SHOW(field, fmt, expr)                                      \
	ssize_t field##_show(device *dev, device_attr_file *, char *buf) \
	{                                                                \
		scsi_host *host = host_of(dev);                          \
		(void)host;                                              \
		return sysfs_emit(buf, fmt, expr);                       \
	}

HOST_SHOW(nr_hw_queues, "%d\n", int(host->tag_pool ? host->tag_pool->hw_queue_count : 0))
HOST_SHOW(use_blk_mq, "%d\n", 1)
HOST_SHOW(host_busy, "%d\n", scsi_host_count_busy(host))
HOST_SHOW(proc_name, "%s\n", host->hostt->proc_name ? host->hostt->proc_name : "")
HOST_SHOW(prot_guard_type, "%hd\n", short(0))
HOST_SHOW(prot_capabilities, "%u\n", 0u)
HOST_SHOW(sg_prot_tablesize, "%hu\n", host->sg_prot_tablesize)
HOST_SHOW(sg_tablesize, "%hu\n", host->sg_tablesize)
HOST_SHOW(can_queue, "%d\n", host->can_queue)
HOST_SHOW(cmd_per_lun, "%hd\n", host->cmd_per_lun)
HOST_SHOW(unique_id, "%u\n", host->unique_id)

/* "Initiator", "Target", both (", " between) from the two mode bits. */
ssize_t mode_emit(char *buf, unsigned mode)
{
	int n = 0;
	if (mode & 1)
		n += sysfs_emit_at(buf, n, "Initiator");
	if (mode & 2)
		n += sysfs_emit_at(buf, n, "%sTarget", n ? ", " : "");
	n += sysfs_emit_at(buf, n, "\n");
	return n;
}

ssize_t active_mode_show(device *dev, device_attr_file *, char *buf)
{
	unsigned mode = (host_of(dev)->flags & SHOST_FLAG_ACTIVE_MODE) >> 14;
	return mode ? mode_emit(buf, mode) : sysfs_emit(buf, "unknown\n");
}

ssize_t supported_mode_show(device *dev, device_attr_file *, char *buf)
{
	unsigned mode = (host_of(dev)->hostt->flags & SHT_SUPPORTED_MODE) >> 12;
	return mode_emit(buf, mode ? mode : 1);
}

ssize_t eh_deadline_show(device *dev, device_attr_file *, char *buf)
{
	scsi_host *host = host_of(dev);
	if (host->eh_deadline == -1)
		return sysfs_emit(buf, "off\n");
	return sysfs_emit(buf, "%u\n", unsigned(host->eh_deadline) / HZ);
}

ssize_t eh_deadline_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_host *host = host_of(dev);
	int deadline = -1;
	if (strncmp(buf, "off", 3)) {
		unsigned seconds;
		TRY(kstrtouint(buf, 10, &seconds));
		if (seconds > unsigned(0x7fffffff) / HZ)
			return -EINVAL;
		deadline = int(seconds * HZ);
	}
	if (scsi_host_recovering(host) || (host->flags & SHOST_FLAG_TMF_IN_PROGRESS))
		return -EBUSY;
	host->eh_deadline = deadline;
	return ssize_t(count);
}

ssize_t host_reset_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	static constexpr const char *kinds[] = {"adapter", "firmware"};
	scsi_host *host = host_of(dev);
	int kind = sysfs_match_string(kinds, buf);
	if (kind < 0)
		return -EINVAL;
	if (!host->hostt->host_reset)
		return -EOPNOTSUPP;
	int err = host->hostt->host_reset(host, kind + 1);
	return err ? err : ssize_t(count);
}

ssize_t state_show(device *dev, device_attr_file *, char *buf)
{
	const char *name = scsi_host_state_name(host_of(dev)->shost_state);
	if (!name || !*name)
		return -EINVAL;
	return sysfs_emit(buf, "%s\n", name);
}

ssize_t scsi_host_state_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	int state = scsi_state_from_text(buf, false);
	if (state < 0 || scsi_host_change_state(host_of(dev), state))
		return -EINVAL;
	return ssize_t(count);
}

ssize_t scan_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned channel, id;
	u64 lun;
	TRY(scsi_scan_text_parse(buf, &channel, &id, &lun));
	TRY(scsi_scan_host_range(host_of(dev), channel, id, lun, scan_manual));
	return ssize_t(count);
}

#define HOST_RO(name) constinit device_attr_file name##_attr = {{#name, 0444}, name##_show, nullptr}

HOST_RO(nr_hw_queues);
HOST_RO(use_blk_mq);
HOST_RO(host_busy);
HOST_RO(proc_name);
HOST_RO(prot_guard_type);
HOST_RO(prot_capabilities);
HOST_RO(sg_prot_tablesize);
HOST_RO(sg_tablesize);
HOST_RO(can_queue);
HOST_RO(cmd_per_lun);
HOST_RO(unique_id);
HOST_RO(active_mode);
HOST_RO(supported_mode);
constinit device_attr_file eh_deadline_attr = {
    {"eh_deadline", 0644}, eh_deadline_show, eh_deadline_store};
constinit device_attr_file host_reset_attr = {{"host_reset", 0200}, nullptr, host_reset_store};
constinit device_attr_file state_attr = {{"state", 0644}, state_show, scsi_host_state_store};
constinit device_attr_file scan_attr = {{"scan", 0200}, nullptr, scan_store};

constinit sysfs_attribute *host_attrs[] = {
    &nr_hw_queues_attr.attr,
    &use_blk_mq_attr.attr,
    &host_busy_attr.attr,
    &proc_name_attr.attr,
    &prot_guard_type_attr.attr,
    &prot_capabilities_attr.attr,
    &sg_prot_tablesize_attr.attr,
    &sg_tablesize_attr.attr,
    &can_queue_attr.attr,
    &cmd_per_lun_attr.attr,
    &unique_id_attr.attr,
    &eh_deadline_attr.attr,
    &host_reset_attr.attr,
    &active_mode_attr.attr,
    &supported_mode_attr.attr,
    &state_attr.attr,
    &scan_attr.attr,
    nullptr,
};

constinit const sysfs_attribute_group host_attr_group = {.attrs = host_attrs};
constinit const sysfs_attribute_group *const host_attr_groups[] = {&host_attr_group, nullptr};

/* The class device holds a reference on the host's bus device, dropped at its release. */
void host_class_release(device *dev)
{
	put_device(dev->parent);
}

} // namespace

const device_class scsi_host_class = {
    .name = "scsi_host",
    .dev_groups = host_attr_groups,
    .dev_release = host_class_release,
};

int scsi_host_class_add(scsi_host *host)
{
	device *dev = &host->shost_dev;
	device_initialize(dev);
	dev->parent = get_device(&host->shost_gendev);
	dev->cls = &scsi_host_class;
	dev->groups = host->hostt->shost_groups;
	int err = dev_set_name(dev, "host%d", host->host_no);
	if (!err)
		err = device_add(dev);
	if (err)
		put_device(dev);
	return err;
}

void scsi_host_class_del(scsi_host *host)
{
	device_del(&host->shost_dev);
	put_device(&host->shost_dev);
}
