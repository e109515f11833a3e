// The Dodavaziv interrupt controller at 0x0D800030 (and its mirror at
// 0x0D000030), shared with the co-processor. Each of its 32 sources sets a
// pending bit in both the processor flag and the co-processor flag; both are
// write-1-to-clear and a source that is still asserted sets its bit again at
// once. The summary towards the processor, (processor flag & processor
// mask) != 0, drives Flipper line 14 as a level.
#pragma once

#include "irq.h"
#include "regblock.h"

namespace sim
{

class HlwdPic final : public RegBlock32, public IrqController
{
public:
	static constexpr uint32_t OFFSET = 0x30; // in the chipset block
	static constexpr uint32_t SIZE = 0x10;
	static constexpr uint32_t PPC_FLAG = 0x0, PPC_MASK = 0x4, ARM_FLAG = 0x8, ARM_MASK = 0xc;
	static constexpr unsigned LINE_GPIO = 10, LINE_IPC = 30;

	// `summary` is the Flipper input this controller drives.
	explicit HlwdPic(IrqLine summary) : summary_(summary) {}
	const char *name() const override { return "hlwd-pic"; }

	void set_line(unsigned line, bool level) override;
	void power_on_reset()
	{
		ppc_.reset();
		arm_.reset();
		ppc_mask_ = arm_mask_ = 0;
		update();
	}

	uint32_t ppc_flag() const { return ppc_.bits(); }
	uint32_t ppc_mask() const { return ppc_mask_; }
	uint32_t arm_flag() const { return arm_.bits(); }
	uint32_t arm_mask() const { return arm_mask_; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	void update() { summary_.set((ppc_.bits() & ppc_mask_) != 0); }

	IrqLine summary_;
	PendingBits ppc_{LineMode::sticky}, arm_{LineMode::sticky};
	uint32_t ppc_mask_ = 0, arm_mask_ = 0;
};

} // namespace sim
