/*
 * Directory entries and their path names, built backwards at the end of a
 * caller's buffer: the result is the text's start, or an error pointer
 * (-ENAMETOOLONG when the buffer is too small).
 */
#pragma once

struct dentry;
struct path;

extern "C" {
/* The path name of a mount point and directory entry, as the caller's root sees it. */
char *d_path(const path *p, char *buf, int buflen);
/* Up to root: null when the walk ended without meeting it. */
char *d_path_from_root(const path *p, const path *root, char *buf, int buflen);
/* Within the dentry's own file system; the marked form ends an unlinked one "//deleted". */
char *dentry_path_raw(const dentry *d, char *buf, int buflen);
char *dentry_path_marked(const dentry *d, char *buf, int buflen);
/* A synthetic name of pseudo files, such as "anon_inode:[pidfd]". */
__attribute__((format(printf, 3, 4))) char *dentry_name_printf(char *buf, int buflen,
							       const char *fmt, ...);
/* "/", the name and " (deleted)", for dentries whose names never change. */
char *dentry_name_simple(const dentry *d, char *buf, int buflen);
long getcwd_call(char *user_buf, unsigned long size);
}
