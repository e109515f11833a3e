// The console's clock on EXI channel 0, chip select 1: a counter of
// seconds running with simulated time from the seconds given at power-on,
// the bias the chip keeps and a control word, behind two-word commands
// (command, then value) in one selection; it answers the bus's
// identification exchange.
#pragma once

#include <cstdint>

#include "exi.h"
#include "machine/clock.h"

namespace sim
{

class ExiClock final : public ExiDevice
{
public:
	static constexpr uint64_t TICKS_PER_SECOND = 60750000;

	ExiClock(const Clock &clock, uint32_t seconds, uint32_t control)
	    : clock_(clock), start_(seconds), control_(control)
	{
	}
	const char *exi_name() const override { return "clock"; }
	void select(bool selected) override;
	uint32_t transfer(uint32_t out) override;

	uint32_t counter() const { return uint32_t(start_ + clock_.now() / TICKS_PER_SECOND); }
	uint32_t bias() const { return bias_; }

private:
	const Clock &clock_;
	uint32_t start_, control_, bias_ = 0;
	unsigned phase_ = 0;
	uint32_t command_ = 0;
};

} // namespace sim
