// The external interface (EXI): three serial channels at 0x0D006800 +
// 0x14 * n, each with up to three chip selects, and the EXI control register
// at 0x0D800070 whose bit 0 gives the processor the bus.
//
// Channel registers:
//   +0x00 status/parameter: interrupt masks and flags (write-1-to-clear),
//         clock (bits 6-4), chip select (bits 9-7, one-hot: device 0, 1, 2),
//         device present (bit 12, read-only);
//   +0x04 DMA address, +0x08 DMA length;
//   +0x0C control: bit 0 start/busy, bit 1 DMA, bits 3-2 direction
//         (0 read, 1 write, 2 read-write), bits 5-4 length;
//   +0x10 immediate data.
// Immediate transfers exchange the 32-bit data word with the selected
// device. A transfer reads busy on the first poll of the control register
// and completes there; the data register shows the answer only then, so a
// driver that reads it without waiting sees the old word.
#pragma once

#include <array>

#include "regblock.h"
#include "report.h"

namespace sim
{

class ExiDevice
{
public:
	virtual ~ExiDevice() = default;
	virtual const char *exi_name() const = 0;
	virtual void select(bool selected) { (void)selected; }
	// One 32-bit immediate transfer: `out` is the word sent; the result is
	// the word the device sends back.
	virtual uint32_t transfer(uint32_t out) = 0;
	// A transfer of the first `bytes` (1-4) bytes of the word, most
	// significant first; devices that see whole words only take the word.
	virtual uint32_t transfer_bytes(uint32_t out, unsigned bytes)
	{
		(void)bytes;
		return transfer(out);
	}
};

class ExiControl final : public OneRegister
{
public:
	static constexpr uint32_t OFFSET = 0x70; // in the chipset block
	static constexpr uint32_t SIZE = 4;

	const char *name() const override { return "exi-control"; }
	bool owned() const { return value() & 1; }
};

class ExiBus final : public RegBlock32
{
public:
	static constexpr uint32_t OFFSET = 0x6800; // in the chipset block
	static constexpr unsigned CHANNELS = 3;
	static constexpr uint32_t STRIDE = 0x14;
	static constexpr uint32_t SIZE = CHANNELS * STRIDE;
	static constexpr uint32_t CSR = 0x00, MAR = 0x04, LENGTH = 0x08, CR = 0x0c, DATA = 0x10;
	static constexpr uint32_t CSR_EXT = 0x1000;
	static constexpr uint32_t CR_TSTART = 0x1, CR_DMA = 0x2;

	ExiBus(Reporter &rep, const ExiControl &control) : rep_(rep), control_(control) {}
	const char *name() const override { return "exi"; }

	// Plugs a device into chip select `cs` (0-2) of `channel`; nullptr
	// unplugs it.
	void attach(unsigned channel, unsigned cs, ExiDevice *dev);
	ExiDevice *device(unsigned channel, unsigned cs) const { return ch_[channel].dev[cs]; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	struct Channel {
		uint32_t csr = 0, mar = 0, length = 0, cr = 0, data = 0;
		bool pending = false;
		uint32_t answer = 0;
		std::array<ExiDevice *, 3> dev{};
		ExiDevice *selected = nullptr;
	};
	void write_csr(unsigned n, uint32_t value);
	void start(unsigned n);
	void complete(Channel &c);

	Reporter &rep_;
	const ExiControl &control_;
	std::array<Channel, CHANNELS> ch_;
};

} // namespace sim
