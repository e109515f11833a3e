/*
 * The SCSI ioctls of a device's block device: the dispatcher, the legacy
 * SEND COMMAND record, the CD packet, the passthrough settings, the
 * identity and host queries, and the wait for recovery before them.
 */
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/scsi.h>
#include <norva/scsi_words.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

namespace
{

/* The CD packet record (44 bytes). */
struct cdrom_packet_record {
	u8 cmd[12];
	u32 buffer;
	u32 buflen;
	s32 stat;
	u32 sense;
	u8 data_direction;
	u8 pad[3];
	s32 quiet;
	s32 timeout;
	u32 reserved;
};
static_assert(sizeof(cdrom_packet_record) == 44);

constexpr unsigned send_command_max = 4096;

int put_int(void *arg, int v)
{
	return _copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

int get_int(const void *arg, int *v)
{
	return _copy_from_user(v, arg, sizeof(*v)) ? -EFAULT : 0;
}

unsigned max_passthrough_bytes(const scsi_device *dev)
{
	u32 sectors = dev->request_queue->limits.max_hw_sectors;
	if (sectors > 4194303u)
		sectors = 4194303u;
	return sectors * 512u;
}

/* START STOP UNIT with the given byte 4 (start, stop, eject, load). */
int scsi_start_stop_ioctl(scsi_device *dev, u8 byte4)
{
	u8 cdb[6] = {0x1b, 0, 0, 0, byte4, 0};
	return ioctl_internal_command(dev, cdb, 60 * HZ);
}

/* The CDB length of an operation code's group. */
unsigned cdb_length(u8 op)
{
	static constexpr u8 lengths[8] = {6, 10, 10, 12, 16, 12, 10, 10};
	return lengths[op >> 5];
}

/* Legacy SEND COMMAND: lengths, then the CDB and the input data, at the argument. */
int send_command(scsi_device *dev, bool open_for_write, void *arg)
{
	if (!arg)
		return -EINVAL;
	u32 lens[2];
	if (_copy_from_user(lens, arg, sizeof(lens)))
		return -EFAULT;
	u32 in_len = lens[0], out_len = lens[1];
	if (in_len > send_command_max || out_len > send_command_max)
		return -EINVAL;
	u8 *user = static_cast<u8 *>(arg) + 8;
	u8 op;
	if (_copy_from_user(&op, user, 1))
		return -EFAULT;
	unsigned bytes = in_len > out_len ? in_len : out_len;
	u8 *buffer = nullptr;
	if (bytes) {
		buffer = static_cast<u8 *>(kzalloc(bytes, GFP_KERNEL));
		if (!buffer)
			return -ENOMEM;
	}
	u8 cdb[16] = {};
	unsigned len = cdb_length(op);
	int err = 0;
	if (_copy_from_user(cdb, user, len) ||
	    (in_len && _copy_from_user(buffer, user + len, in_len)))
		err = -EFAULT;
	else if (!scsi_cmd_allowed(cdb, open_for_write))
		err = -EPERM;
	if (err) {
		kfree(buffer);
		return err;
	}
	unsigned timeout = 60 * HZ;
	int retries = 5;
	switch (op) {
	case 0x04:
	case 0x1d:
		timeout = 2 * 60 * 60 * HZ;
		retries = 1;
		break;
	case 0x37:
		retries = 1;
		break;
	case 0xa5:
	case 0xb8:
		timeout = 5 * 60 * HZ;
		break;
	default:
		break;
	}
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
	scsi_sense_summary s = {};
	scsi_exec_options args = {.sense = sense, .sense_len = sizeof(sense), .sshdr = &s};
	int result = scsi_execute_cmd(dev, cdb, in_len ? IO_OP_DRV_OUT : IO_OP_DRV_IN, buffer,
				      bytes, timeout, retries, &args);
	if (result < 0) {
		kfree(buffer);
		return result;
	}
	result = scsi_status_byte(result);
	if (result) {
		if (scsi_sense_valid(&s) && _copy_to_user(user, sense, 16))
			result = -EFAULT;
	} else if (out_len && _copy_to_user(user, buffer, out_len)) {
		result = -EFAULT;
	}
	kfree(buffer);
	return result;
}

/* The CD packet: an SG_IO header built from the record, the record written back. */
int scsi_cdrom_packet(scsi_device *dev, bool open_for_write, void *arg)
{
	cdrom_packet_record cgc;
	if (_copy_from_user(&cgc, arg, sizeof(cgc)))
		return -EFAULT;
	sg_io_header hdr = {};
	hdr.interface_id = 'S';
	hdr.cmd_len = 12;
	hdr.cmdp = u32(uintptr_t(arg)); /* the record's own CDB field */
	hdr.dxfer_len = cgc.buflen;
	hdr.dxferp = cgc.buffer;
	switch (cgc.data_direction) {
	case 0:
		hdr.dxfer_direction = scsi_dir_unknown;
		break;
	case 1:
		hdr.dxfer_direction = scsi_dir_to_device;
		break;
	case 2:
		hdr.dxfer_direction = scsi_dir_from_device;
		break;
	case 3:
		hdr.dxfer_direction = scsi_dir_none;
		break;
	default:
		return -EINVAL;
	}
	if (cgc.sense) {
		hdr.sbp = cgc.sense;
		hdr.mx_sb_len = 64;
	}
	unsigned long ticks = cgc.timeout < 0 ? 0 : unsigned(cgc.timeout);
	hdr.timeout = unsigned(time_clock_t_to_jiffies(ticks) * 1000 / HZ);
	int err = scsi_sg_io(dev, &hdr, open_for_write, dev->sg_timeout);
	if (err == -EFAULT)
		return err;
	if (hdr.status)
		return -EIO;
	cgc.stat = err;
	cgc.buflen = u32(hdr.resid);
	if (_copy_to_user(arg, &cgc, sizeof(cgc)))
		return -EFAULT;
	return err;
}

int probe_host(scsi_device *dev, void *arg)
{
	if (!arg)
		return 1;
	unsigned len;
	if (_copy_from_user(&len, arg, sizeof(len)))
		return -EFAULT;
	const scsi_host_type *t = dev->host->hostt;
	const char *text = t->info ? t->info(dev->host) : t->name;
	if (!text)
		text = "";
	size_t text_len = strlen(text);
	if (len > text_len)
		len = unsigned(text_len) + 1;
	if (_copy_to_user(arg, text, len))
		return -EFAULT;
	return 1;
}

} // namespace

extern "C" {

int scsi_ioctl(scsi_device *dev, bool open_for_write, int cmd, void *arg)
{
	if (cmd >= 1 && cmd <= 6)
		_printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert "
				     "it to SG_IO\n",
			current->comm);
	switch (cmd) {
	case scsi_req_send_command:
		return send_command(dev, open_for_write, arg);
	case scsi_req_test_unit_ready:
		return scsi_test_unit_ready(dev, 10 * HZ, 5, nullptr);
	case scsi_req_start_unit:
		return scsi_start_stop_ioctl(dev, 1);
	case scsi_req_stop_unit:
		return scsi_start_stop_ioctl(dev, 0);
	case scsi_req_set_timeout: {
		int v;
		TRY(get_int(arg, &v));
		if (v < 0)
			return -EIO;
		unsigned long j = time_clock_t_to_jiffies(unsigned(v));
		dev->sg_timeout = j > 1073741822ul ? 1073741822ul : j;
		return 0;
	}
	case scsi_req_get_timeout:
		return int(time_jiffies_to_clock_t(dev->sg_timeout));
	case scsi_req_emulated_host:
		return put_int(arg, 1);
	case scsi_req_get_reserved_size: {
		unsigned max = max_passthrough_bytes(dev);
		return put_int(arg, int(dev->sg_reserved_size < max ? dev->sg_reserved_size : max));
	}
	case scsi_req_set_reserved_size: {
		int v;
		TRY(get_int(arg, &v));
		if (v < 0)
			return -EINVAL;
		unsigned max = max_passthrough_bytes(dev);
		dev->sg_reserved_size = unsigned(v) < max ? unsigned(v) : max;
		return 0;
	}
	case scsi_req_get_version:
		return put_int(arg, 30527);
	case scsi_req_reset:
		return scsi_reset_request_ioctl(dev, arg);
	case SG_IO: {
		sg_io_header hdr;
		TRY(get_sg_io_hdr(&hdr, arg));
		int err = scsi_sg_io(dev, &hdr, open_for_write, dev->sg_timeout);
		if (err == -EFAULT)
			return err;
		int put = put_sg_io_hdr(&hdr, arg);
		return put ? put : err;
	}
	case scsi_req_eject:
		return scsi_start_stop_ioctl(dev, 2);
	case scsi_req_load:
		return scsi_start_stop_ioctl(dev, 3);
	case scsi_req_door_lock:
		return scsi_set_medium_removal(dev, SCSI_REMOVAL_PREVENT);
	case scsi_req_door_unlock:
		return scsi_set_medium_removal(dev, SCSI_REMOVAL_ALLOW);
	case scsi_req_get_identity: {
		u32 id[2] = {(dev->id & 0xff) | (u32(dev->lun & 0xff) << 8) |
				 ((dev->channel & 0xff) << 16) |
				 ((dev->host->host_no & 0xff) << 24),
			     dev->host->unique_id};
		return _copy_to_user(arg, id, sizeof(id)) ? -EFAULT : 0;
	}
	case scsi_req_probe_host:
		return probe_host(dev, arg);
	case scsi_req_get_host_number:
		return put_int(arg, int(dev->host->host_no));
	case scsi_req_get_host_parent: {
		device *parent = dev->host->shost_gendev.parent;
		if (!parent)
			return -ENXIO;
		const char *name = dev_name(parent);
		size_t n = strlen(name);
		if (n > 20)
			n = 20;
		return _copy_to_user(arg, name, n) ? -EFAULT : 0;
	}
	case scsi_req_cd_packet:
		return scsi_cdrom_packet(dev, open_for_write, arg);
	default:
		if (dev->host->hostt->ioctl)
			return dev->host->hostt->ioctl(dev, unsigned(cmd), arg);
		return -EINVAL;
	}
}

bool scsi_block_when_processing_errors(scsi_device *dev)
{
	scsi_host *host = dev->host;
	wait_event(host->host_wait, !scsi_host_recovering(host));
	return scsi_device_not_offline(dev);
}

int scsi_ioctl_block_when_processing_errors(scsi_device *dev, int cmd, bool ndelay)
{
	if (cmd == scsi_req_reset && ndelay) {
		if (scsi_host_recovering(dev->host))
			return -EAGAIN;
		return scsi_device_not_offline(dev) ? 0 : -ENODEV;
	}
	return scsi_block_when_processing_errors(dev) ? 0 : -ENODEV;
}

} // extern "C"
