/* The NFS status tables, unknown statuses of both versions, and the registration slots. */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/nfs_status.h>

namespace
{

TEST(NfsStatus, Tables)
{
	struct {
		u32 status;
		int v3, v4;
	} cases[] = {
	    {0, 0, 0},
	    {1, -EPERM, -EPERM},
	    {19, -ENODEV, -EREMOTEIO}, /* only in the version 3 table */
	    {71, -EREMOTE, -EREMOTEIO},
	    {10002, -ENOTSYNC, -10002},
	    {10006, -EREMOTEIO, -EREMOTEIO},
	    {10008, -EJUKEBOX, -10008}, /* not listed for version 4, inside its range */
	    {10012, -EIO, -EAGAIN},
	    {10029, -EIO, -ELOOP},
	    {10044, -EIO, -EOPNOTSUPP},
	    {10095, -EIO, -ENODATA},
	    {10096, -EIO, -E2BIG},
	    {10100, -EIO, -10100},
	    {10101, -EIO, -EREMOTEIO},
	    {12345, -EIO, -EREMOTEIO},
	};
	// Each status goes through both functions; the streamed status tells which row failed, since
	// all rows share these two expectations.
	for (auto &c : cases) {
		EXPECT_EQ(nfs_stat_to_errno(c.status), c.v3) << c.status;
		EXPECT_EQ(nfs4_stat_to_errno(c.status), c.v4) << c.status;
	}
}

TEST(NfsStatus, RegistrationSlots)
{
	// Made-up addresses will do, because the slots store and compare the pointers without
	// following them.
	auto *a = reinterpret_cast<const nfs_ssc_client_ops *>(0x1000);
	auto *b = reinterpret_cast<const nfs_ssc_client_ops *>(0x2000);
	nfs42_ssc_register(a);
	nfs_ssc_register(b);
	EXPECT_EQ(nfs_ssc_slots.v42_ops, a);
	EXPECT_EQ(nfs_ssc_slots.v23_ops, b);
	// b sits in the other slot, so this must leave a in place: unregistering needs an exact match
	// in its own slot.
	nfs42_ssc_unregister(b);
	EXPECT_EQ(nfs_ssc_slots.v42_ops, a) << "not the registered operations";
	nfs_ssc_unregister(a);
	EXPECT_EQ(nfs_ssc_slots.v23_ops, b);
	// With the right pointers both slots empty again, which also leaves the globals clean for
	// later tests in this process.
	nfs42_ssc_unregister(a);
	nfs_ssc_unregister(b);
	EXPECT_EQ(nfs_ssc_slots.v42_ops, nullptr);
	EXPECT_EQ(nfs_ssc_slots.v23_ops, nullptr);
}

} // namespace
