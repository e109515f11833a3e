// The video interface registers at 0x0C002000: a file of 16-bit registers
// that also answers aligned 32-bit accesses (two registers at once), as the
// wrapper's video blanking uses both widths: VTR (+0x00, 16-bit) with the
// active-line count in bits 13-4, VTO (+0x0C) and VTE (+0x10) as 32-bit
// words. Power-on leaves an active picture (a non-zero line count). Frame
// generation and the frame buffer are not modelled here.
#pragma once

#include <array>

#include "machine/bus.h"

namespace sim
{

class VideoInterface final : public Device
{
public:
	static constexpr uint32_t BASE = 0x0C002000;
	static constexpr uint32_t SIZE = 0x100;
	static constexpr uint32_t VTR = 0x00, DCR = 0x02, VTO = 0x0c, VTE = 0x10;

	VideoInterface() { power_on_reset(); }
	const char *name() const override { return "vi"; }
	bool read(uint32_t offset, unsigned size, uint32_t &value) override;
	bool write(uint32_t offset, unsigned size, uint32_t value) override;

	void power_on_reset();
	uint16_t reg16(uint32_t offset) const { return regs_[offset / 2]; }
	unsigned active_lines() const { return (regs_[VTR / 2] >> 4) & 0x3ff; }

private:
	std::array<uint16_t, SIZE / 2> regs_{};
};

} // namespace sim
