// The console's SD host controllers (register set of the SD Host Controller
// standard, version 2.00): each aligned big-endian 32-bit word holds the
// standard's bytes of its registers, so that word 0x0c reads as COMMAND in
// its upper half and TRANSFER_MODE in its lower; narrower accesses are left
// unanswered and take a machine check, as on the chipset's other blocks.
//
// Capabilities: 3.3 V, high speed, 4-bit, SDMA and ADMA2, a 48 MHz base
// clock. A command starts when the word holding COMMAND is written; it is
// answered at once by the card in the slot (none: a command time-out).
// Data moves by PIO through the buffer data port, by SDMA, which stops at
// each boundary of its buffer with a DMA interrupt until the address is
// written again, or by ADMA2 over a table of 32-bit descriptors in guest
// memory (little-endian: attribute, length with 0 for 65536, address; no
// operation, transfer and link, the end bit). An invalid descriptor, a
// table that ends before the data or holds more than it, and DMA below
// MEM2 (refused and reported) end the transfer with an ADMA error and its
// state in ADMA_ERROR. Interrupt status is
// write-1-to-clear with the error summary in bit 15, and the line is raised
// while status & signal enable is non-zero.
//
// `--sd IMAGE[,ro][,sdsc][,insert=INSN][,remove=INSN][,stall=N]` puts an SD card
// over IMAGE in the slot (writes go to the file; ro closes the write-
// protect switch; sdsc a standard-capacity card); remove= takes the card
// out at that instruction count and insert= puts it in (the slot starts
// empty when the insertion comes first).
// Both raise the controller's card interrupts; stall=N leaves the Nth
// command the controller starts without any answer or interrupt; adma-fault=N
// makes the Nth ADMA transfer fail its first descriptor fetch (a bus
// error: ADMA error in the fetch state); v4 makes the controller a
// version-4.10 one with 64-bit addressing (capability bits 27 and 28; in
// version-4 mode, HOST_CONTROL2 0x1000, the SDMA address in ADMA_ADDRESS,
// a 32-bit block count at 0x00 when BLOCK_COUNT is 0, both auto-command
// bits choosing by HOST_CONTROL2 0x800, and 16-byte ADMA descriptors with
// 0x2000; outside it 12-byte ones under the 64-bit ADMA select). The
// console's controllers are 2.00 ones without it. The second controller
// carries the SDIO card (sdio_card.h) unless `--sdio none`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "irq.h"
#include "machine/bus.h"
#include "regblock.h"
#include "report.h"
#include "sd_card.h"
#include "sdio_card.h"

namespace sim
{

struct SdOptions {
	std::string image; // empty: the slot is empty
	bool read_only = false;
	bool sdsc = false;
	bool emmc = false;                     // an eMMC device in the slot instead of an SD card
	uint64_t insert_at = 0, remove_at = 0; // instruction counts; 0: none
	bool sdio = false;                     // the controller carries the SDIO card
	uint32_t stall_at = 0;                 // this command (counted from 1) is never answered
	uint32_t crc_every = 0;     // every Nth data block of the slot's card has a CRC error
	uint32_t timeout_every = 0; // every Nth data block of the slot's card never comes
	uint32_t adma_fault_at = 0; // this ADMA transfer (counted from 1) fails its first fetch
	uint32_t stuck_write = 0;   // after this write (counted from 1) the card programs forever
	uint32_t bkops_after = 0;   // eMMC: after this write it needs background operations
	bool ext_regs = false;      // SD extension registers (power management, cache)
	uint32_t ext_perf_offset = 16;
	bool v4 = false; // a version-4.10 controller with 64-bit addressing
};

// Parses "IMAGE[,ro][,sdsc][,...]": an empty string or the error.
std::string parse_sd(const std::string &arg, SdOptions &o);

class Sdhci final : public RegBlock32
{
public:
	static constexpr uint32_t SLOT_OFFSET = 0x70000, SDIO_OFFSET = 0x80000; // in the chipset
	static constexpr uint32_t SIZE = 0x100;
	static constexpr unsigned SLOT_LINE = 7, SDIO_LINE = 8;
	static constexpr uint32_t MEM2_BASE = 0x10000000;

	Sdhci(Bus &bus, Reporter &rep, IrqLine irq, SdOptions opts);
	~Sdhci() override;
	const char *name() const override { return "sdhci"; }

	// Opens the slot's image; an empty string or the error.
	std::string open();
	void power_on_reset();

	sd_card *card() { return card_.get(); }
	sdio_card *io_card() { return io_.get(); }
	const SdOptions &options() const { return opts_; }
	// Puts the card into the slot or takes it out.
	void set_inserted(bool in);

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	void reset(uint8_t what);
	void start_command(uint16_t cmd);
	void data_step();
	bool dma_block(uint8_t *block, bool to_memory);
	bool adma_block(uint8_t *block, uint32_t len, bool to_memory);
	bool adma_fetch();
	bool adma_table_done();
	bool v4_mode() const;
	uint32_t desc_bytes() const;
	bool read_desc(uint16_t &attr, uint32_t &len, uint32_t &addr);
	void adma_fail(uint8_t state, bool mismatch);
	bool dma_reachable(uint32_t addr, uint32_t len);
	void finish_data(uint16_t error);
	void raise(uint16_t normal, uint16_t error = 0);
	void update_line();
	void store_block(uint64_t byte_addr, const uint8_t *p);
	uint32_t present_state() const;
	void set_power_ctl(uint8_t value);

	Bus &bus_;
	Reporter &rep_;
	IrqLine irq_;
	SdOptions opts_;
	FILE *file_ = nullptr;
	std::unique_ptr<sd_card> card_;
	std::unique_ptr<sdio_card> io_;

	// The card in the slot, whichever kind it is.
	bool card_present() const;
	sd_card::answer card_command(uint32_t opcode, uint32_t arg);
	sd_card::result card_read(uint8_t *buf, uint32_t len);
	sd_card::result card_write(const uint8_t *buf, uint32_t len);
	void count_data_block(); // arms the crc= and timeout= faults
	void sync_card_irq();    // the SDIO card's interrupt into the status

	// Registers in the standard's meaning.
	uint32_t sdma_addr_ = 0, argument_ = 0;
	uint16_t block_size_ = 0, block_count_ = 0, transfer_mode_ = 0, command_ = 0;
	uint32_t response_[4] = {};
	uint8_t host_ctl_ = 0, power_ctl_ = 0, gap_ctl_ = 0, wakeup_ctl_ = 0;
	uint16_t clock_ctl_ = 0;
	uint8_t timeout_ctl_ = 0;
	uint16_t int_status_ = 0, err_status_ = 0;
	uint16_t int_enable_ = 0, err_enable_ = 0, int_signal_ = 0, err_signal_ = 0;
	uint16_t host_ctl2_ = 0;
	uint32_t adma_addr_ = 0;    // the next descriptor to fetch
	uint32_t adma_addr_hi_ = 0; // its high word (0x5c); non-zero is beyond every memory
	uint32_t arg2_ = 0;         // register 0x00 in version-4 mode
	uint8_t adma_error_ = 0;    // ADMA_ERROR: the state at the error, length mismatch
	uint32_t commands_ = 0;     // commands started since power-on
	uint64_t data_blocks_ = 0;  // data blocks the slot's card has moved

	// The data phase.
	bool data_active_ = false, data_read_ = false, dma_waiting_ = false;
	uint32_t blocks_left_ = 0;
	uint32_t adma_data_ = 0, adma_left_ = 0; // the current transfer descriptor's rest
	bool adma_end_ = false;                  // the descriptor with the end bit was fetched
	uint32_t adma_fetched_ = 0;              // descriptors fetched by this transfer
	uint32_t adma_transfers_ = 0;            // ADMA transfers started since power-on
	std::vector<uint8_t> buffer_;
	uint32_t buffer_pos_ = 0;
	bool buffer_ready_ = false;
};

} // namespace sim
