// The USB stick's descriptors, class requests and Bulk-Only endpoints.
#include "usb_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim
{

namespace
{
// Carries SCSI commands from the bulk endpoints to unit_ one at a time, with phase_ as the state
// that ep_out and ep_in share. ep_out takes a 31-byte command wrapper into cbw_, gathers OUT data
// if some is announced, and calls run_command, which leaves either data to send or a finished
// status in csw_. ep_in hands out that data and then the 13-byte status, after which phase_
// returns to command. open() has to run before the first transfer, since it fills the medium. A
// configured fault is applied while a command runs or its status is built.
uint32_t le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = uint8_t(v >> (8 * i));
}
// Big-endian, unlike le32, as SCSI commands put the high byte first: bytes 12 34 with n = 2 give
// 0x1234.
uint64_t be(const uint8_t *p, int n)
{
	uint64_t v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

struct FaultName {
	const char *name;
	UsbStorageOptions::Fault kind;
};
constexpr FaultName fault_names[] = {
    {"csw-for-data", UsbStorageOptions::Fault::csw_for_data},
    {"zlp-before-csw", UsbStorageOptions::Fault::zlp_before_csw},
    {"stall-csw", UsbStorageOptions::Fault::stall_csw},
    {"bad-tag", UsbStorageOptions::Fault::bad_tag},
    {"phase-error", UsbStorageOptions::Fault::phase_error},
    {"bad-residue", UsbStorageOptions::Fault::bad_residue},
    {"medium", UsbStorageOptions::Fault::medium},
};
const char *fault_name(UsbStorageOptions::Fault kind)
{
	for (const auto &f : fault_names)
		if (f.kind == kind)
			return f.name;
	return "none";
}
} // namespace

std::string parse_usb_storage(const std::string &arg, UsbStorageOptions &o)
{
	/* The image first, then the options. */
	size_t comma = arg.find(',');
	o.image = arg.substr(0, comma);
	if (o.image.empty())
		return "--usb-storage: expected an image file";
	std::string items = comma == std::string::npos ? "" : arg.substr(comma + 1);
	// The callback returns an empty string for an accepted item, a message for an error and
	// nullopt for a key it does not handle, which includes ro with a value.
	return parse_usb_option_items(
	    "--usb-storage", items, o.attach,
	    [&o](const std::string &key, const std::string &value,
		 bool has_value) -> std::optional<std::string> {
		    if (key == "ro" && !has_value) {
			    o.read_only = true;
			    return "";
		    }
		    if (key == "speed") {
			    if (value == "high")
				    o.speed = UsbDevice::Speed::high;
			    else if (value == "full")
				    o.speed = UsbDevice::Speed::full;
			    else
				    return "speed: expected high or full, got " + value;
			    return "";
		    }
		    if (key == "prkey") {
			    char *end = nullptr;
			    uint64_t k = strtoull(value.c_str(), &end, 16);
			    if (!k || value.empty() || *end)
				    return "prkey: expected a non-zero hexadecimal key, got " +
					   value;
			    o.other_keys.push_back(k);
			    return "";
		    }
		    if (key != "fault")
			    return std::nullopt;
		    size_t at = value.find('@');
		    std::string kind = value.substr(0, at);
		    char *end = nullptr;
		    // Without an @, n is 0 and the check below refuses the item before the null end is
		    // read. For medium@3, at is 6, kind is medium and n is 3.
		    uint64_t n =
			at == std::string::npos ? 0 : strtoull(value.c_str() + at + 1, &end, 10);
		    if (!n || !end || *end)
			    return "fault: expected KIND@N, got " + value;
		    // Cleared first, so that a fault given earlier cannot hide an unknown kind in this
		    // item.
		    o.fault = UsbStorageOptions::Fault::none;
		    for (const auto &f : fault_names)
			    if (kind == f.name)
				    o.fault = f.kind;
		    if (o.fault == UsbStorageOptions::Fault::none)
			    return "fault: unknown kind " + kind;
		    o.fault_at = n;
		    return "";
	    });
}

UsbStorage::UsbStorage(const UsbStorageOptions &o) : opts_(o)
{
	unit_.removable = true;
	unit_.vendor = "NORVA";
	unit_.product = "USB STICK";
	unit_.revision = "1.00";
	unit_.serial = "NV5354000001";
	unit_.write_protect = o.read_only;
	unit_.pr_other_keys = o.other_keys;
}

UsbStorage::~UsbStorage()
{
	if (fd_ >= 0)
		close(fd_);
}

std::string UsbStorage::open()
{
	fd_ = ::open(opts_.image.c_str(), opts_.read_only ? O_RDONLY : O_RDWR);
	if (fd_ < 0)
		return "--usb-storage: cannot open " + opts_.image + ": " + strerror(errno);
	struct stat st;
	if (fstat(fd_, &st) || st.st_size < 512 || st.st_size % 512 || st.st_size > (64 << 20) - 1)
		return "--usb-storage: " + opts_.image +
		       ": expected a whole number of 512-byte blocks, below 64 MiB";
	// The medium needs its full size before pread copies the image into it; a short read counts as
	// a failure.
	unit_.resize(uint64_t(st.st_size) / 512, 512);
	if (pread(fd_, unit_.medium.data(), size_t(st.st_size), 0) != st.st_size)
		return "--usb-storage: cannot read " + opts_.image;
	return "";
}

std::vector<uint8_t> UsbStorage::device_descriptor() const
{
	return simple_device_descriptor(0x0200, VENDOR, PRODUCT);
}

std::vector<uint8_t> UsbStorage::config_descriptor() const
{
	uint8_t lo = uint8_t(bulk_max()), hi = uint8_t(bulk_max() >> 8);
	std::vector<uint8_t> d = {
	    9, 2, 0,    0, 1,  1,  0, 0x80, 50, // configuration
	    9, 4, 0,    0, 2,  8,  6, 0x50, 0,  // interface 0: mass storage, SCSI, Bulk-Only
	    7, 5, 0x01, 2, lo, hi, 0,           // bulk OUT
	    7, 5, 0x82, 2, lo, hi, 0,           // bulk IN
	};
	// Total length of the four descriptors, 9 + 9 + 7 + 7 = 32. Only the low byte is filled in, so
	// the table must stay below 256 bytes.
	d[2] = uint8_t(d.size());
	return d;
}

std::string UsbStorage::string_descriptor(uint8_t index) const
{
	return one_of_strings(index, "Norva", "USB stick", "NV5354000001");
}

bool UsbStorage::other_request(const Setup &s, const std::vector<uint8_t> &,
			       std::vector<uint8_t> &reply)
{
	if (s.type == 0xa1 && s.request == 0xfe && s.value == 0 && s.length >= 1) {
		reply = {0}; // Get Max LUN: one LUN
		return true;
	}
	// The reset drops a command in any phase, so the next OUT packet is read as a new wrapper.
	// commands_ is kept, so the count towards a fault goes on.
	if (s.type == 0x21 && s.request == 0xff && s.value == 0 && s.length == 0) {
		phase_ = Phase::command; // Bulk-Only reset
		data_.clear();
		spoiled_ = nullptr;
		return true;
	}
	return false;
}

// Builds the status wrapper in csw_ and enters the status phase; ep_in sends it later. The tag is
// copied from the command wrapper so that the host can match the two. Faults meant for exactly the
// Nth command are applied last, over the sound values.
void UsbStorage::make_status(uint32_t residue, uint8_t status)
{
	memcpy(csw_, "USBS", 4);
	memcpy(csw_ + 4, cbw_ + 4, 4);
	put_le32(csw_ + 8, residue);
	csw_[12] = status;
	if (faulty()) {
		spoiled_ = fault_name(opts_.fault);
		switch (opts_.fault) {
		case UsbStorageOptions::Fault::bad_tag:
			csw_[4] ^= 0xff;
			break;
		case UsbStorageOptions::Fault::phase_error:
			csw_[12] = 2;
			break;
		case UsbStorageOptions::Fault::bad_residue:
			put_le32(csw_ + 8, expected_ + 4096);
			break;
		case UsbStorageOptions::Fault::zlp_before_csw:
			zlp_pending_ = true;
			break;
		case UsbStorageOptions::Fault::stall_csw:
			stall_pending_ = true;
			break;
		default:
			// The status itself is sound: a status in place of data is
			// marked where it is made, a medium error by its command.
			spoiled_ = nullptr;
			break;
		}
	}
	phase_ = Phase::status;
}

// Writes the blocks a good WRITE changed back to the image.
void UsbStorage::write_back(const uint8_t *cdb)
{
	uint64_t lba = 0, count = 0;
	switch (cdb[0]) {
	case 0x0a:
		// The six-byte form has a 21-bit block address, so the top three bits of byte 1 are masked
		// off; a count of 0 means 256 blocks.
		lba = be(cdb + 1, 3) & 0x1fffff;
		count = cdb[4] ? cdb[4] : 256;
		break;
	case 0x2a:
		lba = be(cdb + 2, 4);
		count = be(cdb + 7, 2);
		break;
	case 0x8a:
		lba = be(cdb + 2, 8);
		count = be(cdb + 10, 4);
		break;
	default:
		return;
	}
	// Comparing count with the blocks left after lba avoids the overflow that lba + count could
	// have with a 64-bit address.
	if (lba >= unit_.blocks || count > unit_.blocks - lba || fd_ < 0)
		return;
	ssize_t n =
	    pwrite(fd_, unit_.medium.data() + lba * 512, size_t(count * 512), off_t(lba * 512));
	(void)n;
}

// Runs the wrapped command once its OUT data (if any) is in.
void UsbStorage::run_command()
{
	const uint8_t *cdb = cbw_ + 15;
	unsigned cdb_len = std::min<unsigned>(cbw_[14], 16);
	bool in = cbw_[12] & 0x80;
	// A medium fault spoils the first read or write from command N on, a
	// status in place of data the first command with data in, so the count
	// of commands before it (probes, polls) does not matter.
	bool transfer = cdb_len && (cdb[0] == 0x08 || cdb[0] == 0x0a || cdb[0] == 0x28 ||
				    cdb[0] == 0x2a || cdb[0] == 0x88 || cdb[0] == 0x8a);
	if (late_fault(UsbStorageOptions::Fault::medium, transfer)) {
		unit_.medium_error_lba = 0;
		scsi_answer a = unit_.execute(cdb, cdb_len, nullptr, 0, nullptr, 0);
		unit_.medium_error_lba = -1;
		(void)a;
		// A medium error whatever the command was.
		unit_.sense[0] = 0x70;
		// Sense key 3 is MEDIUM ERROR, and code 0x11 is an unrecovered read error. The additional
		// length 10 counts the bytes after the first eight, hence 18 in all.
		unit_.sense[2] = 0x03;
		unit_.sense[7] = 10;
		unit_.sense[12] = 0x11;
		unit_.sense[13] = 0;
		unit_.sense_len = 18;
		data_.clear();
		make_status(expected_, 1);
		// Set after make_status, which clears spoiled_ when this is also exactly the Nth command.
		spoiled_ = fault_name(opts_.fault);
		return;
	}
	scsi_answer a;
	if (in) {
		data_.assign(expected_, 0);
		a = unit_.execute(cdb, cdb_len, data_.data(), expected_, nullptr, 0);
		uint32_t given = expected_ - std::min(a.residue, expected_);
		// With 1024 bytes asked for at high speed, an answer of 512 ends on a full packet and
		// needs the halt, while one of 600 ends with an 88-byte packet that marks the end itself.
		// An empty answer halts too.
		data_.resize(given);
		// A short answer ending on a packet boundary is closed by a halt.
		short_stall_ = given < expected_ && given % bulk_max() == 0;
	} else {
		a = unit_.execute(cdb, cdb_len, nullptr, 0, data_.data(), uint32_t(data_.size()));
		if (a.status == 0)
			write_back(cdb);
		data_.clear();
	}
	if (unit_.cdbs.size() > 64)
		unit_.cdbs.clear();
	residue_ = std::min(a.residue, expected_);
	// The wrapper tells only passed (0) from failed (1) here; the host learns the cause from the
	// sense data.
	status_ = a.status ? 1 : 0;
	pos_ = 0;
	if (in && expected_) {
		phase_ = Phase::data_in;
		if (late_fault(UsbStorageOptions::Fault::csw_for_data, true)) {
			// The device skips the data phase: its status goes out in its place.
			data_.clear();
			short_stall_ = false;
			make_status(expected_, 1);
			spoiled_ = fault_name(opts_.fault);
		}
	} else {
		make_status(residue_, status_);
	}
}

UsbDevice::Handshake UsbStorage::ep_out(uint8_t ep, const uint8_t *buf, uint32_t len)
{
	if (configuration() == 0 || ep != 0x01)
		return Handshake::stall;
	if (phase_ == Phase::command) {
		if (len != 31 || memcmp(buf, "USBC", 4) || buf[14] == 0 || buf[14] > 16) {
			// Not a valid wrapper: both pipes halt until the reset.
			halt(0x01);
			halt(0x82);
			return Handshake::stall;
		}
		memcpy(cbw_, buf, 31);
		commands_++;
		expected_ = le32(cbw_ + 8);
		data_.clear();
		// OUT data has to be in before the command can run; other commands run at once, so ep_in
		// finds their answer ready.
		if (expected_ && !(cbw_[12] & 0x80)) {
			phase_ = Phase::data_out;
			return Handshake::ack;
		}
		run_command();
		return Handshake::ack;
	}
	if (phase_ != Phase::data_out) {
		halt(0x01);
		return Handshake::stall;
	}
	uint32_t take = std::min<uint32_t>(len, expected_ - uint32_t(data_.size()));
	data_.insert(data_.end(), buf, buf + take);
	// The command runs when the announced length is reached or a short packet ends the data early;
	// bytes beyond that length were dropped above.
	if (data_.size() == expected_ || len < bulk_max())
		run_command();
	return Handshake::ack;
}

UsbDevice::Handshake UsbStorage::ep_in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len)
{
	len = 0;
	if (configuration() == 0 || ep != 0x82)
		return Handshake::stall;
	uint32_t packet = std::min(max, bulk_max());
	if (phase_ == Phase::data_in) {
		// The short data is all out. The status is prepared before the halt, so the first read
		// after the halt is cleared gets the wrapper.
		if (pos_ >= data_.size() && short_stall_) {
			short_stall_ = false;
			make_status(residue_, status_);
			halt(0x82);
			return Handshake::stall;
		}
		len = uint32_t(std::min<size_t>(packet, data_.size() - pos_));
		std::copy_n(data_.begin() + long(pos_), len, buf);
		pos_ += len;
		if (pos_ >= data_.size() && !short_stall_)
			make_status(residue_, status_);
		return Handshake::ack;
	}
	if (phase_ == Phase::status) {
		// len is still 0, so this sends an empty packet. phase_ stays at status here and in the
		// stall below, which leaves the wrapper for a later read.
		if (zlp_pending_) {
			zlp_pending_ = false;
			report_spoiled();
			return Handshake::ack;
		}
		if (stall_pending_) {
			stall_pending_ = false;
			halt(0x82);
			report_spoiled();
			return Handshake::stall;
		}
		len = std::min<uint32_t>(packet, 13);
		std::copy_n(csw_, len, buf);
		phase_ = Phase::command;
		report_spoiled();
		return Handshake::ack;
	}
	return Handshake::nak;
}

// Strikes once, on the first fitting command numbered N or later, where faulty() needs exactly N.
// With a medium fault and N = 3, an inquiry as command 3 passes and a read as command 4 is hit.
bool UsbStorage::late_fault(UsbStorageOptions::Fault kind, bool fits)
{
	if (opts_.fault != kind || !opts_.fault_at || late_fault_done_ ||
	    commands_ < opts_.fault_at || !fits)
		return false;
	late_fault_done_ = true;
	return true;
}

void UsbStorage::report_spoiled()
{
	if (!spoiled_)
		return;
	fprintf(stderr, "usb storage: command %llu spoiled (%s)\n", (unsigned long long)commands_,
		spoiled_);
	spoiled_ = nullptr;
}

} // namespace sim
