/*
 * i2c_test.cpp - I2C on the board: combined transfers reach boardd's
 * register-file devices with the flags the bus calls for.
 */
#include "common_functions/i2c.h"

#include "bus_test_util.h"

#include <gtest/gtest.h>

namespace {

// Handles are counted per bus: the second open of bus 0 raises refs to 2, the first close only
// lowers it to 1, and the last close shuts the device.
TEST(i2c, open_shares_one_handle_per_bus)
{
	i2c_handle *a = i2c_open(0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(i2c_open(0), a);
	EXPECT_EQ(a->refs, 2);
	i2c_handle *b = i2c_open(1);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	i2c_close(a);
	EXPECT_EQ(a->refs, 1);
	EXPECT_EQ(i2c_write_reg8(a, 0x90, 1, 2), 0); /* still open */
	// Marking just before the last close limits the search to what that close writes to the
	// journal.
	size_t mark = journal_mark();
	i2c_close(a);
	EXPECT_NE(journal_since(mark).find("close /dev/i2c-0"), std::string::npos);
	i2c_close(b);
	i2c_close(nullptr);

	testing::internal::CaptureStdout();
	EXPECT_EQ(i2c_open(17), nullptr);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("I2C: can't open I2c device, device name:/dev/i2c-17"), std::string::npos) << out;
}

// The callers pass the address with room for the read/write bit, so 0x90 shows up in the journal
// and in the ctl commands as 0x90 >> 1 = 0x48.
TEST(i2c, messages_carry_the_flags_of_their_bus)
{
	/* Bus 2: every message with the stop flag; others: only the read flag. */
	ctl("i2c 2 0x48 set 0x10 0x5a 0x6b");
	ctl("i2c 1 0x48 set 0x10 0x3c 0x4d");
	// The two buses hold different bytes at the same register, so a transfer that reached the
	// wrong bus would show in the value as well as in the flags.
	for (int bus : {1, 2}) {
		SCOPED_TRACE(bus);
		i2c_handle *h = i2c_open(bus);
		ASSERT_NE(h, nullptr);
		std::string b = "i2c-" + std::to_string(bus);
		const char *w = bus == 2 ? "flags 0x8000" : "flags 0x0000";
		const char *r = bus == 2 ? "flags 0x8001" : "flags 0x0001";
		size_t mark = journal_mark();
		uint8_t v = 0;
		ASSERT_EQ(i2c_read_reg8(h, 0x90, 0x10, &v), 0);
		EXPECT_EQ(v, bus == 2 ? 0x5a : 0x3c);
		std::string j = journal_since(mark);
		EXPECT_NE(j.find(b + " 0x48 " + w + " write 10\n"), std::string::npos) << j;
		EXPECT_NE(j.find(b + " 0x48 " + r + " read " + (bus == 2 ? "5a" : "3c") + "\n"), std::string::npos) << j;

		mark = journal_mark();
		int32_t v32 = -1;
		ASSERT_EQ(i2c_read_reg8_int32(h, 0x90, 0x10, &v32), 0);
		// Two bytes cross the bus, as the journal check below shows, but for 5a 6b the result is
		// 0x5a, not a combined number.
		EXPECT_EQ(v32, bus == 2 ? 0x5a : 0x3c); /* the first of the two bytes */
		j = journal_since(mark);
		EXPECT_NE(j.find(b + " 0x48 " + r + " read " + (bus == 2 ? "5a 6b" : "3c 4d")), std::string::npos) << j;

		mark = journal_mark();
		ASSERT_EQ(i2c_write_reg8(h, 0x90, 0x20, 0x77), 0);
		// Both the 16-bit register and the 16-bit value travel high byte first: 0x1234 and 0xabcd
		// become 12 34 ab cd.
		ASSERT_EQ(i2c_write_reg16(h, 0x90, 0x1234, 0xabcd), 0);
		j = journal_since(mark);
		EXPECT_NE(j.find(b + " 0x48 " + w + " write 20 77\n"), std::string::npos) << j;
		EXPECT_NE(j.find(b + " 0x48 " + w + " write 12 34 ab cd\n"), std::string::npos) << j;
		EXPECT_EQ(ctl("i2c " + std::to_string(bus) + " 0x48 get 0x20"), "77\n");

		mark = journal_mark();
		// Depends on the 16-bit write above, whose first data byte 0xab is the one expected back.
		ASSERT_EQ(i2c_read_reg16_int32(h, 0x90, 0x1234, &v32), 0);
		j = journal_since(mark);
		EXPECT_NE(j.find(b + " 0x48 " + w + " write 12 34\n"), std::string::npos) << j;
		EXPECT_EQ(v32, 0xab);

		// The first byte of wr is the register, 0x30, and 1 and 2 are its data. The combined
		// transfer then sends only that first byte and reads the two data bytes back.
		uint8_t wr[3] = {0x30, 1, 2}, rd[3] = {};
		ASSERT_EQ(i2c_write(h, 0x90, wr, 3), 0);
		ASSERT_EQ(i2c_write_read(h, 0x90, wr, 1, rd, 2), 0);
		EXPECT_EQ(rd[0], 1);
		EXPECT_EQ(rd[1], 2);
		i2c_close(h);
	}
}

TEST(i2c, bad_arguments_transfer_nothing)
{
	i2c_handle *h = i2c_open(0);
	ASSERT_NE(h, nullptr);
	size_t mark = journal_mark();
	uint8_t b[2] = {};
	int32_t v;
	EXPECT_EQ(i2c_write(nullptr, 0x90, b, 1), -1);
	EXPECT_EQ(i2c_write(h, 0x90, nullptr, 1), -1);
	EXPECT_EQ(i2c_write(h, 0x90, b, 0), -1);
	EXPECT_EQ(i2c_write_read(h, 0x90, b, 1, nullptr, 1), -1);
	EXPECT_EQ(i2c_write_read(h, 0x90, b, 1, b, 0), -1);
	EXPECT_EQ(i2c_read_reg8(h, 0x90, 1, nullptr), -1);
	EXPECT_EQ(i2c_read_reg8_int32(h, 0x90, 1, nullptr), -1);
	EXPECT_EQ(i2c_read_reg16_int32(nullptr, 0x90, 1, &v), -1);
	// Message entries carry the bus name followed by the device address, so this prefix would
	// match a transfer to any address on bus 0.
	EXPECT_EQ(journal_since(mark).find("i2c-0 0x"), std::string::npos);
	i2c_close(h);
}

// The fail command sets how many requests go wrong. One failure is hidden by the retry; two use up
// both attempts, so the write returns -1 and the register keeps 0x11. With the failures spent, the
// same write then succeeds.
TEST(i2c, a_failed_request_is_retried_once)
{
	i2c_handle *h = i2c_open(3);
	ASSERT_NE(h, nullptr);
	ctl("i2c 3 0x20 set 0 0x11");
	uint8_t v = 0;
	ctl("i2c 3 fail 1");
	EXPECT_EQ(i2c_read_reg8(h, 0x40, 0, &v), 0);
	EXPECT_EQ(v, 0x11);
	ctl("i2c 3 fail 2");
	EXPECT_EQ(i2c_write_reg8(h, 0x40, 0, 0x22), -1);
	EXPECT_EQ(ctl("i2c 3 0x20 get 0"), "11\n");
	EXPECT_EQ(i2c_write_reg8(h, 0x40, 0, 0x22), 0);
	EXPECT_EQ(ctl("i2c 3 0x20 get 0"), "22\n");
	i2c_close(h);
}

} // namespace
