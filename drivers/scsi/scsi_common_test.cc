/*
 * Sense decoding (fixed and descriptor rows, the descriptor walk and the
 * information field, which must stay inside the sense bytes), the message
 * texts of CDBs, opcodes and sense, device-type names and LUN conversion.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <norva/scsi.h>

namespace
{

// Feeds hand-built sense buffers, CDBs, LUNs and status values to the shared helpers and compares
// exact results. The sense cases work at the length limits, with buffers allocated at just the
// tested size where a read past the end matters. The message cases compare whole strings, so any
// change of spacing or wording in the log texts shows up here. The table cases try first, last and
// just-past-the-end entries, and check conversions in both directions.
TEST(ScsiSense, FixedFormatRows)
{
	const u8 base[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0x01, 0, 0, 0, 0};
	struct {
		int length;
		u8 add_len;
		// Length 13 reaches asc in byte 12 but not ascq in byte 13; length 3 reaches only the key
		// in byte 2.
		u8 key, asc, ascq;
	} rows[] = {
	    {14, 0x0a, 5, 0x24, 0x01},
	    {13, 0x0a, 5, 0x24, 0},
	    {18, 0x00, 5, 0, 0}, /* additional length 0 cuts the sense to 8 bytes */
	    {3, 0x0a, 5, 0, 0},
	};
	for (const auto &r : rows) {
		// The vector holds exactly r.length bytes, so a memory checker can notice a read beyond
		// them.
		std::vector<u8> sense(base, base + r.length);
		// Byte 7 exists only in rows longer than 7.
		if (r.length > 7)
			sense[7] = r.add_len;
		scsi_sense_summary s;
		ASSERT_TRUE(scsi_normalize_sense(sense.data(), r.length, &s)) << r.length;
		EXPECT_EQ(s.sense_key, r.key) << r.length;
		EXPECT_EQ(s.asc, r.asc) << r.length;
		EXPECT_EQ(s.ascq, r.ascq) << r.length;
		EXPECT_EQ(s.additional_length, 0) << "fixed format keeps it 0";
	}
}

TEST(ScsiSense, InvalidAndDescriptor)
{
	const u8 bad[8] = {0x60, 0, 5, 0, 0, 0, 0, 0};
	scsi_sense_summary s;
	// Filled with ones first, so the zero key below proves that the summary is cleared even when
	// decoding fails.
	memset(&s, 0xff, sizeof(s));
	EXPECT_FALSE(scsi_normalize_sense(bad, 8, &s));
	EXPECT_EQ(s.sense_key, 0);
	EXPECT_EQ(s.response_code, 0x60);
	EXPECT_FALSE(scsi_normalize_sense(nullptr, 8, &s));

	// In this format the key is in byte 1 and asc in byte 2; code 0x73 marks the error as
	// deferred.
	const u8 desc[8] = {0x73, 0x06, 0x29, 0x00, 0, 0, 0, 0};
	ASSERT_TRUE(scsi_normalize_sense(desc, 8, &s));
	EXPECT_EQ(s.sense_key, 6);
	EXPECT_EQ(s.asc, 0x29);
	EXPECT_TRUE(scsi_sense_is_deferred(&s));
	EXPECT_EQ(scsi_sense_descriptor_find(desc, 8, 0), nullptr) << "additional length 0";
}

/* The walk and the information field read only bytes the device gave. */
TEST(ScsiSense, DescriptorsStayInsideTheSense)
{
	/* An information descriptor whose body runs past the walked range:
	 * the copy is exactly as long as the sense, so ASan catches a read past it. */
	const u8 cut[] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 4, 0x00, 0x0a, 0x80, 0};
	auto *heap = new u8[sizeof(cut)];
	memcpy(heap, cut, sizeof(cut));
	u64 info = 0;
	// The walked range is 4 bytes, the smaller of the announced 4 and 12 - 8, while this
	// descriptor needs 2 + 10.
	EXPECT_EQ(scsi_sense_descriptor_find(heap, sizeof(cut), 0), nullptr);
	EXPECT_FALSE(scsi_sense_info_field(heap, sizeof(cut), &info));
	delete[] heap;

	/* A whole information descriptor after another descriptor. */
	const u8 whole[] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 16, /* header */
			    0x02, 0x02, 0xaa, 0xbb,              /* another descriptor */
			    0x00, 0x0a, 0x80, 0x00, 0, 0, 0, 0,  0, 0, 0x12, 0x34};
	heap = new u8[sizeof(whole)];
	memcpy(heap, whole, sizeof(whole));
	const u8 *d = scsi_sense_descriptor_find(heap, sizeof(whole), 0);
	// 8 header bytes and the 4 of the first descriptor come before it. It ends at 4 + 12 = 16,
	// exactly the end of the range, which still counts as inside.
	ASSERT_EQ(d, heap + 12);
	ASSERT_TRUE(scsi_sense_info_field(heap, sizeof(whole), &info));
	EXPECT_EQ(info, 0x1234u);
	// A type that is not present ends the walk at the end of the range.
	EXPECT_EQ(scsi_sense_descriptor_find(heap, sizeof(whole), 5), nullptr);
	delete[] heap;

	/* Fixed format: bytes 3-6 with the valid bit; none without it; 6 bytes are too few. */
	u8 fixed[18] = {0xf0, 0, 0x03, 0, 0, 0x01, 0x02, 0x0a};
	ASSERT_TRUE(scsi_sense_info_field(fixed, 18, &info));
	EXPECT_EQ(info, 0x0102u);
	EXPECT_FALSE(scsi_sense_info_field(fixed, 6, &info));
	fixed[0] = 0x70;
	EXPECT_FALSE(scsi_sense_info_field(fixed, 18, &info));
}

TEST(ScsiMessages, CdbAndOpcodeLines)
{
	char buf[128];
	const u8 read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
	// The header and opcode take 28 characters, leaving 100 of 128 bytes, enough for the 49 the
	// hex part asks for.
	scsi_log_cdb_text(buf, sizeof(buf), "sda", 3, read10, 10);
	EXPECT_STREQ(buf, "[sda] tag#3 CDB: opcode=0x28 28 00 00 00 00 00 00 00 08 00");

	// CDB bytes not given are zero. The 0x7f rows differ in byte 7: 1 + 8 = 9 is too short for a
	// service action, 0x18 + 8 = 32 is not.
	struct {
		u8 cdb[10];
		const char *text;
	} ops[] = {
	    {{0x9e, 0x10}, "opcode=0x9e, sa=0x10"},
	    {{0xc5}, "opcode=0xc5 (vendor)"},
	    {{0x65}, "opcode=0x65 (reserved)"},
	    {{0x7f, 0, 0, 0, 0, 0, 0, 1}, "short variable length command, len=9"},
	    {{0x7f, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x09}, "opcode=0x7f, sa=0x9"},
	    {{0x12}, "opcode=0x12"},
	};
	for (const auto &o : ops) {
		scsi_log_opcode(buf, sizeof(buf), o.cdb);
		EXPECT_STREQ(buf, o.text);
	}

	u8 cdb32[32] = {0x7f, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x09};
	char big[256];
	// More than 16 bytes, so the dump moves to lines of its own, labelled with hex offsets: the
	// second starts at 16, shown as 10. No name and tag -1 mean no prefix.
	scsi_log_cdb_text(big, sizeof(big), nullptr, -1, cdb32, 32);
	EXPECT_STREQ(big,
		     "CDB: opcode=0x7f, sa=0x9\nCDB[00]: 7f 00 00 00 00 00 00 18 00 09 00 00 00 "
		     "00 00 00\nCDB[10]: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

	// The host byte lies in bits 16 and up of the result, hence the shift.
	scsi_log_result_text(buf, sizeof(buf), "sda", 7, nullptr, disp_failed, hs_time_out << 16,
			     31);
	EXPECT_STREQ(buf, "[sda] tag#7 UNKNOWN(0x2003) Result: hostbyte=0x03 driverbyte=DRIVER_OK "
			  "cmd_age=31s");

	// Only asc, at 0x84, reaches the vendor range from 0x80; ascq 1 gets no mark.
	const u8 sense[14] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x84, 0x01};
	scsi_log_sense_text(buf, sizeof(buf), "sdb", -1, sense, 14);
	EXPECT_STREQ(buf, "[sdb] Sense Key : 0x5 [current] \n[sdb] <<vendor>>ASC=0x84 ASCQ=0x1 ");
}

TEST(ScsiTables, NamesLunsAndReservations)
{
	// 0x14 is the last table entry and 0x15 the first without a name.
	EXPECT_STREQ(scsi_device_type_name(0x14), "Direct-Access-ZBC");
	EXPECT_STREQ(scsi_device_type_name(0x15), "Unknown          ");
	EXPECT_STREQ(scsi_device_type_name(0x1f), "No Device        ");
	EXPECT_STREQ(scsi_device_type_name(0), "Direct-Access    ");

	const u8 lun[8] = {0x40, 0x01, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(scsi_lun_to_u64(lun), 0x4001u);
	u8 back[8];
	scsi_u64_to_lun(0x4001, back);
	EXPECT_EQ(memcmp(back, lun, 8), 0);
	scsi_u64_to_lun(1, back);
	const u8 one[8] = {0, 1, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(back, one, 8), 0);
	// Eight different bytes show the order: pairs keep their byte order, and the first pair ends
	// up lowest.
	const u8 deep[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
	EXPECT_EQ(scsi_lun_to_u64(deep), 0x0708050603040102ull);

	// A round trip through both tables: block type 2 becomes SCSI 3 and comes back as 2.
	for (u8 t = 1; t <= 6; t++)
		EXPECT_EQ(scsi_reservation_type_to_block(block_reservation_type_to_scsi(t)), t);
	EXPECT_EQ(scsi_reservation_type_to_block(2), 0);
	EXPECT_EQ(block_reservation_type_to_scsi(7), 0);

	// The top three bits choose the size: 0x42 >> 5 is 2, giving 10, and 0xbe >> 5 is 5, giving
	// 12.
	const u8 ops[][8] = {{0x00}, {0x28}, {0x42}, {0xa0}, {0x88}, {0xbe}, {0xe0}};
	const unsigned sizes[] = {6, 10, 10, 12, 16, 12, 10};
	for (unsigned i = 0; i < 7; i++)
		EXPECT_EQ(scsi_command_size(ops[i]), sizes[i]);
}

TEST(ScsiStatus, GoodAndCheckCondition)
{
	EXPECT_TRUE(scsi_status_good(0));
	EXPECT_TRUE(scsi_status_good(SAM_STAT_CONDITION_MET));
	EXPECT_TRUE(scsi_status_good(SAM_STAT_COMMAND_TERMINATED));
	EXPECT_FALSE(scsi_status_good(SAM_STAT_CHECK_CONDITION));
	EXPECT_FALSE(scsi_status_good(hs_no_connect << 16));
	// A negative result is an error code, not a status, and is refused before its bytes are looked
	// at.
	EXPECT_FALSE(scsi_status_good(-1));
	// Bit 0 is ignored here as well, so 0x03 counts as 0x02.
	EXPECT_TRUE(scsi_status_is_check_condition(0x03));
	EXPECT_FALSE(scsi_status_is_check_condition(int(0x80000002)));
}

} // namespace
