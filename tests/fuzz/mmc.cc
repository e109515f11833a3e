/*
 * What a card in the SD slot answers at detection: the operating
 * conditions, CID, CSD, SCR, SD status and switch-function status of a
 * memory card, and the CCCR, FBR and tuple chains of an SDIO card. A host
 * over the simulator's cards is registered and its detect work run, so
 * that the card layer identifies the card, sets it up and the block
 * driver attaches; then the host goes, with nothing left behind.
 *
 * The input replaces the cards' answers; a part the input is too short
 * for keeps the card's own:
 *   [0]        the card: bits 0-1 SDHC, SDSC, SDIO, SDIO beside a memory
 *              card; bit 2 a UHS-I card
 *   [1..4]     the ACMD41 answer (the busy bit stays the card's)
 *   [5..20]    CID, [21..36] CSD (the four response words, big-endian)
 *   [37..44]   SCR, [45..108] SD status
 *   [109..172] the switch status of a check, [173..236] of a switch
 *   [237..240] the CMD5 answer (the ready bit stays the card's)
 *   [241..247] CCCR bytes 0x00, 0x01, 0x08, 0x12, 0x14, FBR 0x100, 0x101
 *   [248..249] where function 1's tuples start (16-bit little-endian),
 *              from the common ones at 0x1000
 *   [250..]    function 0's space from 0x1000: the tuple chains; 0xff
 *              after them
 */
#include "../../block/image_disk_fixture.h"
#include "../../drivers/mmc/core/mmc_model_host.h"
#include "../../mm/backing-dev_fixture.h"
#include "idle_clock.h"

extern "C" int mmc_core_setup(void);
extern "C" int mmcblk_setup(void);

namespace
{

constexpr size_t KIND = 0, OCR = 1, CID = 5, CSD = 21, SCR = 37, SSR = 45, CHECK = 109,
		 SWITCH = 173, R4 = 237, CCCR = 241, FUNC_CIS = 248, CIS = 250;
constexpr u32 CIS_BASE = 0x1000;

struct mmc_fuzz {
	mmc_model_ctrl mc;
	const u8 *data;
	size_t size;
	bool app = false; /* the last command was CMD55 */

	bool has(size_t at, size_t n) const { return size >= at + n; }
	u32 word(size_t at) const
	{
		return u32(data[at]) << 24 | u32(data[at + 1]) << 16 | u32(data[at + 2]) << 8 |
		       data[at + 3];
	}
};

mmc_fuzz *fuzz;

void replace_words(u32 *resp, size_t at)
{
	if (fuzz->has(at, 16))
		for (int i = 0; i < 4; i++)
			resp[i] = fuzz->word(at + 4 * size_t(i));
}

/* Function 0's byte at addr as the input gives it, when it does. */
bool fn0_byte(u32 addr, u8 *v)
{
	static constexpr u32 cccr[] = {0x00, 0x01, 0x08, 0x12, 0x14, 0x100, 0x101};
	for (size_t i = 0; i < 7; i++)
		if (addr == cccr[i] && fuzz->has(CCCR + i, 1)) {
			*v = fuzz->data[CCCR + i];
			return true;
		}
	if (addr >= 0x109 && addr <= 0x10b && fuzz->has(FUNC_CIS, 2)) {
		u32 ptr = CIS_BASE + (fuzz->data[FUNC_CIS] | u32(fuzz->data[FUNC_CIS + 1]) << 8);
		*v = u8(ptr >> (8 * (addr - 0x109)));
		return true;
	}
	if (addr >= CIS_BASE && fuzz->has(CIS, 0) && fuzz->size > CIS) {
		size_t at = CIS + (addr - CIS_BASE);
		*v = at < fuzz->size ? fuzz->data[at] : 0xff;
		return true;
	}
	return false;
}

void replace_data(mmc_data_xfer *data, size_t at, size_t n)
{
	if (!fuzz->has(at, n) || data->error || data->blksz * data->blocks < n)
		return;
	size_t done = 0;
	for (scatterlist *sg = data->sg; sg && done < n; sg = sg_next_entry(sg)) {
		size_t k = n - done < sg->length ? n - done : sg->length;
		memcpy(static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset,
		       fuzz->data + at + done, k);
		done += k;
	}
}

/* The card answered cmd: what the input says instead. */
void replace(mmc_cmd *cmd, mmc_data_xfer *data)
{
	bool app = fuzz->app;
	fuzz->app = cmd->opcode == 55 && !cmd->error;
	if (cmd->error)
		return;
	switch (cmd->opcode) {
	case 41:
		if (app && fuzz->has(OCR, 4))
			cmd->resp[0] = (cmd->resp[0] & 0x80000000) | (fuzz->word(OCR) & 0x7fffffff);
		break;
	case 5:
		if (fuzz->has(R4, 4))
			cmd->resp[0] = (cmd->resp[0] & 0x80000000) | (fuzz->word(R4) & 0x7fffffff);
		break;
	case 2:
	case 10:
		replace_words(cmd->resp, CID);
		break;
	case 9:
		replace_words(cmd->resp, CSD);
		break;
	case 51:
		if (app && data)
			replace_data(data, SCR, 8);
		break;
	case 13:
		if (app && data)
			replace_data(data, SSR, 64);
		break;
	case 6:
		if (!app && data)
			replace_data(data, cmd->arg >> 31 ? SWITCH : CHECK, 64);
		break;
	case 52: {
		u8 v;
		bool read = !(cmd->arg >> 31), fn0 = ((cmd->arg >> 28) & 7) == 0;
		if (read && fn0 && fn0_byte((cmd->arg >> 9) & 0x1ffff, &v))
			cmd->resp[0] = (cmd->resp[0] & ~0xffu) | v;
		break;
	}
	default:
		break;
	}
}

void fuzz_request(mmc_host *host, mmc_req *req)
{
	mmc_model_run(mmc_model_of(host), req);
	if (req->sbc)
		replace(req->sbc, nullptr);
	if (req->cmd)
		replace(req->cmd, req->data);
	mmc_req_done(host, req);
}

constexpr mmc_host_operations fuzz_ops = [] {
	mmc_host_operations o = mmc_model_ops;
	o.request = fuzz_request;
	return o;
}();

void world_start()
{
	image_disk::ram_once();
	bdi_class_ready();
	block_layer_start_once();
	image_disk::page_cache_once();
	if (block_class_register() || mmc_core_setup() || mmcblk_setup())
		__builtin_trap();
}

void run(const u8 *data, size_t size)
{
	u8 kind = size ? data[KIND] : 0;
	/* Small images: a card is as large as its CSD says; reads past the image fail. */
	sim::sd_card card(2u << 20, (kind & 3) == 1 ? sim::sd_card::variant::sdsc
						    : sim::sd_card::variant::sdhc);
	sim::sdio_card io;
	card.uhs = kind & 4;
	if (kind & 4)
		io.enable_uhs();
	mmc_fuzz f{};
	f.data = data;
	f.size = size;
	bool sdio = kind & 2;
	if (!sdio || (kind & 3) == 3)
		f.mc.card = &card;
	if (sdio) {
		f.mc.io = &io;
		io.memory_present = (kind & 3) == 3;
	}
	fuzz = &f;
	mmc_host *host = mmc_host_create(sizeof(mmc_model_ctrl *), nullptr);
	if (!host)
		return;
	*static_cast<mmc_model_ctrl **>(mmc_host_private(host)) = &f.mc;
	host->ops = &fuzz_ops;
	host->f_min = 400000;
	host->f_max = 50000000;
	host->ocr_avail = 0x00ff8000;
	host->caps |= MMC_CAP_4_BIT_DATA | MMC_CAP_SD_HIGHSPEED | MMC_CAP_CMD23;
	if (kind & 4)
		host->caps |= MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_DDR50;
	host->caps2 |= MMC_CAP2_SDIO_IRQ_NOTHREAD;
	host->max_blk_size = 512;
	host->max_blk_count = 128;
	host->max_req_size = 128 * 512;
	host->max_seg_size = 128 * 512;
	host->max_segs = 32;
	/* The detect work the registration queues finds the card; a second later it goes. */
	if (mmc_host_register(host) == 0) {
		idle_clock_settle(1000);
		card.removed = true;
		mmc_host_unregister(host);
	}
	mmc_host_destroy(host);
	idle_clock_settle(1000);
	fuzz = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	return idle_clock_input(size, 8192, nullptr, world_start, [&] { run(data, size); });
}
