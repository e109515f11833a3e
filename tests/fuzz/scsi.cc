/*
 * What a SCSI disk answers, as the bus scan and the disk driver read it:
 * INQUIRY and its VPD pages, REPORT LUNS, READ CAPACITY (10) and (16),
 * MODE SENSE, and the sense data of every command that fails. A host of
 * one target is registered and scanned, so that its units are added and
 * the disk driver binds and reads the partition table; then the host
 * goes, with nothing left behind.
 *
 * The input: a byte of the unit's shape, then records that replace the
 * unit's answer to one command: [operation][qualifier][status][host
 * status][sense length][data length, 16-bit little-endian][sense][data].
 * The qualifier is the VPD page of an INQUIRY (0xff for the standard
 * data), the service action of SERVICE ACTION IN and PERSISTENT RESERVE
 * IN, the operation asked about by MAINTENANCE IN, the page of MODE
 * SENSE, else 0. A command's records answer it in turn, the last for
 * good; commands without one go to the simulator's scripted unit.
 */
#include <map>
#include <vector>

#include "../../block/blk_mq_test_fixture.h"
#include "../../drivers/scsi/scsi_fake_host.h"
#include "../../drivers/scsi/scsi_test_fixture.h"
#include "idle_clock.h"

namespace
{

struct answer {
	u8 status, host, sense_len;
	const u8 *sense, *data;
	size_t len;
};

struct scsi_script {
	sim::scsi_target unit;
	std::map<u16, std::vector<answer>> answers;
	std::map<u16, size_t> used;
};

scsi_script *script;
scsi_host *fuzz_host;

u8 qualifier(const u8 *cdb)
{
	switch (cdb[0]) {
	case 0x12: /* INQUIRY */
		return cdb[1] & 1 ? cdb[2] : 0xff;
	case 0x9e: /* SERVICE ACTION IN (16) */
	case 0x5e: /* PERSISTENT RESERVE IN */
		return cdb[1] & 0x1f;
	case 0xa3: /* MAINTENANCE IN: REPORT SUPPORTED OPERATION CODES */
		return cdb[3];
	case 0x1a: /* MODE SENSE (6) and (10) */
	case 0x5a:
		return cdb[2] & 0x3f;
	default:
		return 0;
	}
}

int queuecommand(scsi_host *, scsi_command *cmd)
{
	if (cmd->device->id != 0) {
		cmd->result = int(unsigned(hs_no_connect) << 16);
		scsi_command_done(cmd);
		return 0;
	}
	u16 key = u16(cmd->cmnd[0] << 8 | qualifier(cmd->cmnd));
	auto it = script->answers.find(key);
	if (it == script->answers.end()) {
		fake_host_run(cmd, &script->unit);
		return 0;
	}
	size_t &turn = script->used[key];
	const answer &a = it->second[turn < it->second.size() ? turn : it->second.size() - 1];
	turn++;
	/* As the host's DMA would, by the linear map (buffers may be kmalloc's). */
	size_t copied = 0;
	for (unsigned i = 0; cmd->sc_data_direction == DMA_FROM_DEVICE && i < cmd->sdb.nents; i++) {
		scatterlist *sg = &cmd->sdb.table[i];
		size_t n = a.len - copied < sg->length ? a.len - copied : sg->length;
		memcpy(static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset, a.data + copied,
		       n);
		copied += n;
	}
	cmd->resid_len = cmd->sdb.length - unsigned(copied);
	cmd->result = int(unsigned(a.host) << 16 | a.status);
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	memcpy(cmd->sense_buffer, a.sense,
	       a.sense_len < SCSI_SENSE_BUFFERSIZE ? a.sense_len : SCSI_SENSE_BUFFERSIZE);
	scsi_command_done(cmd);
	return 0;
}

/* The error handler's thread, which host builds leave to their tests. */
void error_handler()
{
	scsi_host *host = fuzz_host;
	if (!host || !scsi_eh_thread_has_work(host))
		return;
	bool resume = !host->eh_noresume;
	if (!resume || scsi_host_pm_get(host) >= 0) {
		scsi_eh_run(host);
		if (resume)
			scsi_host_pm_put(host);
	}
}

constexpr scsi_host_type fuzz_template = fake_host_template(queuecommand, "fuzzscsi", 4, 2);

void world_start()
{
	static fake_ram ram;
	ram.begin(MultiQueueTest::RAM_PAGES);
	memory_core_set_up();
	block_layer_start_once();
	scsi_start_up_once();
}

/* The unit the records start from, as the first byte shapes it. */
void shape(sim::scsi_target &u, u8 bits)
{
	u.keep_cdbs = false;
	u.resize(2048, bits & 0x10 ? 4096 : 512);
	u.thin = bits & 0x01;
	u.max_unmap_blocks = u.thin ? 1024 : 0;
	u.max_unmap_descriptors = u.thin ? 8 : 0;
	u.provisioning_bits = u.thin ? 0xe0 : 0;
	u.removable = bits & 0x02;
	u.rotating = bits & 0x04;
	u.no_read_capacity_16 = bits & 0x08;
	u.permanent_streams = bits & 0x20 ? 2 : 0;
	u.rscs = bits & 0x20;
	u.write_protect = bits & 0x40;
	u.write_cache = !(bits & 0x80);
}

void run(const u8 *data, size_t size)
{
	scsi_script s;
	shape(s.unit, size ? data[0] : 0);
	for (size_t at = 1; at + 7 <= size;) {
		answer a = {data[at + 2], data[at + 3], data[at + 4], nullptr, nullptr, 0};
		u16 key = u16(data[at] << 8 | data[at + 1]);
		size_t len = size_t(data[at + 5] | data[at + 6] << 8);
		at += 7;
		a.sense_len = u8(a.sense_len < size - at ? a.sense_len : size - at);
		a.sense = data + at;
		at += a.sense_len;
		a.len = len < size - at ? len : size - at;
		a.data = data + at;
		at += a.len;
		s.answers[key].push_back(a);
	}
	script = &s;
	scsi_host *host = scsi_host_create(&fuzz_template, 0);
	if (!host)
		return;
	fuzz_host = host;
	host->max_id = 1;
	host->max_lun = 4;
	if (scsi_host_register(host, nullptr, nullptr) == 0) {
		scsi_host_scan_run(host);
		idle_clock_settle(1000);
		scsi_host_unregister(host);
	}
	fuzz_host = nullptr;
	scsi_host_put(host);
	idle_clock_settle(1000);
	script = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	return idle_clock_input(size, 16384, error_handler, world_start, [&] { run(data, size); });
}
