/*
 * The walk of an open with create, and one attempt of a whole-path walk in
 * the mode its flags say, for the tests and benchmarks.
 */
#pragma once

#include <norva/mnt_idmapping.h>
#include <norva/namei.h>

/*
 * The last component of an open in parent (referenced, its directory not
 * locked): a referenced dentry, positive or the one the step created or
 * opened (then *done is set and no link is followed), or an error pointer.
 */
typedef dentry *(*open_last_step)(void *ctx, const path *parent, const hashed_name *last,
				  bool *done);

extern "C" {
/*
 * Walks name for an open with intent (the walk flags of an open: WALK_OPEN,
 * WALK_CREATE, WALK_EXCL), its last component through step, following an
 * existing symbolic link there when flags say so. The result and the owner
 * (as the mount shows it) and mode of the directory that holds it.
 */
[[nodiscard]] int path_open_lookup(int dirfd, pathname *name, unsigned flags, unsigned intent,
				   open_last_step step, void *ctx, path *out, vfsuid_t *dir_owner,
				   u16 *dir_mode);
/*
 * WALK_RCU in flags starts lock-free, handing over to references where a
 * step needs them: -ECHILD only when the hand-over finds something changed.
 */
[[nodiscard]] int path_walk_once(int dirfd, pathname *name, unsigned flags, path *out,
				 const path *root);
}
