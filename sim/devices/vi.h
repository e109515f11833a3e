// The video interface registers at 0x0C002000: a file of 16-bit registers
// that also answers aligned 32-bit accesses (two registers at once), as the
// wrapper's video blanking uses both widths. Power-on leaves an active
// picture (a non-zero line count). The picture is the Y'CbCr 4:2:2 frame
// that the registers describe (include/hw/video_interface.h), converted to
// RGB by ITU-R BT.601 when asked; it is black while the scan-out is off.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "machine/bus.h"

#include "../../include/hw/video_interface.h"

namespace sim
{

struct Picture {
	unsigned width = 0, height = 0;
	std::vector<uint8_t> rgb; // width x height x 3 bytes, line after line
};

class VideoInterface final : public Device
{
public:
	static constexpr uint32_t BASE = VI_PHYS;
	static constexpr uint32_t SIZE = VI_SIZE;
	static constexpr uint32_t VTR = VI_VTR, DCR = VI_DCR, VTO = VI_VTO, VTE = VI_VTE;
	// The picture's size while no driver has set one.
	static constexpr unsigned DEFAULT_WIDTH = 640;

	VideoInterface() { power_on_reset(); }
	const char *name() const override { return "vi"; }
	bool read(uint32_t offset, unsigned size, uint32_t &value) override;
	bool write(uint32_t offset, unsigned size, uint32_t value) override;

	void power_on_reset();
	uint16_t reg16(uint32_t offset) const { return regs_[offset / 2]; }
	unsigned active_lines() const { return (regs_[VTR / 2] >> 4) & 0x3ff; }

	// The frame the registers describe, read from the bus's RAM.
	Picture picture(Bus &bus) const;

private:
	std::array<uint16_t, SIZE / 2> regs_{};
};

// Writes a picture as an 8-bit RGB PNG file; an empty string or the error.
std::string write_png(const std::string &path, const Picture &pic);
// One Y'CbCr pixel as R, G, B (ITU-R BT.601, studio range).
void ycbcr_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t out[3]);

} // namespace sim
