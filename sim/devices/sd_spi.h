/*
 * The memory card's SPI mode: the byte stream a card exchanges with its
 * host over an SPI bus while its chip select is low. CMD0 with chip select
 * low puts the card into SPI mode; command frames (0x40 | opcode, the
 * argument, CRC-7) are answered after a response delay with R1, R2, R3 or
 * R7; reads send start token, block and CRC-16; writes take the token, the
 * block and its CRC, and answer with a data response and busy bytes; the
 * stop token ends a multiple-block write. CRCs are checked only after CMD59
 * turned them on (CMD0 and CMD8 always carry a good one). The card's own
 * state machine (sd_card) runs behind it: when initialisation ends, the
 * front end addresses and selects it, as SPI mode has no such commands.
 *
 * Knobs for the host's tests: the response delay (0xFF bytes before a
 * response), a bit shift of everything the card sends, busy bytes after
 * R1b and written blocks, data responses that reject the next N blocks
 * with a CRC error, start tokens that come late, and line noise that
 * flips one bit of every Nth 512-byte data block, read or written, after
 * its CRC was made.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sd_card.h"

namespace sim
{

class sd_spi_card
{
public:
	explicit sd_spi_card(sd_card &card) : card_(card) {}

	/* Chip select, as the electrical level (low selects the card). */
	void chip_select(bool level_high);
	/* One byte each way. */
	uint8_t exchange(uint8_t mosi);

	unsigned response_delay = 1; /* 0xFF bytes between a frame and its response */
	unsigned bit_shift = 0;      /* everything sent arrives this many bits late */
	unsigned busy_bytes = 2;     /* 0x00 bytes after R1b and each written block */
	unsigned reject_writes = 0;  /* the next N written blocks: data response "CRC error" */
	unsigned token_delay = 1;    /* 0xFF bytes before each read block's start token */
	unsigned noise_every = 0;    /* every Nth data block has a bit flipped (0: never) */
	bool crc_on = false;         /* CMD59's state */
	bool spi_mode = false;
	std::vector<uint32_t> opcodes;    /* every command received (ACMDs as 100 + n) */
	unsigned crc_errors_seen = 0;     /* frames and blocks with a bad CRC */
	unsigned noisy_blocks = 0;        /* data blocks the noise hit */
	std::vector<uint8_t> stop_tokens; /* bytes received as stop tokens */

private:
	void command(uint8_t opcode, uint32_t arg);
	void send(uint8_t b) { out_.push_back(b); }
	void send_r1(uint8_t r1);
	void send_block(const uint8_t *p, uint32_t len, bool noisy = false);
	bool noise_hits();
	uint8_t r1_of(const sd_card::answer &a) const;
	void read_more();
	void data_byte(uint8_t b);

	sd_card &card_;
	bool selected_ = false;
	std::deque<uint8_t> out_;
	uint8_t last_out_ = 0xff;
	std::vector<uint8_t> frame_;
	bool app_ = false;
	bool ready_ = false; /* initialisation over */
	/* The data phase. */
	enum class phase { none, read, write } ph_ = phase::none;
	bool multiple_ = false;
	uint32_t reads_left_ = 0; /* 0 with multiple_: until CMD12 */
	bool in_block_ = false;   /* a written block is coming in */
	std::vector<uint8_t> block_;
	unsigned busy_left_ = 0;
	unsigned data_blocks_ = 0; /* 512-byte blocks either way, for the noise */
};

/* The data CRC: CRC-16-CCITT (0x1021) from 0, most significant bit first. */
uint16_t sd_crc16(const uint8_t *p, uint32_t len);
/* The command CRC-7 of the five bytes, in bits 7..1 with the end bit. */
uint8_t sd_crc7_byte(const uint8_t *p, uint32_t len);

} // namespace sim
