/*
 * The texts written to SCSI attribute files: a state name with its line
 * feed, and the host's "scan" triple of channel, id and LUN, each a
 * whole number or "-" for every one.
 */
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/scanf.h>
#include <norva/scsi.h>
#include <norva/string.h>

namespace
{

/* "-" or a whole number (base prefix allowed, nothing after it). */
int scan_word(const char *w, u64 wild, u64 *out)
{
	if (!strcmp(w, "-")) {
		*out = wild;
		return 0;
	}
	char *end = nullptr;
	u64 v = simple_strtoull(w, &end, 0);
	if (end == w || *end)
		return -EINVAL;
	*out = v;
	return 0;
}

} // namespace

extern "C" {

int scsi_state_from_text(const char *text, bool device)
{
	int last = device ? int(SDEV_CREATED_BLOCK) : int(SHOST_DEL_RECOVERY);
	for (int state = 1; state <= last; state++) {
		const char *name =
		    device ? scsi_device_state_name(state) : scsi_host_state_name(state);
		size_t n = strlen(name);
		if (!strncmp(text, name, n) && text[n] == '\n' && !text[n + 1])
			return state;
	}
	return -EINVAL;
}

int scsi_scan_text_parse(const char *text, unsigned *channel, unsigned *id, u64 *lun)
{
	char s1[15], s2[15], s3[17], junk;
	if (sscanf(text, "%10s %10s %16s %c", s1, s2, s3, &junk) != 3)
		return -EINVAL;
	u64 c, i;
	if (scan_word(s1, SCAN_WILD_CARD, &c) || scan_word(s2, SCAN_WILD_CARD, &i) ||
	    scan_word(s3, SCAN_WILD_CARD_LUN, lun))
		return -EINVAL;
	*channel = unsigned(c);
	*id = unsigned(i);
	return 0;
}

} // extern "C"
