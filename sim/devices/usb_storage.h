// The USB stick: a mass-storage device of the Bulk-Only transport over the
// scripted SCSI unit, its medium loaded from an image file and its writes
// written back to that file. Vendor 0x4e56 ("NV"), product 0x5354, release
// 1.00; strings "Norva", "USB stick" and "NV5354000001". One configuration
// with one interface 8/6/0x50: bulk OUT 0x01 and bulk IN 0x82 (512 bytes at
// high speed, 64 at full speed). Class requests: Get Max LUN (one LUN) and
// the Bulk-Only reset.
//
// `--usb-storage IMAGE[,ro][,speed=high|full][,port=N][,plug=INSN]
// [,unplug=INSN][,fault=KIND@N][,prkey=HEX]...`: `ro` sets the write-protect
// bit (writes get DATA PROTECT); each `prkey` is a reservation key another
// initiator has registered (persistent reservations); KIND makes the Nth command (counted from 1)
// misbehave:
//   csw-for-data  a read answers with the status wrapper in place of data
//   zlp-before-csw  a zero-length packet before the status wrapper
//   stall-csw     the first read of the status wrapper stalls
//   bad-tag       the status wrapper echoes a wrong tag
//   phase-error   status 2 (phase error)
//   bad-residue   a residue larger than the transfer
//   medium        MEDIUM ERROR for that command
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scsi_target.h"
#include "usb_loop.h"

namespace sim
{

struct UsbStorageOptions {
	std::string image;
	bool read_only = false;
	UsbDevice::Speed speed = UsbDevice::Speed::high;
	UsbAttachOptions attach;
	enum class Fault {
		none,
		csw_for_data,
		zlp_before_csw,
		stall_csw,
		bad_tag,
		phase_error,
		bad_residue,
		medium
	};
	Fault fault = Fault::none;
	uint64_t fault_at = 0;
	std::vector<uint64_t> other_keys; /* registered by other initiators */
};

// Parses the text after "--usb-storage "; returns an empty string or the error.
std::string parse_usb_storage(const std::string &arg, UsbStorageOptions &o);

class UsbStorage final : public UsbDevice
{
public:
	static constexpr uint16_t VENDOR = 0x4e56, PRODUCT = 0x5354;

	explicit UsbStorage(const UsbStorageOptions &o);
	~UsbStorage() override;
	// Loads the image; an empty string or the error.
	std::string open();
	Speed speed() const override { return opts_.speed; }
	scsi_target &unit() { return unit_; }
	uint64_t commands() const { return commands_; }

protected:
	std::vector<uint8_t> device_descriptor() const override;
	std::vector<uint8_t> config_descriptor() const override;
	std::string string_descriptor(uint8_t index) const override;
	bool other_request(const Setup &s, const std::vector<uint8_t> &data,
			   std::vector<uint8_t> &reply) override;
	Handshake ep_in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len) override;
	Handshake ep_out(uint8_t ep, const uint8_t *buf, uint32_t len) override;

private:
	enum class Phase { command, data_out, data_in, status };
	uint32_t bulk_max() const { return opts_.speed == Speed::high ? 512 : 64; }
	bool faulty() const { return opts_.fault_at && commands_ == opts_.fault_at; }
	// Whether a fault of that kind, which spoils the first fitting command
	// from N on, strikes this one.
	bool late_fault(UsbStorageOptions::Fault kind, bool fits);
	void run_command();
	void write_back(const uint8_t *cdb);
	void make_status(uint32_t residue, uint8_t status);
	// Tells on stderr that the spoiled part of an answer has gone out.
	void report_spoiled();

	UsbStorageOptions opts_;
	scsi_target unit_;
	int fd_ = -1;
	Phase phase_ = Phase::command;
	uint8_t cbw_[31] = {};
	uint32_t expected_ = 0; // the wrapper's transfer length
	std::vector<uint8_t> data_;
	size_t pos_ = 0;
	uint32_t residue_ = 0;
	uint8_t status_ = 0;
	uint8_t csw_[13] = {};
	bool short_stall_ = false; // halt IN once the short data is out
	bool zlp_pending_ = false, stall_pending_ = false;
	uint64_t commands_ = 0;
	bool late_fault_done_ = false;  /* a fault that waits for a fitting command has struck */
	const char *spoiled_ = nullptr; /* the fault whose spoiled answer is still to go out */
};

} // namespace sim
