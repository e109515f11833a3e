// A small SDIO card as its bus sees it: one I/O function (interface class
// 0x07, vendor 0x4e56, device 0x5344), answering CMD0, CMD5 (R4), CMD3 (R6),
// CMD7, CMD52 and CMD53 in byte and block mode. Function 0 holds the CCCR
// (revision 1.20, SDIO 2.00, high speed, 4-bit), the function's FBR and
// both CIS chains (manufacturer, function-id and function-extension
// tuples); function 1 has 256 bytes of scratch registers. Writing its
// register 0xff raises the function's interrupt, writing 0xfe clears it.
// On request it is a UHS-I card (CCCR 3.00, 1.8 V signalling).
#pragma once

#include <cstdint>
#include <vector>

#include "sd_card.h"

namespace sim
{

class sdio_card
{
public:
	static constexpr uint16_t VENDOR = 0x4e56, DEVICE = 0x5344;
	static constexpr uint8_t CLASS = 0x07;

	sdio_card();

	sd_card::answer command(uint32_t opcode, uint32_t arg);
	sd_card::result read_block(uint8_t *buf, uint32_t len);
	sd_card::result write_block(const uint8_t *buf, uint32_t len);
	void data_end() { xfer_left_ = 0; }
	// The supply switched off: back to idle without an address, registers reset; counted.
	void power_off();
	unsigned power_offs = 0;
	// Another card in the same slot: the common CIS names other ids.
	void set_ids(uint16_t vendor, uint16_t device);
	// The card's interrupt line: a pending function whose interrupt and the master are on.
	bool irq_asserted() const { return (int_enable_ & 1) && (pending_ & int_enable_ & 0xfe); }

	// A UHS-I card: CCCR 3.00 with SDR50, SDR104 and DDR50, driver types A, C
	// and D, the asynchronous interrupt; CMD5 with S18R answers S18A, and
	// CMD11 in the ready state switches its signalling to 1.8 V.
	void enable_uhs();
	// A combo card's I/O part: CMD5 reports the memory beside it; the
	// memory part's CMD3 gives both parts their address.
	bool memory_present = false;
	void adopt_address(uint16_t address);
	// Knobs: the number of functions CMD5 reports (the card has at most
	// one), the CCCR/SDIO revision byte.
	unsigned functions = 1;
	void set_revision(uint8_t cccr_byte) { fn0_[0] = cccr_byte; }
	std::vector<uint32_t> cmd53_args; // every CMD53's argument

	uint16_t rca = 0;
	uint32_t bus_width = 1;
	bool high_speed = false;
	uint8_t scratch[256] = {};
	bool signal_1v8 = false;
	unsigned cmd11s = 0;
	std::vector<uint32_t> op_cond_args; // every CMD5's argument
	uint8_t bus_speed = 0;              // the CCCR's bus speed select (0 SDR12 ... 4 DDR50)
	uint8_t driver_select = 0;          // the CCCR's driver strength selection (bits 4-5)
	bool async_irq = false;

private:
	enum class state { idle, ready, stby, cmd, trn };
	uint8_t read_reg(unsigned fn, uint32_t addr) const;
	void write_reg(unsigned fn, uint32_t addr, uint8_t v);
	uint32_t r5(uint8_t data) const;

	state st_ = state::idle;
	std::vector<uint8_t> fn0_; // CCCR, FBR and CIS space (0x0000-0x1ffff, sparse prefix)
	uint8_t io_enable_ = 0, int_enable_ = 0, bus_ctl_ = 0, speed_ = 1, pending_ = 0;
	bool uhs_ = false;
	// The CMD53 in progress.
	unsigned xfer_fn_ = 0;
	uint32_t xfer_addr_ = 0, xfer_left_ = 0;
	bool xfer_incr_ = false;
};

} // namespace sim
