/*
 * Pointer conversions that print kernel objects: block devices, device-tree
 * and firmware nodes, flag words by name, resources, socket addresses and
 * four-character codes. Each builds its text in a bounded buffer and prints
 * it with the field width and precision.
 */
#include <norva/blkdev.h>
#include <norva/byteorder.h>
#include <norva/kernel.h>
#include <norva/mm_debug.h>
#include <norva/of.h>
#include <norva/socket_addr.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/pgtable.h>
#include <norva/ioport.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>

#include "vsprintf_internal.h"

namespace
{

/* The longest text one object prints; longer texts are cut. */
constexpr size_t OBJECT_TEXT_MAX = 256;

/* A text under construction: always NUL-terminated, cut at its end. */
struct text_buf {
	char buf[OBJECT_TEXT_MAX];
	size_t len = 0;

	void putc(char c)
	{
		if (len + 1 < sizeof(buf))
			buf[len++] = c;
		buf[len] = '\0';
	}
	void puts(const char *s, size_t n = size_t(-1))
	{
		for (size_t i = 0; i < n && s[i]; i++)
			putc(s[i]);
	}
	__printf(2, 3) void printf(const char *format, ...)
	{
		va_list va;
		va_start(va, format);
		int n = vsnprintf(buf + len, sizeof(buf) - len, format, va);
		va_end(va);
		len = min(len + size_t(n), sizeof(buf) - 1);
	}
	text_buf() { buf[0] = '\0'; }
};

void print_text(fmt_out *out, const text_buf &t, format_spec fs)
{
	fmt_string(out, t.buf, fs);
}

/*
 * The names of the flags set in value joined by "|" (a name whose mask
 * has several bits needs them all), then any bits no name covers as hex.
 */
void put_flag_names(text_buf *t, unsigned long value, const flag_name *names, unsigned count)
{
	bool first = true;
	for (unsigned i = 0; i < count && value; i++) {
		unsigned long m = names[i].mask;
		if (!m || (value & m) != m)
			continue;
		if (!first)
			t->putc('|');
		t->puts(names[i].name);
		first = false;
		value &= ~m;
	}
	if (value)
		t->printf("%s0x%lx", first ? "" : "|", value);
}

/* Memory-area flags as "%pGv" names them. */
constexpr flag_name area_flag_names[] = {
    {VM_READ, "read"},
    {VM_WRITE, "write"},
    {VM_EXEC, "exec"},
    {VM_SHARED, "shared"},
    {VM_MAYREAD, "mayread"},
    {VM_MAYWRITE, "maywrite"},
    {VM_MAYEXEC, "mayexec"},
    {VM_MAYSHARE, "mayshare"},
    {VM_GROWSDOWN, "growsdown"},
    {VM_UFFD_MISSING, "uffd_missing"},
    {VM_PFNMAP, "pfnmap"},
    {VM_GUARD_MARKER, "guard_marker"},
    {VM_UFFD_WP, "uffd_wp"},
    {VM_LOCKED, "locked"},
    {VM_IO, "io"},
    {VM_SEQ_READ, "seqread"},
    {VM_RAND_READ, "randread"},
    {VM_DONTCOPY, "dontcopy"},
    {VM_DONTEXPAND, "dontexpand"},
    {VM_LOCKONFAULT, "lockonfault"},
    {VM_ACCOUNT, "account"},
    {VM_NORESERVE, "noreserve"},
    {VM_HUGETLB, "hugetlb"},
    {VM_SYNC, "sync"},
    {VM_DROPPABLE, "droppable"},
    {VM_WIPEONFORK, "wipeonfork"},
    {VM_DONTDUMP, "dontdump"},
    {VM_ARCH_1, "arch_1"},
    {VM_MIXEDMAP, "mixedmap"},
    {VM_HUGEPAGE, "hugepage"},
    {VM_NOHUGEPAGE, "nohugepage"},
    {VM_MERGEABLE, "mergeable"},
};

/* "Gp": "0x" hex, then the set flags' names and the zone in parentheses. */
void put_page_flags(text_buf *t, unsigned long flags)
{
	t->printf("0x%lx(", flags);
	size_t before = t->len;
	unsigned long named = flags & PAGE_FLAGS_ALL_21;
	if (named) {
		put_flag_names(t, named, page_flag_names, page_flag_names_count);
		if (t->len != before)
			t->putc('|');
	}
	t->printf("zone=%lu)", (flags >> PAGE_ZONE_SHIFT) & 1);
}

/* The node's flag letters: dynamic, detached, populated, populated as a bus. */
void put_node_flags(text_buf *t, const of_node *node)
{
	t->putc(of_node_flag_test(node, OF_NODE_DYNAMIC) ? 'D' : '-');
	t->putc(of_node_flag_test(node, OF_NODE_DETACHED) ? 'd' : '-');
	t->putc(of_node_flag_test(node, OF_NODE_POPULATED) ? 'P' : '-');
	t->putc(of_node_flag_test(node, OF_NODE_POPULATED_BUS) ? 'B' : '-');
}

/* The node's path from the root: "/" for the root itself. */
void put_node_path(text_buf *t, const of_node *node)
{
	if (!node->parent) {
		t->putc('/');
		return;
	}
	const of_node *chain[64];
	size_t depth = 0;
	for (const of_node *np = node; np->parent && depth < ARRAY_SIZE(chain); np = np->parent)
		chain[depth++] = np;
	while (depth--) {
		t->putc('/');
		t->puts(of_node_basename(chain[depth]->full_name));
	}
}

/* The strings of the node's "compatible": the first, or all of them quoted. */
void put_compatible(text_buf *t, const of_node *node, bool all)
{
	int len = 0;
	const char *p =
	    static_cast<const char *>(of_get_property_unlocked(node, "compatible", &len));
	if (!p || len <= 0)
		return;
	const char *end = p + len;
	for (bool first = true; p < end; first = false) {
		size_t n = strnlen(p, size_t(end - p));
		if (!all) {
			t->puts(p, n);
			return;
		}
		if (!first)
			t->putc(',');
		t->putc('"');
		t->puts(p, n);
		t->putc('"');
		p += n + 1;
	}
}

void put_node_item(text_buf *t, const of_node *node, char item)
{
	const char *base = of_node_basename(node->full_name);
	switch (item) {
	case 'f':
		put_node_path(t, node);
		break;
	case 'n':
		t->puts(base, strcspn(base, "@"));
		break;
	case 'p':
		t->printf("%u", node->phandle);
		break;
	case 'P':
		t->puts(node->parent ? base : "/");
		break;
	case 'F':
		put_node_flags(t, node);
		break;
	case 'c':
		put_compatible(t, node, false);
		break;
	case 'C':
		put_compatible(t, node, true);
		break;
	}
}

/* A firmware node's path through its kind's parent, prefix and name operations. */
void put_fwnode_path(text_buf *t, const fwnode *fw)
{
	if (const of_node *node = to_of_node(fw)) {
		put_node_path(t, node);
		return;
	}
	const fwnode *chain[64];
	size_t depth = 0;
	for (const fwnode *np = fw; np && depth < ARRAY_SIZE(chain);
	     np = np->ops && np->ops->parent ? np->ops->parent(np) : nullptr)
		chain[depth++] = np;
	while (depth--) {
		const fwnode_callbacks *ops = chain[depth]->ops;
		if (ops && ops->name_prefix)
			t->puts(ops->name_prefix(chain[depth]));
		if (ops && ops->name)
			t->puts(ops->name(chain[depth]));
	}
}

void put_fwnode_name(text_buf *t, const fwnode *fw)
{
	if (const of_node *node = to_of_node(fw))
		t->puts(node->parent ? of_node_basename(node->full_name) : "/");
	else if (fw->ops && fw->ops->name)
		t->puts(fw->ops->name(fw));
}

/* A socket address's IPv4 part ("IS"/"iS" of family 2). */
void put_socket_ip4(text_buf *t, const sockaddr_in *sa, bool plain, const char *letters)
{
	bool port = false, reversed = false;
	for (const char *p = letters; *p; p++) {
		if (*p == 'p')
			port = true;
		else if (*p == 'l')
			reversed = true;
		else if (!strchr("hnb", *p))
			break;
	}
	char addr[24];
	ip4_address_text(addr, sa->sin_addr, plain, reversed);
	t->puts(addr);
	if (port)
		t->printf(":%u", unsigned(be16_to_cpu(sa->sin_port)));
}

/* A socket address's IPv6 part ("IS"/"iS" of family 10). */
void put_socket_ip6(text_buf *t, const sockaddr_in6 *sa, bool plain, const char *letters)
{
	bool port = false, flow = false, scope = false, compressed = false;
	for (const char *p = letters; *p; p++) {
		if (*p == 'p')
			port = true;
		else if (*p == 'f')
			flow = true;
		else if (*p == 's')
			scope = true;
		else if (*p == 'c')
			compressed = true;
		else
			break;
	}
	bool bracket = port || flow || scope;
	char addr[48];
	ip6_address_text(addr, sa->sin6_addr, compressed && !plain, !plain);
	if (bracket)
		t->putc('[');
	t->puts(addr);
	if (bracket)
		t->putc(']');
	if (port)
		t->printf(":%u", unsigned(be16_to_cpu(sa->sin6_port)));
	if (flow)
		t->printf("/%u", be32_to_cpu(sa->sin6_flowinfo) & 0x000fffffu);
	if (scope)
		t->printf("%%%u", sa->sin6_scope_id);
}

/* One resource number: memory-style "0x" and 8 hex digits unless the type says otherwise. */
void put_resource_number(text_buf *t, unsigned long type, phys_addr_t v)
{
	switch (type) {
	case IORESOURCE_IO:
		t->printf("0x%04x", unsigned(v));
		break;
	case IORESOURCE_IRQ:
	case IORESOURCE_DMA:
		t->printf("%u", unsigned(v));
		break;
	case IORESOURCE_BUS:
		t->printf("0x%02x", unsigned(v));
		break;
	default:
		t->printf("0x%08x", unsigned(v));
		break;
	}
}

void put_resource_range(text_buf *t, unsigned long type, const resource *r)
{
	put_resource_number(t, type, r->start);
	if (r->end != r->start) {
		t->putc('-');
		put_resource_number(t, type, r->end);
	}
}

bool printable_ascii(u8 c)
{
	return c >= 0x20 && c < 0x7f;
}

} // namespace

/* "g": the disk name, then the partition number ("p" between when the name ends in a digit). */
void pointer_blk_device(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	const blk_device *bdev = static_cast<const blk_device *>(ptr);
	text_buf t;
	const char *name = bdev->disk ? bdev->disk->disk_name : "";
	t.puts(name, DISK_NAME_LEN);
	if (unsigned partno = bdev_partno(bdev)) {
		size_t n = strnlen(name, DISK_NAME_LEN);
		if (n && name[n - 1] >= '0' && name[n - 1] <= '9')
			t.putc('p');
		t.printf("%u", partno);
	}
	print_text(out, t, fs);
}

/*
 * "OF": items of a device-tree node chosen by the letters "fnpPFcC"
 * (default "f"; any other letter among them makes it "f"), joined by ":".
 */
void pointer_of_node(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (ext[1] != 'F') {
		fmt_string(out, "(%pO?)", fs);
		return;
	}
	if (fmt_check_pointer(out, ptr, fs))
		return;
	const char *letters = ext + 2;
	size_t n = 0;
	while (is_alnum(letters[n]))
		n++;
	if (!n || strspn(letters, "fnpPFcC") < n) {
		letters = "f";
		n = 1;
	}
	const of_node *node = static_cast<const of_node *>(ptr);
	text_buf t;
	for (size_t i = 0; i < n; i++) {
		if (i)
			t.putc(':');
		put_node_item(&t, node, letters[i]);
	}
	print_text(out, t, fs);
}

/* "fw": a firmware node's full path ("fw", "fwf") or its name ("fwP"). */
void pointer_firmware_node(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (ext[1] != 'w' || (ext[2] && ext[2] != 'f' && ext[2] != 'P' && is_alnum(ext[2]))) {
		fmt_string(out, "(%pf?)", fs);
		return;
	}
	if (fmt_check_pointer(out, ptr, fs))
		return;
	const fwnode *fw = static_cast<const fwnode *>(ptr);
	text_buf t;
	if (ext[2] == 'P')
		put_fwnode_name(&t, fw);
	else
		put_fwnode_path(&t, fw);
	print_text(out, t, fs);
}

/* "Gp", "Gv", "Gg": page, memory-area and allocation flags by name. */
void pointer_flags(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (ext[1] != 'p' && ext[1] != 'v' && ext[1] != 'g') {
		fmt_string(out, "(%pG?)", fs);
		return;
	}
	if (fmt_check_pointer(out, ptr, fs))
		return;
	text_buf t;
	switch (ext[1]) {
	case 'p':
		put_page_flags(&t, *static_cast<const unsigned long *>(ptr));
		break;
	case 'v':
		put_flag_names(&t, *static_cast<const unsigned long *>(ptr), area_flag_names,
			       ARRAY_SIZE(area_flag_names));
		break;
	case 'g':
		put_flag_names(&t, *static_cast<const gfp_mask *>(ptr), gfp_flag_names,
			       gfp_flag_names_count);
		break;
	}
	print_text(out, t, fs);
}

/*
 * "R" decoded, "r" raw, "ra" the bare range: a resource in brackets with
 * its type, its range (or size while unset) and its flags.
 */
void pointer_resource(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	const resource *r = static_cast<const resource *>(ptr);
	text_buf t;
	t.putc('[');
	if (ext[0] == 'r' && ext[1] == 'a') {
		t.puts("range ");
		put_resource_number(&t, IORESOURCE_MEM, r->start);
		t.putc('-');
		put_resource_number(&t, IORESOURCE_MEM, r->end);
		t.putc(']');
		print_text(out, t, fs);
		return;
	}
	bool decode = ext[0] == 'R';
	unsigned long type = r->flags & IORESOURCE_TYPE_BITS;
	switch (type) {
	case IORESOURCE_IO:
		t.puts("io  ");
		break;
	case IORESOURCE_MEM:
		t.puts("mem ");
		break;
	case IORESOURCE_IRQ:
		t.puts("irq ");
		break;
	case IORESOURCE_DMA:
		t.puts("dma ");
		break;
	case IORESOURCE_BUS:
		t.puts("bus ");
		break;
	default:
		t.puts("??? ");
		decode = false;
		break;
	}
	if (decode && (r->flags & IORESOURCE_UNSET)) {
		t.puts("size ");
		put_resource_number(&t, type, resource_size(r));
	} else {
		put_resource_range(&t, type, r);
	}
	if (decode) {
		if (r->flags & IORESOURCE_MEM_64)
			t.puts(" 64bit");
		if (r->flags & IORESOURCE_PREFETCH)
			t.puts(" pref");
		if (r->flags & IORESOURCE_WINDOW)
			t.puts(" window");
		if (r->flags & IORESOURCE_DISABLED)
			t.puts(" disabled");
	} else {
		t.printf(" flags 0x%lx", r->flags);
	}
	t.putc(']');
	print_text(out, t, fs);
}

/* "IS"/"iS": a socket address of either internet family, chosen by its family field. */
void pointer_socket_address(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (fmt_check_pointer(out, ptr, fs))
		return;
	bool plain = ext[0] == 'i';
	text_buf t;
	switch (static_cast<const sockaddr_in *>(ptr)->sin_family) {
	case AF_INET:
		put_socket_ip4(&t, static_cast<const sockaddr_in *>(ptr), plain, ext + 2);
		break;
	case AF_INET6:
		put_socket_ip6(&t, static_cast<const sockaddr_in6 *>(ptr), plain, ext + 2);
		break;
	default:
		fmt_string(out, "(einval)", fs);
		return;
	}
	print_text(out, t, fs);
}

/*
 * "4cc": a four-character code read in host ("h", "hR" reversed), little-
 * ("l") or big-endian ("b") order, as its characters and its value; "4cc"
 * "c" reads the characters little-endian with bit 31 naming the order.
 */
void pointer_four_cc(fmt_out *out, const char *ext, void *ptr, format_spec fs)
{
	if (ext[1] != 'c' || ext[2] != 'c' || !strchr("hlbc", ext[3]) || !ext[3]) {
		fmt_string(out, "(%p4?)", fs);
		return;
	}
	if (fmt_check_pointer(out, ptr, fs))
		return;
	u32 orig;
	memcpy(&orig, ptr, sizeof(orig));
	u32 val = orig;
	bool pixel = false;
	switch (ext[3]) {
	case 'h':
		if (ext[4] == 'R')
			val = __builtin_bswap32(orig);
		break;
	case 'l':
		val = get_unaligned_le32(ptr);
		break;
	case 'b':
		val = get_unaligned_be32(ptr);
		break;
	case 'c':
		pixel = true;
		break;
	}
	text_buf t;
	for (int i = 0; i < 4; i++) {
		u8 c = pixel ? u8((val & ~0x80000000u) >> (8 * i)) : u8(val >> (8 * (3 - i)));
		t.putc(printable_ascii(c) ? char(c) : '.');
	}
	if (pixel)
		t.puts(val & 0x80000000u ? " big-endian" : " little-endian");
	t.printf(" (0x%08x)", val);
	print_text(out, t, fs);
}
