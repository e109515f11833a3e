/* One attempt of a whole-path walk in the mode its flags say, for the tests and benchmarks. */
#pragma once

#include <norva/namei.h>

extern "C" {
/* WALK_RCU in flags walks lock-free only: -ECHILD when that cannot finish. */
[[nodiscard]] int path_walk_once(int dirfd, pathname *name, unsigned flags, path *out,
				 const path *root);
}
