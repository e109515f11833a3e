// The EXI slot's SD card: the card model in SPI mode behind the channel's
// immediate transfers, its image written back block by block.
#include "exi_sd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim
{

// Options are applied from left to right, so a later one overrides an earlier one:
// "card.img,a,noise=0x10" gives channel 0 and a period of 16. A trailing comma yields an empty
// option, which is refused. An error leaves the fields parsed so far changed.
std::string parse_exi_sd(const std::string &arg, ExiSdOptions &o)
{
	size_t comma = arg.find(',');
	o.image = arg.substr(0, comma);
	if (o.image.empty())
		return "--exi-sd: no image file";
	while (comma != std::string::npos) {
		size_t next = arg.find(',', comma + 1);
		std::string opt = arg.substr(
		    comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
		comma = next;
		if (opt == "a") {
			o.channel = 0;
		} else if (opt == "b") {
			o.channel = 1;
		} else if (opt.compare(0, 6, "noise=") == 0) {
			char *end = nullptr;
			unsigned long n = strtoul(opt.c_str() + 6, &end, 0);
			// A nonzero *end refuses trailing characters, as in "8x"; 0 is refused because in the
			// options it means no noise.
			if (opt.size() == 6 || *end || n == 0 || n > 0xffffffffUL)
				return "--exi-sd: bad noise period '" + opt.substr(6) + "'";
			o.noise_every = unsigned(n);
		} else {
			return "--exi-sd: expected slot a or b or noise=N, got '" + opt + "'";
		}
	}
	return "";
}

ExiSdCard::~ExiSdCard()
{
	if (file_)
		fclose(file_);
}

// Loads the whole image into memory. port_ is created last, so after any failure transfers still
// answer like an empty slot.
std::string ExiSdCard::open()
{
	file_ = fopen(opts_.image.c_str(), "r+b");
	if (!file_)
		return "--exi-sd: cannot open " + opts_.image + ": " + strerror(errno);
	if (fseeko(file_, 0, SEEK_END))
		return "--exi-sd: cannot size " + opts_.image;
	off_t size = ftello(file_);
	// Also catches ftello's -1 on failure; 1000 bytes leave a remainder of 488 and are refused.
	if (size <= 0 || size % 512)
		return "--exi-sd: " + opts_.image + " is not a whole number of 512-byte blocks";
	card_ = std::make_unique<sd_card>(uint64_t(size));
	rewind(file_);
	if (fread(card_->image.data(), 1, size_t(size), file_) != size_t(size))
		return "--exi-sd: cannot read " + opts_.image;
	// The seek is also what lets the stream change from reading to writing. A failed write is only
	// noted.
	card_->on_write = [this](uint64_t at, const uint8_t *p, uint32_t len) {
		if (fseeko(file_, off_t(at), SEEK_SET) || fwrite(p, 1, len, file_) != len ||
		    fflush(file_))
			rep_.note("exi-sd: image write failed at byte " + std::to_string(at));
	};
	port_ = std::make_unique<sd_spi_card>(*card_);
	port_->noise_every = opts_.noise_every;
	return "";
}

void ExiSdCard::select(bool selected)
{
	// Chip select is active low, hence the inversion.
	if (port_)
		port_->chip_select(!selected);
}

uint32_t ExiSdCard::transfer(uint32_t out)
{
	return transfer_bytes(out, 4);
}

// With bytes = 2, 0x12345678 sends 0x12 then 0x34; replies 0xAB and 0xCD return 0xABCD0000. Bytes
// not exchanged read 0, while those exchanged without a card read 0xff.
uint32_t ExiSdCard::transfer_bytes(uint32_t out, unsigned bytes)
{
	uint32_t in = 0;
	for (unsigned i = 0; i < 4; i++) {
		uint8_t b =
		    i < bytes ? (port_ ? port_->exchange(uint8_t(out >> (24 - 8 * i))) : 0xff) : 0;
		in = in << 8 | b;
	}
	return in;
}

uint32_t ExiSdioCard::transfer_bytes(uint32_t out, unsigned bytes)
{
	uint32_t in = 0;
	for (unsigned i = 0; i < 4; i++) {
		uint8_t b = i < bytes ? port_.exchange(uint8_t(out >> (24 - 8 * i))) : 0;
		in = in << 8 | b;
	}
	return in;
}

} // namespace sim
