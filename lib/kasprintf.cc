/*
 * Formatted text in newly allocated strings: measured first, then
 * formatted into an allocation of exactly that length.
 */
#include <norva/bug.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

extern "C" {

char *kvasprintf(gfp_mask gfp, const char *fmt, va_list ap)
{
	va_list aq;
	// Formatting uses up an argument list, so the measuring pass works on a copy and leaves ap
	// whole for the second.
	va_copy(aq, ap);
	int first = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	char *p = static_cast<char *>(kmalloc(size_t(first) + 1, gfp));
	if (!p)
		return nullptr;
	int second = vsnprintf(p, size_t(first) + 1, fmt, ap);
	// The lengths differ if an argument's text changes between the passes; the second is bounded
	// by the allocation, so the string is cut, not overrun.
	WARN_UNCUT(first != second,
		   "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
		   unsigned(first), unsigned(second), fmt);
	return p;
}

char *kasprintf(gfp_mask gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

const char *kvasprintf_const(gfp_mask gfp, const char *fmt, va_list ap)
{
	// Text without a per cent sign is already final, so it skips both passes.
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}
}
