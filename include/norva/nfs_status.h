/*
 * Helpers the NFS client and server modules share: the status values of
 * the NFS protocols as the kernel's negative error numbers, and the two
 * slots through which a loaded server module hooks in its copy-offload
 * client operations. Nothing in the image calls them; they are exported.
 */
#pragma once

#include <norva/types.h>

/* The copy-offload client operations of a module: opaque here. */
struct nfs_ssc_client_ops;

struct nfs_ssc_registration {
	const nfs_ssc_client_ops *v42_ops;
	const nfs_ssc_client_ops *v23_ops;
};

extern "C" {
extern nfs_ssc_registration nfs_ssc_slots;

/* An NFS version 3 status as a negative error (0 for success; -EIO when unknown). */
int nfs_stat_to_errno(u32 status);
/* An NFS version 4 status as a negative error (0 for success; -EREMOTEIO when unknown). */
int nfs4_stat_to_errno(u32 status);
void nfs42_ssc_register(const nfs_ssc_client_ops *ops);
void nfs42_ssc_unregister(const nfs_ssc_client_ops *ops);
void nfs_ssc_register(const nfs_ssc_client_ops *ops);
void nfs_ssc_unregister(const nfs_ssc_client_ops *ops);
}
