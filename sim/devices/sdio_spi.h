/*
 * The SDIO card's SPI mode: the byte stream an SDIO card exchanges with
 * its host over an SPI bus while its chip select is low. CMD0 puts the
 * card into SPI mode (R1 idle); CMD5 is answered with R4 (R1 and the
 * operating conditions), CMD52 and CMD53 with R5 (a status byte and the
 * data byte), CMD59 turns CRCs on or off, other commands are illegal.
 * CMD53 moves its data as blocks with start token and CRC-16 (one per
 * block in block mode, one of the byte count in byte mode); written
 * blocks are answered with a data response and busy bytes, and a stop
 * token after a multiple-block write is taken. SPI mode has no address or
 * selection: once CMD5 reports the card ready, the front end addresses
 * and selects the card behind it.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sdio_card.h"

namespace sim
{

class sdio_spi_card
{
public:
	explicit sdio_spi_card(sdio_card &card) : card_(card) {}

	/* Chip select, as the electrical level (low selects the card). */
	void chip_select(bool level_high);
	/* One byte each way. */
	uint8_t exchange(uint8_t mosi);

	bool crc_on = false; /* CMD59's state */
	bool spi_mode = false;
	std::vector<uint32_t> opcodes; /* every command received */
	unsigned crc_errors_seen = 0;

private:
	void command(uint8_t opcode, uint32_t arg);
	void send(uint8_t b) { out_.push_back(b); }
	void send_status(uint8_t status);
	void send_block(const uint8_t *p, uint32_t len);
	void data_byte(uint8_t b);

	sdio_card &card_;
	bool selected_ = false;
	std::deque<uint8_t> out_;
	std::vector<uint8_t> frame_;
	bool ready_ = false; /* CMD5 said ready, the card addressed and selected */
	/* A CMD53 data phase: blocks left and their length. */
	enum class phase { none, read, write } ph_ = phase::none;
	uint32_t blocks_left_ = 0, block_len_ = 0;
	bool in_block_ = false;
	bool multiple_ = false;
	std::vector<uint8_t> block_;
	unsigned busy_left_ = 0;
};

} // namespace sim
