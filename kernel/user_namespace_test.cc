/* Id-map lookups: inline extents in written order, sorted copies past five. */
#include <norva/uidgid.h>

#include <gtest/gtest.h>

namespace
{

TEST(IdMap, InlineAndSortedLookupsAgree)
{
	/* Six one-to-ten extents: first 10k maps to 1000 + 100k, written out of order. */
	id_map_extent written[6];
	for (u32 k = 0; k < 6; k++) {
		u32 j = (k * 5) % 6;
		written[k] = {10 * j, 1000 + 100 * j, 10};
	}
	id_map_extent fwd[6], rev[6];
	memcpy(fwd, written, sizeof(fwd));
	memcpy(rev, written, sizeof(rev));
	qsort(fwd, 6, sizeof(id_map_extent), idmap_extent_by_first);
	qsort(rev, 6, sizeof(id_map_extent), idmap_extent_by_lower);
	id_map big = {};
	big.forward = fwd;
	big.reverse = rev;
	big.nr_extents = 6;
	id_map small = {};
	memcpy(small.extent, written, sizeof(small.extent));
	small.nr_extents = 5;
	const struct {
		u32 id, count, down;
	} rows[] = {
	    {0, 1, 1000},
	    {9, 1, 1009},
	    {53, 1, 1503},
	    {50, 10, 1500},
	    {59, 2, INVALID_UID_VALUE}, /* spans two extents */
	    {60, 1, INVALID_UID_VALUE},
	    {0, 0, INVALID_UID_VALUE},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(idmap_range_down(&big, r.id, r.count), r.down) << r.id << "+" << r.count;
		if (r.down != INVALID_UID_VALUE) {
			EXPECT_EQ(idmap_range_up(&big, r.down, r.count), r.id);
			if (r.id < 50) /* the sixth extent is not inline */
				EXPECT_EQ(idmap_range_down(&small, r.id, r.count), r.down);
		}
	}
	EXPECT_EQ(idmap_map_up(&big, 1060), INVALID_UID_VALUE);
}

TEST(IdMap, InitialNamespaceMapsEveryValidId)
{
	EXPECT_EQ(make_kuid(&init_user_ns, 0).val, 0u);
	EXPECT_EQ(make_kuid(&init_user_ns, 4294967294u).val, 4294967294u);
	EXPECT_EQ(make_kuid(&init_user_ns, INVALID_UID_VALUE).val, INVALID_UID_VALUE);
	EXPECT_EQ(from_kuid_munged(&init_user_ns, kuid_t{INVALID_UID_VALUE}), 65534u);
}

} // namespace
