// IPC registers.
#include "ipc.h"

namespace sim
{

bool IpcBlock::read32(uint32_t offset, uint32_t &value)
{
	switch (offset) {
	case PPC_WORD:
		value = ppc_word_;
		return true;
	case ARM_WORD:
		value = arm_word_;
		return true;
	// Neither register is stored: a doorbell write acts at once and leaves nothing to read back.
	case DOORBELL:
	case ARM_CTRL:
		value = 0;
		return true;
	}
	return false;
}

bool IpcBlock::write32(uint32_t offset, uint32_t value)
{
	switch (offset) {
	case PPC_WORD:
		// Stored before the callback, so ppc_word() already returns the new value there, even if
		// it equals the old one.
		ppc_word_ = value;
		if (ppc_word_cb_)
			ppc_word_cb_();
		return true;
	case DOORBELL:
		if ((value & 1) && doorbell_)
			doorbell_();
		return true;
	case ARM_WORD:
	case ARM_CTRL:
		rep_.once("ipc-ro",
			  strprintf("write of 0x%08x to the read-only IPC register at +0x%02x",
				    value, offset));
		return true;
	}
	return false;
}

} // namespace sim
