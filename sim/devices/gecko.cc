// USB Gecko adapter.
#include "gecko.h"

namespace sim
{

uint32_t UsbGecko::transfer(uint32_t out)
{
	switch (out >> 28) {
	case 0x9:
		return ID;
	case 0xc:
		// Only these polls count down: with N = 2, two polls read 0 and the third asks the port.
		// Sending without polling drops bytes meanwhile.
		if (busy_left_) {
			busy_left_--;
			return 0;
		}
		return port_.can_write() ? READY : 0;
	case 0xb: {
		uint8_t c = (out >> 20) & 0xff;
		if (busy_left_ || !port_.can_write()) {
			dropped_++;
			rep_.once("gecko-drop", "USB Gecko: byte sent while the adapter was not "
						"ready; dropped");
			return 0;
		}
		port_.write(c);
		sent_++;
		if (output_)
			output_(c);
		busy_left_ = busy_polls_;
		return 0;
	}
	case 0xd:
		return port_.readable() ? READY : 0;
	case 0xa: {
		int c = port_.read();
		// Byte 0x41 returns 0x08410000; VALID distinguishes a received zero byte from none.
		return c < 0 ? 0 : VALID | uint32_t(c) << 16;
	}
	}
	return 0;
}

} // namespace sim
