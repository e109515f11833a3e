/*
 * The fault settings of the network test image's device pairs, as user
 * programs set and read them. SIOCDEVPRIVATE on one end, with the
 * request's data pointer at a tpair_faults record, sets what happens to
 * the frames that end sends: some are lost, some arrive twice, all may be
 * held for a delay, and some are held longer so that later frames pass
 * them. SIOCDEVPRIVATE + 1 reads the settings back with the counts of what
 * was done since they were set. Every random choice comes from a
 * generator started from the record's seed, so a run is the same each
 * time. Plain types only: the kernel's test equipment and the user
 * programs share this record.
 */
#pragma once

/*
 * One kind of fault. A frame is chosen when it is the every-th frame the
 * end sent (counting from 1 since the settings were set), or by a draw of
 * rate_ppm in a million; at most limit frames are chosen (0: no limit).
 * A rule with neither a rate nor a period chooses nothing.
 */
struct tpair_fault_rule {
	unsigned rate_ppm;
	unsigned every;
	unsigned limit;
};

struct tpair_faults {
	unsigned seed;
	unsigned delay_us;   /* every frame arrives this long after it was sent */
	unsigned reorder_us; /* a reordered frame this much later still (not 0 when reordering) */
	tpair_fault_rule loss, duplicate, reorder;
	/* What was done since the settings were set (read back; ignored when setting). */
	unsigned sent, lost, duplicated, reordered, overflowed;
};
static_assert(sizeof(tpair_faults) == 17 * 4);

constexpr unsigned TPAIR_SET_FAULTS = 0x89f0, TPAIR_GET_FAULTS = 0x89f1;
/* Rates are parts per million; the delays at most a second. */
constexpr unsigned TPAIR_RATE_MAX = 1000000, TPAIR_DELAY_MAX_US = 1000000;
/* The most frames one end holds back; a frame beyond them is dropped (overflowed). */
constexpr unsigned TPAIR_HELD_MAX = 1024;
