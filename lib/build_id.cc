/*
 * Reading the GNU build-ID note (type 3, name "GNU") of an ELF file, 32- or
 * 64-bit, through its note segments, or of a notes buffer in memory. A file
 * is read through its page cache folio by folio; a request that straddles
 * two folios is copied into the reader's buffer.
 */
#include <norva/buildid.h>
#include <norva/elf.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>
#include <norva/string.h>

namespace
{

/* The cursor over a file (through its folios) or over memory. */
struct build_id_reader {
	u8 *buf; /* where straddling requests are assembled */
	size_t buf_size;
	int err;
	file *f;
	const u8 *data; /* memory source, when no file */
	size_t data_size;
	const u8 *folio; /* the folio currently mapped */
	alignas(8) u64 folio_off;
	bool may_fault;
};
static_assert(sizeof(build_id_reader) == 48);

build_id_reader memory_reader(const void *data, size_t size)
{
	return {.buf = nullptr,
		.buf_size = 0,
		.err = 0,
		.f = nullptr,
		.data = static_cast<const u8 *>(data),
		.data_size = size,
		.folio = nullptr,
		.folio_off = 0,
		.may_fault = false};
}

void reader_put_folio(build_id_reader *r)
{
	if (r->folio) {
		page_cache_folio_put(r->folio);
		r->folio = nullptr;
	}
}

/* Maps the folio that holds file offset off. */
bool reader_get_folio(build_id_reader *r, u64 off)
{
	reader_put_folio(r);
	const u8 *folio = static_cast<const u8 *>(
	    page_cache_folio_get(r->f, off / PAGE_CACHE_FOLIO_SIZE, r->may_fault));
	if (is_error_ptr(folio)) {
		r->err = int(ptr_error(folio));
		return false;
	}
	r->folio = folio;
	r->folio_off = off - off % PAGE_CACHE_FOLIO_SIZE;
	return true;
}

/* size bytes at file offset off, or null with r->err set. */
const void *reader_fetch(build_id_reader *r, u64 off, size_t size)
{
	if (r->err)
		return nullptr;
	if (!r->f) {
		if (off > r->data_size || size > r->data_size - off) {
			r->err = -EIO;
			return nullptr;
		}
		return r->data + off;
	}

	if (!r->folio || off < r->folio_off || off - r->folio_off >= PAGE_CACHE_FOLIO_SIZE)
		if (!reader_get_folio(r, off))
			return nullptr;
	size_t in = size_t(off - r->folio_off);
	if (in + size <= PAGE_CACHE_FOLIO_SIZE)
		return r->folio + in;

	/* Straddles folios: assemble it in the caller's buffer. */
	if (size > r->buf_size) {
		r->err = -E2BIG;
		return nullptr;
	}
	size_t done = 0;
	while (done < size) {
		size_t part = min(size - done, PAGE_CACHE_FOLIO_SIZE - in);
		memcpy(r->buf + done, r->folio + in, part);
		done += part;
		if (done < size) {
			if (!reader_get_folio(r, off + done))
				return nullptr;
			in = 0;
		}
	}
	return r->buf;
}

/* A record at file offset off, copied out (the reader's data need not be aligned for it). */
template <typename T>
bool reader_copy(build_id_reader *r, u64 off, T *out)
{
	const void *p = reader_fetch(r, off, sizeof(T));
	if (!p)
		return false;
	memcpy(out, p, sizeof(T));
	return true;
}

u32 align4(u32 n, bool *overflow)
{
	if (n > U32_MAX - 3)
		*overflow = true;
	return (n + 3) & ~3u;
}

/* Searches the notes in [off, off + size) for the build ID. */
int parse_notes(build_id_reader *r, u8 *build_id, u32 *id_size, u64 off, u64 size)
{
	static constexpr char name[] = "GNU";
	u64 end = off + size;
	if (end < off)
		return -EINVAL;

	while (end - off >= sizeof(elf_note)) {
		elf_note nh;
		if (!reader_copy(r, off, &nh))
			return r->err;
		u32 namesz = nh.n_namesz, descsz = nh.n_descsz, type = nh.n_type;
		bool overflow = false;
		u64 next =
		    off + sizeof(elf_note) + align4(namesz, &overflow) + align4(descsz, &overflow);
		if (overflow || next > end)
			break;

		if (type == NT_GNU_BUILD_ID && namesz == sizeof(name) && descsz > 0 &&
		    descsz <= BUILD_ID_SIZE_MAX) {
			const void *n = reader_fetch(r, off + sizeof(elf_note), sizeof(name));
			if (!n)
				return r->err;
			if (!memcmp(n, name, sizeof(name))) {
				const void *desc =
				    reader_fetch(r, off + sizeof(elf_note) + 4, descsz);
				if (!desc)
					return r->err;
				memcpy(build_id, desc, descsz);
				memset(build_id + descsz, 0, BUILD_ID_SIZE_MAX - descsz);
				if (id_size)
					*id_size = descsz;
				return 0;
			}
		}
		off = next;
	}
	return -EINVAL;
}

/* The program headers of one ELF class; the first note segment with a build ID wins. */
template <typename Ehdr, typename Phdr>
int parse_elf(build_id_reader *r, u8 *build_id, u32 *id_size)
{
	Ehdr eh;
	if (!reader_copy(r, 0, &eh))
		return r->err;
	unsigned phnum = min<unsigned>(eh.e_phnum, 256);
	u64 phoff = eh.e_phoff;

	for (unsigned i = 0; i < phnum; i++) {
		u64 at = phoff + u64(i) * sizeof(Phdr);
		if (at < phoff || (sizeof(Phdr) == sizeof(elf32_phdr) && at > U32_MAX))
			return -EINVAL;
		Phdr ph;
		if (!reader_copy(r, at, &ph))
			return r->err;
		if (ph.p_type == PT_NOTE) {
			if (!parse_notes(r, build_id, id_size, ph.p_offset, ph.p_filesz))
				return 0;
			r->err = 0; /* a bad note segment does not end the walk */
		}
	}
	return -EINVAL;
}

int parse_build_id(build_id_reader *r, u8 *build_id, u32 *id_size)
{
	/* The identification and the type sit at the same offsets in both classes. */
	elf32_hdr eh;
	if (!reader_copy(r, 0, &eh))
		return r->err;
	if (memcmp(eh.e_ident,
		   "\x7f"
		   "ELF",
		   4))
		return -EINVAL;
	if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
		return -EINVAL;

	switch (eh.e_ident[EI_CLASS]) {
	case ELFCLASS32:
		return parse_elf<elf32_hdr, elf32_phdr>(r, build_id, id_size);
	case ELFCLASS64:
		return parse_elf<elf64_hdr, elf64_phdr>(r, build_id, id_size);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" {

u8 kernel_build_id[BUILD_ID_SIZE_MAX];

int build_id_parse_file(file *f, u8 *build_id, u32 *size)
{
	u8 buf[64];
	build_id_reader r = {.buf = buf,
			     .buf_size = sizeof(buf),
			     .err = 0,
			     .f = f,
			     .data = nullptr,
			     .data_size = 0,
			     .folio = nullptr,
			     .folio_off = 0,
			     .may_fault = true};
	int err = parse_build_id(&r, build_id, size);
	reader_put_folio(&r);
	return err;
}

int build_id_parse_image(const void *image, size_t image_size, u8 *build_id, u32 *size)
{
	build_id_reader r = memory_reader(image, image_size);
	return parse_build_id(&r, build_id, size);
}

int build_id_from_buffer(const void *buf, u8 *build_id, u32 size)
{
	build_id_reader r = memory_reader(buf, size);
	return parse_notes(&r, build_id, nullptr, 0, size);
}

void kernel_build_id_init(const void *notes, u32 size)
{
	if (build_id_from_buffer(notes, kernel_build_id, size))
		memset(kernel_build_id, 0, sizeof(kernel_build_id));
}
}
