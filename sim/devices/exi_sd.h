// An SD card in one of the EXI memory-card slots, in the card's SPI mode:
// each immediate transfer exchanges its 1-4 bytes, most significant first,
// with the card while its chip select is low. `--exi-sd
// IMAGE[,a|b][,noise=N]` puts it in slot B (channel 1, device 0) or slot A
// (channel 0, device 0); writes go to the file. With noise, one bit of every
// Nth data block is flipped on the wire after its CRC was made.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "exi.h"
#include "sd_card.h"
#include "sd_spi.h"
#include "sdio_card.h"
#include "sdio_spi.h"

namespace sim
{

struct ExiSdOptions {
	std::string image; // empty: no card
	unsigned channel = 1;
	unsigned noise_every = 0; // 0: a clean line
};

// Parses "IMAGE[,a|b][,noise=N]": an empty string or the error.
std::string parse_exi_sd(const std::string &arg, ExiSdOptions &o);

class ExiSdCard final : public ExiDevice
{
public:
	explicit ExiSdCard(Reporter &rep, ExiSdOptions opts) : rep_(rep), opts_(std::move(opts)) {}
	~ExiSdCard() override;
	const char *exi_name() const override { return "exi-sd"; }
	// Opens the image; an empty string or the error.
	std::string open();
	void select(bool selected) override;
	uint32_t transfer(uint32_t out) override;
	uint32_t transfer_bytes(uint32_t out, unsigned bytes) override;

	sd_card *card() { return card_.get(); }
	sd_spi_card *port() { return port_.get(); }

private:
	Reporter &rep_;
	ExiSdOptions opts_;
	FILE *file_ = nullptr;
	std::unique_ptr<sd_card> card_;
	std::unique_ptr<sd_spi_card> port_;
};

// `--exi-sdio a|b`: the small SDIO card (the one the second SD host
// controller carries) in a memory-card slot, in its SPI mode.
class ExiSdioCard final : public ExiDevice
{
public:
	ExiSdioCard() : port_(card_) {}
	const char *exi_name() const override { return "exi-sdio"; }
	void select(bool selected) override { port_.chip_select(!selected); }
	uint32_t transfer(uint32_t out) override { return transfer_bytes(out, 4); }
	uint32_t transfer_bytes(uint32_t out, unsigned bytes) override;

private:
	sdio_card card_;
	sdio_spi_card port_;
};

} // namespace sim
