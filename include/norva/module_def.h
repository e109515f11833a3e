/*
 * What a module's source writes: its information strings (".modinfo") and
 * its own record (".gnu.linkonce.this_module"), holding its name and its
 * initialisation and exit functions. The version magic is this kernel's.
 */
#pragma once

#include <norva/export.h>
#include <norva/module_loader.h>
#include <norva/uts_namespace.h>

#define MODULE_INFO_STRING(tag, key, value)    \
	[[gnu::section(".modinfo"), gnu::used, \
	  gnu::aligned(1)]] static const char module_info_##tag[] = key "=" value

/* The module's record; init and exit may be null. */
#define MODULE_DEFINE(modname, initfn, exitfn)                                                     \
	MODULE_INFO_STRING(name, "name", #modname);                                                \
	MODULE_INFO_STRING(vermagic, "vermagic", NORVA_RELEASE MODULE_VERMAGIC_SUFFIX);            \
	extern "C" [[gnu::section(".gnu.linkonce.this_module"), gnu::used]] module this_module = { \
	    .name = #modname, .init = initfn, .exit = exitfn}
