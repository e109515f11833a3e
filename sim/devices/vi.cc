// Video interface registers, the scanned picture and its PNG form.
#include "vi.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

namespace sim
{

// Keeps the registers in regs_, indexed by byte offset / 2, and turns the frame they describe into
// an RGB picture. The reset also runs from the constructor, and read and write change or return
// registers without side effects. picture works from the values at the time of the call and
// fetches each line through the bus; write_png then stores such a picture in a file.
void VideoInterface::power_on_reset()
{
	regs_.fill(0);
	// An interlaced 525-line picture: 6 equalisation half-lines, 240
	// active lines per field, the display enabled.
	regs_[VTR / 2] = 240 << 4 | 6;
	regs_[DCR / 2] = 0x0001;
	regs_[VTO / 2] = 0x0003;
	regs_[VTO / 2 + 1] = 0x0018;
	regs_[VTE / 2] = 0x0002;
	regs_[VTE / 2 + 1] = 0x0019;
}

bool VideoInterface::read(uint32_t offset, unsigned size, uint32_t &value)
{
	if (size == 2 && !(offset & 1)) {
		value = regs_[offset / 2];
		return true;
	}
	// The register at the lower offset is the high half: 0x1234 at offset 4 and 0x5678 at offset 6
	// read as 0x12345678. Byte accesses and misaligned ones return false.
	if (size == 4 && !(offset & 3)) {
		value = uint32_t(regs_[offset / 2]) << 16 | regs_[offset / 2 + 1];
		return true;
	}
	return false;
}

bool VideoInterface::write(uint32_t offset, unsigned size, uint32_t value)
{
	if (size == 2 && !(offset & 1)) {
		regs_[offset / 2] = uint16_t(value);
		return true;
	}
	if (size == 4 && !(offset & 3)) {
		regs_[offset / 2] = uint16_t(value >> 16);
		regs_[offset / 2 + 1] = uint16_t(value);
		return true;
	}
	return false;
}

void ycbcr_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t out[3])
{
	// Studio range puts black at 16 and white at 235: with both chroma values at 128, 235 gives
	// 1.164 * 219 = 254.9, which rounds to 255. Results outside 0 to 255 are clamped.
	double l = 1.164 * (int(y) - 16), u = int(cb) - 128, v = int(cr) - 128;
	double c[3] = {l + 1.596 * v, l - 0.813 * v - 0.392 * u, l + 2.017 * u};
	for (int i = 0; i < 3; i++)
		out[i] = uint8_t(c[i] < 0 ? 0 : c[i] > 255 ? 255 : c[i] + 0.5);
}

Picture VideoInterface::picture(Bus &bus) const
{
	Picture pic;
	unsigned width = regs_[VI_WIDTH / 2], stride = unsigned(regs_[VI_STRIDE / 2]) * 32;
	pic.width = width ? width : DEFAULT_WIDTH;
	pic.height = 2 * active_lines();
	// Zeroed at full size before the checks, so a disabled or unset frame comes out as a black
	// picture, 640 x 480 after power-on.
	pic.rgb.assign(size_t(pic.width) * pic.height * 3, 0);
	uint32_t addr = uint32_t(regs_[VI_FRAME_ADDR / 2]) << 16 | regs_[VI_FRAME_ADDR / 2 + 1];
	if (!(regs_[DCR / 2] & VI_DCR_ENABLE) || !width || !stride)
		return pic;
	for (unsigned y = 0; y < pic.height; y++) {
		// A line that does not lie wholly in one RAM bank gives null and stays black.
		const uint8_t *line = bus.ram(addr + y * stride, pic.width * 2);
		if (!line)
			continue;
		for (unsigned x = 0; x < pic.width; x += 2) {
			const uint8_t *w = line + x * 2; // Y0 Cb Y1 Cr
			uint8_t *o = &pic.rgb[(size_t(y) * pic.width + x) * 3];
			ycbcr_to_rgb(w[0], w[1], w[3], o);
			if (x + 1 < pic.width)
				ycbcr_to_rgb(w[2], w[1], w[3], o + 3);
		}
	}
	return pic;
}

namespace
{

void put_be32(std::string &out, uint32_t v)
{
	for (int s = 24; s >= 0; s -= 8)
		out.push_back(char(v >> s));
}

void chunk(std::string &out, const char *type, const std::string &data)
{
	// The length counts the data alone, while the checksum covers the four type letters as well.
	put_be32(out, uint32_t(data.size()));
	std::string body = std::string(type, 4) + data;
	out += body;
	put_be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
				     uInt(body.size()))));
}

} // namespace

std::string write_png(const std::string &path, const Picture &pic)
{
	std::string raw;
	raw.reserve(size_t(pic.width * 3 + 1) * pic.height);
	for (unsigned y = 0; y < pic.height; y++) {
		raw.push_back(0); // no filter
		raw.append(reinterpret_cast<const char *>(&pic.rgb[size_t(y) * pic.width * 3]),
			   size_t(pic.width) * 3);
	}
	// zlen goes in as the buffer's capacity and comes back as the compressed size, to which z is
	// then cut.
	uLongf zlen = compressBound(uLong(raw.size()));
	std::string z(zlen, '\0');
	if (compress2(reinterpret_cast<Bytef *>(z.data()), &zlen,
		      reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 6) != Z_OK)
		return "compression failed";
	z.resize(zlen);
	std::string out = "\x89PNG\r\n\x1a\n";
	std::string ihdr;
	put_be32(ihdr, pic.width);
	put_be32(ihdr, pic.height);
	// The explicit length 5 keeps the zero bytes, at which a plain C string would end.
	ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB
	chunk(out, "IHDR", ihdr);
	chunk(out, "IDAT", z);
	chunk(out, "IEND", "");
	// Opened only now that the whole file is in memory, so a failed compression leaves an existing
	// file alone.
	std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "wb"), fclose);
	if (!f || fwrite(out.data(), 1, out.size(), f.get()) != out.size())
		return "cannot write " + path;
	return "";
}

} // namespace sim
