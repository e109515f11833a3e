/*
 * Linked into every module: the two empty trampoline sections, which the
 * loader sizes from the module's branch relocations. The core one is
 * renamed to ".plt" after the partial link, which would otherwise turn a
 * section of that name into its own kind.
 */
	.section .module_plt, "ax", @nobits
	.section .init.plt, "ax", @nobits
