/* Shared by the ACL files: the encoder that maps ids through a mount. */
#pragma once

#include <norva/posix_acl.h>

extern "C" {
/*
 * Encodes acl into buffer (acl_external_size bytes): named ids are seen
 * through the mount's id mapping, then named in the user namespace ns.
 */
void acl_encode(const posix_acl *acl, mnt_idmap *idmap, user_namespace *fs_ns, user_namespace *ns,
		void *buffer);
}
