/*
 * The "video=" option store that display drivers ask by name, video-mode
 * records and mode lists (conversion, matching, text form, revalidation of
 * a replaced list) and colour maps with the default palettes.
 */
#include <norva/errno.h>
#include <norva/fb.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

// Intensities on a 16-bit scale: H is one third of 0xFFFF and A two thirds. In the colour tables
// entry 6 has green at H instead of A, which makes it brown rather than dark yellow.
constexpr u16 A = 0xAAAA, F = 0xFFFF, H = 0x5555;
u16 red16[16] = {0, 0, 0, 0, A, A, A, A, H, H, H, H, F, F, F, F};
u16 green16[16] = {0, 0, A, A, 0, 0, H, A, H, H, F, F, H, H, F, F};
u16 blue16[16] = {0, A, 0, A, 0, A, 0, A, H, F, H, F, H, F, H, F};
u16 red8[8] = {0, 0, 0, 0, A, A, A, A};
u16 green8[8] = {0, 0, A, A, 0, 0, H, A};
u16 blue8[8] = {0, A, 0, A, 0, A, 0, A};
u16 grey4[4] = {0, A, H, F};
u16 grey2[2] = {0, A};

const fb_color_map default_16 = {0, 16, red16, green16, blue16, nullptr};
const fb_color_map default_8 = {0, 8, red8, green8, blue8, nullptr};
const fb_color_map default_4 = {0, 4, grey4, grey4, grey4, nullptr};
const fb_color_map default_2 = {0, 2, grey2, grey2, grey2, nullptr};

/* The entry points into two maps for their overlap; false when there is none. */
bool overlap(const fb_color_map *from, const fb_color_map *to, u32 *fi, u32 *ti, u32 *n)
{
	*fi = 0;
	*ti = 0;
	// Both maps are lined up on the higher start. From start 0, length 16 to start 4, length 256
	// gives fi 4, ti 0 and n 12.
	if (from->start < to->start)
		*fi = to->start - from->start;
	else
		*ti = from->start - to->start;
	if (*fi >= from->len || *ti >= to->len)
		return false;
	u32 a = from->len - *fi, b = to->len - *ti;
	*n = a < b ? a : b;
	return true;
}

fb_mode_node *node_of(list_head *pos)
{
	return list_entry(pos, fb_mode_node, link);
}

} // namespace

extern "C" {

const char *fb_video_options[FB_VIDEO_SLOTS];
bool fb_video_ofonly;

int fb_video_option(char *value)
{
	if (!value || !*value)
		return 1;
	if (!strncmp(value, "ofonly", 6)) {
		fb_video_ofonly = true;
		return 1;
	}
	// A colon marks options for one driver, kept in slots 1 and up; without one the text replaces
	// the general options in slot 0. The pointer itself is stored, so the string must stay in
	// memory. Once the slots are full, further driver options are dropped.
	if (strchr(value, ':')) {
		for (unsigned i = 1; i < FB_VIDEO_SLOTS; i++) {
			if (!fb_video_options[i]) {
				fb_video_options[i] = value;
				break;
			}
		}
		return 1;
	}
	fb_video_options[0] = value;
	return 1;
}

int fb_nomodeset_option(char *)
{
	pr_warn("Booted with the nomodeset parameter. Only the system framebuffer will be "
		"available\n");
	return 1;
}

const char *video_options_for(const char *name)
{
	if (name && *name) {
		size_t len = strlen(name);
		const char *found = nullptr;
		for (unsigned i = 1; i < FB_VIDEO_SLOTS; i++) {
			const char *o = fb_video_options[i];
			// The colon must follow the name directly, so asking for "abc" does not match
			// "abcd:...". The search runs on after a match, so the last matching option wins.
			if (o && !strncmp(o, name, len) && o[len] == ':')
				found = o + len + 1;
		}
		if (found)
			return found;
	}
	return fb_video_options[0];
}

// Returns true when the driver must not start: its options begin with "off", or "ofonly" was given
// and the name does not begin with "offb". The caller owns the copy placed in option, which is
// null if there is no text or no memory.
int fb_options_for(const char *name, char **option)
{
	bool firmware = !strncmp(name, "offb", 4);
	bool enabled = !fb_video_ofonly || firmware;
	const char *opt = video_options_for(name);
	if (opt && !strncmp(opt, "off", 3))
		enabled = false;
	if (option) {
		*option = nullptr;
		if (opt) {
			size_t n = strlen(opt) + 1;
			*option = static_cast<char *>(kmalloc(n, GFP_KERNEL));
			if (*option)
				memcpy(*option, opt, n);
		}
	}
	return !enabled;
}

u32 fb_var_refresh(const fb_variable_info *var)
{
	if (!var->pixclock)
		return 0;
	u32 htotal = var->xres + var->left_margin + var->right_margin + var->hsync_len;
	u32 vtotal = var->yres + var->upper_margin + var->lower_margin + var->vsync_len;
	if (var->vmode & FB_VMODE_INTERLACED)
		vtotal /= 2;
	if (var->vmode & FB_VMODE_DOUBLE)
		vtotal *= 2;
	if (!htotal || !vtotal)
		return 0;
	// pixclock is in picoseconds, so the first division gives kHz. For 39721 with totals of 800 by
	// 525: 25175 kHz, 31468 lines a second, 59 Hz, rounded down at each step. Interlacing halves
	// vtotal and so doubles the result.
	return ((1000000000u / var->pixclock) * 1000u / htotal) / vtotal;
}

void mode_from_var(fb_mode_record *mode, const fb_variable_info *var)
{
	*mode = {};
	mode->xres = var->xres;
	mode->yres = var->yres;
	mode->pixclock = var->pixclock;
	mode->left_margin = var->left_margin;
	mode->right_margin = var->right_margin;
	mode->upper_margin = var->upper_margin;
	mode->lower_margin = var->lower_margin;
	mode->hsync_len = var->hsync_len;
	mode->vsync_len = var->vsync_len;
	mode->sync = var->sync;
	// Bits above the low byte are dropped, so they cannot make two records of the same mode differ
	// in mode_equal.
	mode->vmode = var->vmode & 0xFF;
	mode->flag = FB_MODE_IS_FROM_VAR;
	mode->refresh = fb_var_refresh(var);
}

// Fields outside the mode, such as the colour layout, keep their values, so var must already be
// filled in. The virtual size shrinks to the visible one.
void mode_to_var(fb_variable_info *var, const fb_mode_record *mode)
{
	var->xres = var->xres_virtual = mode->xres;
	var->yres = var->yres_virtual = mode->yres;
	var->xoffset = var->yoffset = 0;
	var->pixclock = mode->pixclock;
	var->left_margin = mode->left_margin;
	var->right_margin = mode->right_margin;
	var->upper_margin = mode->upper_margin;
	var->lower_margin = mode->lower_margin;
	var->hsync_len = mode->hsync_len;
	var->vsync_len = mode->vsync_len;
	var->sync = mode->sync;
	var->vmode = mode->vmode & 0xFF;
}

// refresh and flag are left out: a driver's record still equals one built by mode_from_var, which
// computes its own refresh and sets its own flag.
bool mode_equal(const fb_mode_record *a, const fb_mode_record *b)
{
	return a->xres == b->xres && a->yres == b->yres && a->pixclock == b->pixclock &&
	       a->hsync_len == b->hsync_len && a->vsync_len == b->vsync_len &&
	       a->left_margin == b->left_margin && a->right_margin == b->right_margin &&
	       a->upper_margin == b->upper_margin && a->lower_margin == b->lower_margin &&
	       a->sync == b->sync && a->vmode == b->vmode;
}

// Picks the mode at least as large as asked in both directions with the smallest excess; ties go
// to the higher refresh. For 1000x700, 1024x768 costs 24 + 68 = 92 and beats 1280x720 at 280 + 20
// = 300. Null means that none is large enough.
const fb_mode_record *mode_best_fit(const fb_variable_info *var, const list_head *list)
{
	const fb_mode_record *best = nullptr;
	u32 diff = ~0u;
	list_head *pos;
	list_for_each(pos, list)
	{
		const fb_mode_record *m = &node_of(pos)->mode;
		if (m->xres < var->xres || m->yres < var->yres)
			continue;
		u32 d = (m->xres - var->xres) + (m->yres - var->yres);
		if (!best || d < diff || (d == diff && m->refresh > best->refresh)) {
			best = m;
			diff = d;
		}
	}
	return best;
}

// Unlike mode_best_fit this accepts smaller modes too, so it returns null only for an empty list.
// Equal distances are settled by the closer refresh.
const fb_mode_record *mode_nearest(const fb_mode_record *mode, const list_head *list)
{
	const fb_mode_record *best = nullptr;
	u32 diff = ~0u, rdiff = ~0u;
	list_head *pos;
	list_for_each(pos, list)
	{
		const fb_mode_record *m = &node_of(pos)->mode;
		u32 dx = m->xres > mode->xres ? m->xres - mode->xres : mode->xres - m->xres;
		u32 dy = m->yres > mode->yres ? m->yres - mode->yres : mode->yres - m->yres;
		u32 r = m->refresh > mode->refresh ? m->refresh - mode->refresh
						   : mode->refresh - m->refresh;
		if (!best || dx + dy < diff || (dx + dy == diff && r < rdiff)) {
			best = m;
			diff = dx + dy;
			rdiff = r;
		}
	}
	return best;
}

const fb_mode_record *mode_match_var(const fb_variable_info *var, const list_head *list)
{
	fb_mode_record m;
	mode_from_var(&m, var);
	list_head *pos;
	list_for_each(pos, list)
	{
		if (mode_equal(&m, &node_of(pos)->mode))
			return &node_of(pos)->mode;
	}
	return nullptr;
}

// A mode already in the list counts as success. A new one is copied and goes to the front, so the
// caller keeps its own record.
int modelist_add(const fb_mode_record *mode, list_head *list)
{
	list_head *pos;
	list_for_each(pos, list)
	{
		if (mode_equal(&node_of(pos)->mode, mode))
			return 0;
	}
	auto *n = static_cast<fb_mode_node *>(kmalloc(sizeof(fb_mode_node), GFP_KERNEL));
	if (!n)
		return -ENOMEM;
	n->mode = *mode;
	list_add(&n->link, list);
	return 0;
}

// The head is reset without freeing anything, so the list must not own entries yet. Running out of
// memory ends the loop and keeps the modes added so far.
void modelist_from_array(const fb_mode_record *modes, unsigned count, list_head *list)
{
	INIT_LIST_HEAD(list);
	for (unsigned i = 0; i < count; i++) {
		fb_mode_record m;
		memcpy(&m, &modes[i], sizeof(m));
		if (modelist_add(&m, list))
			break;
	}
}

// mode must not point into this same list, because the loop goes on comparing with it after
// freeing a match.
void modelist_remove(const fb_mode_record *mode, list_head *list)
{
	list_head *pos, *next;
	list_for_each_safe(pos, next, list)
	{
		if (mode_equal(&node_of(pos)->mode, mode)) {
			list_del(pos);
			kfree(node_of(pos));
		}
	}
}

void modelist_destroy(list_head *list)
{
	if (!list->next)
		return;
	list_head *pos, *next;
	list_for_each_safe(pos, next, list)
	{
		list_del(pos);
		kfree(node_of(pos));
	}
}

int mode_text(char *buf, size_t size, const fb_mode_record *mode)
{
	char kind = 'U';
	if (mode->flag & FB_MODE_IS_STANDARD)
		kind = 'S';
	else if (mode->flag & FB_MODE_IS_VESA)
		kind = 'V';
	else if (mode->flag & FB_MODE_IS_DETAILED)
		kind = 'D';
	char scan = (mode->vmode & FB_VMODE_DOUBLE)       ? 'd'
		    : (mode->vmode & FB_VMODE_INTERLACED) ? 'i'
							  : 'p';
	int n = snprintf(buf, size, "%c:%dx%d%c-%d\n", kind, mode->xres, mode->yres, scan,
			 mode->refresh);
	// snprintf returns the length it wanted, so a cut text is reported as size - 1, the characters
	// really stored, or 0 for an empty buffer.
	return n < int(size) ? n : int(size ? size - 1 : 0);
}

// Each mode is tried on a fresh copy of the current settings with FB_ACTIVATE_TEST, and is dropped
// if it is refused or comes back altered. Without check_var, fb_apply_var returns the current
// settings, so only the current mode survives. The result is 1 when no mode is left or memory runs
// out, and the console is then not told.
int modelist_revalidate(fb_info *info)
{
	list_head *pos, *next;
	list_for_each_safe(pos, next, &info->modelist)
	{
		fb_mode_record *m = &node_of(pos)->mode;
		fb_variable_info var = info->var;
		mode_to_var(&var, m);
		var.activate = FB_ACTIVATE_TEST;
		int err = fb_apply_var(info, &var);
		fb_mode_record checked;
		mode_from_var(&checked, &var);
		if (err || !mode_equal(m, &checked)) {
			list_del(pos);
			kfree(node_of(pos));
		}
	}
	if (list_empty(&info->modelist))
		return 1;
	if (!mode_match_var(&info->var, &info->modelist)) {
		fb_mode_record m;
		mode_from_var(&m, &info->var);
		if (modelist_add(&m, &info->modelist))
			return 1;
	}
	fbcon_new_mode_list(info);
	return 0;
}

// The map must be zeroed or hold earlier allocations, since cmap_free passes its pointers to
// kfree. The arrays are reused when the length is unchanged.
int cmap_alloc_flags(fb_color_map *map, u32 len, bool transp, unsigned gfp)
{
	if (!len) {
		cmap_free(map);
		return 0;
	}
	if (map->len != len) {
		cmap_free(map);
		size_t size = size_t(len) * sizeof(u16);
		map->red = static_cast<u16 *>(kzalloc(size, gfp | __GFP_NOWARN));
		map->green = static_cast<u16 *>(kzalloc(size, gfp | __GFP_NOWARN));
		map->blue = static_cast<u16 *>(kzalloc(size, gfp | __GFP_NOWARN));
		if (transp)
			map->transp = static_cast<u16 *>(kzalloc(size, gfp | __GFP_NOWARN));
		if (!map->red || !map->green || !map->blue || (transp && !map->transp)) {
			cmap_free(map);
			return -ENOMEM;
		}
	}
	map->start = 0;
	map->len = len;
	// The defaults have at most 16 entries, so a fresh map of 256 gets colours in 0 to 15 and
	// zeros above.
	int err = cmap_copy(cmap_default(len), map);
	if (err)
		cmap_free(map);
	return err;
}

int cmap_alloc(fb_color_map *map, u32 len, bool transp)
{
	return cmap_alloc_flags(map, len, transp, GFP_ATOMIC);
}

// The pointers and length are cleared, so a second call does no harm and the map can be allocated
// again.
void cmap_free(fb_color_map *map)
{
	kfree(map->red);
	kfree(map->green);
	kfree(map->blue);
	kfree(map->transp);
	map->red = map->green = map->blue = map->transp = nullptr;
	map->len = 0;
}

int cmap_copy(const fb_color_map *from, fb_color_map *to)
{
	u32 fi, ti, n;
	if (!overlap(from, to, &fi, &ti, &n))
		return -EINVAL;
	memcpy(to->red + ti, from->red + fi, n * sizeof(u16));
	memcpy(to->green + ti, from->green + fi, n * sizeof(u16));
	memcpy(to->blue + ti, from->blue + fi, n * sizeof(u16));
	if (from->transp && to->transp)
		memcpy(to->transp + ti, from->transp + fi, n * sizeof(u16));
	return 0;
}

// set_cmap is preferred because it takes the whole map at once. Otherwise entries go one by one,
// and a refused entry ends the loop but still counts as success. Without a transparency table each
// entry is sent as 0xFFFF.
int cmap_apply(const fb_color_map *map, fb_info *info)
{
	if (s32(map->start) < 0)
		return -EINVAL;
	if (info->fbops->set_cmap) {
		int err = info->fbops->set_cmap(const_cast<fb_color_map *>(map), info);
		if (err)
			return err;
	} else if (info->fbops->set_color_reg) {
		for (u32 i = 0; i < map->len; i++) {
			unsigned t = map->transp ? map->transp[i] : 0xFFFF;
			if (info->fbops->set_color_reg(map->start + i, map->red[i], map->green[i],
						       map->blue[i], t, info))
				break;
		}
	} else {
		return -EINVAL;
	}
	// Remembers the colours for the next mode change, when fb_apply_var loads info->cmap again;
	// then map is info->cmap itself and needs no copy.
	if (map != &info->cmap)
		(void)cmap_copy(map, &info->cmap);
	return 0;
}

const fb_color_map *cmap_default(u32 len)
{
	if (len <= 2)
		return &default_2;
	if (len <= 4)
		return &default_4;
	if (len <= 8)
		return &default_8;
	return &default_16;
}

int cmap_to_user(const fb_color_map *from, fb_color_map *user_map)
{
	u32 fi, ti, n;
	if (!overlap(from, user_map, &fi, &ti, &n))
		return -EINVAL;
	size_t bytes = n * sizeof(u16);
	// The copy routines return the number of bytes left uncopied, so anything but zero is a fault.
	// Earlier tables may already have been written by then.
	if (_copy_to_user(user_map->red + ti, from->red + fi, bytes) ||
	    _copy_to_user(user_map->green + ti, from->green + fi, bytes) ||
	    _copy_to_user(user_map->blue + ti, from->blue + fi, bytes))
		return -EFAULT;
	if (from->transp && user_map->transp &&
	    _copy_to_user(user_map->transp + ti, from->transp + fi, bytes))
		return -EFAULT;
	return 0;
}

int cmap_from_user(const fb_color_map *user_map, fb_info *info)
{
	// Keeps the byte count of each table below 2^31.
	if (user_map->len >= (1u << 30))
		return -E2BIG;
	fb_color_map map = {};
	int err = cmap_alloc_flags(&map, user_map->len, user_map->transp, GFP_KERNEL);
	if (err)
		return err;
	size_t bytes = map.len * sizeof(u16);
	if (_copy_from_user(map.red, user_map->red, bytes) ||
	    _copy_from_user(map.green, user_map->green, bytes) ||
	    _copy_from_user(map.blue, user_map->blue, bytes) ||
	    (map.transp && _copy_from_user(map.transp, user_map->transp, bytes))) {
		cmap_free(&map);
		return -EFAULT;
	}
	// Set only now because cmap_alloc_flags resets start to 0. User memory has been read by this
	// point, so page faults are not taken while info->lock is held.
	map.start = user_map->start;
	mutex_lock(&info->lock);
	err = cmap_apply(&map, info);
	mutex_unlock(&info->lock);
	cmap_free(&map);
	return err;
}
}
