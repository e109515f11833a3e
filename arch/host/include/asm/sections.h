/* The image's section bounds: the hosted layer defines them, all empty. */
#pragma once
#include "../../../powerpc/include/asm/sections.h"
