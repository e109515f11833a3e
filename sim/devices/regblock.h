// Base of the chipset's register blocks, whose registers are 32 bits wide
// and answer only aligned 32-bit accesses; anything else is left unanswered
// and the processor takes a machine check, as on the console's bus.
#pragma once

#include "machine/bus.h"

namespace sim
{

class RegBlock32 : public Device
{
public:
	bool read(uint32_t offset, unsigned size, uint32_t &value) final
	{
		if (size != 4 || (offset & 3))
			return false;
		return read32(offset, value);
	}
	bool write(uint32_t offset, unsigned size, uint32_t value) final
	{
		if (size != 4 || (offset & 3))
			return false;
		return write32(offset, value);
	}

protected:
	virtual bool read32(uint32_t offset, uint32_t &value) = 0;
	virtual bool write32(uint32_t offset, uint32_t value) = 0;
};

// A block of a single 32-bit register with storage; written() sees each
// write with the value before it.
class OneRegister : public RegBlock32
{
public:
	uint32_t value() const { return value_; }
	void set(uint32_t v) { value_ = v; }

protected:
	virtual void written(uint32_t before) { (void)before; }
	bool read32(uint32_t, uint32_t &value) final
	{
		value = value_;
		return true;
	}
	bool write32(uint32_t, uint32_t value) final
	{
		uint32_t before = value_;
		value_ = value;
		written(before);
		return true;
	}

private:
	uint32_t value_ = 0;
};

} // namespace sim
