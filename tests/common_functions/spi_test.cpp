/*
 * spi_test.cpp - SPI on the board: settings, register reads and writes with
 * and without bit reversal, as boardd's register-file device sees them.
 */
#include "common_functions/spi_functions.h"

#include "bus_test_util.h"

#include <gtest/gtest.h>

namespace {

TEST(spi, open_sets_mode_bits_and_speed)
{
	size_t mark = journal_mark();
	spi_handle *h = spi_open(1, 0, 7, 1000000, 8, 0);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->mode, 3);
	std::string j = journal_since(mark);
	/* Mode 7: clock phase, clock polarity, chip select active high. */
	EXPECT_NE(j.find("spidev1.0 mode 7\n"), std::string::npos) << j;
	EXPECT_NE(j.find("spidev1.0 bits 8\n"), std::string::npos) << j;
	EXPECT_NE(j.find("spidev1.0 speed 1000000\n"), std::string::npos) << j;
	spi_close(h);
	spi_close(nullptr);

	mark = journal_mark();
	EXPECT_EQ(spi_open(1, 0, 8, 1000000, 8, 0), nullptr);
	EXPECT_EQ(spi_open(1, 0, 0, 0, 8, 0), nullptr);
	EXPECT_EQ(journal_since(mark).find("spidev"), std::string::npos);
	/* A refused setting closes the device again. */
	EXPECT_EQ(spi_open(1, 0, 0, 1000000, 7, 0), nullptr);
	EXPECT_NE(journal_since(mark).find("close /dev/spidev1.0"), std::string::npos);
}

TEST(spi, register_transfers_with_and_without_bit_reversal)
{
	const struct {
		int reverse;
		const char *write_tx;  /* on the wire for 0x0102 to register 0x01 */
		const char *read_tx;   /* register byte of the read of 0x01 */
	} cases[] = {{0, "tx 01 02 01", "tx 01\n"}, {1, "tx 80 40 80", "tx 80\n"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reverse);
		spi_handle *h = spi_open(0, 1, 0, 2000000, 8, c.reverse);
		ASSERT_NE(h, nullptr);
		size_t mark = journal_mark();
		ASSERT_EQ(spi_write_reg_int16(h, 0x01, 0x0102), 0);
		std::string j = journal_since(mark);
		EXPECT_NE(j.find(std::string("spidev0.1 xfer 3 bytes speed 2000000 bits 8 ") + c.write_tx), std::string::npos)
			<< j;

		mark = journal_mark();
		uint16_t v = 0;
		ASSERT_EQ(spi_read_reg_int16(h, 0x01, &v), 0);
		EXPECT_EQ(v, 0x0102);
		j = journal_since(mark);
		EXPECT_NE(j.find(std::string("spidev0.1 xfer 1 bytes speed 2000000 bits 8 ") + c.read_tx), std::string::npos)
			<< j;
		spi_close(h);
	}
	/* A value programmed from outside: first byte + 256 x second. */
	ctl("spi 0.1 set 0x05 0x34 0x12");
	spi_handle *h = spi_open(0, 1, 0, 2000000, 8, 0);
	uint16_t v = 0;
	ASSERT_EQ(spi_read_reg_int16(h, 0x05, &v), 0);
	EXPECT_EQ(v, 0x1234);
	EXPECT_EQ(spi_read_reg_int16(h, 0x05, nullptr), -1);
	EXPECT_EQ(spi_read_reg_int16(nullptr, 0x05, &v), -1);
	/* The same registers read bit-reversed: 0x34 -> 0x2c, 0x12 -> 0x48 from
	 * register 0xa0 (0x05 reversed). */
	ctl("spi 0.1 set 0xa0 0x34 0x12");
	spi_handle *r = spi_open(0, 1, 0, 2000000, 8, 1);
	ASSERT_EQ(spi_read_reg_int16(r, 0x05, &v), 0);
	EXPECT_EQ(v, 0x482c);

	/* Full duplex: the register byte clocks in 0, then the registers. */
	uint8_t tx[3] = {0x05, 0, 0}, rx[3] = {9, 9, 9};
	ASSERT_EQ(spi_read_write_reg(h, 0x103, tx, rx), 0); /* low 8 bits count */
	EXPECT_EQ(rx[0], 0);
	EXPECT_EQ(rx[1], 0x34);
	EXPECT_EQ(rx[2], 0x12);
	EXPECT_EQ(spi_read_write_reg(h, 3, nullptr, rx), -1);

	ctl("spi 0.1 fail 1");
	EXPECT_EQ(spi_write_reg_int16(h, 0x01, 1), -1);
	EXPECT_EQ(spi_write_reg_int16(nullptr, 0x01, 1), -1);
	spi_close(h);
	spi_close(r);
}

} // namespace
