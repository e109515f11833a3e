/*
 * The kernel's exported symbols. KERNEL_EXPORT(sym) emits one exported-
 * symbol entry (value, name, namespace: three words) in a section of its
 * own, ".kernel_exports.NAME"; the image's linker script gathers those
 * sections sorted by name, so the table is sorted by name in byte order
 * and a build check confirms it. The name and namespace strings go to
 * ".kernel_export_names". sym is a C-linkage name.
 */
#pragma once

/* Writable in the hosted build: its executables are position independent. */
#if defined(NORVA_HOSTED_KERNEL) || defined(NORVA_HOST_TEST)
#define KERNEL_EXPORT_FLAGS "aw"
#else
#define KERNEL_EXPORT_FLAGS "a"
#endif

#define KERNEL_EXPORT_NS(sym, ns)                                                      \
	asm(".pushsection \".kernel_exports." #sym "\", \"" KERNEL_EXPORT_FLAGS "\"\n" \
	    ".balign 4\n"                                                              \
	    ".long " #sym "\n"                                                         \
	    ".long .Lexport_name_" #sym "\n"                                           \
	    ".long .Lexport_ns_" #sym "\n"                                             \
	    ".popsection\n"                                                            \
	    ".pushsection .kernel_export_names, \"a\"\n"                               \
	    ".Lexport_name_" #sym ": .asciz \"" #sym "\"\n"                            \
	    ".Lexport_ns_" #sym ": .asciz \"" ns "\"\n"                                \
	    ".popsection\n")

#define KERNEL_EXPORT(sym) KERNEL_EXPORT_NS(sym, "")
