/* Assertions in the dependency libraries are compiled out on the console. */
#ifndef NORVA_SHIM_ASSERT_H
#define NORVA_SHIM_ASSERT_H
#define assert(x) ((void)0)
#endif
