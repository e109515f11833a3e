/*
 * A scripted SCSI logical unit over memory, written from the published
 * primary and block command sets: INQUIRY with its VPD pages, TEST UNIT
 * READY, REQUEST SENSE, READ CAPACITY (10) and (16), MODE SENSE (6) and
 * (10), MODE SELECT, READ and WRITE (6, 10, 16), SYNCHRONIZE CACHE,
 * PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT, REPORT LUNS, WRITE SAME,
 * UNMAP (also WRITE SAME's) for a thinly provisioned unit, and PERSISTENT
 * RESERVE IN and OUT as seen from one initiator; any other
 * operation is an illegal request. A script makes it misbehave: pending
 * unit attentions, a not-ready period, a medium error at a block, commands
 * that never answer, busy and queue-full answers, no READ CAPACITY (16),
 * odd block sizes and huge capacities, an absent medium. Host tests drive it through a fake
 * host; the simulator's stick can wrap it in a transport.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim
{

struct scsi_sense_code {
	uint8_t key, asc, ascq;
};

/* What the unit answered. */
struct scsi_answer {
	uint8_t status = 0;     /* SCSI status byte */
	bool no_answer = false; /* the command never completes */
	uint32_t residue = 0;   /* bytes of the data phase not transferred */
};

struct scsi_target {
	/* The medium: blocks of block_size bytes (a memory image). */
	uint32_t block_size = 512;
	uint64_t blocks = 0;
	std::vector<uint8_t> medium;
	/* Identity. */
	uint8_t peripheral = 0x00; /* qualifier << 5 | type */
	uint8_t version = 6;       /* SPC-4 */
	bool removable = false;
	std::string vendor = "NORVA", product = "SCRIPTED DISK", revision = "0001";
	std::string serial = "SN0001";
	std::vector<uint64_t> luns = {0};
	bool write_protect = false;
	bool write_cache = true;
	bool rotating = false;
	/* Block Limits: transfer sizes in blocks. */
	uint16_t min_xfer_blocks = 0;
	uint32_t max_xfer_blocks = 0xffff, opt_xfer_blocks = 0;
	/* Thin provisioning: READ CAPACITY(16)'s LBPME, the UNMAP limits and the
	 * provisioning page's UNMAP and WRITE SAME bits. */
	bool thin = false;
	uint32_t max_unmap_blocks = 0, max_unmap_descriptors = 0;
	uint8_t provisioning_bits = 0; /* byte 5 of page 0xb2 */
	bool refuse_write_same = false;
	unsigned protection = 0; /* formatted with protection information of this type (1-8) */
	/*
	 * Write streams: so many permanent ones, listed as enabled in the I/O
	 * advice hints grouping mode page (one more, not enabled, after them)
	 * and reported by GET STREAM STATUS; rscs sets the Block Limits
	 * Extension page's RSCS bit (the page is offered only then).
	 */
	unsigned permanent_streams = 0;
	bool rscs = false;

	/* The script. */
	std::deque<scsi_sense_code> unit_attentions; /* each answers one command */
	unsigned not_ready_commands = 0;             /* NOT READY 04/01 for so many */
	int64_t medium_error_lba = -1;               /* MEDIUM ERROR 11/00 there */
	unsigned never_answer = 0;                   /* commands that never complete */
	unsigned busy = 0, queue_full = 0;           /* BUSY, TASK SET FULL answers */
	bool no_read_capacity_16 = false;
	bool no_medium = false;           /* NOT READY 3a/00 to medium commands */
	int64_t capacity_block_size = -1; /* what READ CAPACITY reports, when not block_size */
	uint32_t inquiry_extra = 0;       /* additional INQUIRY bytes beyond 36 */
	unsigned vpd_page0_extra = 0;     /* vendor page codes listed in VPD page 0 */

	/* Persistent reservations: this initiator's key (0: not registered),
	 * other initiators' keys (set by a script), the held reservation. */
	uint64_t pr_own_key = 0;
	std::vector<uint64_t> pr_other_keys;
	uint32_t pr_generation = 0;
	bool pr_reserved = false, pr_reserved_by_us = false;
	uint64_t pr_holder_key = 0;
	uint8_t pr_type = 0;

	/* What happened (every CDB, unless keep_cdbs is off). */
	bool keep_cdbs = true;
	std::vector<std::vector<uint8_t>> cdbs;
	uint8_t sense[96] = {};
	unsigned sense_len = 0;
	bool locked = false, started = true;

	void resize(uint64_t count, uint32_t size)
	{
		blocks = count;
		block_size = size;
		medium.assign(size_t(count * size < (64u << 20) ? count * size : 0), 0);
	}

	/* Runs one command. data_in/in_len: the host's buffer for data from the
	 * unit; data_out/out_len: data to the unit. */
	scsi_answer execute(const uint8_t *cdb, unsigned cdb_len, uint8_t *data_in, unsigned in_len,
			    const uint8_t *data_out, unsigned out_len);

	/* The same over a list of buffers (the host's scatter list). */
	struct segment {
		uint8_t *data;
		uint32_t len;
	};
	scsi_answer execute_segments(const uint8_t *cdb, unsigned cdb_len, const segment *segs,
				     unsigned count, bool to_device);

private:
	uint32_t reported_block_size() const
	{
		return capacity_block_size >= 0 ? uint32_t(capacity_block_size) : block_size;
	}
	scsi_answer check(uint8_t key, uint8_t asc, uint8_t ascq, int64_t info = -1);
	scsi_answer give(uint8_t *data_in, unsigned in_len, const uint8_t *src, unsigned len);
	scsi_answer inquiry(const uint8_t *cdb, uint8_t *data_in, unsigned in_len);
	scsi_answer rw(bool write, uint64_t lba, uint32_t count, uint8_t *data_in, unsigned in_len,
		       const uint8_t *data_out, unsigned out_len);
	scsi_answer mode_sense(const uint8_t *cdb, bool ten, uint8_t *data_in, unsigned in_len);
	bool zero_blocks(uint64_t lba, uint32_t count);
	scsi_answer reserve_in(const uint8_t *cdb, uint8_t *data_in, unsigned in_len);
	scsi_answer reserve_out(const uint8_t *cdb, const uint8_t *data_out, unsigned out_len);
};

} // namespace sim
