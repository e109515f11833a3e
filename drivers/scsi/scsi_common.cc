/*
 * Shared SCSI helpers: the good-status test, sense decoding with its
 * descriptor walk and information field, the CDB-size table, device-type
 * names, LUN conversion, reservation types, and the message texts of
 * commands (header, opcode, CDB and sense lines).
 */
#include <norva/byteorder.h>
#include <norva/blkdev.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/sprintf.h>
#include <norva/string.h>

// Turns raw results, sense bytes and CDBs into decoded values and short texts, and sends those
// texts to the kernel log. The text builders fill a caller's buffer through append, which keeps
// the running length below the buffer size, so a text that does not fit is cut and still ends in a
// NUL. The logging functions build their text on the stack, and those given a command take the
// disk name and tag from its request. The runtime PM functions at the end come in pairs: a
// successful get has to be matched by its put.
bool scsi_status_good(int result)
{
	if (result < 0 || scsi_host_byte(result) == hs_no_connect)
		return false;
	// Bit 0 takes no part in the comparison: 0x05 is judged as 0x04, condition met.
	switch (scsi_status_byte(result) & 0xfe) {
	case SAM_STAT_GOOD:
	case SAM_STAT_CONDITION_MET:
	case SAM_STAT_INTERMEDIATE:
	case SAM_STAT_INTERMEDIATE_CONDITION_MET:
	case SAM_STAT_COMMAND_TERMINATED:
		return true;
	default:
		return false;
	}
}

extern "C" {

// Indexed by the opcode's top three bits: 0x88 >> 5 is 4, which gives 16 bytes.
const u8 scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};

bool scsi_normalize_sense(const u8 *sense, int length, scsi_sense_summary *s)
{
	// Cleared before any check, so a false return leaves key, asc and ascq at 0. Only the response
	// code may be set by then.
	memset(s, 0, sizeof(*s));
	if (!sense || length <= 0)
		return false;
	s->response_code = sense[0] & 0x7f;
	if ((s->response_code & 0x70) != 0x70)
		return false;
	// Descriptor format keeps key, asc and ascq in bytes 1 to 3; each is read only if length
	// covers it and otherwise stays 0.
	if (s->response_code >= 0x72) {
		if (length > 1)
			s->sense_key = sense[1] & 0xf;
		if (length > 2)
			s->asc = sense[2];
		if (length > 3)
			s->ascq = sense[3];
		if (length > 7)
			s->additional_length = sense[7];
	} else {
		if (length > 2)
			s->sense_key = sense[2] & 0xf;
		// Bytes past the device's own additional length are not sense data. With length 18 and
		// sense[7] = 0 the length becomes 8, so asc and ascq stay 0; with sense[7] = 0x0a it stays
		// 18.
		if (length > 7)
			length = length < sense[7] + 8 ? length : sense[7] + 8;
		if (length > 12)
			s->asc = sense[12];
		if (length > 13)
			s->ascq = sense[13];
	}
	return true;
}

/*
 * A descriptor is returned only when its header and body (2 + its length
 * byte) lie inside the walked range, so that callers may read its body.
 */
const u8 *scsi_sense_descriptor_find(const u8 *sense, int length, int type)
{
	if (!sense || length < 8 || !sense[7] || (sense[0] != 0x72 && sense[0] != 0x73))
		return nullptr;
	// The walk covers the smaller of what the device announced and what the buffer holds after the
	// 8-byte header.
	int walk = sense[7] < length - 8 ? sense[7] : length - 8;
	const u8 *d = sense + 8;
	// Two bytes must remain before a descriptor's length byte may be read. Each step moves on by
	// at least 2, so the walk ends even when the bodies are empty.
	for (int pos = 0; walk - pos >= 2;) {
		int body = d[pos + 1];
		if (pos + 2 + body > walk)
			return nullptr;
		if (d[pos] == type)
			return d + pos;
		pos += body + 2;
	}
	return nullptr;
}

// Writes *info only when it returns true. Fixed format needs its valid bit (0x80 of byte 0) and
// takes 32 bits; descriptor format takes 64 bits from the descriptor of type 0.
bool scsi_sense_info_field(const u8 *sense, int length, u64 *info)
{
	// The fixed field occupies bytes 3 to 6, so seven bytes are the least that can be read.
	if (length <= 6)
		return false;
	switch (sense[0] & 0x7f) {
	case 0x70:
	case 0x71:
		if (!(sense[0] & 0x80))
			return false;
		*info = get_unaligned_be32(sense + 3);
		return true;
	case 0x72:
	case 0x73: {
		const u8 *d = scsi_sense_descriptor_find(sense, length, 0);
		/* The information descriptor needs its 12 bytes. */
		if (!d || d[1] != 0x0a)
			return false;
		*info = get_unaligned_be64(d + 4);
		return true;
	}
	default:
		return false;
	}
}

const char *scsi_device_type_name(unsigned type)
{
	// Names are padded to 17 characters so that they line up in columns; a new entry needs the
	// same width, and its position is its type number.
	static const char *const names[] = {
	    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
	    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
	    "Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
	    "RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
	    "Bridge controller", "Object storage   ", "Automation/Drive ", "Security Manager ",
	    "Direct-Access-ZBC",
	};
	if (type == 0x1e)
		return "Well-known LUN   ";
	if (type == 0x1f)
		return "No Device        ";
	if (type < sizeof(names) / sizeof(names[0]))
		return names[type];
	return "Unknown          ";
}

// Each byte pair is one big-endian 16-bit level, and the first pair lands in the lowest 16 bits.
// Bytes 40 01 followed by zeros give 0x4001, so a plain LUN keeps its small number.
u64 scsi_lun_to_u64(const u8 lun[8])
{
	u64 v = 0;
	for (int k = 0; k < 4; k++)
		v |= u64((unsigned(lun[2 * k]) << 8) | lun[2 * k + 1]) << (16 * k);
	return v;
}

// Exact inverse of scsi_lun_to_u64: 0x4001 gives out[0] = 0x40 and out[1] = 0x01.
void scsi_u64_to_lun(u64 lun, u8 out[8])
{
	memset(out, 0, 8);
	for (int k = 0; k < 4; k++) {
		out[2 * k] = u8(lun >> (16 * k + 8));
		out[2 * k + 1] = u8(lun >> (16 * k));
	}
}

// The block layer numbers its types 1 to 6 without gaps while the SCSI codes skip 2 and 4.
// Anything not listed gives 0, meaning no type.
u8 scsi_reservation_type_to_block(u8 type)
{
	switch (type) {
	case 1:
		return 1;
	case 3:
		return 2;
	case 5:
		return 3;
	case 6:
		return 4;
	case 7:
		return 5;
	case 8:
		return 6;
	default:
		return 0;
	}
}

u8 block_reservation_type_to_scsi(u8 type)
{
	// Must stay the inverse of the switch above: block type 4 gives 6, and 6 gives 4 again.
	static const u8 map[] = {0, 1, 3, 5, 6, 7, 8};
	return type < sizeof(map) ? map[type] : 0;
}

} // extern "C"

namespace
{

/* Appends to buf at *len; false when the buffer is (now) full. */
__printf(4, 5) bool append(char *buf, size_t size, int *len, const char *fmt, ...)
{
	// One byte is kept for the NUL. A text that fills the buffer exactly still returns true; the
	// next call then stops here.
	if (size_t(*len) >= size - 1)
		return false;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf + *len, size - size_t(*len), fmt, ap);
	va_end(ap);
	if (n < 0)
		return false;
	// vsnprintf returns the length it wanted, not what it wrote. Clamping to size - 1 keeps *len
	// on the NUL, so size - *len cannot wrap in later calls.
	if (size_t(*len + n) >= size) {
		*len = int(size - 1);
		return false;
	}
	*len += n;
	return true;
}

void append_hex(char *buf, size_t size, int *len, const u8 *bytes, unsigned count)
{
	for (unsigned i = 0; i < count; i++)
		if (!append(buf, size, len, i ? " %02x" : "%02x", bytes[i]))
			return;
}

} // namespace

// Starts a text and returns its length. A null name or a negative tag leaves that part out. The
// size must be at least 1, as the NUL is written without a check.
int scsi_log_header(char *buf, size_t size, const char *name, int tag)
{
	int len = 0;
	buf[0] = 0;
	if (name && !append(buf, size, &len, "[%s] ", name))
		return len;
	if (tag >= 0)
		(void)append(buf, size, &len, "tag#%d ", tag);
	return len;
}

int scsi_log_opcode(char *buf, size_t size, const u8 *cdb)
{
	int len = 0;
	buf[0] = 0;
	u8 op = cdb[0];
	if (op == 0x7f) {
		// Byte 7 counts the bytes after the first 8. The service action sits in bytes 8 and 9, so
		// a total below 10 has none to show: a count of 1 gives 9, 0x18 gives 32.
		unsigned cdb_len = cdb[7] + 8u;
		if (cdb_len < 10)
			(void)append(buf, size, &len, "short variable length command, len=%u",
				     cdb_len);
		else
			(void)append(buf, size, &len, "opcode=0x%x, sa=0x%x", op,
				     get_unaligned_be16(cdb + 8));
		return len;
	}
	// These opcodes carry a service action in the low five bits of byte 1, and it is needed to
	// tell their commands apart.
	switch (op) {
	case 0x5e:
	case 0x5f:
	case 0x83:
	case 0x84:
	case 0x9d:
	case 0x9e:
	case 0x9f:
	case 0xa3:
	case 0xa4:
	case 0xa9:
	case 0xab:
		(void)append(buf, size, &len, "opcode=0x%x, sa=0x%x", op, cdb[1] & 0x1f);
		return len;
	default:
		break;
	}
	if (!append(buf, size, &len, "opcode=0x%x", op))
		return len;
	if (op >= 0xc0)
		(void)append(buf, size, &len, " (vendor)");
	else if (op >= 0x60 && op < 0x7e)
		(void)append(buf, size, &len, " (reserved)");
	return len;
}

int scsi_log_cdb_text(char *buf, size_t size, const char *name, int tag, const u8 *cdb,
		      unsigned cdb_len)
{
	int len = scsi_log_header(buf, size, name, tag);
	char op[64];
	(void)scsi_log_opcode(op, sizeof(op), cdb);
	if (!append(buf, size, &len, "CDB: %s", op))
		return len;
	if (cdb_len <= 16) {
		// 49 is one space, 16 bytes as hex with 15 spaces between them (47) and the NUL. With less
		// room the bytes are left out altogether instead of being cut midway.
		if (size - size_t(len) >= 49 && append(buf, size, &len, " "))
			append_hex(buf, size, &len, cdb, cdb_len);
		return len;
	}
	for (unsigned off = 0; off < cdb_len; off += 16) {
		if (!append(buf, size, &len, "\n"))
			return len;
		// The header is repeated on each line because print_lines sends every line as a separate
		// message.
		char head[64];
		(void)scsi_log_header(head, sizeof(head), name, tag);
		if (!append(buf, size, &len, "%sCDB[%02x]: ", head, off))
			return len;
		unsigned n = cdb_len - off < 16 ? cdb_len - off : 16;
		append_hex(buf, size, &len, cdb + off, n);
	}
	return len;
}

// The chained appends stop at the first part that does not fit, so nothing later can follow a cut
// part.
int scsi_log_result_text(char *buf, size_t size, const char *name, int tag, const char *text,
			 int disposition, int result, unsigned long age_seconds)
{
	int len = scsi_log_header(buf, size, name, tag);
	if (text && !append(buf, size, &len, "%s: ", text))
		return len;
	(void)(append(buf, size, &len, "UNKNOWN(0x%02x) ", unsigned(disposition)) &&
	       append(buf, size, &len, "Result: ") &&
	       append(buf, size, &len, "hostbyte=0x%02x ", scsi_host_byte(result)) &&
	       append(buf, size, &len, "driverbyte=DRIVER_OK ") &&
	       append(buf, size, &len, "cmd_age=%lus", age_seconds));
	return len;
}

int scsi_log_sense_text(char *buf, size_t size, const char *name, int tag, const u8 *sense,
			int length)
{
	scsi_sense_summary s;
	int len = scsi_log_header(buf, size, name, tag);
	char head[64];
	(void)scsi_log_header(head, sizeof(head), name, tag);
	// Decodable sense becomes two lines, the second starting with the header again. Other sense is
	// dumped below as hex, 16 bytes a line.
	if (scsi_normalize_sense(sense, length, &s)) {
		(void)append(buf, size, &len, "Sense Key : 0x%x %s%s\n%s", s.sense_key,
			     scsi_sense_is_deferred(&s) ? "[deferred] " : "[current] ",
			     s.response_code >= 0x72 ? "[descriptor] " : "", head);
		if (s.asc >= 0x80)
			(void)append(buf, size, &len, "<<vendor>>");
		(void)append(buf, size, &len, "ASC=0x%x ", s.asc);
		if (s.ascq >= 0x80)
			(void)append(buf, size, &len, "<<vendor>>");
		(void)append(buf, size, &len, "ASCQ=0x%x ", s.ascq);
		return len;
	}
	for (int off = 0; off < length; off += 16) {
		if (off && !append(buf, size, &len, "\n%s", head))
			return len;
		append_hex(buf, size, &len, sense + off,
			   unsigned(length - off < 16 ? length - off : 16));
	}
	return len;
}

// The text is built first and the device's name looked up after it. A device without a name is
// identified by host, channel, id and LUN instead. A null device logs nothing.
void sdev_prefix_printk(const char *level, const scsi_device *dev, const char *name,
			const char *fmt, ...)
{
	if (!dev)
		return;
	char buf[128];
	int len = scsi_log_header(buf, sizeof(buf), name, -1);
	va_list ap;
	va_start(ap, fmt);
	(void)vsnprintf(buf + len, sizeof(buf) - size_t(len), fmt, ap);
	va_end(ap);
	const char *dname = dev_name(&dev->sdev_gendev);
	if (dname && *dname)
		_dev_printk(level, &dev->sdev_gendev, "%s", buf);
	else
		printk("%sscsi %u:%u:%u:%llu: %s", level, dev->host ? dev->host->host_no : 0,
		       dev->channel, dev->id, dev->lun, buf);
}

// Null when the request has no queue or the queue no disk; scsi_log_header then leaves out the
// bracketed name.
const char *scsi_command_disk_name(const scsi_command *cmd)
{
	const request_queue *q = scsi_command_to_rq(const_cast<scsi_command *>(cmd))->queue;
	return q && q->disk ? q->disk->disk_name : nullptr;
}

namespace
{

int command_tag(const scsi_command *cmd)
{
	return scsi_command_to_rq(const_cast<scsi_command *>(cmd))->tag;
}

/* Each line of a logged text as a message of its own, at information level. */
void print_lines(const scsi_device *dev, char *text)
{
	// Cuts the text in place by writing a NUL over each line feed, so it must be writable and is
	// no longer whole afterwards. An empty text still gives one message.
	for (char *line = text; line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		_dev_printk(KERN_INFO, &dev->sdev_gendev, "%s\n", line);
		line = end ? end + 1 : nullptr;
	}
}

} // namespace

// Adds no line feed, so the format has to bring its own; scsi_log_result differs in this.
void scmd_printk(const char *level, const scsi_command *cmd, const char *fmt, ...)
{
	if (!cmd || !cmd->device)
		return;
	char buf[128];
	int len = scsi_log_header(buf, sizeof(buf), scsi_command_disk_name(cmd), command_tag(cmd));
	va_list ap;
	va_start(ap, fmt);
	(void)vsnprintf(buf + len, sizeof(buf) - size_t(len), fmt, ap);
	va_end(ap);
	_dev_printk(level, &cmd->device->sdev_gendev, "%s", buf);
}

void scsi_log_result(const scsi_command *cmd, const char *text, int disposition)
{
	// The unsigned subtraction gives the right age even when jiffies has wrapped since the command
	// was allocated.
	char line[128];
	(void)scsi_log_result_text(line, sizeof(line), scsi_command_disk_name(cmd),
				   command_tag(cmd), text, disposition, cmd->result,
				   (jiffies - cmd->jiffies_at_alloc) / HZ);
	_dev_printk(KERN_INFO, &cmd->device->sdev_gendev, "%s\n", line);
}

void scsi_log_cdb(const scsi_command *cmd)
{
	char text[320];
	(void)scsi_log_cdb_text(text, sizeof(text), scsi_command_disk_name(cmd), command_tag(cmd),
				cmd->cmnd, cmd->cmd_len);
	print_lines(cmd->device, text);
}

void scsi_log_sense_data(const scsi_device *dev, const char *name, int tag, const u8 *sense,
			 int length)
{
	char text[512];
	(void)scsi_log_sense_text(text, sizeof(text), name, tag, sense, length);
	print_lines(dev, text);
}

// Passes the whole sense buffer; for fixed format scsi_normalize_sense shortens it by the
// additional length byte.
void scsi_log_command_sense(const scsi_command *cmd)
{
	scsi_log_sense_data(cmd->device, scsi_command_disk_name(cmd), command_tag(cmd),
			    cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
}

void __scsi_print_sense(const scsi_device *dev, const char *name, const u8 *sense, int length)
{
	scsi_log_sense_data(dev, name, -1, sense, length);
}

// For callers that hold decoded sense and no raw bytes. Two calls give two messages, each with its
// own prefix.
void scsi_log_sense_summary(const scsi_device *dev, const char *name, const scsi_sense_summary *s)
{
	sdev_prefix_printk(KERN_INFO, dev, name, "Sense Key : 0x%x [%s] %s\n", s->sense_key,
			   scsi_sense_is_deferred(s) ? "deferred" : "current",
			   s->response_code >= 0x72 ? "[descriptor] " : "");
	sdev_prefix_printk(KERN_INFO, dev, name, "%sASC=0x%x %sASCQ=0x%x \n",
			   s->asc >= 0x80 ? "<<vendor>>" : "", s->asc,
			   s->ascq >= 0x80 ? "<<vendor>>" : "", s->ascq);
}

void shost_printk(const char *level, const scsi_host *host, const char *fmt, ...)
{
	char buf[128];
	va_list ap;
	va_start(ap, fmt);
	(void)vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk("%sscsi host%u: %s", level, host->host_no, buf);
}

namespace
{

/* A usage reference and a synchronous resume; -EACCES (runtime PM off) counts as success. */
int pm_get(device *dev)
{
	int r = pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE);
	if (r < 0 && r != -EACCES) {
		// The usage reference is held even when the resume fails, so it is given back here. After
		// an error the caller must not call the matching put; after -EACCES, reported as 0, it
		// must.
		pm_rt_usage_put(dev);
		(void)__pm_runtime_idle(dev, 0);
		return r;
	}
	return 0;
}

void pm_put(device *dev)
{
	// The reference goes first, so that the idle check no longer counts this user.
	pm_rt_usage_put(dev);
	(void)__pm_runtime_idle(dev, 0);
}

} // namespace

extern "C" {

int scsi_host_pm_get(scsi_host *host)
{
	return pm_get(&host->shost_gendev);
}

void scsi_host_pm_put(scsi_host *host)
{
	pm_put(&host->shost_gendev);
}

int scsi_autopm_get_device(scsi_device *dev)
{
	return pm_get(&dev->sdev_gendev);
}

void scsi_autopm_put_device(scsi_device *dev)
{
	pm_put(&dev->sdev_gendev);
}

/* The target's result is passed on as it is: -EACCES while its runtime PM is still off. */
int scsi_target_pm_get(scsi_target *target)
{
	// Unlike pm_get this drops nothing on an error, so the reference has to be balanced with
	// scsi_target_pm_put in that case too.
	return pm_runtime_resume_with_flags(&target->dev, PM_RT_TAKE_USAGE);
}

void scsi_target_pm_put(scsi_target *target)
{
	pm_put(&target->dev);
}

} // extern "C"
