/*
 * Bus scanning rules: the range a scan may cover, the INQUIRY response
 * length and text cleaning, the sequential LUN limit, and the REPORT LUNS
 * decision and buffer sizing. The length a device reports for its LUN list
 * is trusted for one re-read only, and never beyond a fixed cap, so that a
 * device can neither make the scanner allocate without bound nor loop.
 */
#include <norva/errno.h>
#include <norva/scsi.h>

#include "scsi_internal.h"

extern "C" {

u64 scsi_max_luns = 512;
unsigned scsi_inq_timeout = 20;
char scsi_scan_type[7] = "sync";

u32 scsi_report_luns_next_length(u32 list_length, u32 buffer_length, unsigned reads)
{
	u64 want = u64(list_length) + 8;
	if (want <= buffer_length || reads >= 2 || buffer_length >= SCSI_REPORT_LUNS_MAX_BYTES)
		return 0;
	return want > SCSI_REPORT_LUNS_MAX_BYTES ? SCSI_REPORT_LUNS_MAX_BYTES : u32(want);
}

unsigned scsi_inquiry_response_length(const u8 *inq, unsigned first_len)
{
	unsigned len = inq[4] + 5u;
	return len > 255 ? first_len : len;
}

void scsi_inquiry_string_clean(char *s, unsigned len)
{
	bool terminated = false;
	for (unsigned i = 0; i < len; i++) {
		if (!s[i])
			terminated = true;
		if (terminated || u8(s[i]) < 32 || u8(s[i]) > 126)
			s[i] = ' ';
	}
}

unsigned scsi_sequential_lun_limit(u64 flags, u64 host_max_lun, u64 max_luns_param,
				   int target_level, bool *sparse)
{
	u64 limit = max_luns_param < host_max_lun ? max_luns_param : host_max_lun;
	*sparse = false;
	if (flags & BLIST_SPARSELUN) {
		limit = host_max_lun;
		*sparse = true;
	}
	if (flags & BLIST_FORCELUN)
		limit = host_max_lun;
	if ((flags & BLIST_MAX5LUN) && limit > 5)
		limit = 5;
	u64 cap = (target_level < 4 && !(flags & BLIST_LARGELUN)) ? 8 : 256;
	if (limit > cap)
		limit = cap;
	return unsigned(limit);
}

int scsi_report_luns_decision(u64 flags, int target_level, u64 host_max_lun)
{
	if (flags & BLIST_NOREPORTLUN)
		return 1;
	if (target_level == 1 || target_level == 2)
		return 1;
	if ((target_level == 0 || target_level == 3) &&
	    !((flags & BLIST_REPORTLUN2) && host_max_lun > 8))
		return 1;
	if (flags & BLIST_NOLUN)
		return 0;
	return -1;
}

int scsi_scan_host_range(scsi_host *host, unsigned channel, unsigned id, u64 lun, int)
{
	if ((channel != SCAN_WILD_CARD && channel > host->max_channel) ||
	    (id != SCAN_WILD_CARD && id >= host->max_id) ||
	    (lun != SCAN_WILD_CARD_LUN && lun >= host->max_lun))
		return -EINVAL;
	/* Probing needs the command path on the host's queues, which no host
	 * driver of this kernel provides yet. */
	return -ENODEV;
}

} // extern "C"
