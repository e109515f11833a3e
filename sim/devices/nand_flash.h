// The console's NAND controller and its 512 MiB chip (2048 + 64-byte
// pages, 64 a block, 4096 blocks). The register block and the controller's
// code are defined in include/hw/dodavaziv_nand.h.
//
// The chip answers READ ID (ec dc 10 95 54, repeated), READ STATUS (ready,
// not protected, and the fail bit of the last program or erase), RESET,
// BLOCK ERASE (0x60 row 0xD0), page reads (0x00 column row 0x30) and page
// programs (0x80 column row data 0x10, which can only clear bits). With an
// image (`--nand IMAGE[,ro]`, 553,648,128 bytes: every page with its spare
// area, each byte stored inverted so that a sparse file's holes read as
// erased flash; tools/nand_image.py makes and checks them) pages are read
// from it and written back as the guest programs; without one the chip starts erased and lives in
// memory.
// `--nand-fail erase@BLOCK` and `--nand-fail program@PAGE` make that
// operation fail (the chip reports the fail bit, nothing changes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "irq.h"
#include "machine/bus.h"
#include "regblock.h"
#include "report.h"

namespace sim
{

struct NandOptions {
	std::string image; // empty: an erased chip in memory
	bool read_only = false;
	std::set<uint32_t> fail_erase, fail_program; // blocks, pages
};

// Parses "IMAGE[,ro]"; parse_nand_fail "erase@BLOCK" or "program@PAGE".
// Each returns an empty string or the error.
std::string parse_nand(const std::string &arg, NandOptions &o);
std::string parse_nand_fail(const std::string &arg, NandOptions &o);

class NandFlash final : public RegBlock32
{
public:
	static constexpr uint32_t OFFSET = 0x10000, SIZE = 0x20; // in the chipset block
	static constexpr unsigned LINE = 1;                      // Dodavaziv interrupt line
	static constexpr uint32_t PAGE_BYTES = 2048 + 64;
	static constexpr uint32_t PAGES = 4096 * 64;
	static constexpr uint64_t IMAGE_BYTES = uint64_t(PAGES) * PAGE_BYTES;

	NandFlash(Bus &bus, Reporter &rep, IrqLine irq, NandOptions opts);
	~NandFlash() override;
	const char *name() const override { return "nand"; }

	// Opens the image; an empty string or the error.
	std::string open();
	void power_on_reset();

	// The chip's page with its spare area (tests).
	std::vector<uint8_t> page(uint32_t n);

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	void execute(uint32_t cmd);
	bool load(uint32_t n, uint8_t *out);
	void store(uint32_t n, const uint8_t *in);
	void erase_page(uint32_t n);

	Bus &bus_;
	Reporter &rep_;
	IrqLine irq_;
	NandOptions opts_;
	FILE *file_ = nullptr;
	std::map<uint32_t, std::vector<uint8_t>> pages_; // without an image: programmed pages
	uint32_t cmd_ = 0, confirm_ = 0, column_ = 0, row_ = 0, data_ = 0, ecc_ = 0;
	bool pending_ = false;
	bool fail_ = false;  // the chip's status: the last program or erase failed
	bool error_ = false; // the controller's: the last command failed
};

} // namespace sim
