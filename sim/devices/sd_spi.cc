// The memory card's SPI mode over the card model: frames in, responses
// and data blocks out, byte by byte while chip select is low.
#include "sd_spi.h"

namespace sim
{

namespace
{

// R1 bits.
constexpr uint8_t R1_IDLE = 0x01, R1_ERASE_RESET = 0x02, R1_ILLEGAL = 0x04, R1_CRC = 0x08,
		  R1_ERASE_SEQ = 0x10, R1_ADDRESS = 0x20, R1_PARAMETER = 0x40;
constexpr uint8_t TOKEN_START = 0xfe, TOKEN_MULTI = 0xfc, TOKEN_STOP = 0xfd;
constexpr uint8_t DATA_ACCEPTED = 0xe5, DATA_CRC_ERROR = 0xeb, DATA_WRITE_ERROR = 0xed;
constexpr uint32_t BLOCK = 512;

} // namespace

// Works bit by bit without a table: each byte is folded into the top of the register, then eight
// shifts apply the polynomial whenever a 1 falls out. A block of 512 bytes of 0xff gives 0x7fa1; a
// length of 0 gives 0.
uint16_t sd_crc16(const uint8_t *p, uint32_t len)
{
	uint16_t crc = 0;
	for (uint32_t i = 0; i < len; i++) {
		crc ^= uint16_t(p[i] << 8);
		for (int b = 0; b < 8; b++)
			crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
	}
	return crc;
}

// The seven-bit remainder is built in bits 6..0 and moved up by one at the end. For CMD0's bytes
// 40 00 00 00 00 the remainder is 0x4a, so the result is 0x95.
uint8_t sd_crc7_byte(const uint8_t *p, uint32_t len)
{
	uint8_t crc = 0;
	for (uint32_t i = 0; i < len; i++)
		for (int b = 7; b >= 0; b--) {
			bool bit = ((p[i] >> b) & 1) ^ ((crc >> 6) & 1);
			crc = uint8_t((crc << 1) & 0x7f);
			if (bit)
				crc ^= 0x09;
		}
	return uint8_t(crc << 1 | 1);
}

void sd_spi_card::chip_select(bool level_high)
{
	// Raising the level drops a half-received frame, so the next selection starts at a frame
	// boundary. Queued output, the data phase and the remaining busy bytes survive.
	selected_ = !level_high;
	if (!selected_)
		frame_.clear();
}

uint8_t sd_spi_card::exchange(uint8_t mosi)
{
	if (!selected_)
		return 0xff;
	// What goes out was decided before this byte came in.
	if (out_.empty() && ph_ == phase::read)
		read_more();
	uint8_t b;
	// Queued bytes go out before busy bytes, so a response or data response is seen before the
	// 0x00 run that follows it.
	if (!out_.empty()) {
		b = out_.front();
		out_.pop_front();
	} else if (busy_left_) {
		busy_left_--;
		b = 0x00;
	} else {
		b = 0xff;
	}
	// The top bits come from the previous byte. With a shift of 3, a 0x01 sent after 0xff arrives
	// as 0xe0, and a following 0xff arrives as 0x3f.
	uint8_t sent = bit_shift ? uint8_t(last_out_ << (8 - bit_shift) | b >> bit_shift) : b;
	last_out_ = b;

	// Tested first, because bytes inside a block may look like the start of a command frame (0x40
	// to 0x7f).
	if (in_block_) {
		data_byte(mosi);
	} else if (!frame_.empty() || (mosi & 0xc0) == 0x40) {
		frame_.push_back(mosi);
		if (frame_.size() == 6) {
			uint32_t arg = uint32_t(frame_[1]) << 24 | uint32_t(frame_[2]) << 16 |
				       uint32_t(frame_[3]) << 8 | frame_[4];
			command(frame_[0] & 0x3f, arg);
			// Cleared only after command() returns, since that still reads frame_[5] for the CRC
			// check.
			frame_.clear();
		}
	} else if (ph_ == phase::write && (mosi == TOKEN_START || mosi == TOKEN_MULTI)) {
		in_block_ = true;
		block_.clear();
	} else if (ph_ == phase::write && multiple_ && mosi == TOKEN_STOP) {
		stop_tokens.push_back(mosi);
		card_.data_end();
		ph_ = phase::none;
		send(0xff);
		busy_left_ = busy_bytes;
	}
	return sent;
}

void sd_spi_card::send_r1(uint8_t r1)
{
	for (unsigned i = 0; i < response_delay; i++)
		send(0xff);
	send(r1);
}

// The noise flips this bit of a data block.
constexpr uint32_t NOISE_BYTE = 100;
constexpr uint8_t NOISE_BIT = 0x08;

bool sd_spi_card::noise_hits()
{
	// Counted before the test, so noise_every = 3 hits blocks 3, 6, 9 and so on, with reads and
	// writes sharing one count.
	data_blocks_++;
	if (!noise_every || data_blocks_ % noise_every)
		return false;
	noisy_blocks++;
	return true;
}

void sd_spi_card::send_block(const uint8_t *p, uint32_t len, bool noisy)
{
	for (unsigned i = 0; i < token_delay; i++)
		send(0xff);
	send(TOKEN_START);
	for (uint32_t i = 0; i < len; i++)
		send(noisy && i == NOISE_BYTE ? uint8_t(p[i] ^ NOISE_BIT) : p[i]);
	// Taken over the unflipped bytes, so a noisy block reaches the host with a CRC that does not
	// match it.
	uint16_t crc = sd_crc16(p, len);
	send(uint8_t(crc >> 8));
	send(uint8_t(crc));
}

uint8_t sd_spi_card::r1_of(const sd_card::answer &a) const
{
	uint32_t s = a.resp[0];
	uint8_t r1 = ready_ ? 0 : R1_IDLE;
	// The card model stays silent on a command it does not accept, but SPI mode answers every
	// complete frame, so silence becomes the illegal-command bit.
	if (a.res == sd_card::result::timeout)
		return r1 | R1_ILLEGAL;
	if (s & (1u << 31 | 1u << 30))
		r1 |= R1_ADDRESS;
	if (s & (1u << 27))
		r1 |= R1_PARAMETER;
	if (s & (1u << 28))
		r1 |= R1_ERASE_SEQ;
	if (s & (1u << 23))
		r1 |= R1_CRC;
	if (s & (1u << 22))
		r1 |= R1_ILLEGAL;
	if (s & (1u << 13))
		r1 |= R1_ERASE_RESET;
	return r1;
}

void sd_spi_card::read_more()
{
	uint8_t buf[BLOCK];
	// A failed read queues nothing: the host sees 0xff and no start token.
	if (card_.read_block(buf, BLOCK) != sd_card::result::ok) {
		ph_ = phase::none;
		return;
	}
	send_block(buf, BLOCK, noise_hits());
	// A reads_left_ of 0 with multiple_ set skips the countdown, so the stream goes on until a
	// command ends it.
	if (!multiple_ || (reads_left_ && --reads_left_ == 0))
		ph_ = phase::none;
}

void sd_spi_card::data_byte(uint8_t b)
{
	block_.push_back(b);
	// The two bytes past the block are its CRC, high byte first; nothing is judged until all 514
	// are in.
	if (block_.size() < BLOCK + 2)
		return;
	in_block_ = false;
	if (noise_hits())
		block_[NOISE_BYTE] ^= NOISE_BIT;
	uint16_t crc = uint16_t(block_[BLOCK] << 8 | block_[BLOCK + 1]);
	if (reject_writes || (crc_on && crc != sd_crc16(block_.data(), BLOCK))) {
		if (reject_writes)
			reject_writes--;
		else
			crc_errors_seen++;
		// ph_ stays at write after a refusal, so the host can send a new token and block, or
		// CMD12.
		send(DATA_CRC_ERROR);
		return;
	}
	if (card_.write_block(block_.data(), BLOCK) != sd_card::result::ok) {
		send(DATA_WRITE_ERROR);
		ph_ = phase::none;
		return;
	}
	send(DATA_ACCEPTED);
	busy_left_ = busy_bytes;
	if (!multiple_)
		ph_ = phase::none;
}

void sd_spi_card::command(uint8_t opcode, uint32_t arg)
{
	bool app = app_;
	// The CMD55 prefix covers one command only and is used up even if that command fails its CRC
	// check.
	app_ = false;
	opcodes.push_back(app ? 100 + opcode : opcode);
	// A new command cuts off whatever was still queued, including the rest of a read block.
	out_.clear();
	uint8_t idle = ready_ ? 0 : R1_IDLE;
	bool check = crc_on || opcode == 0 || opcode == 8;
	if (check && frame_[5] != sd_crc7_byte(frame_.data(), 5)) {
		crc_errors_seen++;
		send_r1(idle | R1_CRC);
		return;
	}
	if (opcode == 12) {
		// Ends a data phase (a read, or a write whose block was refused);
		// with none going, it is illegal, reported in its own R1 only.
		bool active = ph_ != phase::none || in_block_;
		ph_ = phase::none;
		in_block_ = false;
		if (active)
			(void)card_.command(12, 0);
		send_r1(active ? idle : uint8_t(idle | R1_ILLEGAL));
		busy_left_ = busy_bytes;
		return;
	}
	uint32_t rca_arg = uint32_t(card_.rca) << 16;
	sd_card::answer a;
	switch (app ? 100 + opcode : opcode) {
	case 0:
		(void)card_.command(0, 0);
		spi_mode = true;
		ready_ = false;
		crc_on = false;
		ph_ = phase::none;
		send_r1(R1_IDLE);
		return;
	case 8:
		a = card_.command(8, arg);
		if (a.res != sd_card::result::ok)
			return send_r1(idle | R1_ILLEGAL);
		send_r1(idle);
		for (int i = 3; i >= 0; i--)
			send(uint8_t(a.resp[0] >> (8 * i)));
		return;
	case 55:
		// Before initialisation ends the card has no address yet, so CMD55 goes out with 0.
		a = card_.command(55, ready_ ? rca_arg : 0);
		app_ = a.res == sd_card::result::ok;
		send_r1(r1_of(a));
		return;
	case 141:
		a = card_.command(41, arg | 0x00ff8000);
		if (a.res != sd_card::result::ok)
			return send_r1(r1_of(a));
		// The order below matters: CMD3 gives the card its address, and rca is read for CMD7 only
		// after that.
		if (card_.ocr & (1u << 31)) {
			// Initialised: addressed and selected behind the SPI mode.
			(void)card_.command(2, 0);
			(void)card_.command(3, 0);
			(void)card_.command(7, uint32_t(card_.rca) << 16);
			ready_ = true;
		}
		send_r1(ready_ ? 0 : R1_IDLE);
		return;
	case 58: {
		send_r1(idle);
		uint32_t ocr = ready_ ? card_.ocr : 0x00ff8000;
		for (int i = 3; i >= 0; i--)
			send(uint8_t(ocr >> (8 * i)));
		return;
	}
	case 59:
		crc_on = arg & 1;
		send_r1(idle);
		return;
	case 9:
	case 10: {
		if (!ready_)
			return send_r1(idle | R1_ILLEGAL);
		send_r1(0);
		const uint32_t *reg = opcode == 9 ? card_.csd : card_.cid;
		uint8_t bytes[16];
		// Each register word goes out high byte first: byte 5 is bits 23..16 of reg[1].
		for (int i = 0; i < 16; i++)
			bytes[i] = uint8_t(reg[i / 4] >> (24 - 8 * (i % 4)));
		send_block(bytes, 16);
		return;
	}
	case 13:
		a = card_.command(13, rca_arg);
		send_r1(r1_of(a));
		send(0x00);
		return;
	case 113:
	case 122:
	case 151:
	case 6: {
		// Register data: R1 (R2 for the SD status) and one block.
		a = card_.command(opcode, arg);
		uint8_t r1 = r1_of(a);
		send_r1(r1);
		if (opcode == 13)
			send(0x00);
		// The idle bit alone is no error: 0x01 goes on to the data, 0x05 stops here.
		if (r1 & ~R1_IDLE)
			return;
		uint8_t buf[64] = {};
		// Opcode 13 can only be ACMD13 here, as plain CMD13 has its own case above.
		uint32_t len = opcode == 6 || opcode == 13 ? 64 : opcode == 51 ? 8 : 4;
		(void)card_.read_block(buf, len);
		send_block(buf, len);
		return;
	}
	case 2:
	case 3:
	case 7:
	case 106:
		return send_r1(idle | R1_ILLEGAL);
	default:
		break;
	}
	a = card_.command(opcode, arg);
	uint8_t r1 = r1_of(a);
	send_r1(r1);
	if (r1 & ~R1_IDLE)
		return;
	switch (opcode) {
	case 17:
	case 18:
		// No block is queued yet; exchange() calls read_more() once the R1 has drained.
		ph_ = phase::read;
		multiple_ = opcode == 18;
		reads_left_ = multiple_ ? 0 : 1;
		break;
	case 24:
	case 25:
		ph_ = phase::write;
		multiple_ = opcode == 25;
		break;
	case 38:
		busy_left_ = busy_bytes;
		break;
	default:
		break;
	}
}

} // namespace sim
