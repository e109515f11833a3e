/* Who built the kernel and with what: fixed at build time, shown in the version banner. */
#ifndef NORVA_BUILDER
#define NORVA_BUILDER "unknown"
#endif
#ifndef NORVA_TOOLCHAIN
#define NORVA_TOOLCHAIN "unknown"
#endif

extern "C" {
extern const char norva_builder[];
extern const char norva_toolchain[];
const char norva_builder[] = NORVA_BUILDER;
const char norva_toolchain[] = NORVA_TOOLCHAIN;
}
