// The console's NAND controller and chip: commands run at once when
// started, their data moving by DMA into and out of guest memory.
#include "nand_flash.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hw/dodavaziv_nand.h"

namespace sim
{

// OFFSET counts from the start of the chipset block, so just the low 24 bits of NAND_BASE are
// compared. A difference from the hardware header stops the build.
static_assert(NandFlash::OFFSET == (NAND_BASE & 0xffffff) && NandFlash::SIZE == NAND_SIZE &&
	      NandFlash::LINE == NAND_IRQ_LINE);
static_assert(NandFlash::PAGE_BYTES == NAND_PAGE_SIZE + NAND_SPARE_SIZE);

namespace
{

constexpr uint8_t ID_BYTES[5] = {0xec, 0xdc, 0x10, 0x95, 0x54};
constexpr uint8_t STATUS_READY = 0x40, STATUS_WRITABLE = 0x80, STATUS_FAIL = 0x01;

// Base 0 lets the prefix choose the radix: 16, 0x10 and 020 all give 16. A leading sign is refused
// because strtoul would accept -1 and wrap it to a huge number. On failure v keeps its old value.
bool parse_u32(const std::string &s, uint32_t &v)
{
	if (s.empty() || s[0] == '-' || s[0] == '+')
		return false;
	char *end;
	errno = 0;
	unsigned long n = strtoul(s.c_str(), &end, 0);
	// errno catches overflow of unsigned long, *end catches trailing text as in "12x", and the
	// range test matters where unsigned long has 64 bits.
	if (errno || *end || n > 0xffffffffu)
		return false;
	v = uint32_t(n);
	return true;
}

} // namespace

std::string parse_nand(const std::string &arg, NandOptions &o)
{
	size_t comma = arg.find(',');
	// Without a comma find gives npos, and substr then takes the whole argument.
	o.image = arg.substr(0, comma);
	if (o.image.empty())
		return "--nand: no image file";
	if (comma == std::string::npos)
		return "";
	if (arg.substr(comma + 1) != "ro")
		return "--nand: unknown option '" + arg.substr(comma + 1) + "'";
	o.read_only = true;
	return "";
}

// Adds to the sets in o, so repeated calls accumulate and a duplicate changes nothing. For
// example, erase@0x10 makes block 16 fail.
std::string parse_nand_fail(const std::string &arg, NandOptions &o)
{
	size_t at = arg.find('@');
	uint32_t n;
	if (at == std::string::npos || !parse_u32(arg.substr(at + 1), n))
		return "--nand-fail: expected erase@BLOCK or program@PAGE";
	std::string what = arg.substr(0, at);
	if (what == "erase" && n < NAND_BLOCKS)
		o.fail_erase.insert(n);
	else if (what == "program" && n < NandFlash::PAGES)
		o.fail_program.insert(n);
	else
		return "--nand-fail: expected erase@BLOCK or program@PAGE within the chip";
	return "";
}

NandFlash::NandFlash(Bus &bus, Reporter &rep, IrqLine irq, NandOptions opts)
    : bus_(bus), rep_(rep), irq_(irq), opts_(std::move(opts))
{
}

NandFlash::~NandFlash()
{
	if (file_)
		fclose(file_);
}

// With no image this succeeds and leaves file_ null, which load, store and erase_page take to mean
// the chip lives in pages_.
std::string NandFlash::open()
{
	if (opts_.image.empty())
		return "";
	file_ = fopen(opts_.image.c_str(), opts_.read_only ? "rb" : "r+b");
	if (!file_)
		return "--nand: cannot open " + opts_.image + ": " + strerror(errno);
	if (fseeko(file_, 0, SEEK_END) || ftello(file_) != off_t(IMAGE_BYTES))
		return "--nand: " + opts_.image + " is not " + std::to_string(IMAGE_BYTES) +
		       " bytes";
	return "";
}

// Resets the registers and drops the interrupt line. The chip's contents, in pages_ or the image,
// survive.
void NandFlash::power_on_reset()
{
	cmd_ = confirm_ = column_ = row_ = data_ = ecc_ = 0;
	pending_ = fail_ = error_ = false;
	irq_.set(false);
}

// Fills out with PAGE_BYTES bytes as the guest sees them. A page missing from pages_ is an erased
// one and reads as 0xff. On false the contents of out must not be used.
bool NandFlash::load(uint32_t n, uint8_t *out)
{
	if (!file_) {
		auto it = pages_.find(n);
		if (it == pages_.end())
			memset(out, 0xff, PAGE_BYTES);
		else
			memcpy(out, it->second.data(), PAGE_BYTES);
		return true;
	}
	if (fseeko(file_, off_t(uint64_t(n) * PAGE_BYTES), SEEK_SET) ||
	    fread(out, 1, PAGE_BYTES, file_) != PAGE_BYTES) {
		rep_.note("nand: image read failed at page " + std::to_string(n));
		return false;
	}
	for (uint32_t i = 0; i < PAGE_BYTES; i++)
		out[i] = uint8_t(~out[i]);
	return true;
}

// Replaces the whole page. The rule that programming can only clear bits is applied by execute
// before it calls this.
void NandFlash::store(uint32_t n, const uint8_t *in)
{
	if (!file_) {
		pages_[n].assign(in, in + PAGE_BYTES);
		return;
	}
	if (opts_.read_only)
		return;
	uint8_t stored[PAGE_BYTES];
	for (uint32_t i = 0; i < PAGE_BYTES; i++)
		stored[i] = uint8_t(~in[i]);
	// The seek is also what C requires between a read and a write on the same update stream, since
	// load may have read last.
	if (fseeko(file_, off_t(uint64_t(n) * PAGE_BYTES), SEEK_SET) ||
	    fwrite(stored, 1, PAGE_BYTES, file_) != PAGE_BYTES || fflush(file_))
		rep_.note("nand: image write failed at page " + std::to_string(n));
}

void NandFlash::erase_page(uint32_t n)
{
	if (!file_) {
		// Dropping the entry is enough, as load supplies 0xff for a page that is not in the map.
		pages_.erase(n);
		return;
	}
	std::vector<uint8_t> ff(PAGE_BYTES, 0xff);
	store(n, ff.data());
}

std::vector<uint8_t> NandFlash::page(uint32_t n)
{
	std::vector<uint8_t> p(PAGE_BYTES);
	if (!load(n, p.data()))
		p.assign(PAGE_BYTES, 0xff);
	return p;
}

bool NandFlash::read32(uint32_t offset, uint32_t &value)
{
	switch (offset) {
	case NAND_CMD:
		// EXEC reads back as 0 because the command has finished before the starting write returns.
		// The error bit comes from error_, not from what the guest last wrote there.
		value = (cmd_ & ~(NAND_CMD_EXEC | NAND_CMD_ERROR)) | (error_ ? NAND_CMD_ERROR : 0);
		return true;
	case NAND_CONFIRM:
		value = confirm_;
		return true;
	case NAND_COLUMN:
		value = column_;
		return true;
	case NAND_ROW:
		value = row_;
		return true;
	case NAND_DATA_BUF:
		value = data_;
		return true;
	case NAND_ECC_BUF:
		value = ecc_;
		return true;
	case NAND_IRQ:
		value = pending_ ? NAND_IRQ_PENDING : 0;
		return true;
	default:
		value = 0;
		return true;
	}
}

bool NandFlash::write32(uint32_t offset, uint32_t value)
{
	switch (offset) {
	case NAND_CMD:
		cmd_ = value;
		// The command runs inside this write, so confirm, column, row, data and ECC addresses must
		// be set beforehand.
		if (value & NAND_CMD_EXEC)
			execute(value);
		return true;
	case NAND_CONFIRM:
		confirm_ = value;
		return true;
	case NAND_COLUMN:
		column_ = value & 0xffff;
		return true;
	case NAND_ROW:
		// 24 bits can name rows beyond the chip's 262,144 pages, so execute checks the row against
		// PAGES itself.
		row_ = value & 0xffffff;
		return true;
	case NAND_DATA_BUF:
		data_ = value;
		return true;
	case NAND_ECC_BUF:
		ecc_ = value;
		return true;
	case NAND_IRQ:
		// Writing a 1 acknowledges the interrupt. A write without that bit leaves it pending and
		// the line as it was.
		if (value & NAND_IRQ_PENDING)
			pending_ = false;
		irq_.set(pending_);
		return true;
	default:
		return true;
	}
}

// The switch carries out the opcode and collects bytes for the guest in out; the common tail then
// moves them by DMA, sets the error bit and interrupts. A command with a wrong confirm or row
// breaks out early but still reaches the tail, so it completes too.
void NandFlash::execute(uint32_t cmd)
{
	uint8_t opcode = uint8_t(cmd >> NAND_CMD_OPCODE_SHIFT);
	uint32_t length = cmd & NAND_CMD_LENGTH_MASK;
	bool confirmed = confirm_ & NAND_CONFIRM_VALID;
	uint8_t confirm = uint8_t(confirm_);
	bool reading = cmd & NAND_CMD_READ, writing = cmd & NAND_CMD_WRITE;
	bool ecc = cmd & NAND_CMD_ECC;
	uint32_t page = row_;
	std::vector<uint8_t> out;
	error_ = false;

	switch (opcode) {
	case 0x90: // READ ID
		// A length of 7 gives ec dc 10 95 54 ec dc.
		for (uint32_t i = 0; i < length; i++)
			out.push_back(ID_BYTES[i % 5]);
		break;
	case 0x70: // READ STATUS
		out.assign(length,
			   uint8_t(STATUS_READY | STATUS_WRITABLE | (fail_ ? STATUS_FAIL : 0)));
		break;
	case 0xff: // RESET
		fail_ = false;
		break;
	case 0x60: // BLOCK ERASE
		if (!confirmed || confirm != 0xd0)
			break;
		// The row is a page number: row 130 belongs to block 130 / 64 = 2. Assigning fail_ here
		// also clears the failure of an earlier command.
		fail_ = page >= PAGES || opts_.fail_erase.count(page / NAND_PAGES_PER_BLOCK) ||
			(file_ && opts_.read_only);
		// The row's place within the block is ignored. Row 130 erases from 128 up to (130 | 63) +
		// 1 = 192, exclusive.
		if (!fail_)
			for (uint32_t p = page & ~(NAND_PAGES_PER_BLOCK - 1);
			     p < (page | (NAND_PAGES_PER_BLOCK - 1)) + 1; p++)
				erase_page(p);
		break;
	case 0x00: { // READ PAGE
		if (!confirmed || confirm != 0x30 || page >= PAGES || !reading)
			break;
		std::vector<uint8_t> buf(PAGE_BYTES);
		if (!load(page, buf.data()))
			break;
		// The clamp keeps PAGE_BYTES - col from wrapping. Column 2048 with length 100 gives the 64
		// spare bytes; a column past the end gives none, and then no DMA takes place.
		uint32_t col = std::min<uint32_t>(column_, PAGE_BYTES);
		uint32_t n = std::min(length, PAGE_BYTES - col);
		out.assign(buf.begin() + col, buf.begin() + col + n);
		if (ecc && col == 0 && ecc_) {
			uint8_t codes[NAND_STEPS * NAND_CODE_BYTES];
			// Steps that the transfer does not cover completely keep 0xff as their code.
			memset(codes, 0xff, sizeof(codes));
			for (unsigned s = 0; s < NAND_STEPS && (s + 1) * NAND_STEP_SIZE <= n; s++)
				nand_step_hamming(buf.data() + s * NAND_STEP_SIZE, NAND_STEP_SIZE,
						  codes + s * NAND_CODE_BYTES);
			if (bus_.ram(ecc_, sizeof(codes)))
				bus_.external_write(ecc_, codes, sizeof(codes));
		}
		break;
	}
	case 0x80: { // PROGRAM PAGE
		if (!confirmed || confirm != 0x10 || page >= PAGES || !writing)
			break;
		fail_ = opts_.fail_program.count(page) || (file_ && opts_.read_only);
		const uint8_t *src = bus_.ram(data_, length);
		if (fail_ || !src)
			break;
		std::vector<uint8_t> buf(PAGE_BYTES);
		if (!load(page, buf.data()))
			break;
		// Bytes the guest does not send stay 0xff, so the AND below leaves those parts of the page
		// alone.
		std::vector<uint8_t> sent(PAGE_BYTES, 0xff);
		uint32_t col = std::min<uint32_t>(column_, PAGE_BYTES);
		uint32_t n = std::min(length, PAGE_BYTES - col);
		memcpy(sent.data() + col, src, n);
		// The generated codes overwrite whatever the guest sent for those spare bytes. They are
		// computed over the sent data, before it is merged with the old page.
		if (ecc && col == 0)
			for (unsigned s = 0; s < NAND_STEPS && (s + 1) * NAND_STEP_SIZE <= n; s++) {
				uint8_t *code = sent.data() + NAND_PAGE_SIZE + NAND_CODE_OFFSET +
						s * NAND_CODE_BYTES;
				nand_step_hamming(sent.data() + s * NAND_STEP_SIZE, NAND_STEP_SIZE,
						  code);
				code[3] = 0xff;
			}
		// A stored 0xf0 programmed with 0x3c becomes 0x30; only an erase brings bits back to 1.
		for (uint32_t i = 0; i < PAGE_BYTES; i++)
			buf[i] &= sent[i];
		store(page, buf.data());
		break;
	}
	default:
		break;
	}
	if (reading && !out.empty() && bus_.ram(data_, uint32_t(out.size())))
		bus_.external_write(data_, out.data(), uint32_t(out.size()));
	// fail_ outlives the command so that READ STATUS can report it, hence the opcode test: a later
	// read must not show the error again.
	if ((opcode == 0x60 || opcode == 0x80) && fail_)
		error_ = true;
	cmd_ &= ~NAND_CMD_EXEC;
	// Raised last, so a handler finds the data already in memory.
	if (cmd & NAND_CMD_IRQ) {
		pending_ = true;
		irq_.set(true);
	}
}

} // namespace sim
