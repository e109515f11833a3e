// EXI channels with immediate transfers.
#include "exi.h"

namespace sim
{

namespace
{
// Models the registers of the EXI channels. A CSR write picks the selected device, and a CR write
// with the start bit runs the exchange at once but holds the result back. The next CR read still
// shows the transfer running and then completes it, so a polling driver finds the result and the
// transfer-complete flag afterwards.
constexpr uint32_t CSR_WRITABLE = 0x27f5; // masks, clock, chip select, ROM disable
constexpr uint32_t CSR_W1C = 0x0a0a;      // EXI, transfer-complete and attach flags
constexpr uint32_t CSR_TCINT = 0x0008;
} // namespace

// A selected device is deselected before its slot changes, so the channel keeps no pointer to it;
// the newcomer waits for a CSR write.
void ExiBus::attach(unsigned channel, unsigned cs, ExiDevice *dev)
{
	Channel &c = ch_.at(channel);
	if (c.selected && c.selected == c.dev.at(cs)) {
		c.selected->select(false);
		c.selected = nullptr;
	}
	c.dev.at(cs) = dev;
}

void ExiBus::write_csr(unsigned n, uint32_t value)
{
	Channel &c = ch_[n];
	c.csr = (c.csr & ~CSR_WRITABLE) | (value & CSR_WRITABLE);
	c.csr &= ~(value & CSR_W1C);
	ExiDevice *sel = nullptr;
	// The select field is one-hot: 0, or several bits at once, selects nothing.
	switch ((value >> 7) & 7) {
	case 1:
		sel = c.dev[0];
		break;
	case 2:
		sel = c.dev[1];
		break;
	case 4:
		sel = c.dev[2];
		break;
	}
	if (sel != c.selected) {
		if (c.selected)
			c.selected->select(false);
		c.selected = sel;
		if (sel)
			sel->select(true);
	}
}

void ExiBus::start(unsigned n)
{
	Channel &c = ch_[n];
	c.pending = true;
	if (c.cr & CR_DMA) {
		rep_.once("exi-dma",
			  strprintf("EXI channel %u: DMA transfers are not modelled", n));
		c.answer = c.data;
		return;
	}
	if (!control_.owned()) {
		rep_.once("exi-owner",
			  strprintf("EXI channel %u: transfer while the processor does not "
				    "own the EXI bus (0x0d800070 bit 0 clear)",
				    n));
		c.answer = 0;
		return;
	}
	// A CR of 0x35 gives rw 1 and four bytes; the device gets them, but DATA keeps what was sent.
	uint32_t rw = (c.cr >> 2) & 3;
	unsigned bytes = ((c.cr >> 4) & 3) + 1;
	uint32_t answer = c.selected ? c.selected->transfer_bytes(c.data, bytes) : 0;
	c.answer = rw == 1 ? c.data : answer;
}

void ExiBus::complete(Channel &c)
{
	// Without this, each later CR read would set the transfer-complete flag again.
	if (!c.pending)
		return;
	c.pending = false;
	c.data = c.answer;
	c.cr &= ~CR_TSTART;
	c.csr |= CSR_TCINT;
}

bool ExiBus::read32(uint32_t offset, uint32_t &value)
{
	unsigned n = offset / STRIDE;
	Channel &c = ch_[n];
	switch (offset % STRIDE) {
	case CSR:
		value = c.csr | (c.dev[0] ? CSR_EXT : 0);
		return true;
	case MAR:
		value = c.mar;
		return true;
	case LENGTH:
		value = c.length;
		return true;
	case CR:
		value = c.cr;
		complete(c);
		return true;
	case DATA:
		value = c.data;
		return true;
	}
	return false;
}

bool ExiBus::write32(uint32_t offset, uint32_t value)
{
	unsigned n = offset / STRIDE;
	Channel &c = ch_[n];
	switch (offset % STRIDE) {
	case CSR:
		write_csr(n, value);
		return true;
	case MAR:
		c.mar = value & 0x03ffffe0;
		return true;
	case LENGTH:
		c.length = value & 0x03ffffe0;
		return true;
	case CR:
		// An unpolled transfer is finished first, so its answer is not lost to the new one.
		complete(c);
		c.cr = value & 0x3f;
		if (value & CR_TSTART)
			start(n);
		return true;
	case DATA:
		if (c.pending)
			rep_.once("exi-busy-data",
				  strprintf("EXI channel %u: data written during a transfer", n));
		// Completing a pending transfer replaces this value with the answer.
		c.data = value;
		return true;
	}
	return false;
}

} // namespace sim
