/* The slow paths of RCU-safe reference counts (the fast paths are inline). */
#include <norva/bug.h>
#include <norva/rcuref.h>

extern "C" {

// Settles the counts that the inline get and put pass on, using unsigned comparisons to sort them
// into zones and storing a fixed dead or saturated value again.
bool rcuref_get_slow(rcuref *ref)
{
	unsigned cnt = unsigned(atomic_read(&ref->refcnt));

	if (cnt >= RCUREF_RELEASED) {
		atomic_set(&ref->refcnt, int(RCUREF_DEAD));
		return false;
	}
	if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
		atomic_set(&ref->refcnt, int(RCUREF_SATURATED));
	return true;
}

bool rcuref_put_slow(rcuref *ref, unsigned cnt)
{
	// A get that slips in first changes the word, so the exchange fails and the caller must not
	// free.
	if (likely(cnt == RCUREF_NOREF))
		return atomic_cmpxchg(&ref->refcnt, int(RCUREF_NOREF), int(RCUREF_DEAD)) ==
		       int(RCUREF_NOREF);
	if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
		atomic_set(&ref->refcnt, int(RCUREF_DEAD));
		return false;
	}
	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, int(RCUREF_SATURATED));
	return false;
}

} /* extern "C" */
