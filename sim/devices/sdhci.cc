// The console's SD host controllers and the card in the slot: commands are
// answered at once, data moves block by block through the data port or by
// SDMA into guest memory, and the interrupt line follows status & signal
// enable.
#include "sdhci.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim
{

namespace
{

// Normal and error interrupt status bits.
constexpr uint16_t INT_CMD_DONE = 1u << 0, INT_XFER_DONE = 1u << 1, INT_DMA = 1u << 3,
		   INT_SPACE_AVAIL = 1u << 4, INT_DATA_AVAIL = 1u << 5, INT_CARD_INSERT = 1u << 6,
		   INT_CARD_REMOVE = 1u << 7, INT_CARD_INT = 1u << 8, INT_ERROR = 1u << 15;
constexpr uint16_t ERR_CMD_TIMEOUT = 1u << 0, ERR_CMD_CRC = 1u << 1, ERR_DATA_TIMEOUT = 1u << 4,
		   ERR_DATA_CRC = 1u << 5, ERR_DATA_END = 1u << 6, ERR_ADMA = 1u << 9;
// ADMA_ERROR: the state the engine was in, and the length mismatch bit.
constexpr uint8_t ADMA_ST_STOP = 0, ADMA_ST_FDS = 1, ADMA_ST_TFR = 3, ADMA_LEN_MISMATCH = 1u << 2;
// Descriptor attribute bits and actions (bits 4-5).
constexpr uint16_t DESC_VALID = 1u << 0, DESC_END = 1u << 1, DESC_ACT_MASK = 3u << 4,
		   DESC_ACT_TRAN = 2u << 4, DESC_ACT_LINK = 3u << 4;
// A table longer than this (a link loop) is a fetch error.
constexpr uint32_t ADMA_MAX_FETCHES = 65536;
// TRANSFER_MODE and COMMAND fields.
constexpr uint16_t TM_DMA = 1u << 0, TM_BLOCK_COUNT = 1u << 1, TM_AUTO_CMD12 = 1u << 2,
		   TM_READ = 1u << 4, TM_MULTI = 1u << 5;
constexpr uint16_t CMD_RESP_MASK = 3, CMD_RESP_136 = 1, CMD_DATA = 1u << 5;
// PRESENT_STATE bits.
constexpr uint32_t PS_CMD_INHIBIT = 1u << 0, PS_DAT_INHIBIT = 1u << 1, PS_DAT_ACTIVE = 1u << 2,
		   PS_WRITE_ACTIVE = 1u << 8, PS_READ_ACTIVE = 1u << 9, PS_SPACE_AVAIL = 1u << 10,
		   PS_DATA_AVAIL = 1u << 11, PS_CARD_PRESENT = 1u << 16, PS_CARD_STABLE = 1u << 17,
		   PS_CARD_DETECT = 1u << 18, PS_WRITE_ENABLED = 1u << 19,
		   PS_DAT_LEVELS = 0xfu << 20, PS_CMD_LEVEL = 1u << 24;
// Clock control, software reset, host control.
constexpr uint16_t CLK_INT_EN = 1u << 0, CLK_INT_STABLE = 1u << 1;
constexpr uint8_t RESET_ALL = 1u << 0,
		  RESET_DATA = 1u << 2; // bit 1 (the command line) has nothing to clear
constexpr uint8_t HC_DMA_MASK = 3u << 3, HC_DMA_ADMA32 = 2u << 3, HC_DMA_ADMA64 = 3u << 3;
constexpr uint16_t HC2_AUTO_CMD23 = 1u << 11, HC2_V4_MODE = 1u << 12, HC2_64BIT_ADDR = 1u << 13;
constexpr uint16_t TM_AUTO_CMD23 = 1u << 3;
// The version-4.10 option: 64-bit addressing in version-4 mode and on the system bus.
constexpr uint32_t CAPS_64BIT = (1u << 27) | (1u << 28);
constexpr uint16_t VERSION_410 = 0x0004;
// Capabilities: time-out clock 48 MHz (in MHz units), base clock 48 MHz,
// 512-byte blocks, ADMA2, high speed, SDMA, 3.3 V; version 2.00.
constexpr uint32_t CAPS =
    48u | (1u << 7) | (48u << 8) | (1u << 19) | (1u << 21) | (1u << 22) | (1u << 24);
constexpr uint32_t MAX_CURRENT = 0x40; // 256 mA at 3.3 V
constexpr uint16_t VERSION = 0x0001;

} // namespace

// Returns an empty string on success and a message otherwise; on an error, options parsed earlier
// are already stored in o. "card.img,ro,ext=0x10" gives the image card.img, read_only set and an
// ext_perf_offset of 16.
std::string parse_sd(const std::string &arg, SdOptions &o)
{
	size_t comma = arg.find(',');
	o.image = arg.substr(0, comma);
	if (o.image.empty())
		return "--sd: no image file";
	while (comma != std::string::npos) {
		size_t next = arg.find(',', comma + 1);
		// For the last option next is npos, and the oversized length simply takes the rest of the
		// string.
		std::string opt = arg.substr(comma + 1, next - comma - 1);
		if (opt == "ro")
			o.read_only = true;
		else if (opt == "sdsc")
			o.sdsc = true;
		else if (opt == "emmc")
			o.emmc = true;
		else if (opt == "v4")
			o.v4 = true;
		else if (opt == "ext")
			o.ext_regs = true;
		else if (opt.compare(0, 4, "ext=") == 0) {
			char *end = nullptr;
			errno = 0;
			unsigned long n = strtoul(opt.c_str() + 4, &end, 0);
			// The size test catches a bare "ext=": strtoul would return 0 for it, and 0 is a valid
			// offset here.
			if (errno || *end || n > 511 || opt.size() == 4)
				return "--sd: bad register offset in '" + opt + "'";
			o.ext_regs = true;
			o.ext_perf_offset = uint32_t(n);
		} else if (opt.compare(0, 6, "stall=") == 0) {
			char *end = nullptr;
			errno = 0;
			unsigned long n = strtoul(opt.c_str() + 6, &end, 0);
			if (errno || *end || !n || n > 0xffffffffu || opt.size() == 6)
				return "--sd: bad command count in '" + opt + "'";
			o.stall_at = uint32_t(n);
		} else if (opt.compare(0, 4, "crc=") == 0 || opt.compare(0, 8, "timeout=") == 0 ||
			   opt.compare(0, 11, "adma-fault=") == 0 ||
			   opt.compare(0, 6, "stuck=") == 0 || opt.compare(0, 6, "bkops=") == 0) {
			// These options share one parser and are told apart below by their first letter, with
			// adma-fault as the fallback. A new option in this group needs a first letter of its
			// own.
			size_t eq = opt.find('=');
			char *end = nullptr;
			errno = 0;
			unsigned long n = strtoul(opt.c_str() + eq + 1, &end, 0);
			if (errno || *end || !n || n > 0xffffffffu || opt.size() == eq + 1)
				return "--sd: bad count in '" + opt + "'";
			(opt[0] == 'c'   ? o.crc_every
			 : opt[0] == 't' ? o.timeout_every
			 : opt[0] == 's' ? o.stuck_write
			 : opt[0] == 'b' ? o.bkops_after
					 : o.adma_fault_at) = uint32_t(n);
		} else if (opt.compare(0, 7, "insert=") == 0 || opt.compare(0, 7, "remove=") == 0) {
			char *end = nullptr;
			errno = 0;
			unsigned long long n = strtoull(opt.c_str() + 7, &end, 0);
			// Zero is refused because the fields use 0 for "no such event".
			if (errno || *end || !n || opt.size() == 7)
				return "--sd: bad instruction count in '" + opt + "'";
			(opt[0] == 'i' ? o.insert_at : o.remove_at) = n;
		} else
			return "--sd: unknown option '" + opt + "'";
		comma = next;
	}
	return "";
}

Sdhci::Sdhci(Bus &bus, Reporter &rep, IrqLine irq, SdOptions opts)
    : bus_(bus), rep_(rep), irq_(irq), opts_(std::move(opts))
{
	// When io_ exists it takes precedence over card_ in the helpers below.
	if (opts_.sdio)
		io_ = std::make_unique<sdio_card>();
}

// A removed memory card keeps its card_ object and is only flagged, so testing the pointer is not
// enough to know whether the slot is filled.
bool Sdhci::card_present() const
{
	return io_ || (card_ && !card_->removed);
}

// Needs io_ or card_ to be set; start_command() checks card_present() first, and finish_data()
// checks card_.
sd_card::answer Sdhci::card_command(uint32_t opcode, uint32_t arg)
{
	return io_ ? io_->command(opcode, arg) : card_->command(opcode, arg);
}

// Runs before the access, so the error is armed for the very block being counted: with crc_every =
// 3, blocks 3, 6 and 9. The SDIO card's blocks are not counted.
void Sdhci::count_data_block()
{
	if (io_ || !card_)
		return;
	data_blocks_++;
	if (opts_.crc_every && data_blocks_ % opts_.crc_every == 0)
		card_->data_crc_errors = 1;
	if (opts_.timeout_every && data_blocks_ % opts_.timeout_every == 0)
		card_->data_timeouts = 1;
}

sd_card::result Sdhci::card_read(uint8_t *buf, uint32_t len)
{
	count_data_block();
	return io_ ? io_->read_block(buf, len) : card_->read_block(buf, len);
}

sd_card::result Sdhci::card_write(const uint8_t *buf, uint32_t len)
{
	count_data_block();
	return io_ ? io_->write_block(buf, len) : card_->write_block(buf, len);
}

Sdhci::~Sdhci()
{
	if (file_)
		fclose(file_);
}

// Returns an empty string on success. Having no image is also a success and leaves card_ null.
// After a failure file_ may stay open until the destructor closes it.
std::string Sdhci::open()
{
	if (opts_.image.empty())
		return "";
	file_ = fopen(opts_.image.c_str(), opts_.read_only ? "rb" : "r+b");
	if (!file_)
		return "--sd: cannot open " + opts_.image + ": " + strerror(errno);
	if (fseeko(file_, 0, SEEK_END))
		return "--sd: cannot size " + opts_.image;
	off_t size = ftello(file_);
	// An empty file is refused too, as the card's capacity is the file size.
	if (size <= 0 || size % 512)
		return "--sd: " + opts_.image + " is not a whole number of 512-byte blocks";
	card_ = std::make_unique<sd_card>(uint64_t(size), opts_.emmc   ? sd_card::variant::emmc
							  : opts_.sdsc ? sd_card::variant::sdsc
								       : sd_card::variant::sdhc);
	if (opts_.emmc)
		card_->add_hardware_partitions(1, 1);
	/* What the card takes into its user area goes to the image (not its other areas). */
	card_->on_write = [this](uint64_t at, const uint8_t *p, uint32_t len) {
		// Splits a longer write into 512-byte pieces, the unit store_block() takes. The callback
		// holds this, so the controller must stay at the same address while the card lives.
		for (uint32_t done = 0; done + 512 <= len; done += 512)
			store_block(at + done, p + done);
	};
	card_->stuck_write = opts_.stuck_write;
	card_->bkops_after = opts_.bkops_after;
	card_->ext_regs = opts_.ext_regs;
	card_->ext_perf_offset = opts_.ext_perf_offset;
	if (opts_.emmc && opts_.bkops_after) {
		card_->set_ext_csd(502, 1); /* background operations supported */
		card_->set_ext_csd(163, 1); /* manual ones enabled */
	}
	// Sizing the file left the position at its end.
	rewind(file_);
	if (fread(card_->image.data(), 1, size_t(size), file_) != size_t(size))
		return "--sd: cannot read " + opts_.image;
	// With insert= alone (or before remove=) the slot starts empty.
	card_->removed = opts_.insert_at && (!opts_.remove_at || opts_.insert_at < opts_.remove_at);
	return "";
}

// The full reset also clears the bus power bit, so a card that had power loses it before CMD0 puts
// it back to idle. The SDIO card is replaced by a fresh one.
void Sdhci::power_on_reset()
{
	reset(RESET_ALL);
	if (card_)
		(void)card_->command(0, 0);
	if (io_)
		*io_ = sdio_card();
}

void Sdhci::set_inserted(bool in)
{
	// Setting the state the slot already has raises no interrupt.
	if (!card_ || card_->removed == !in)
		return;
	// Flagged before finish_data(), so the data phase ends with the slot already empty.
	card_->removed = !in;
	if (in) {
		(void)card_->command(0, 0); // a fresh card: idle, no address
	} else if (data_active_) {
		// The data phase dies with the card: no more blocks come.
		finish_data(ERR_DATA_TIMEOUT);
	}
	raise(in ? INT_CARD_INSERT : INT_CARD_REMOVE);
}

/* The bus power bit going off takes the card's supply with it. */
void Sdhci::set_power_ctl(uint8_t value)
{
	// Only the change from on to off reaches the card; writing 0 again does nothing more.
	if ((power_ctl_ & 1) && !(value & 1) && card_)
		card_->power_off();
	if ((power_ctl_ & 1) && !(value & 1) && io_)
		io_->power_off();
	power_ctl_ = value;
}

// A full reset also does everything the data reset does. The counters commands_, data_blocks_ and
// adma_transfers_ are left alone, so the fault options count across resets.
void Sdhci::reset(uint8_t what)
{
	if (what & RESET_ALL) {
		sdma_addr_ = argument_ = 0;
		block_size_ = block_count_ = transfer_mode_ = command_ = 0;
		memset(response_, 0, sizeof(response_));
		// Goes through the setter rather than a plain assignment, so that a reset also cuts the
		// card's supply.
		set_power_ctl(0);
		host_ctl_ = gap_ctl_ = wakeup_ctl_ = timeout_ctl_ = 0;
		clock_ctl_ = 0;
		int_status_ = err_status_ = 0;
		int_enable_ = err_enable_ = int_signal_ = err_signal_ = 0;
		host_ctl2_ = 0;
		adma_addr_ = adma_addr_hi_ = arg2_ = 0;
		adma_error_ = 0;
	}
	if (what & (RESET_ALL | RESET_DATA)) {
		data_active_ = dma_waiting_ = buffer_ready_ = false;
		adma_left_ = 0;
		adma_end_ = false;
		blocks_left_ = 0;
		buffer_pos_ = 0;
	}
	update_line();
}

uint32_t Sdhci::present_state() const
{
	uint32_t ps = PS_CARD_STABLE | PS_DAT_LEVELS | PS_CMD_LEVEL;
	if (card_present())
		ps |= PS_CARD_PRESENT | PS_CARD_DETECT;
	if (!opts_.read_only)
		ps |= PS_WRITE_ENABLED;
	// The buffer bits appear only while a block waits at the data port, so a transfer by DMA never
	// shows them.
	if (data_active_) {
		ps |= PS_DAT_INHIBIT | PS_DAT_ACTIVE |
		      (data_read_ ? PS_READ_ACTIVE : PS_WRITE_ACTIVE);
		if (buffer_ready_)
			ps |= data_read_ ? PS_DATA_AVAIL : PS_SPACE_AVAIL;
	}
	(void)PS_CMD_INHIBIT;
	return ps;
}

// An event whose enable bit is clear is dropped, not held: enabling it later does not bring it
// back.
void Sdhci::raise(uint16_t normal, uint16_t error)
{
	int_status_ |= normal & int_enable_;
	err_status_ |= error & err_enable_;
	update_line();
}

void Sdhci::update_line()
{
	// The error summary bit is worked out from err_status_ each time and never stored, so it goes
	// away by itself once the last error bit is cleared.
	uint16_t normal = int_status_ & uint16_t(~INT_ERROR);
	if (err_status_)
		normal |= INT_ERROR;
	irq_.set((normal & int_signal_) || (err_status_ & err_signal_));
}

// Flushes after every block. A failure is only noted; the guest still sees its write succeed.
void Sdhci::store_block(uint64_t byte_addr, const uint8_t *p)
{
	if (!file_ || opts_.read_only || io_)
		return;
	if (fseeko(file_, off_t(byte_addr), SEEK_SET) || fwrite(p, 1, 512, file_) != 512 ||
	    fflush(file_))
		rep_.note("sdhci: image write failed at byte " + std::to_string(byte_addr));
}

void Sdhci::start_command(uint16_t cmd)
{
	command_ = cmd;
	uint32_t opcode = (cmd >> 8) & 0x3f;
	// Counts each command the guest issues, even to an empty slot, but not the automatic CMD12 and
	// CMD23. A stall_at of 0 never matches, as the count starts at 1.
	if (++commands_ == opts_.stall_at)
		return; // lost: no answer, no interrupt
	if (!card_present() || !(power_ctl_ & 1)) {
		raise(0, ERR_CMD_TIMEOUT);
		return;
	}
	// In version-4 mode both bits together mean "choose by HOST_CONTROL2". Outside it the pair
	// stays as it is and matches neither automatic command.
	uint16_t autos = transfer_mode_ & (TM_AUTO_CMD12 | TM_AUTO_CMD23);
	if (v4_mode() && autos == (TM_AUTO_CMD12 | TM_AUTO_CMD23))
		autos = (host_ctl2_ & HC2_AUTO_CMD23) ? TM_AUTO_CMD23 : TM_AUTO_CMD12;
	if ((cmd & CMD_DATA) && (transfer_mode_ & TM_MULTI) && autos == TM_AUTO_CMD23) {
		// The block count goes to the card first, with argument 2 (register 0x00).
		(void)card_command(23, v4_mode() ? arg2_ : sdma_addr_);
		rep_.once("sdhci-auto-cmd23", "SD slot: auto CMD23 before a transfer");
	}
	sd_card::answer a = card_command(opcode, argument_);
	// A command without a response is not listened for: silence is no time-out.
	if (a.res != sd_card::result::ok && (cmd & CMD_RESP_MASK)) {
		raise(0, a.res == sd_card::result::timeout ? ERR_CMD_TIMEOUT : ERR_CMD_CRC);
		return;
	}
	// The card's words come highest first, while the response registers want the lowest first and
	// without the CRC byte, hence the shift by 8. With resp[2] = 0x55667788 and resp[3] =
	// 0x11223344, response_[0] becomes 0x88112233.
	if ((cmd & CMD_RESP_MASK) == CMD_RESP_136) {
		// Bits 127-8 of the register: the CRC byte is not kept.
		response_[0] = (a.resp[2] << 24) | (a.resp[3] >> 8);
		response_[1] = (a.resp[1] << 24) | (a.resp[2] >> 8);
		response_[2] = (a.resp[0] << 24) | (a.resp[1] >> 8);
		response_[3] = a.resp[0] >> 8;
	} else if (cmd & CMD_RESP_MASK) {
		response_[0] = a.resp[0];
	}
	// Raised before any data moves, since data_step() below may run the whole transfer and raise
	// its completion within this same register write.
	raise(INT_CMD_DONE);
	sync_card_irq();
	if (!(cmd & CMD_DATA)) {
		if ((cmd & CMD_RESP_MASK) == 3) // busy: over at once
			raise(INT_XFER_DONE);
		return;
	}
	data_active_ = true;
	data_read_ = transfer_mode_ & TM_READ;
	// Without the block-count bit exactly one block moves, whatever the count register holds.
	blocks_left_ = (transfer_mode_ & TM_BLOCK_COUNT) ? block_count_ : 1;
	if ((transfer_mode_ & TM_BLOCK_COUNT) && !block_count_ && v4_mode())
		blocks_left_ = arg2_; // the 32-bit block count
	// A count of 0 becomes 1: data_step() would otherwise report success without moving anything.
	if (!blocks_left_)
		blocks_left_ = 1;
	// The low 12 bits are the block length; bits 12-14 are the SDMA boundary. A value of 0x7200
	// means 512-byte blocks and a 512 KiB boundary.
	buffer_.assign(block_size_ & 0xfff, 0);
	buffer_pos_ = 0;
	buffer_ready_ = false;
	dma_waiting_ = false;
	adma_left_ = adma_fetched_ = 0;
	adma_end_ = false;
	// This number is what adma_fault_at is compared with. Any non-zero DMA select counts, even one
	// that dma_block() will refuse.
	if ((transfer_mode_ & TM_DMA) && (host_ctl_ & HC_DMA_MASK)) {
		adma_transfers_++;
		rep_.once("sdhci-adma", "SD slot: ADMA2 transfer");
	}
	data_step();
}

// The SDIO card's interrupt is a level: the status bit follows it.
void Sdhci::sync_card_irq()
{
	if (!io_)
		return;
	if (io_->irq_asserted())
		int_status_ |= INT_CARD_INT & int_enable_;
	else
		int_status_ &= uint16_t(~INT_CARD_INT);
	update_line();
}

// The single way out of a data phase, with 0 for success. Clearing data_active_ first matters:
// data_step() looks at it to tell whether a failing helper has already ended the transfer.
void Sdhci::finish_data(uint16_t error)
{
	data_active_ = buffer_ready_ = dma_waiting_ = false;
	sync_card_irq();
	/* A good multi-block transfer with auto CMD12: the controller stops the card itself. */
	uint16_t autos = transfer_mode_ & (TM_AUTO_CMD12 | TM_AUTO_CMD23);
	// Uses the same choice as start_command(): in version-4 mode both bits mean CMD12 only when
	// the CMD23 select bit is clear.
	bool auto12 =
	    autos == TM_AUTO_CMD12 || (v4_mode() && autos == (TM_AUTO_CMD12 | TM_AUTO_CMD23) &&
				       !(host_ctl2_ & HC2_AUTO_CMD23));
	if (!error && auto12 && (transfer_mode_ & TM_MULTI) && card_) {
		sd_card::answer a = card_command(12, 0);
		// The CMD12 response goes to the last response word, so the data command's own response in
		// word 0 survives.
		response_[3] = a.resp[0];
		rep_.once("sdhci-auto-cmd12", "SD slot: auto CMD12 after a transfer");
	}
	// An error replaces the transfer-complete bit; the two are not raised together.
	if (error)
		raise(0, error);
	else
		raise(INT_XFER_DONE);
}

// Callers rely on a true result to use bus_.ram() for the same range without testing it again.
bool Sdhci::dma_reachable(uint32_t addr, uint32_t len)
{
	if (addr >= MEM2_BASE && bus_.ram(addr, len))
		return true;
	char at[16];
	snprintf(at, sizeof(at), "0x%08x", addr);
	rep_.note(std::string("sdhci: DMA refused at ") + at +
		  " (the controller reaches MEM2 only)");
	return false;
}

// Ends the data phase itself, so a caller must return without calling finish_data() again. A
// mismatch in the stop state reads as 0x04, in the transfer state as 0x07.
void Sdhci::adma_fail(uint8_t state, bool mismatch)
{
	adma_error_ = uint8_t(state | (mismatch ? ADMA_LEN_MISMATCH : 0));
	finish_data(ERR_ADMA);
}

bool Sdhci::v4_mode() const
{
	return opts_.v4 && (host_ctl2_ & HC2_V4_MODE);
}

// 8 bytes with 32-bit addresses; with 64-bit ones 12, or 16 in version-4 mode.
uint32_t Sdhci::desc_bytes() const
{
	if (!opts_.v4)
		return 8;
	if (v4_mode())
		return (host_ctl2_ & HC2_64BIT_ADDR) ? 16 : 8;
	return (host_ctl_ & HC_DMA_MASK) == HC_DMA_ADMA64 ? 12 : 8;
}

// The descriptor at the fetch address; false (a fetch error) when it cannot
// be read or names memory past 32 address bits.
bool Sdhci::read_desc(uint16_t &attr, uint32_t &len, uint32_t &addr)
{
	uint32_t n = desc_bytes();
	// The upper address half must be 0, as guest memory is reached with 32-bit addresses.
	if (adma_addr_hi_ || !dma_reachable(adma_addr_, n))
		return false;
	const uint8_t *d = bus_.ram(adma_addr_, n);
	// Fields are little-endian. The bytes 21 00 00 02 00 10 00 10 give attr 0x0021 (valid,
	// transfer), len 512 and addr 0x10001000.
	attr = uint16_t(d[0] | d[1] << 8);
	len = uint32_t(d[2] | d[3] << 8);
	addr = uint32_t(d[4] | d[5] << 8 | d[6] << 16 | uint32_t(d[7]) << 24);
	// The size test comes first, because an 8-byte descriptor has no bytes 8-11 to look at.
	if (n >= 12 && (d[8] | d[9] | d[10] | d[11])) {
		rep_.note("sdhci: ADMA descriptor beyond 32 address bits");
		return false;
	}
	return true;
}

// Fetches descriptors until one with data to move; false after an ADMA
// error. No-operation descriptors are skipped, links followed.
bool Sdhci::adma_fetch()
{
	// Fetches only when the current data area is used up, so one area can serve several blocks.
	while (!adma_left_) {
		if (adma_end_) {
			adma_fail(ADMA_ST_STOP, true); // the table ended before the data
			return false;
		}
		// The injected fault hits the first fetch of the chosen ADMA transfer. An adma_fault_at of
		// 0 never matches, since the counter is at least 1 by now.
		bool fault = !adma_fetched_ && adma_transfers_ == opts_.adma_fault_at;
		uint16_t attr = 0;
		uint32_t len = 0, addr = 0;
		if (fault || ++adma_fetched_ > ADMA_MAX_FETCHES || !read_desc(attr, len, addr)) {
			adma_fail(ADMA_ST_FDS, false);
			return false;
		}
		if (!(attr & DESC_VALID)) {
			adma_fail(ADMA_ST_FDS, false); // the address stays at the bad descriptor
			return false;
		}
		// Advances only past a valid descriptor; a link then overrides the new address.
		adma_addr_ += desc_bytes();
		adma_end_ = attr & DESC_END;
		if ((attr & DESC_ACT_MASK) == DESC_ACT_LINK) {
			adma_addr_ = addr;
		} else if ((attr & DESC_ACT_MASK) == DESC_ACT_TRAN) {
			adma_data_ = addr;
			// The 16-bit length field cannot hold 65536, so 0 stands for it.
			adma_left_ = len ? len : 65536;
		}
	}
	return true;
}

// Moves one block through the descriptors' data areas.
bool Sdhci::adma_block(uint8_t *block, uint32_t len, bool to_memory)
{
	for (uint32_t done = 0; done < len;) {
		if (!adma_fetch())
			return false;
		// Takes the smaller of what the block needs and what the area has left. A 512-byte block
		// over areas of 200 and 400 bytes moves 200, then 312, and leaves 88 for the next block.
		uint32_t n = len - done < adma_left_ ? len - done : adma_left_;
		if (!dma_reachable(adma_data_, n)) {
			adma_fail(ADMA_ST_TFR, false);
			return false;
		}
		if (to_memory)
			bus_.external_write(adma_data_, block + done, n);
		else
			memcpy(block + done, bus_.ram(adma_data_, n), n);
		adma_data_ += n;
		adma_left_ -= n;
		done += n;
	}
	return true;
}

// After the last block: the table must end here, through no-operation
// descriptors at most; more data in it is a length mismatch.
bool Sdhci::adma_table_done()
{
	// Does nothing if the last descriptor used already carried the end bit. Fetches here count
	// towards the same limit as those in adma_fetch().
	while (!adma_end_ && !adma_left_) {
		uint16_t attr = 0;
		uint32_t len = 0, addr = 0;
		if (++adma_fetched_ > ADMA_MAX_FETCHES || !read_desc(attr, len, addr)) {
			adma_fail(ADMA_ST_FDS, false);
			return false;
		}
		if (!(attr & DESC_VALID)) {
			adma_fail(ADMA_ST_FDS, false);
			return false;
		}
		// More data is described than the block count asked for.
		if ((attr & DESC_ACT_MASK) == DESC_ACT_TRAN) {
			adma_fail(ADMA_ST_TFR, true);
			return false;
		}
		adma_addr_ += desc_bytes();
		adma_end_ = attr & DESC_END;
		if ((attr & DESC_ACT_MASK) == DESC_ACT_LINK)
			adma_addr_ = addr;
	}
	// The last area was larger than the transfer: 512 bytes moved from an area of 600 leave 88,
	// which is reported as a mismatch.
	if (adma_left_) {
		adma_fail(ADMA_ST_TFR, true);
		return false;
	}
	return true;
}

// Moves one block between the buffer and guest memory by the selected engine. On false, the ADMA
// paths have already ended the data phase, while the SDMA paths leave that to data_step().
bool Sdhci::dma_block(uint8_t *block, bool to_memory)
{
	uint32_t len = uint32_t(buffer_.size());
	uint8_t select = host_ctl_ & HC_DMA_MASK;
	if (select == HC_DMA_ADMA32 || (select == HC_DMA_ADMA64 && opts_.v4 && !v4_mode()))
		return adma_block(block, len, to_memory);
	if (select) { // ADMA1, and 64-bit ADMA2 where not offered
		adma_fail(ADMA_ST_FDS, false);
		return false;
	}
	if (v4_mode() && adma_addr_hi_) {
		rep_.note("sdhci: SDMA beyond 32 address bits");
		return false;
	}
	if (!dma_reachable(sdma_addr_, len))
		return false;
	if (to_memory)
		bus_.external_write(sdma_addr_, block, len);
	else
		memcpy(block, bus_.ram(sdma_addr_, len), len);
	// Keeps the register at the next byte to move; data_step() tests it against the boundary, and
	// the guest can read it back.
	sdma_addr_ += len;
	return true;
}

// Moves blocks until the data phase ends, waits for the data port, or
// stops at an SDMA boundary.
void Sdhci::data_step()
{
	bool dma = transfer_mode_ & TM_DMA;
	bool adma = dma && (host_ctl_ & HC_DMA_MASK);
	// The three bits give 4096 bytes for 0, doubling up to 524288 for 7.
	uint32_t boundary = 4096u << ((block_size_ >> 12) & 7);
	while (data_active_ && !dma_waiting_ && blocks_left_) {
		uint8_t *block = buffer_.data();
		uint32_t len = uint32_t(buffer_.size());
		if (data_read_) {
			// The guest has not drained the last block yet, and reading another would overwrite
			// it.
			if (!dma && buffer_ready_)
				return;
			sd_card::result r = card_read(block, len);
			if (r != sd_card::result::ok)
				return finish_data(r == sd_card::result::timeout ? ERR_DATA_TIMEOUT
										 : ERR_DATA_CRC);
			if (!dma) {
				buffer_ready_ = true;
				buffer_pos_ = 0;
				raise(INT_DATA_AVAIL);
				return;
			}
			// If data_active_ is already false, the ADMA code has reported its own error, and a
			// second finish_data() would add a false one.
			if (!dma_block(block, true))
				return data_active_ ? finish_data(ERR_DATA_END) : void();
		} else {
			if (!dma) {
				// Only announces the space. The block goes to the card from write32() once the
				// guest has filled it.
				if (!buffer_ready_) {
					buffer_ready_ = true;
					buffer_pos_ = 0;
					raise(INT_SPACE_AVAIL);
				}
				return;
			}
			if (!dma_block(block, false))
				return data_active_ ? finish_data(ERR_DATA_END) : void();
			sd_card::result r = card_write(block, len);
			if (r != sd_card::result::ok)
				return finish_data(r == sd_card::result::timeout ? ERR_DATA_TIMEOUT
										 : ERR_DATA_CRC);
		}
		// Reached by DMA transfers only; for the data port, read32() and write32() do the
		// counting.
		blocks_left_--;
		// Tested after the address has advanced: with a 4096 boundary, a 512-byte block at
		// 0x10000e00 ends at 0x10001000 and pauses there. The last block does not pause, because
		// it completes the transfer instead.
		if (!adma && blocks_left_ && sdma_addr_ % boundary == 0) {
			dma_waiting_ = true;
			raise(INT_DMA);
			return;
		}
	}
	// For ADMA the table must also end here; if it does not, adma_table_done() has already
	// finished the phase with an error.
	if (data_active_ && !blocks_left_ && (!adma || adma_table_done()))
		finish_data(0);
}

// Reads have no side effects except at the data port, where each one consumes buffer bytes.
// Unknown offsets read as 0, and the result is true for every offset.
bool Sdhci::read32(uint32_t offset, uint32_t &value)
{
	switch (offset) {
	case 0x00:
		value = v4_mode() ? arg2_ : sdma_addr_;
		break;
	case 0x04:
		value = uint32_t(block_count_) << 16 | block_size_;
		break;
	case 0x08:
		value = argument_;
		break;
	case 0x0c:
		value = uint32_t(command_) << 16 | transfer_mode_;
		break;
	case 0x10:
	case 0x14:
	case 0x18:
	case 0x1c:
		value = response_[(offset - 0x10) / 4];
		break;
	case 0x20: { // the data port: the standard's bytes, first byte lowest
		value = 0;
		if (!data_active_ || !data_read_ || !buffer_ready_)
			break;
		// A block length that is not a multiple of 4 ends in a word padded with zeros: 6 bytes
		// take two reads, the second carrying 2 of them.
		for (unsigned i = 0; i < 4 && buffer_pos_ < buffer_.size(); i++)
			value |= uint32_t(buffer_[buffer_pos_++]) << (8 * i);
		if (buffer_pos_ >= buffer_.size()) {
			// Must be cleared before data_step(), which returns at once while a block is still
			// marked ready.
			buffer_ready_ = false;
			blocks_left_--;
			if (!blocks_left_)
				finish_data(0);
			else
				data_step();
		}
		break;
	}
	case 0x24:
		value = present_state();
		break;
	case 0x28:
		value = uint32_t(wakeup_ctl_) << 24 | uint32_t(gap_ctl_) << 16 |
			uint32_t(power_ctl_) << 8 | host_ctl_;
		break;
	case 0x2c:
		value = uint32_t(timeout_ctl_) << 16 | clock_ctl_; // reset bits self-clear
		break;
	case 0x30: {
		uint16_t normal = int_status_ & uint16_t(~INT_ERROR);
		if (err_status_)
			normal |= INT_ERROR;
		value = uint32_t(err_status_) << 16 | normal;
		break;
	}
	case 0x34:
		value = uint32_t(err_enable_) << 16 | int_enable_;
		break;
	case 0x38:
		value = uint32_t(err_signal_) << 16 | int_signal_;
		break;
	case 0x3c:
		value = uint32_t(host_ctl2_) << 16;
		break;
	case 0x40:
		value = CAPS | (opts_.v4 ? CAPS_64BIT : 0);
		break;
	case 0x48:
		value = MAX_CURRENT;
		break;
	case 0x54:
		value = adma_error_;
		break;
	case 0x58:
		// In version-4 mode this register also holds the SDMA address, so the read follows the
		// engine selected now.
		value = v4_mode() && !(host_ctl_ & HC_DMA_MASK) ? sdma_addr_ : adma_addr_;
		break;
	case 0x5c:
		value = opts_.v4 ? adma_addr_hi_ : 0;
		break;
	case 0xfc:
		value = uint32_t(opts_.v4 ? VERSION_410 : VERSION) << 16;
		break;
	default:
		value = 0;
		break;
	}
	return true;
}

bool Sdhci::write32(uint32_t offset, uint32_t value)
{
	switch (offset) {
	case 0x00:
		if (v4_mode()) { // argument 2, or the 32-bit block count
			arg2_ = value;
			break;
		}
		sdma_addr_ = value;
		// Writing the address is how the guest resumes a transfer that paused at a boundary; it
		// goes on from the address just written.
		if (dma_waiting_) {
			dma_waiting_ = false;
			data_step();
		}
		break;
	case 0x04:
		block_size_ = uint16_t(value);
		block_count_ = uint16_t(value >> 16);
		break;
	case 0x08:
		argument_ = value;
		break;
	case 0x0c:
		// Stored first, because start_command() reads the mode. The argument, block size and count
		// must already be in their registers when this word is written.
		transfer_mode_ = uint16_t(value);
		start_command(uint16_t(value >> 16));
		break;
	case 0x20: // the data port
		// Words written with no block waiting are dropped.
		if (!data_active_ || data_read_ || !buffer_ready_)
			break;
		for (unsigned i = 0; i < 4 && buffer_pos_ < buffer_.size(); i++)
			buffer_[buffer_pos_++] = uint8_t(value >> (8 * i));
		// The block reaches the card only when its last byte is in. Bytes of the final word beyond
		// the block length are ignored.
		if (buffer_pos_ >= buffer_.size()) {
			buffer_ready_ = false;
			sd_card::result r = card_write(buffer_.data(), uint32_t(buffer_.size()));
			if (r != sd_card::result::ok) {
				finish_data(r == sd_card::result::timeout ? ERR_DATA_TIMEOUT
									  : ERR_DATA_CRC);
				break;
			}
			blocks_left_--;
			if (!blocks_left_)
				finish_data(0);
			else
				data_step();
		}
		break;
	case 0x28:
		// Takes effect at once: data_step() and dma_block() look at the DMA select anew for each
		// use, so a paused transfer would go on with the new one.
		host_ctl_ = uint8_t(value);
		set_power_ctl(uint8_t(value >> 8));
		gap_ctl_ = uint8_t(value >> 16);
		wakeup_ctl_ = uint8_t(value >> 24);
		break;
	case 0x2c: {
		// The stable bit is not writable and follows the enable bit at once: writing 0x0001 reads
		// back as 0x0003, so a guest polling for a stable clock sees it on its first read.
		clock_ctl_ = uint16_t(value) & uint16_t(~CLK_INT_STABLE);
		if (clock_ctl_ & CLK_INT_EN)
			clock_ctl_ |= CLK_INT_STABLE;
		timeout_ctl_ = uint8_t(value >> 16);
		uint8_t what = uint8_t(value >> 24);
		// Done last, so that a full reset also clears the clock and time-out values from this same
		// write.
		if (what)
			reset(what);
		break;
	}
	case 0x30:
		// Writing 1 clears a bit and writing 0 leaves it: 0x0002 acknowledges transfer complete
		// and keeps the rest pending.
		int_status_ &= uint16_t(~value);
		err_status_ &= uint16_t(~(value >> 16));
		update_line();
		break;
	case 0x34:
		int_enable_ = uint16_t(value);
		err_enable_ = uint16_t(value >> 16);
		// Disabling a status bit also drops it if it was already pending.
		int_status_ &= int_enable_;
		err_status_ &= err_enable_;
		sync_card_irq();
		break;
	case 0x38:
		int_signal_ = uint16_t(value);
		err_signal_ = uint16_t(value >> 16);
		update_line();
		break;
	case 0x3c:
		host_ctl2_ = uint16_t(value >> 16);
		break;
	case 0x54:
		adma_error_ = uint8_t(value) & 7;
		break;
	case 0x58:
		adma_addr_ = value;
		if (v4_mode()) { // also the SDMA address
			sdma_addr_ = value;
			// Resumes a paused SDMA transfer, as offset 0x00 does outside version-4 mode. With
			// ADMA selected, the write only sets the address.
			if (dma_waiting_ && !(host_ctl_ & HC_DMA_MASK)) {
				dma_waiting_ = false;
				data_step();
			}
		}
		break;
	case 0x5c:
		if (opts_.v4)
			adma_addr_hi_ = value;
		break;
	default:
		break;
	}
	return true;
}

} // namespace sim
