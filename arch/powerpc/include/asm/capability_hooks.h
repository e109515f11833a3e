/* On the console the credentials alone decide a capability check. */
#pragma once

static inline bool arch_capability_allowed(int)
{
	return true;
}
