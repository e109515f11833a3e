// The Dodavaziv control block's reset register at 0x0D800194 (and its
// mirror at 0x0D000194): clearing bit 0 resets the whole system. Only this
// register of the block is modelled, so that other blocks can claim their
// own registers beside it.
#pragma once

#include <functional>

#include "regblock.h"

namespace sim
{

class ResetControl final : public OneRegister
{
public:
	static constexpr uint32_t OFFSET = 0x194; // in the chipset block
	static constexpr uint32_t SIZE = 4;
	static constexpr uint32_t SYSTEM = 0x1;
	static constexpr uint32_t POWER_ON = 0x00000001;

	ResetControl() { power_on_reset(); }
	const char *name() const override { return "reset-control"; }
	void on_reset(std::function<void()> cb) { reset_ = std::move(cb); }
	void power_on_reset() { set(POWER_ON); }

protected:
	void written(uint32_t before) override
	{
		if ((before & SYSTEM) && !(value() & SYSTEM) && reset_)
			reset_();
	}

private:
	std::function<void()> reset_;
};

} // namespace sim
