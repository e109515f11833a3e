/*
 * Sequential text files: what the library uses of them before the VFS
 * services exist (lib/early_services.cc).
 */
#pragma once

extern "C" {
/*
 * Copies the name at p down to s (p lies inside the same buffer, at or
 * behind s), escaping the characters of esc as backslash and three octal
 * digits; the end of the copy, or null when it would overtake p.
 */
char *mangle_path(char *s, const char *p, const char *esc);
}
