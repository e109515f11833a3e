/*
 * The commands the detect work sends before any card kind is known: CMD0
 * (go idle), the SD interface condition (CMD8 with its echo check), the
 * OCR read of SPI hosts (CMD58) and the SDIO reset through the abort
 * register (CMD52).
 */
#include <norva/errno.h>
#include <norva/mmc.h>

namespace
{

constexpr u32 MMC_GO_IDLE_STATE = 0, MMC_SELECT_CARD = 7, SD_SEND_IF_COND = 8, SD_IO_RW_DIRECT = 52,
	      MMC_SPI_READ_OCR = 58, MMC_SPI_CRC_ON_OFF = 59;
constexpr u32 IF_COND_PATTERN = 0xaa;
constexpr u32 SDIO_CCCR_ABORT = 0x06;
constexpr u32 R5_FLAGS = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE; /* as R1 */
constexpr u32 R5_ERROR = 1u << 11, R5_FUNCTION_NUMBER = 1u << 9, R5_OUT_OF_RANGE = 1u << 8;

} // namespace

extern "C" {

/* One CMD52: a byte of a function's register space read or written. */
int mmc_io_rw_direct(mmc_host *host, bool write, unsigned fn, u32 addr, u8 in, u8 *out)
{
	if (fn > 7 || addr > 0x1ffff)
		return -EINVAL;
	mmc_cmd cmd = {};
	cmd.opcode = SD_IO_RW_DIRECT;
	cmd.arg =
	    (write ? 1u << 31 : 0) | (fn << 28) | (write && out ? 1u << 27 : 0) | (addr << 9) | in;
	cmd.flags = mmc_host_is_spi(host) ? (MMC_SPI_S1 | MMC_SPI_S2 | MMC_CMD_AC)
					  : (R5_FLAGS | MMC_CMD_AC);
	int err = mmc_cmd_run(host, &cmd, 0);
	if (err)
		return err;
	if (!mmc_host_is_spi(host)) {
		if (cmd.resp[0] & R5_ERROR)
			return -EIO;
		if (cmd.resp[0] & R5_FUNCTION_NUMBER)
			return -EINVAL;
		if (cmd.resp[0] & R5_OUT_OF_RANGE)
			return -ERANGE;
	}
	if (out)
		*out = u8(mmc_host_is_spi(host) ? cmd.resp[0] >> 8 : cmd.resp[0]);
	return 0;
}

int mmc_cmd_go_idle(mmc_host *host)
{
	bool spi = mmc_host_is_spi(host);
	if (!spi) {
		mmc_bus_set_chip_select(host, MMC_CS_HIGH);
		mmc_wait_ms(1);
	}
	mmc_cmd cmd = {};
	cmd.opcode = MMC_GO_IDLE_STATE;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_NONE | MMC_CMD_BC;
	int err = mmc_cmd_run(host, &cmd, 0);
	mmc_wait_ms(1);
	if (!spi) {
		mmc_bus_set_chip_select(host, MMC_CS_DONTCARE);
		mmc_wait_ms(1);
	}
	host->use_spi_crc = false;
	return err;
}

int mmc_cmd_deselect_all(mmc_host *host)
{
	mmc_cmd cmd = {};
	cmd.opcode = MMC_SELECT_CARD;
	cmd.flags = MMC_RSP_NONE | MMC_CMD_AC;
	return mmc_cmd_run(host, &cmd, 3);
}

int mmc_cmd_spi_read_ocr(mmc_host *host, bool high_capacity, u32 *ocr)
{
	mmc_cmd cmd = {};
	cmd.opcode = MMC_SPI_READ_OCR;
	cmd.arg = high_capacity ? 1u << 30 : 0;
	cmd.flags = MMC_RSP_SPI_R3;
	int err = mmc_cmd_run(host, &cmd, 0);
	if (!err)
		*ocr = cmd.resp[1];
	return err;
}

int mmc_cmd_spi_crc(mmc_host *host, bool on)
{
	mmc_cmd cmd = {};
	cmd.opcode = MMC_SPI_CRC_ON_OFF;
	cmd.arg = on ? 1 : 0;
	cmd.flags = MMC_RSP_SPI_R1;
	int err = mmc_cmd_run(host, &cmd, 0);
	if (!err)
		host->use_spi_crc = on;
	return err;
}

int sd_if_cond_send(mmc_host *host, u32 ocr, u32 pcie_bits, u32 *resp0)
{
	mmc_cmd cmd = {};
	/* The voltage-supplied field: 1 for 2.7-3.6 V, with the check pattern. */
	cmd.arg = ((ocr & 0xff8000) ? 1u << 8 : 0) | (pcie_bits << 8) | IF_COND_PATTERN;
	cmd.opcode = SD_SEND_IF_COND;
	cmd.flags = MMC_RSP_SPI_R1 | MMC_SPI_B4 | MMC_RSP_R1 | MMC_CMD_BCR;
	int err = mmc_cmd_run(host, &cmd, 0);
	if (err)
		return err;
	u32 echo = mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0];
	if ((echo & 0xff) != IF_COND_PATTERN)
		return -EIO;
	if (resp0)
		*resp0 = cmd.resp[0];
	return 0;
}

int sd_if_cond_check(mmc_host *host, u32 ocr)
{
	return sd_if_cond_send(host, ocr, 0, nullptr);
}

int sdio_io_reset(mmc_host *host)
{
	u8 abort = 0;
	int err = mmc_io_rw_direct(host, false, 0, SDIO_CCCR_ABORT, 0, &abort);
	abort = err ? 0x08 : u8(abort | 0x08);
	return mmc_io_rw_direct(host, true, 0, SDIO_CCCR_ABORT, abort, nullptr);
}

} // extern "C"
