/*
 * Whether an address is kernel code: the image's core text, its start-up
 * text while start-up has not finished, or a module's text.
 */
#pragma once

struct cred;

extern "C" {
/* Inside core text, or inside start-up text while the phase is at most scheduling. */
bool kernel_text_is_core(unsigned long addr);
/* kernel_text_is_core, or inside a module's text. */
bool kernel_text_contains(unsigned long addr);
/* Whether real kernel addresses may be shown to holders of c ("kptr_restrict", the log capability).
 */
bool kallsyms_may_show_addresses(const cred *c);
}
