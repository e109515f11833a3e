// The IPC registers at 0x0D000000 (and 0x0D800000) between the processor
// and the co-processor that runs MINI:
//   +0x00 processor word: out-ring head (31-16), in-ring tail (15-0);
//   +0x04 doorbell: writing bit 0 tells the co-processor to look at the
//         in-ring;
//   +0x08 co-processor word: in-ring head (31-16), out-ring tail (15-0),
//         read-only for the processor;
//   +0x0C co-processor control, read-only for the processor.
// The registers keep their values across processor restarts; only power-on
// clears them.
#pragma once

#include <functional>

#include "irq.h"
#include "regblock.h"
#include "report.h"

namespace sim
{

class IpcBlock final : public RegBlock32
{
public:
	static constexpr uint32_t OFFSET = 0x0; // in the chipset block
	static constexpr uint32_t SIZE = 0x10;
	static constexpr uint32_t PPC_WORD = 0x0, DOORBELL = 0x4, ARM_WORD = 0x8, ARM_CTRL = 0xc;

	IpcBlock(Reporter &rep, IrqLine irq) : rep_(rep), irq_(irq) {}
	const char *name() const override { return "ipc"; }

	// The co-processor's side.
	void on_doorbell(std::function<void()> cb) { doorbell_ = std::move(cb); }
	void on_ppc_word(std::function<void()> cb) { ppc_word_cb_ = std::move(cb); }
	uint32_t ppc_word() const { return ppc_word_; }
	uint32_t arm_word() const { return arm_word_; }
	void set_arm_word(uint32_t v) { arm_word_ = v; }
	// The co-processor's interrupt towards the processor (Dodavaziv line 30).
	void raise_irq() const { irq_.pulse(); }
	void power_on_reset() { ppc_word_ = arm_word_ = 0; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	Reporter &rep_;
	IrqLine irq_;
	uint32_t ppc_word_ = 0, arm_word_ = 0;
	std::function<void()> doorbell_, ppc_word_cb_;
};

} // namespace sim
