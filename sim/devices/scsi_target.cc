/*
 * The scripted SCSI logical unit: fixed-format sense, big-endian fields,
 * data copied into and out of the host's buffers with the residue of what
 * did not fit.
 */
#include "scsi_target.h"

#include <algorithm>
#include <cstring>

namespace sim
{

namespace
{

// Answers SCSI commands from a memory image and from script fields set beforehand. execute() first
// serves the scripted failures, then the pending conditions, and then switches on the opcode,
// handing inquiry, block transfer, mode pages and reservations to helpers. Parameter data for the
// host goes out through give(), which also works out the residue; a refusal goes through check(),
// which leaves sense data for a later REQUEST SENSE. execute_segments() takes a scatter list: it
// copies an ordinary read straight from the medium, and otherwise gathers the buffers into one and
// calls execute().
uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}
uint64_t be64(const uint8_t *p)
{
	return uint64_t(be32(p)) << 32 | be32(p + 4);
}
void put32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}
void put64(uint8_t *p, uint64_t v)
{
	put32(p, uint32_t(v >> 32));
	put32(p + 4, uint32_t(v));
}
// Fixed-width text field: a short string is padded with spaces and a long one is cut at width,
// with no terminating zero.
void text(uint8_t *p, const std::string &s, size_t width)
{
	memset(p, ' ', width);
	memcpy(p, s.data(), std::min(s.size(), width));
}

} // namespace

// Ends a command with CHECK CONDITION. The sense stays in the unit until REQUEST SENSE fetches it
// or a later command gets as far as the opcode switch.
scsi_answer scsi_target::check(uint8_t key, uint8_t asc, uint8_t ascq, int64_t info)
{
	memset(sense, 0, sizeof(sense));
	sense[0] = 0x70;
	sense[2] = key;
	// Additional length counted after byte 7: 8 + 10 gives the 18 bytes of sense_len.
	sense[7] = 10;
	sense[12] = asc;
	sense[13] = ascq;
	// The information field counts only with the valid bit set, so a negative info, the default,
	// leaves both clear.
	if (info >= 0) {
		sense[0] |= 0x80;
		put32(sense + 3, uint32_t(info));
	}
	sense_len = 18;
	scsi_answer a;
	a.status = 0x02;
	return a;
}

// in_len is what the caller allows, often already cut to the CDB's allocation length, and the
// residue is counted from that. With in_len 96 and len 36, 36 bytes are copied and the residue is
// 60.
scsi_answer scsi_target::give(uint8_t *data_in, unsigned in_len, const uint8_t *src, unsigned len)
{
	unsigned n = std::min(in_len, len);
	// A command without a data phase may bring a null buffer, which memcpy must not be given even
	// for zero bytes.
	if (n)
		memcpy(data_in, src, n);
	scsi_answer a;
	a.residue = in_len - n;
	return a;
}

scsi_answer scsi_target::inquiry(const uint8_t *cdb, uint8_t *data_in, unsigned in_len)
{
	unsigned alloc = be16(cdb + 3);
	unsigned want = std::min(alloc, in_len);
	uint8_t buf[512] = {};
	unsigned len;
	if (cdb[1] & 1) {
		buf[0] = peripheral;
		buf[1] = cdb[2];
		switch (cdb[2]) {
		case 0x00: {
			const uint8_t pages[] = {0x00, 0x80, 0x83, 0xb0, 0xb1, 0xb2, 0xb7};
			memcpy(buf + 4, pages, sizeof(pages));
			// Page 0xb7 stands last in the list so that dropping one byte hides it; the vendor
			// codes are then appended from len and overwrite it.
			len = rscs ? sizeof(pages) : sizeof(pages) - 1;
			/* Vendor page codes after the standard ones, to make page 0 long. */
			for (unsigned i = 0; i < vpd_page0_extra && len < 250; i++)
				buf[4 + len++] = uint8_t(0xc0 + i);
			break;
		}
		case 0x80:
			len = unsigned(serial.size());
			memcpy(buf + 4, serial.data(), len);
			break;
		case 0x83: /* one NAA designator */
			buf[4] = 0x01;
			buf[5] = 0x03;
			buf[7] = 8;
			buf[8] = 0x60;
			buf[15] = 0x01;
			len = 12;
			break;
		case 0xb0:
			len = 0x3c;
			buf[6] = uint8_t(min_xfer_blocks >> 8);
			buf[7] = uint8_t(min_xfer_blocks);
			put32(buf + 8, max_xfer_blocks);
			put32(buf + 12, opt_xfer_blocks);
			put32(buf + 20, max_unmap_blocks);
			put32(buf + 24, max_unmap_descriptors);
			break;
		case 0xb1:
			len = 0x3c;
			buf[5] = rotating ? 0 : 1; /* 1: non-rotating */
			break;
		case 0xb2:
			buf[5] = provisioning_bits;
			len = 4;
			break;
		case 0xb7:
			if (!rscs)
				return check(0x05, 0x24, 0x00);
			buf[5] = 0x01;
			len = 4;
			break;
		default:
			return check(0x05, 0x24, 0x00);
		}
		// The page length leaves out the 4-byte header, which is why give() gets len + 4.
		buf[2] = uint8_t(len >> 8);
		buf[3] = uint8_t(len);
		return give(data_in, want, buf, len + 4);
	}
	if (cdb[2])
		return check(0x05, 0x24, 0x00);
	buf[0] = peripheral;
	buf[1] = removable ? 0x80 : 0;
	buf[2] = version;
	buf[3] = 0x02;
	len = 36 + inquiry_extra;
	// Additional length counts the bytes after byte 4: 31 for the plain 36-byte answer.
	buf[4] = uint8_t(len - 5);
	buf[5] = protection ? 0x01 : 0; /* PROTECT */
	buf[7] = 0x02;                  /* command queuing */
	text(buf + 8, vendor, 8);
	text(buf + 16, product, 16);
	text(buf + 32, revision, 4);
	return give(data_in, want, buf, std::min(len, unsigned(sizeof(buf))));
}

scsi_answer scsi_target::rw(bool write, uint64_t lba, uint32_t count, uint8_t *data_in,
			    unsigned in_len, const uint8_t *data_out, unsigned out_len)
{
	if (!started)
		return check(0x02, 0x04, 0x02);
	// The second comparison catches a sum that wraps around 64 bits, which would otherwise look
	// like a small, valid end.
	if (lba + count > blocks || lba + count < lba)
		return check(0x05, 0x21, 0x00);
	if (write && write_protect)
		return check(0x07, 0x27, 0x00);
	uint64_t bytes = uint64_t(count) * block_size;
	if (medium_error_lba >= 0 && uint64_t(medium_error_lba) >= lba &&
	    uint64_t(medium_error_lba) < lba + count) {
		// Bytes in front of the bad block. A read of 8 blocks of 512 at 100 with the error at 103
		// delivers 1536 bytes, leaves a residue of 2560 and reports 103 in the sense information.
		uint64_t good = (uint64_t(medium_error_lba) - lba) * block_size;
		if (!write && data_in && !medium.empty())
			memcpy(data_in, medium.data() + lba * block_size,
			       size_t(std::min<uint64_t>(good, in_len)));
		scsi_answer a = check(0x03, 0x11, 0x00, medium_error_lba);
		a.residue = unsigned((write ? out_len : in_len) - std::min<uint64_t>(good, in_len));
		return a;
	}
	scsi_answer a;
	size_t at = size_t(lba * block_size);
	if (write) {
		unsigned n = unsigned(std::min<uint64_t>(bytes, out_len));
		// resize() keeps no memory for a unit of 64 MiB or more. Such a unit accepts writes
		// without storing them and reads as zeros.
		if (!medium.empty())
			memcpy(medium.data() + at, data_out, n);
		a.residue = out_len - n;
	} else {
		unsigned n = unsigned(std::min<uint64_t>(bytes, in_len));
		if (!medium.empty())
			memcpy(data_in, medium.data() + at, n);
		else
			memset(data_in, 0, n);
		a.residue = in_len - n;
	}
	return a;
}

scsi_answer scsi_target::mode_sense(const uint8_t *cdb, bool ten, uint8_t *data_in, unsigned in_len)
{
	uint8_t buf[512] = {};
	unsigned header = ten ? 8 : 4;
	// The low six bits are the page code; the upper two, the page control, are ignored, so
	// current, changeable and default values look alike.
	uint8_t page = cdb[2] & 0x3f;
	unsigned len = header;
	if (page == 0x0a && cdb[3] == 0x05) { /* I/O advice hints grouping */
		if (!permanent_streams)
			return check(0x05, 0x24, 0x00);
		// The cap of 30 keeps the page inside buf: 8 + 16 + 16 * 30 is 504 of 512 bytes.
		unsigned descriptors = std::min(permanent_streams + 1, 30u);
		uint8_t *p = buf + header;
		p[0] = 0x4a;
		p[1] = 0x05;
		// Page length after the 4-byte subpage header. Five permanent streams make six
		// descriptors, so 108 is stored and the page takes 112 bytes.
		p[2] = uint8_t((12 + 16 * descriptors) >> 8);
		p[3] = uint8_t(12 + 16 * descriptors);
		// Stops one short of the last descriptor, which stays not enabled and so marks the end of
		// the permanent streams.
		for (unsigned i = 0; i + 1 < descriptors; i++)
			p[16 + 16 * i] = 0x04; /* stream enabled */
		len += 16 + 16 * descriptors;
	} else if (cdb[3]) {
		return check(0x05, 0x24, 0x00);
	}
	if (page == 0x08 || page == 0x3f) {
		uint8_t *p = buf + header;
		p[0] = 0x08;
		p[1] = 0x12;
		p[2] = write_cache ? 0x04 : 0;
		len += 20;
	}
	uint8_t wp = write_protect ? 0x80 : 0;
	// The mode data length leaves out its own field: one byte in the 6-byte form, two in the
	// 10-byte form. With the caching page the short form is 24 bytes long and stores 23.
	if (ten) {
		buf[0] = uint8_t((len - 2) >> 8);
		buf[1] = uint8_t(len - 2);
		buf[3] = wp;
	} else {
		buf[0] = uint8_t(len - 1);
		buf[2] = wp;
	}
	return give(data_in, in_len, buf, len);
}

bool scsi_target::zero_blocks(uint64_t lba, uint32_t count)
{
	// Comparing count with the room left after lba avoids a sum that could wrap; the first test
	// keeps that subtraction from going below zero.
	if (lba > blocks || count > blocks - lba)
		return false;
	if (!medium.empty())
		memset(medium.data() + lba * block_size, 0, size_t(count) * block_size);
	return true;
}

scsi_answer scsi_target::execute(const uint8_t *cdb, unsigned cdb_len, uint8_t *data_in,
				 unsigned in_len, const uint8_t *data_out, unsigned out_len)
{
	// Logged ahead of the scripted answers, so commands that get no answer or a busy status are in
	// the list too.
	if (keep_cdbs)
		cdbs.emplace_back(cdb, cdb + cdb_len);
	uint8_t op = cdb[0];
	// The scripted counters are used up one per command in this order: no answer, busy, queue
	// full. They apply to every opcode, INQUIRY and REQUEST SENSE included.
	if (never_answer) {
		never_answer--;
		scsi_answer a;
		a.no_answer = true;
		return a;
	}
	if (busy) {
		busy--;
		scsi_answer a;
		a.status = 0x08;
		return a;
	}
	if (queue_full) {
		queue_full--;
		scsi_answer a;
		a.status = 0x28;
		return a;
	}
	// Handled before the unit attentions, so fetching sense doesn't use one up.
	if (op == 0x03) { /* REQUEST SENSE: the pending sense, else NO SENSE */
		uint8_t buf[96] = {};
		if (sense_len) {
			memcpy(buf, sense, sense_len);
		} else {
			buf[0] = (cdb[1] & 1) ? 0x72 : 0x70;
			buf[7] = (cdb[1] & 1) ? 0 : 10;
		}
		unsigned n = sense_len ? sense_len : ((cdb[1] & 1) ? 8 : 18);
		// Sense is handed over once; a second REQUEST SENSE gets NO SENSE.
		sense_len = 0;
		return give(data_in, std::min<unsigned>(in_len, cdb[4]), buf, n);
	}
	// INQUIRY (0x12) and REPORT LUNS (0xa0) pass by the pending conditions, so a host can identify
	// the unit while it is not ready. Attentions come first, then the absent medium, then the
	// not-ready count.
	if (op != 0x12 && op != 0xa0 && !unit_attentions.empty()) {
		scsi_sense_code ua = unit_attentions.front();
		unit_attentions.pop_front();
		// A script may leave the key at 0 and get UNIT ATTENTION (6).
		return check(ua.key ? ua.key : 0x06, ua.asc, ua.ascq);
	}
	if (op != 0x12 && op != 0xa0 && no_medium)
		return check(0x02, 0x3a, 0x00);
	if (op != 0x12 && op != 0xa0 && not_ready_commands) {
		not_ready_commands--;
		return check(0x02, 0x04, 0x01);
	}
	// A command that reaches the switch drops older sense, so what is pending afterwards comes
	// from this command.
	sense_len = 0;
	switch (op) {
	case 0x00: /* TEST UNIT READY */
		return started ? scsi_answer{} : check(0x02, 0x04, 0x02);
	case 0x12:
		return inquiry(cdb, data_in, in_len);
	case 0x25: { /* READ CAPACITY(10) */
		uint8_t buf[8];
		// The answer is the last block's address, not the count. A unit too large for 32 bits
		// answers all ones, which tells the host to use the 16-byte form.
		put32(buf, blocks > 0xffffffffull ? 0xffffffffu : uint32_t(blocks - 1));
		put32(buf + 4, reported_block_size());
		return give(data_in, in_len, buf, 8);
	}
	case 0x9e: {                                                /* READ CAPACITY(16) */
		// The opcode is shared, and the low five bits of byte 1 select the service action.
		if ((cdb[1] & 0x1f) == 0x16 && permanent_streams) { /* GET STREAM STATUS */
			uint8_t buf[16] = {};
			unsigned id = be16(cdb + 4);
			// An 8-byte header holding the length 8, then one descriptor for the stream asked
			// about.
			put32(buf, 8);
			buf[8] = id < permanent_streams ? 0x80 : 0;
			buf[10] = uint8_t(id >> 8);
			buf[11] = uint8_t(id);
			return give(data_in, std::min(in_len, be32(cdb + 10)), buf, 16);
		}
		if ((cdb[1] & 0x1f) != 0x10 || no_read_capacity_16)
			return check(0x05, 0x20, 0x00);
		uint8_t buf[32] = {};
		put64(buf, blocks - 1);
		put32(buf + 8, reported_block_size());
		if (thin)
			buf[14] = 0x80;
		// Bit 0 says protection is on and bits 1-3 hold the type less one: type 1 gives 0x01, type
		// 3 gives 0x05.
		if (protection)
			buf[12] = uint8_t(0x01 | ((protection - 1) & 7) << 1);
		return give(data_in, std::min(in_len, be32(cdb + 10)), buf, 32);
	}
	case 0x1a:
		return mode_sense(cdb, false, data_in, std::min<unsigned>(in_len, cdb[4]));
	case 0x5a:
		return mode_sense(cdb, true, data_in, std::min<unsigned>(in_len, be16(cdb + 7)));
	case 0x15:
	case 0x55: { /* MODE SELECT: the caching page's WCE is kept */
		unsigned header = op == 0x55 ? 8 : 4;
		if (out_len >= header) {
			// Block descriptors may stand between the header and the first page. With a 4-byte
			// header and one 8-byte descriptor the page begins at 12.
			unsigned bd = op == 0x55 ? be16(data_out + 6) : data_out[3];
			unsigned at = header + bd;
			if (at + 3 <= out_len && (data_out[at] & 0x3f) == 0x08)
				write_cache = data_out[at + 2] & 0x04;
		}
		return scsi_answer{};
	}
	case 0x08:
	case 0x0a: {
		// The 6-byte form has a 21-bit address, and a count of 0 means 256 blocks. In the longer
		// forms 0 transfers nothing.
		uint64_t lba = uint64_t(cdb[1] & 0x1f) << 16 | be16(cdb + 2);
		uint32_t count = cdb[4] ? cdb[4] : 256;
		return rw(op == 0x0a, lba, count, data_in, in_len, data_out, out_len);
	}
	case 0x28:
	case 0x2a:
		return rw(op == 0x2a, be32(cdb + 2), be16(cdb + 7), data_in, in_len, data_out,
			  out_len);
	case 0x88:
	case 0x8a:
		return rw(op == 0x8a, be64(cdb + 2), be32(cdb + 10), data_in, in_len, data_out,
			  out_len);
	case 0x35:
	case 0x91:
		return scsi_answer{};
	case 0x1e:
		locked = cdb[4] & 1;
		return scsi_answer{};
	case 0x1b:
		// After a stop, TEST UNIT READY and block transfers are refused until a start sets this
		// again.
		started = cdb[4] & 1;
		return scsi_answer{};
	case 0x42: { /* UNMAP: each descriptor's blocks read back as zeros */
		if (!thin || out_len < 8)
			return check(0x05, 0x20, 0x00);
		// Descriptors of 16 bytes follow an 8-byte header, with the address at 0 and the count at
		// 8. They are applied in turn, so those ahead of a bad one have already taken effect.
		for (unsigned at = 8; at + 16 <= out_len; at += 16)
			if (!zero_blocks(be64(data_out + at), be32(data_out + at + 8)))
				return check(0x05, 0x21, 0x00);
		return scsi_answer{};
	}
	case 0x41:
	case 0x93: { /* WRITE SAME: with UNMAP the blocks go, else the block is repeated */
		if ((!thin && (cdb[1] & 0x08)) || refuse_write_same)
			return check(0x05, 0x20, 0x00);
		uint64_t lba = op == 0x93 ? be64(cdb + 2) : be32(cdb + 2);
		uint32_t count = op == 0x93 ? be32(cdb + 10) : be16(cdb + 7);
		if (!(cdb[1] & 0x08) && out_len >= block_size) {
			if (lba + count > blocks)
				return check(0x05, 0x21, 0x00);
			for (uint32_t i = 0; i < count && !medium.empty(); i++)
				memcpy(medium.data() + (lba + i) * block_size, data_out,
				       block_size);
			return scsi_answer{};
		}
		return zero_blocks(lba, count) ? scsi_answer{} : check(0x05, 0x21, 0x00);
	}
	case 0x5e:
		return reserve_in(cdb, data_in, std::min<unsigned>(in_len, be16(cdb + 7)));
	case 0x5f:
		return reserve_out(cdb, data_out, out_len);
	case 0xa0: { /* REPORT LUNS */
		std::vector<uint8_t> buf(8 + 8 * luns.size(), 0);
		put32(buf.data(), uint32_t(8 * luns.size()));
		for (size_t i = 0; i < luns.size(); i++) {
			uint64_t l = luns[i];
			// A LUN goes out as four 16-bit pieces, lowest piece first, each big-endian: LUN 5
			// becomes 00 05 followed by six zero bytes.
			for (int k = 0; k < 4; k++) {
				buf[8 + 8 * i + 2 * k] = uint8_t(l >> (16 * k + 8));
				buf[8 + 8 * i + 2 * k + 1] = uint8_t(l >> (16 * k));
			}
		}
		return give(data_in, std::min(in_len, be32(cdb + 6)), buf.data(),
			    unsigned(buf.size()));
	}
	default:
		return check(0x05, 0x20, 0x00);
	}
}

/* READ KEYS and READ RESERVATION. */
scsi_answer scsi_target::reserve_in(const uint8_t *cdb, uint8_t *data_in, unsigned in_len)
{
	std::vector<uint8_t> buf(8, 0);
	put32(buf.data(), pr_generation);
	switch (cdb[1] & 0x1f) {
	case 0x00: {
		std::vector<uint64_t> keys;
		// Key 0 means not registered, so it is never listed as this initiator's. With one other
		// key registered, the length is 16 and the answer 24 bytes.
		if (pr_own_key)
			keys.push_back(pr_own_key);
		keys.insert(keys.end(), pr_other_keys.begin(), pr_other_keys.end());
		put32(buf.data() + 4, uint32_t(8 * keys.size()));
		for (uint64_t k : keys) {
			buf.resize(buf.size() + 8);
			put64(buf.data() + buf.size() - 8, k);
		}
		break;
	}
	case 0x01:
		if (pr_reserved) {
			put32(buf.data() + 4, 16);
			buf.resize(24, 0);
			put64(buf.data() + 8, pr_holder_key);
			buf[21] = pr_type; /* scope 0: the whole unit */
		}
		break;
	default:
		return check(0x05, 0x24, 0x00);
	}
	return give(data_in, in_len, buf.data(), unsigned(buf.size()));
}

/*
 * REGISTER, RESERVE, RELEASE, CLEAR, PREEMPT (and ABORT) and REGISTER AND
 * IGNORE EXISTING KEY. A key that does not match this initiator's
 * registration is a reservation conflict.
 */
scsi_answer scsi_target::reserve_out(const uint8_t *cdb, const uint8_t *data_out, unsigned out_len)
{
	// The parameter list is 24 bytes, and both the data sent and the length in the CDB must cover
	// it before the keys are read.
	if (out_len < 24 || be32(cdb + 5) < 24)
		return check(0x05, 0x1a, 0x00);
	uint64_t key = be64(data_out), action_key = be64(data_out + 8);
	uint8_t action = cdb[1] & 0x1f, type = cdb[2] & 0x0f;
	scsi_answer conflict;
	conflict.status = 0x18;
	bool ignore = action == 0x06;
	if (action == 0x00 || ignore) {
		// An unregistered initiator has key 0, so its first REGISTER must carry 0 as the existing
		// key.
		if (!ignore && key != pr_own_key)
			return conflict;
		if (!action_key && !pr_own_key)
			return scsi_answer{};
		// Registering key 0 unregisters, and a reservation held by this initiator goes with it.
		// This must happen before the next test, which would otherwise give the reservation a zero
		// key.
		if (!action_key && pr_reserved && pr_reserved_by_us)
			pr_reserved = false;
		if (pr_reserved && pr_reserved_by_us)
			pr_holder_key = action_key;
		pr_own_key = action_key;
		pr_generation++;
		return scsi_answer{};
	}
	if (action > 0x05)
		return check(0x05, 0x24, 0x00);
	// From here on the caller must be registered and name its own key.
	if (!pr_own_key || key != pr_own_key)
		return conflict;
	switch (action) {
	case 0x01: /* RESERVE */
		if (!pr_reserved) {
			pr_reserved = pr_reserved_by_us = true;
			pr_holder_key = pr_own_key;
			pr_type = type;
			return scsi_answer{};
		}
		// Repeating a reservation already held is accepted when the type is the same; another type
		// or another holder is a conflict.
		return pr_reserved_by_us && pr_type == type ? scsi_answer{} : conflict;
	case 0x02: /* RELEASE */
		if (!pr_reserved || !pr_reserved_by_us)
			return scsi_answer{};
		if (pr_type != type)
			return check(0x05, 0x26, 0x04);
		pr_reserved = false;
		return scsi_answer{};
	case 0x03: /* CLEAR */
		pr_own_key = 0;
		pr_other_keys.clear();
		pr_reserved = false;
		pr_generation++;
		return scsi_answer{};
	default: { /* PREEMPT, PREEMPT AND ABORT */
		// Compared before the keys are erased and ownership changes. Preempting removes the named
		// key from the others and, if that key held the reservation, passes it to this initiator
		// with the new type.
		bool taken = pr_reserved && pr_holder_key == action_key;
		size_t before = pr_other_keys.size();
		pr_other_keys.erase(
		    std::remove(pr_other_keys.begin(), pr_other_keys.end(), action_key),
		    pr_other_keys.end());
		// A key that neither holds the reservation nor is registered by another initiator has
		// nothing to preempt.
		if (!taken && pr_other_keys.size() == before)
			return conflict;
		if (taken) {
			pr_reserved_by_us = true;
			pr_holder_key = pr_own_key;
			pr_type = type;
		}
		pr_generation++;
		return scsi_answer{};
	}
	}
}

scsi_answer scsi_target::execute_segments(const uint8_t *cdb, unsigned cdb_len, const segment *segs,
					  unsigned count, bool to_device)
{
	uint32_t total = 0;
	for (unsigned i = 0; i < count; i++)
		total += segs[i].len;
	uint8_t op = cdb[0];
	// Shortcut for reads that spares the intermediate buffer. Any scripted condition tested here
	// sends the command through execute(), which counts it down.
	bool plain_read = (op == 0x28 || op == 0x88) && !to_device && unit_attentions.empty() &&
			  !not_ready_commands && !never_answer && !busy && !queue_full &&
			  medium_error_lba < 0 && !medium.empty();
	if (plain_read) {
		uint64_t lba = op == 0x28 ? be32(cdb + 2) : be64(cdb + 2);
		uint32_t n = op == 0x28 ? be16(cdb + 7) : be32(cdb + 10);
		// The buffers must add up to exactly the blocks asked for, so the copy fills them all and
		// the residue is 0.
		if (lba + n <= blocks && uint64_t(n) * block_size == total) {
			// execute() isn't called on this path, so the CDB is logged here.
			if (keep_cdbs)
				cdbs.emplace_back(cdb, cdb + cdb_len);
			const uint8_t *src = medium.data() + lba * block_size;
			for (unsigned i = 0; i < count; i++) {
				memcpy(segs[i].data, src, segs[i].len);
				src += segs[i].len;
			}
			return scsi_answer{};
		}
	}
	// Starts as zeros, and on a read all of it is copied back, so bytes the unit didn't supply
	// reach the host's buffers as zeros.
	std::vector<uint8_t> flat(total);
	if (to_device) {
		uint32_t off = 0;
		// i has already advanced when off is updated, hence the length of segment i - 1, the one
		// just copied.
		for (unsigned i = 0; i < count; i++, off += segs[i - 1].len)
			memcpy(flat.data() + off, segs[i].data, segs[i].len);
	}
	scsi_answer a =
	    execute(cdb, cdb_len, to_device ? nullptr : flat.data(), to_device ? 0 : total,
		    to_device ? flat.data() : nullptr, to_device ? total : 0);
	// A command that never completes leaves the host's buffers untouched.
	if (!to_device && !a.no_answer) {
		uint32_t off = 0;
		for (unsigned i = 0; i < count; i++) {
			memcpy(segs[i].data, flat.data() + off, segs[i].len);
			off += segs[i].len;
		}
	}
	return a;
}

} // namespace sim
