/*
 * A host driver for the host tests and the benchmark: its template, and a
 * command run on a scripted target and completed at once, as a host
 * driver's completion would.
 */
#pragma once

#include <cstring>

#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/scsi.h>

#include "../../sim/devices/scsi_target.h"

constexpr scsi_host_type fake_host_template(int (*queuecommand)(scsi_host *, scsi_command *),
					    const char *name, int can_queue, s16 cmd_per_lun)
{
	scsi_host_type t = {};
	t.queuecommand = queuecommand;
	t.name = name;
	t.proc_name = name;
	t.can_queue = can_queue;
	t.this_id = -1;
	t.sg_tablesize = 32;
	t.cmd_per_lun = cmd_per_lun;
	return t;
}

/* Ends the command with the unit's answer: residue, status and sense. */
inline void fake_host_finish(scsi_command *cmd, sim::scsi_target *unit, const sim::scsi_answer &a)
{
	cmd->resid_len = a.residue;
	cmd->result = a.status;
	if (a.status == SAM_STAT_CHECK_CONDITION)
		memcpy(cmd->sense_buffer, unit->sense, unit->sense_len);
	unit->sense_len = 0;
	scsi_command_done(cmd);
}

/* Runs the command's scatter list straight on the unit and ends it. */
inline void fake_host_run(scsi_command *cmd, sim::scsi_target *unit)
{
	sim::scsi_target::segment segs[32];
	unsigned n = 0;
	for (unsigned i = 0; i < cmd->sdb.nents && n < 32; i++, n++) {
		scatterlist *sg = &cmd->sdb.table[i];
		segs[n] = {static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset, sg->length};
	}
	fake_host_finish(cmd, unit,
			 unit->execute_segments(cmd->cmnd, cmd->cmd_len, segs, n,
						cmd->sc_data_direction == DMA_TO_DEVICE));
}
