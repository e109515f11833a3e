/*
 * Card fixup tables: a row applies when each of its fields is a wildcard
 * or matches the card (identity, revision range, SDIO ids, EXT_CSD
 * revision, a compatible child node of the controller's node, date), and
 * then runs its callback with its data word.
 */
#include <norva/mmc.h>
#include <norva/of.h>
#include <norva/string.h>

namespace
{

u64 card_revision(const mmc_card_record *card)
{
	return (u64(u32(card->hwrev) << 8 | card->fwrev) << 32) |
	       (u32(card->year) << 16 | card->month);
}

bool compatible_child(const mmc_card_record *card, const char *compatible)
{
	const device *parent = card->host->parent;
	if (!parent || !parent->of_node)
		return false;
	for (of_node *child = of_get_next_child(parent->of_node, nullptr); child;
	     child = of_get_next_child(parent->of_node, child))
		if (of_device_is_compatible(child, compatible))
			return true;
	return false;
}

bool row_matches(const mmc_card_record *card, const mmc_card_fixup &f)
{
	u64 rev = card_revision(card);
	return (f.manfid == MMC_FIXUP_ANY_ID || f.manfid == card->manfid) &&
	       (f.oemid == MMC_FIXUP_ANY_16 || f.oemid == card->oemid) &&
	       (!f.name || !strncmp(f.name, card->prod_name, 8)) &&
	       (f.cis_vendor == MMC_FIXUP_ANY_16 || f.cis_vendor == card->cis.vendor) &&
	       (f.cis_device == MMC_FIXUP_ANY_16 || f.cis_device == card->cis.device) &&
	       (f.ext_csd_rev == MMC_FIXUP_ANY_ID || f.ext_csd_rev == card->ext_csd.rev) &&
	       rev >= f.rev_start && rev <= f.rev_end &&
	       (!f.of_compatible || compatible_child(card, f.of_compatible)) &&
	       (f.year == MMC_FIXUP_ANY_16 || f.year == card->year) &&
	       (f.month == MMC_FIXUP_ANY_MONTH || f.month == card->month);
}

} // namespace

extern "C" {

void mmc_fixup_apply(mmc_card_record *card, const mmc_card_fixup *table)
{
	for (const mmc_card_fixup *f = table; f->callback; f++)
		if (row_matches(card, *f))
			f->callback(card, f->data);
}

void mmc_fixup_add_quirk(mmc_card_record *card, u32 data)
{
	card->quirks |= data;
}

void mmc_fixup_add_quirk_mmc(mmc_card_record *card, u32 data)
{
	if (card->type == MMC_TYPE_MMC)
		card->quirks |= data;
}

} // extern "C"
