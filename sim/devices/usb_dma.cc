// Guest-memory access shared by the USB host controller models.
#include "usb_dma.h"

#include <algorithm>

namespace sim
{

namespace
{
// Carries words and buffers between the controller models and guest memory, turning a bad address
// into a report plus a fallback, zeros or false.
constexpr uint32_t MEM2 = 0x10000000;
}

void UsbDma::outside(const char *what, uint32_t pa)
{
	// The key omits the address, so all bad reads of one controller share a key, as do all bad
	// writes.
	rep_.once(who_ + "-" + what, strprintf("%s: DMA %s 0x%08x outside memory", who_.c_str(),
					       what[0] == 'r' ? "read from" : "write to", pa));
}

uint32_t UsbDma::rd_le(uint32_t pa, uint32_t fallback)
{
	const uint8_t *p = bus_.ram(pa, 4);
	if (!p) {
		outside("read", pa);
		return fallback;
	}
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void UsbDma::wr_le(uint32_t pa, uint32_t v)
{
	uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
	// Going through write() puts single words under the MEM2 rule too.
	write(pa, b, 4);
}

bool UsbDma::read(uint32_t pa, uint8_t *out, uint32_t len)
{
	if (!len)
		return true;
	const uint8_t *p = bus_.ram(pa, len);
	if (!p) {
		outside("read", pa);
		// Callers that ignore the result see zeros, not stale bytes.
		std::fill_n(out, len, 0);
		return false;
	}
	std::copy_n(p, len, out);
	return true;
}

bool UsbDma::write(uint32_t pa, const uint8_t *in, uint32_t len)
{
	if (!len)
		return true;
	if (pa < MEM2) {
		rep_.once(who_ + "-mem1",
			  strprintf("%s: DMA write to 0x%08x below MEM2", who_.c_str(), pa));
		return false;
	}
	if (!bus_.ram(pa, len)) {
		outside("write", pa);
		return false;
	}
	// The pointer from ram() served only as a range check; the bytes go in through the bus.
	bus_.external_write(pa, in, len);
	return true;
}

} // namespace sim
