/*
 * The high-speed controller's transfer descriptors: how a buffer is cut
 * into qTDs of up to five pages each.
 */
#include "ehci.h"

extern "C" u32 ehci_qtd_fill(ehci_qtd *qtd, u32 addr, u32 length, u32 token, u32 max_packet)
{
	qtd->buffer[0] = cpu_to_le32(addr);
	qtd->buffer_hi[0] = cpu_to_le32(0);
	u32 count = QTD_PAGE - (addr % QTD_PAGE);
	if (length < count) {
		count = length;
	} else {
		addr += QTD_PAGE;
		addr &= ~(QTD_PAGE - 1);
		for (unsigned i = 1; count < length && i < 5; i++) {
			qtd->buffer[i] = cpu_to_le32(addr);
			qtd->buffer_hi[i] = cpu_to_le32(0);
			addr += QTD_PAGE;
			count = count + QTD_PAGE < length ? count + QTD_PAGE : length;
		}
		/* Not all of it: end on a packet boundary. */
		if (count != length)
			count -= count % max_packet;
	}
	qtd->token = cpu_to_le32(count << 16 | token);
	qtd->length = count;
	return count;
}
