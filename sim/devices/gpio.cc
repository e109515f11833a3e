// GPIO lines: power-off, slot LED and sensor bar as outputs; buttons and
// other devices as inputs; the level-matching interrupt flags.
#include "gpio.h"

namespace sim
{

namespace
{
// The outputs the processor drives after power-on.
constexpr uint32_t OUTPUTS = Gpio::SHUTDOWN | Gpio::SLOT_LED | Gpio::SENSOR_BAR;
} // namespace

void Gpio::power_on_reset()
{
	for (auto &r : reg_)
		r = 0;
	reg_[DIR / 4] = OUTPUTS;
	reg_[(SHARED + DIR) / 4] = 0;
	reg_[OWNER / 4] = 0x00ffffff;
	reg_[ENABLE / 4] = 0x00ffffff;
	flags_ = PendingBits{LineMode::sticky};
	update_flags();
}

uint32_t Gpio::lines() const
{
	uint32_t owner = reg_[OWNER / 4];
	uint32_t ppc = reg_[OUT / 4] & reg_[DIR / 4];
	uint32_t shared = reg_[(SHARED + OUT) / 4] & reg_[(SHARED + DIR) / 4];
	return (ppc & owner) | (shared & ~owner);
}

uint32_t Gpio::inputs_unpulled() const
{
	uint32_t owner = reg_[OWNER / 4];
	uint32_t driven = (reg_[DIR / 4] & owner) | (reg_[(SHARED + DIR) / 4] & ~owner);
	// A device's level replaces the pull-up, even when it is 0. It has no effect while the line is
	// an output, but is remembered for when the direction changes.
	uint32_t undriven = (ext_level_ & ext_mask_) | (PULL_UPS & ~ext_mask_);
	return (lines() & driven) | (undriven & ~driven);
}

uint32_t Gpio::inputs() const
{
	return inputs_unpulled() & ~pulled_low_;
}

void Gpio::drive(unsigned line, bool level)
{
	uint32_t bit = 1u << (line & 31);
	ext_mask_ |= bit;
	ext_level_ = level ? ext_level_ | bit : ext_level_ & ~bit;
	update_flags();
}

void Gpio::undrive(unsigned line)
{
	ext_mask_ &= ~(1u << (line & 31));
	update_flags();
}

void Gpio::pull_low(unsigned line, bool on)
{
	uint32_t bit = 1u << (line & 31);
	pulled_low_ = on ? pulled_low_ | bit : pulled_low_ & ~bit;
	update_flags();
}

void Gpio::update_flags()
{
	// XNOR gives 1 where input and level agree: input 1 with level 0 gives 0. A match that ends
	// leaves its flag latched until software clears it.
	uint32_t match = ~(inputs() ^ reg_[INTLVL / 4]);
	for (unsigned i = 0; i < 32; i++)
		flags_.set_source(i, (match >> i) & 1);
	irq_.set((flags_.bits() & reg_[INTMASK / 4]) != 0);
}

// Takes the lines() value from before the register write, so only real transitions are reported.
// Flags are brought up to date before the shutdown callback, which runs on a rising edge only.
void Gpio::changed(uint32_t before)
{
	uint32_t now = lines();
	uint32_t diff = now ^ before;
	if (diff & SLOT_LED)
		rep_.note(now & SLOT_LED ? "slot LED on" : "slot LED off");
	if (diff & SENSOR_BAR)
		rep_.note(now & SENSOR_BAR ? "sensor bar on" : "sensor bar off");
	update_flags();
	if ((diff & SHUTDOWN) && (now & SHUTDOWN) && shutdown_)
		shutdown_();
}

bool Gpio::read32(uint32_t offset, uint32_t &value)
{
	// Both sets read the same computed inputs; the stored words at these offsets are not used.
	if (offset == IN || offset == SHARED + IN)
		value = inputs();
	else if (offset == INTFLAG)
		value = flags_.bits();
	else
		value = reg_[offset / 4];
	return true;
}

bool Gpio::write32(uint32_t offset, uint32_t value)
{
	uint32_t before = lines();
	switch (offset) {
	case IN:
	case SHARED + IN:
	case STRAPS:
	case SHARED + STRAPS:
		rep_.once("gpio-ro",
			  strprintf("write of 0x%08x to the read-only GPIO register at +0x%02x",
				    value, offset));
		return true;
	case INTFLAG:
		flags_.clear(value);
		// Clearing can lower the interrupt, so it is recomputed even though no line moved.
		update_flags();
		return true;
	case SHARED + INTFLAG:
		reg_[offset / 4] &= ~value;
		return true;
	}
	reg_[offset / 4] = value;
	changed(before);
	if (lines_changed_)
		lines_changed_();
	return true;
}

} // namespace sim
