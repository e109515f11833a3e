/*
 * Windowed running minimum. The three samples are the minimum of the whole
 * window and the candidates of its later sub-windows; when the oldest ages
 * out, the next takes over, so the estimate never needs the full history.
 */
#include <norva/win_minmax.h>

namespace
{
/* Moves the candidates forward after the window has passed sample 0. */
u32 minmax_subwin_update(minmax_filter *m, u32 win, const minmax_sample &val)
{
	u32 dt = val.t - m->s[0].t;

	if (dt > win) {
		m->s[0] = m->s[1];
		m->s[1] = m->s[2];
		m->s[2] = val;
		if (val.t - m->s[0].t > win) {
			m->s[0] = m->s[1];
			m->s[1] = m->s[2];
			m->s[2] = val;
		}
	} else if (m->s[1].t == m->s[0].t && dt > win / 4) {
		/* A quarter of the window passed with no second choice: take this one. */
		m->s[2] = m->s[1] = val;
	} else if (m->s[2].t == m->s[1].t && dt > win / 2) {
		m->s[2] = val;
	}
	return m->s[0].v;
}
} // namespace

extern "C" u32 minmax_feed_min(minmax_filter *m, u32 win, u32 t, u32 meas)
{
	minmax_sample val = {t, meas};

	if (val.v <= m->s[0].v || val.t - m->s[2].t > win)
		return minmax_reset(m, t, meas);

	if (val.v <= m->s[1].v)
		m->s[2] = m->s[1] = val;
	else if (val.v <= m->s[2].v)
		m->s[2] = val;

	return minmax_subwin_update(m, win, val);
}
