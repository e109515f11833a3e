// The SDIO card's SPI mode over the SDIO card model: frames in, R4 and R5
// responses and data blocks out, byte by byte while chip select is low.
#include "sdio_spi.h"

#include "sd_spi.h"

namespace sim
{

namespace
{

// Runs the card's side of the SPI link as a byte-driven state machine. While selected, exchange
// first picks the byte to send from out_, then feeds the received one to a command frame, a data
// block or a token check. A full frame goes to command, which asks the card model and queues the
// reply; an accepted CMD53 also sets the phase and block counters that later exchanges work off.
// CMD52 and CMD53 are refused until a CMD5 has reported ready.
constexpr uint8_t R1_IDLE = 0x01, R1_ILLEGAL = 0x04, R1_CRC = 0x08, R1_FUNCTION = 0x10,
		  R1_PARAMETER = 0x40;
constexpr uint8_t TOKEN_START = 0xfe, TOKEN_MULTI = 0xfc, TOKEN_STOP = 0xfd;
constexpr uint8_t DATA_ACCEPTED = 0xe5, DATA_CRC_ERROR = 0xeb, DATA_WRITE_ERROR = 0xed;
constexpr unsigned RESPONSE_DELAY = 1, BUSY_BYTES = 2;

} // namespace

void sdio_spi_card::chip_select(bool level_high)
{
	// Deselecting drops a half-received frame, so the next select starts at a frame boundary;
	// queued output and a data phase stay.
	selected_ = !level_high;
	if (!selected_)
		frame_.clear();
}

uint8_t sdio_spi_card::exchange(uint8_t mosi)
{
	if (!selected_)
		return 0xff;
	// A read block is fetched once out_ has drained, so the R5 leaves before the first start
	// token.
	if (out_.empty() && ph_ == phase::read && blocks_left_) {
		std::vector<uint8_t> buf(block_len_);
		if (card_.read_block(buf.data(), block_len_) == sd_card::result::ok) {
			send_block(buf.data(), block_len_);
			if (!--blocks_left_)
				ph_ = phase::none;
		} else {
			ph_ = phase::none;
		}
	}
	uint8_t b;
	if (!out_.empty()) {
		b = out_.front();
		out_.pop_front();
	} else if (busy_left_) {
		busy_left_--;
		b = 0x00;
	} else {
		b = 0xff;
	}
	// The reply byte was chosen before mosi is looked at, so a response starts in the exchange
	// after the frame's sixth byte. Block bytes are tested first, as a payload byte of 0x40 to
	// 0x7f would otherwise open a frame.
	if (in_block_) {
		data_byte(mosi);
	} else if (!frame_.empty() || (mosi & 0xc0) == 0x40) {
		frame_.push_back(mosi);
		if (frame_.size() == 6) {
			uint32_t arg = uint32_t(frame_[1]) << 24 | uint32_t(frame_[2]) << 16 |
				       uint32_t(frame_[3]) << 8 | frame_[4];
			command(frame_[0] & 0x3f, arg);
			frame_.clear();
		}
	} else if (ph_ == phase::write && (mosi == TOKEN_START || mosi == TOKEN_MULTI)) {
		in_block_ = true;
		block_.clear();
	} else if (mosi == TOKEN_STOP && multiple_) {
		multiple_ = false;
		ph_ = phase::none;
		send(0xff);
		busy_left_ = BUSY_BYTES;
	}
	return b;
}

void sdio_spi_card::send_status(uint8_t status)
{
	for (unsigned i = 0; i < RESPONSE_DELAY; i++)
		send(0xff);
	send(status);
}

void sdio_spi_card::send_block(const uint8_t *p, uint32_t len)
{
	send(0xff);
	send(TOKEN_START);
	for (uint32_t i = 0; i < len; i++)
		send(p[i]);
	uint16_t crc = sd_crc16(p, len);
	send(uint8_t(crc >> 8));
	send(uint8_t(crc));
}

void sdio_spi_card::data_byte(uint8_t b)
{
	block_.push_back(b);
	// Waits for the payload and its two CRC bytes: a 4-byte block is complete at 6. A CRC mismatch
	// leaves blocks_left_ and the phase alone, so the host can send the block again.
	if (block_.size() < block_len_ + 2)
		return;
	in_block_ = false;
	uint16_t crc = uint16_t(block_[block_len_] << 8 | block_[block_len_ + 1]);
	if (crc_on && crc != sd_crc16(block_.data(), block_len_)) {
		crc_errors_seen++;
		send(DATA_CRC_ERROR);
		return;
	}
	if (card_.write_block(block_.data(), block_len_) != sd_card::result::ok) {
		send(DATA_WRITE_ERROR);
		ph_ = phase::none;
		return;
	}
	send(DATA_ACCEPTED);
	busy_left_ = BUSY_BYTES;
	if (!--blocks_left_)
		ph_ = phase::none;
}

void sdio_spi_card::command(uint8_t opcode, uint32_t arg)
{
	opcodes.push_back(opcode);
	out_.clear();
	uint8_t idle = ready_ ? 0 : R1_IDLE;
	bool check = crc_on || opcode == 0;
	if (check && frame_[5] != sd_crc7_byte(frame_.data(), 5)) {
		crc_errors_seen++;
		send_status(idle | R1_CRC);
		return;
	}
	switch (opcode) {
	case 0:
		spi_mode = true;
		crc_on = false;
		send_status(idle);
		return;
	case 59:
		crc_on = arg & 1;
		send_status(idle);
		return;
	case 5: {
		sd_card::answer a = card_.command(5, arg);
		if (a.res != sd_card::result::ok) {
			send_status(idle | R1_ILLEGAL);
			return;
		}
		uint32_t ocr = a.resp[0];
		// CMD3 must precede CMD7, which takes the new address in its upper 16 bits; ready_ keeps a
		// repeated CMD5 from doing this again.
		if ((ocr & (1u << 31)) && !ready_) {
			/* No address or selection in SPI mode: the card is put in the command
			 * state. */
			(void)card_.command(3, 0);
			(void)card_.command(7, uint32_t(card_.rca) << 16);
			ready_ = true;
		}
		send_status(ready_ ? 0 : R1_IDLE);
		for (int i = 24; i >= 0; i -= 8)
			send(uint8_t(ocr >> i));
		return;
	}
	case 52:
	case 53: {
		if (!ready_) {
			send_status(idle | R1_ILLEGAL);
			return;
		}
		sd_card::answer a = card_.command(opcode, arg);
		if (a.res != sd_card::result::ok) {
			send_status(R1_ILLEGAL);
			return;
		}
		uint32_t r5 = a.resp[0];
		uint8_t st = 0;
		if (r5 & (1u << 9))
			st |= R1_FUNCTION;
		if (r5 & (1u << 8) || r5 & (1u << 11))
			st |= R1_PARAMETER;
		send_status(st);
		send(uint8_t(r5));
		if (opcode == 53 && !st) {
			bool blocks = arg & (1u << 27);
			uint32_t count = arg & 0x1ff;
			// In byte mode a count of 0 means 512 bytes; in block mode a count of 3 gives three
			// blocks of 512.
			block_len_ = blocks ? 512 : (count ? count : 512);
			blocks_left_ = blocks ? count : 1;
			multiple_ = blocks && count > 1;
			ph_ = (arg >> 31) ? phase::write : phase::read;
		}
		return;
	}
	default:
		send_status(idle | R1_ILLEGAL);
		return;
	}
}

} // namespace sim
