/*
 * The partial link of a module: the module's exported-symbol entries (one
 * section each) gathered into "__ksymtab" sorted by name, everything else
 * kept as the compiler left it.
 */
SECTIONS
{
	__ksymtab : { KEEP(*(SORT_BY_NAME(.kernel_exports.*))) }
}
