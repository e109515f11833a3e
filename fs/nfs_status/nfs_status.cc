/*
 * The NFS status tables, searched in order, and the copy-offload
 * registration slots (plain stores: modules register at load and
 * unregister at unload).
 */
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/kernel.h>
#include <norva/nfs_status.h>

namespace
{

// One table row: a status as it arrives and the negative kernel error it turns into, with 0 for
// success.
struct status_row {
	u32 status;
	int error;
};

constexpr status_row nfs3_rows[] = {
    {0, 0},
    {1, -EPERM},
    {2, -ENOENT},
    {5, -EIO},
    {6, -ENXIO},
    {13, -EACCES},
    {17, -EEXIST},
    {18, -EXDEV},
    {19, -ENODEV},
    {20, -ENOTDIR},
    {21, -EISDIR},
    {22, -EINVAL},
    {27, -EFBIG},
    {28, -ENOSPC},
    {30, -EROFS},
    {31, -EMLINK},
    {63, -ENAMETOOLONG},
    {66, -ENOTEMPTY},
    {69, -EDQUOT},
    {70, -ESTALE},
    {71, -EREMOTE},
    {10001, -EBADHANDLE},
    {10002, -ENOTSYNC},
    {10003, -EBADCOOKIE},
    {10004, -ENOTSUPP},
    {10005, -ETOOSMALL},
    {10006, -EREMOTEIO},
    {10007, -EBADTYPE},
    {10008, -EJUKEBOX},
};
// Pins the row count, so adding or losing a row breaks the build until the number is changed too.
static_assert(ARRAY_SIZE(nfs3_rows) == 29);

// Unlike the version 3 table this one has no rows for 19, 71, 10002, 10006 and 10008, and it adds
// 10029 and 10045.
constexpr status_row nfs4_rows[] = {
    {0, 0},
    {1, -EPERM},
    {2, -ENOENT},
    {5, -EIO},
    {6, -ENXIO},
    {13, -EACCES},
    {17, -EEXIST},
    {18, -EXDEV},
    {20, -ENOTDIR},
    {21, -EISDIR},
    {22, -EINVAL},
    {27, -EFBIG},
    {28, -ENOSPC},
    {30, -EROFS},
    {31, -EMLINK},
    {63, -ENAMETOOLONG},
    {66, -ENOTEMPTY},
    {69, -EDQUOT},
    {70, -ESTALE},
    {10001, -EBADHANDLE},
    {10003, -EBADCOOKIE},
    {10004, -ENOTSUPP},
    {10005, -ETOOSMALL},
    {10007, -EBADTYPE},
    {10029, -ELOOP},
    {10045, -EDEADLK},
};
static_assert(ARRAY_SIZE(nfs4_rows) == 26);

/* Version 4 statuses beyond the shared table that still have an error of their own. */
constexpr status_row nfs4_extra_rows[] = {
    {10006, -EREMOTEIO}, {10012, -EAGAIN}, {10044, -EOPNOTSUPP}, {10095, -ENODATA}, {10096, -E2BIG},
};

// Both bounds are inclusive: 10100 is answered as -10100, while 10101 falls through to -EREMOTEIO.
constexpr u32 NFS4_STATUS_FIRST = 10001, NFS4_STATUS_LAST = 10100;

template <unsigned N>
const status_row *row_of(const status_row (&rows)[N], u32 status)
{
	for (const status_row &r : rows)
		if (r.status == status)
			return &r;
	// Null marks an unlisted status and keeps it apart from status 0, whose row is found and holds
	// error 0.
	return nullptr;
}

} // namespace

extern "C" {

// Initialized at compile time, so no constructor has to run before the first module registers.
constinit nfs_ssc_registration nfs_ssc_slots = {nullptr, nullptr};

int nfs_stat_to_errno(u32 status)
{
	const status_row *r = row_of(nfs3_rows, status);
	return r ? r->error : -EIO;
}

int nfs4_stat_to_errno(u32 status)
{
	// Both tables must be tried before the range test: 10012 lies between 10001 and 10100 and has
	// to come out as -EAGAIN, not as -10012.
	if (const status_row *r = row_of(nfs4_rows, status))
		return r->error;
	if (const status_row *r = row_of(nfs4_extra_rows, status))
		return r->error;
	// The result here is the negated protocol status rather than an errno, so callers can see
	// values such as -10008.
	if (status >= NFS4_STATUS_FIRST && status <= NFS4_STATUS_LAST)
		return -int(status);
	return -EREMOTEIO;
}

void nfs42_ssc_register(const nfs_ssc_client_ops *ops)
{
	nfs_ssc_slots.v42_ops = ops;
}

void nfs42_ssc_unregister(const nfs_ssc_client_ops *ops)
{
	// Clears the slot only while it still holds ops, so a module that leaves late does not wipe
	// out another one's registration.
	if (nfs_ssc_slots.v42_ops == ops)
		nfs_ssc_slots.v42_ops = nullptr;
}

void nfs_ssc_register(const nfs_ssc_client_ops *ops)
{
	nfs_ssc_slots.v23_ops = ops;
}

void nfs_ssc_unregister(const nfs_ssc_client_ops *ops)
{
	if (nfs_ssc_slots.v23_ops == ops)
		nfs_ssc_slots.v23_ops = nullptr;
}

} // extern "C"

KERNEL_EXPORT(nfs_ssc_slots);
KERNEL_EXPORT(nfs_stat_to_errno);
KERNEL_EXPORT(nfs4_stat_to_errno);
KERNEL_EXPORT(nfs42_ssc_register);
KERNEL_EXPORT(nfs42_ssc_unregister);
KERNEL_EXPORT(nfs_ssc_register);
KERNEL_EXPORT(nfs_ssc_unregister);
