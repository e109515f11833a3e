/*
 * The empty symbol table of a kernel linked without one (the first link of
 * the image, the test kernels, the host build). The image's generated table
 * replaces these weak definitions.
 */
#include <norva/compiler.h>
#include <norva/types.h>

extern "C" {
__attribute__((weak)) extern const u32 kallsyms_num_syms = 0;
__attribute__((weak)) extern const u32 kallsyms_offsets[1] = {0};
__attribute__((weak)) extern const u8 kallsyms_names[1] = {0};
__attribute__((weak)) extern const u32 kallsyms_markers[1] = {0};
__attribute__((weak)) extern const char kallsyms_token_table[1] = {0};
__attribute__((weak)) extern const u16 kallsyms_token_index[256] = {0};
}
