/*
 * Directory entries and their path names. The VFS owns them; until it
 * exists no path can be named (lib/early_services.cc).
 */
#pragma once

struct path;

extern "C" {
/*
 * The path name of a mount point and directory entry, built at the end of
 * buf: its start, or an error pointer.
 */
char *d_path(const path *path, char *buf, int buflen);
}
