/* For host tests: the capabilities the current task holds, one bit each (all by default). */
#pragma once

extern "C" unsigned long long host_capabilities;
