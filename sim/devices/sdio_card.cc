// The SDIO card: function 0's register space built once (CCCR, FBR 1, the
// common CIS at 0x1000 and function 1's at 0x1100), CMD52 byte access to
// both functions, and CMD53 transfers over them.
#include "sdio_card.h"

#include <cstring>

namespace sim
{

namespace
{

constexpr uint32_t COMMON_CIS = 0x1000, FUNC_CIS = 0x1100, FN0_BYTES = 0x1200;
constexpr uint32_t OCR_VOLTAGES = 0x00ff8000;

void put_ptr(std::vector<uint8_t> &r, uint32_t at, uint32_t ptr)
{
	r[at] = uint8_t(ptr);
	r[at + 1] = uint8_t(ptr >> 8);
	r[at + 2] = uint8_t(ptr >> 16);
}

} // namespace

sdio_card::sdio_card() : fn0_(FN0_BYTES, 0)
{
	std::vector<uint8_t> &r = fn0_;
	r[0x00] = 0x32;               // CCCR 1.20 (2), SDIO 2.00 (3)
	r[0x01] = 0x02;               // SD physical layer 2.00
	r[0x08] = 0x02 | 0x10;        // multi-block, block gap interrupts
	put_ptr(r, 0x09, COMMON_CIS); // common CIS
	r[0x12] = 0x00;
	// FBR of function 1.
	r[0x100] = CLASS;
	put_ptr(r, 0x109, FUNC_CIS);
	// Common CIS: version 1.0 with two texts (an empty one between), manufacturer,
	// function id, function extension (type 0), end.
	const uint8_t common[] = {0x15, 20, 0x01, 0x00, 'N', 'o', 'r', 'v', 'a', 0, 0, 'S', 'D',
				  'I', 'O', ' ', 't', 'e', 's', 't', 0, 0xff, 0x20, 4,
				  uint8_t(VENDOR), uint8_t(VENDOR >> 8), uint8_t(DEVICE),
				  uint8_t(DEVICE >> 8), 0x21, 2, 0x0c, 0x00,
				  // type 0: block size 512, maximum rate 50 MHz (50 x 1 MHz)
				  0x22, 4, 0x00, 0x00, 0x02, 0x5a, 0xff};
	memcpy(&r[COMMON_CIS], common, sizeof(common));
	// Function 1's CIS: function id, its function extension (type 1, 42 bytes),
	// version 2.1 with one text, end.
	uint8_t func[2 + 2 + 2 + 42 + 10 + 1] = {0x21, 2, 0x0c, 0x00, 0x22, 42, 0x01};
	func[6 + 12] = 0x00; // maximum block size 512 (at 12-13 of the data)
	func[6 + 13] = 0x02;
	func[6 + 28] = 10; // enable time-out 100 ms
	const uint8_t vers[10] = {0x15, 8, 0x02, 0x01, 'l', 'o', 'o', 'p', 0, 0xff};
	memcpy(&func[48], vers, sizeof(vers));
	func[sizeof(func) - 1] = 0xff;
	memcpy(&r[FUNC_CIS], func, sizeof(func));
}

void sdio_card::enable_uhs()
{
	uhs_ = true;
	fn0_[0x00] = 0x43; // CCCR 3.00 (3), SDIO 3.00 (4)
	fn0_[0x14] = 0x07; // SDR50, SDR104, DDR50
	fn0_[0x15] = 0x07; // driver types A, C, D
}

void sdio_card::adopt_address(uint16_t address)
{
	if (st_ == state::ready || st_ == state::stby) {
		rca = address;
		st_ = state::stby;
	}
}

uint32_t sdio_card::r5(uint8_t data) const
{
	uint32_t st = st_ == state::trn ? 2 : st_ == state::cmd ? 1 : 0;
	return st << 12 | data;
}

uint8_t sdio_card::read_reg(unsigned fn, uint32_t addr) const
{
	if (fn == 1)
		return scratch[addr & 0xff];
	switch (addr) {
	case 0x02:
		return io_enable_;
	case 0x03:
		return io_enable_ & 0x02; // function 1 is ready at once
	case 0x04:
		return int_enable_;
	case 0x05:
		return pending_;
	case 0x07:
		return bus_ctl_;
	case 0x13:
		return speed_;
	case 0x15:
		return uint8_t(fn0_[0x15] | driver_select << 4);
	case 0x16:
		return uhs_ ? uint8_t(1 | (async_irq ? 2 : 0)) : 0;
	default:
		return addr < fn0_.size() ? fn0_[addr] : 0;
	}
}

void sdio_card::write_reg(unsigned fn, uint32_t addr, uint8_t v)
{
	if (fn == 1) {
		scratch[addr & 0xff] = v;
		if ((addr & 0xff) == 0xff)
			pending_ |= 0x02;
		else if ((addr & 0xff) == 0xfe)
			pending_ &= uint8_t(~0x02);
		return;
	}
	switch (addr) {
	case 0x02:
		io_enable_ = v & 0x02;
		break;
	case 0x04:
		int_enable_ = v & 0x03;
		break;
	case 0x06:
		if (v & 0x08) { // I/O reset
			io_enable_ = int_enable_ = bus_ctl_ = pending_ = 0;
			speed_ = 1;
			high_speed = false;
			bus_width = 1;
		}
		break;
	case 0x07:
		bus_ctl_ = v;
		bus_width = (v & 3) == 2 ? 4 : 1;
		break;
	case 0x13:
		if (uhs_) {
			speed_ = uint8_t(1 | (v & 0x0e));
			bus_speed = (v >> 1) & 7;
			high_speed = bus_speed == 1;
		} else {
			speed_ = uint8_t(1 | (v & 0x02));
			high_speed = v & 0x02;
		}
		break;
	case 0x15:
		if (uhs_)
			driver_select = (v >> 4) & 3;
		break;
	case 0x16:
		if (uhs_)
			async_irq = v & 2;
		break;
	default:
		break; // read-only
	}
}

void sdio_card::set_ids(uint16_t vendor, uint16_t device)
{
	// The manufacturer tuple's data follows the 22-byte version tuple.
	uint8_t *m = &fn0_[COMMON_CIS + 22 + 2];
	m[0] = uint8_t(vendor);
	m[1] = uint8_t(vendor >> 8);
	m[2] = uint8_t(device);
	m[3] = uint8_t(device >> 8);
}

void sdio_card::power_off()
{
	st_ = state::idle;
	rca = 0;
	io_enable_ = int_enable_ = bus_ctl_ = pending_ = 0;
	speed_ = 1;
	high_speed = false;
	bus_width = 1;
	xfer_left_ = 0;
	signal_1v8 = false;
	bus_speed = driver_select = 0;
	async_irq = false;
	power_offs++;
}

sd_card::answer sdio_card::command(uint32_t opcode, uint32_t arg)
{
	sd_card::answer a;
	auto none = [&] {
		a.res = sd_card::result::timeout;
		return a;
	};
	switch (opcode) {
	case 0:
		return a; // I/O-only: CMD0 does not reset the I/O part
	case 5:
		if (st_ != state::idle && st_ != state::ready)
			return none();
		op_cond_args.push_back(arg);
		if (arg & OCR_VOLTAGES)
			st_ = state::ready;
		a.resp[0] = (st_ == state::ready ? 1u << 31 : 0) | (functions & 7) << 28 |
			    OCR_VOLTAGES | (memory_present ? 1u << 27 : 0);
		// S18A: 1.8 V offered while the card still signals at 3.3 V.
		if (uhs_ && (arg & (1u << 24)) && !signal_1v8)
			a.resp[0] |= 1u << 24;
		return a;
	case 11:
		if (!uhs_ || st_ != state::ready || signal_1v8)
			return none();
		cmd11s++;
		signal_1v8 = true;
		return a;
	case 3:
		if (st_ != state::ready && st_ != state::stby)
			return none();
		rca = 0x0001;
		st_ = state::stby;
		a.resp[0] = uint32_t(rca) << 16;
		return a;
	case 7:
		if ((arg >> 16) != rca || st_ == state::idle || st_ == state::ready)
			return none();
		st_ = state::cmd;
		a.resp[0] = 0x700; // R1b: ready for data, state stand-by
		return a;
	case 52: {
		if (st_ != state::cmd && st_ != state::trn)
			return none();
		unsigned fn = (arg >> 28) & 7;
		uint32_t addr = (arg >> 9) & 0x1ffff;
		if (fn > 1) {
			a.resp[0] = r5(0) | 1u << 9; // no such function
			return a;
		}
		if (arg >> 31) {
			write_reg(fn, addr, uint8_t(arg));
			if (fn == 0 && addr == 0x06 && (arg & 0x08)) {
				st_ = state::idle;
				rca = 0;
			}
		}
		a.resp[0] = r5((arg & (1u << 27)) || !(arg >> 31) ? read_reg(fn, addr) : 0);
		return a;
	}
	case 53: {
		if (st_ != state::cmd)
			return none();
		cmd53_args.push_back(arg);
		unsigned fn = (arg >> 28) & 7;
		if (fn > 1) {
			a.resp[0] = r5(0) | 1u << 9;
			return a;
		}
		xfer_fn_ = fn;
		xfer_addr_ = (arg >> 9) & 0x1ffff;
		xfer_incr_ = arg & (1u << 26);
		uint32_t count = arg & 0x1ff;
		bool blocks = arg & (1u << 27);
		xfer_left_ = blocks ? count * 512 : (count ? count : 512);
		a.resp[0] = r5(0);
		st_ = state::trn;
		return a;
	}
	default:
		return none();
	}
}

sd_card::result sdio_card::read_block(uint8_t *buf, uint32_t len)
{
	if (!xfer_left_)
		return sd_card::result::timeout;
	for (uint32_t i = 0; i < len && xfer_left_; i++, xfer_left_--)
		buf[i] = read_reg(xfer_fn_, xfer_incr_ ? xfer_addr_++ : xfer_addr_);
	if (!xfer_left_)
		st_ = state::cmd;
	return sd_card::result::ok;
}

sd_card::result sdio_card::write_block(const uint8_t *buf, uint32_t len)
{
	if (!xfer_left_)
		return sd_card::result::timeout;
	for (uint32_t i = 0; i < len && xfer_left_; i++, xfer_left_--)
		write_reg(xfer_fn_, xfer_incr_ ? xfer_addr_++ : xfer_addr_, buf[i]);
	if (!xfer_left_)
		st_ = state::cmd;
	return sd_card::result::ok;
}

} // namespace sim
