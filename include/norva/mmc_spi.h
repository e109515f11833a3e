/*
 * The MMC/SD host over SPI ("mmc_spi"): a card wired to an SPI bus, used in
 * the cards' SPI mode. The slot data is what the creator of the SPI device
 * attaches to it (platform data), or what the device tree gives; the host
 * state lives in the private area of the mmc_host.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/interrupt.h>
#include <norva/mmc.h>
#include <norva/spi.h>
#include <norva/types.h>

/* What the board says of the slot. */
struct mmc_spi_slot_data {
	int (*init)(device *dev, irq_handler_t detect, void *mmc);
	void (*exit)(device *dev, void *mmc);
	u32 caps, caps2;
	u16 detect_delay;  /* ms */
	u16 powerup_msecs; /* ms */
	u32 ocr_mask;
	void (*setpower)(device *dev, unsigned vdd);
};

/* The device-tree variant: the slot data and its card-detect interrupt. */
struct mmc_spi_of_slot_data {
	mmc_spi_slot_data pdata;
	int detect_irq;
};

/* The scratch area: the status bytes, the data token and the data's CRC. */
struct mmc_spi_scratch {
	u8 status[29];
	u8 data_token;
	be16 crc_val;
};
static_assert(sizeof(mmc_spi_scratch) == 32);
static_assert(offsetof(mmc_spi_scratch, data_token) == 29);
static_assert(offsetof(mmc_spi_scratch, crc_val) == 30);

struct mmc_spi_host_state {
	mmc_host *mmc;
	spi_device *spi;
	u8 power_mode;
	u16 powerup_msecs;
	mmc_spi_slot_data *pdata;
	/* The command transfer and its batch. */
	spi_transfer t;
	spi_transfer_batch m;
	/* The data phase: token, block, CRC and early status in one batch. */
	spi_transfer token, t_data, crc, early_status;
	spi_transfer_batch m_data;
	/* The read-back batch: ones out, status bytes in. */
	spi_transfer status;
	spi_transfer_batch readback;
	mmc_spi_scratch *data;
	u8 *ones;
};

extern "C" {
[[nodiscard]] int mmc_spi_bind(spi_device *spi);
void mmc_spi_unbind(spi_device *spi);
void mmc_spi_request_run(mmc_host *mmc, mmc_req *mrq);
void mmc_spi_bus_settings_apply(mmc_host *mmc, mmc_bus_settings *ios);
[[nodiscard]] int mmc_spi_cmd_exchange(mmc_spi_host_state *host, mmc_req *mrq, mmc_cmd *cmd,
				       bool cs_on);
[[nodiscard]] int mmc_spi_read_raw(mmc_spi_host_state *host, unsigned len);
[[nodiscard]] int mmc_spi_skip_bytes(mmc_spi_host_state *host, unsigned long timeout, unsigned n,
				     u8 byte);
[[nodiscard]] int mmc_spi_wait_not_busy(mmc_spi_host_state *host, unsigned long timeout);
mmc_spi_slot_data *mmc_spi_slot_data_get(spi_device *spi);
void mmc_spi_slot_data_release(spi_device *spi);
irqreturn_t mmc_spi_slot_detect_irq(int irq, void *mmc);

/* Binding's first steps, without the host's registration (host tests start here). */
mmc_host *mmc_spi_host_make(spi_device *spi);
void mmc_spi_host_unmake(mmc_host *mmc);
int mmc_spi_init(void);
}
