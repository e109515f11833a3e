/* The ELF probe of the kernel payload: where its first loadable segment is. */
#ifndef BOOT_ELF_H
#define BOOT_ELF_H

#include "bootwrap.h"

/* The probe reads only the first bytes of the (inflated) payload. */
constexpr unsigned long ELF_HEADER_BUF = 256;

struct elf_info {
	unsigned long loadsize;  /* the first loadable segment's file size */
	unsigned long memsize;   /* its memory size */
	unsigned long elfoffset; /* its file offset */
};

/* 1 and info filled when hdr (ELF_HEADER_BUF bytes) holds a suitable header. */
int parse_elf32(const void *hdr, struct elf_info *info);
int parse_elf64(const void *hdr, struct elf_info *info);

#endif
