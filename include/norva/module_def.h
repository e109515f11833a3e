/*
 * What a module's source writes: its information strings (".modinfo") and
 * its own record (".gnu.linkonce.this_module"), holding its name and its
 * initialisation and exit functions. The version magic is this kernel's.
 */
#pragma once

#include <norva/export.h>
#include <norva/module_loader.h>
#include <norva/moduleparam.h>
#include <norva/uts_namespace.h>

#define MODULE_INFO_STRING(tag, key, value)    \
	[[gnu::section(".modinfo"), gnu::used, \
	  gnu::aligned(1)]] static const char module_info_##tag[] = key "=" value

extern "C" [[gnu::section(".gnu.linkonce.this_module")]] module this_module;

/*
 * A parameter of the module: var set from "name=value" at load and shown
 * under /sys/module/NAME/parameters with the mode perm; kind is the value
 * type (int, charp, ...).
 */
#define MODULE_PARAM(var, kind, perm)                                                           \
	[[gnu::section("__param"), gnu::used]] static const kernel_param module_param_##var = { \
	    #var, &this_module, &param_ops_##kind, perm, -1, 0, &var}

/* The module's record; init and exit may be null. */
#define MODULE_DEFINE(modname, initfn, exitfn)                                                     \
	MODULE_INFO_STRING(name, "name", #modname);                                                \
	MODULE_INFO_STRING(vermagic, "vermagic", NORVA_RELEASE MODULE_VERMAGIC_SUFFIX);            \
	extern "C" [[gnu::section(".gnu.linkonce.this_module"), gnu::used]] module this_module = { \
	    .name = #modname, .init = initfn, .exit = exitfn}
