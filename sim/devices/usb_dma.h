// Guest memory as the USB host controller models reach it: little-endian
// descriptor words and data, with the chipset's rule that the controllers
// write only to MEM2 (a write below it is not done, and said once on
// stderr as "<who>: DMA write to 0x... below MEM2").
#pragma once

#include <cstdint>
#include <string>

#include "machine/bus.h"
#include "report.h"

namespace sim
{

class UsbDma
{
public:
	UsbDma(Bus &bus, Reporter &rep, std::string who)
	    : bus_(bus), rep_(rep), who_(std::move(who))
	{
	}
	// A word; `fallback` when the address is outside memory.
	uint32_t rd_le(uint32_t pa, uint32_t fallback);
	void wr_le(uint32_t pa, uint32_t v);
	// Bytes in (zeros when outside memory) and out; false when not done.
	bool read(uint32_t pa, uint8_t *out, uint32_t len);
	bool write(uint32_t pa, const uint8_t *in, uint32_t len);

private:
	void outside(const char *what, uint32_t pa);
	Bus &bus_;
	Reporter &rep_;
	std::string who_;
};

} // namespace sim
