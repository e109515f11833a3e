/*
 * USB Gecko console of the wrapper. Output only: a byte is sent once the
 * adapter reports that it can take one, and dropped when it stays busy.
 */
#include "ugecko.h"

#include "devtree.h"
#include "io.h"

uptr ug_io_base;

u32 ug_io_transaction(u32 in)
{
	uptr base = ug_io_base;

	out_be32(base + EXI_CSR, EXI_CSR_SELECT);
	out_be32(base + EXI_DATA, in);
	out_be32(base + EXI_CR, EXI_CR_IMM_RW32);
	int polls = 0;
	while (in_be32(base + EXI_CR) & EXI_CR_BUSY)
		if (++polls == UG_BUSY_POLLS) {
			out_be32(base + EXI_CSR, 0);
			return 0;
		}
	out_be32(base + EXI_CSR, 0);
	return in_be32(base + EXI_DATA);
}

void ug_putc(char c)
{
	if (!ug_io_base)
		return;
	for (int i = 0; i < UG_TX_POLLS; i++) {
		if (ug_io_transaction(UG_CMD_TX_STATUS) & UG_READY) {
			ug_io_transaction(ug_send_word((u8)c));
			return;
		}
	}
}

void ug_console_write(const char *buf, int len)
{
	for (int i = 0; i < len; i++) {
		if (buf[i] == '\n')
			ug_putc('\r');
		ug_putc(buf[i]);
	}
}

static bool ug_identify(uptr base)
{
	ug_io_base = base;
	return ug_io_transaction(UG_CMD_IDENTIFY) == UG_ID;
}

uptr ug_probe_at(uptr base)
{
	if (base && (ug_identify(base) || ug_identify(base + EXI_CHANNEL_STRIDE)))
		return ug_io_base;
	ug_io_base = 0;
	return 0;
}

/* A base whose two slots are channels of the built-in tree's EXI node. */
static bool exi_base_known(uptr base)
{
	u32 builtin;
	if (!builtin_tree_cell(EXI_NODE_COMPATIBLE, "virtual-reg", &builtin))
		return false;
	for (u32 ch = 0; ch + 1 < EXI_CHANNELS; ch++)
		if (base == builtin + ch * EXI_CHANNEL_STRIDE)
			return true;
	return false;
}

uptr ug_probe(void)
{
	u8 reg[4];

	ug_io_base = 0;
	if (!dt_ops.find_node_by_compatible || !dt_ops.getprop)
		return 0;
	int exi = dt_ops.find_node_by_compatible(0, EXI_NODE_COMPATIBLE);
	if (!exi || dt_ops.getprop(exi, "virtual-reg", reg, sizeof(reg)) != sizeof(reg))
		return 0;
	if (!exi_base_known(get_be32(reg)))
		return 0;
	return ug_probe_at(get_be32(reg));
}
