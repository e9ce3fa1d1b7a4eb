/*
 * light_sensors.cpp - the two ambient light sensors, at 0x0E (CG5251) and
 * 0x10 (CM3232) on whichever bus a configuration puts them. Both answer
 * from one light level in lux, set by tests through a pseudo register
 * (board/ctl light LUX pokes registers 0xF0/0xF1 of the CG5251, low byte
 * first; in steps of 1 lux up to 65535).
 *
 * CG5251: registers 0x21/0x22 hold the count, lux * IT / 2960, where IT is
 * the integration value in register 0x04 (148 at power-on: 20 lux a
 * count); other registers are plain storage.
 * CM3232: register 0x00 is the control register; a read after command
 * byte 0x50 gives the ALS count, lux / 6 (1500 counts at 9000 lux), low
 * byte first. Poking 0x50/0x51 sets the count directly; poking 0x52/0x53
 * (low, then high byte) queues a count for one reading, so tests can make
 * successive readings differ: each read of the high byte ends a reading.
 */
#include "board/boardd/i2c_chip.h"

#include <array>
#include <deque>

#include "board/common/journal.h"

namespace {

/* Guarded by the chip lock. */
struct {
	uint32_t lux = 300;
	std::array<uint8_t, 256> cg_regs{};
	uint8_t cm_control = 0x01;
	int32_t cm_count = -1; /* set directly; -1: from lux */
	std::deque<uint16_t> cm_queue; /* counts of the next readings */
	uint8_t cm_queue_low = 0;
} st;

uint16_t cg_count()
{
	const uint32_t it = st.cg_regs[0x04] ? st.cg_regs[0x04] : 148;
	const uint32_t c = st.lux * it / 2960;
	return static_cast<uint16_t>(c > 0xFFFF ? 0xFFFF : c);
}

uint8_t cg_read(uint8_t reg)
{
	switch (reg) {
	case 0x21:
		return static_cast<uint8_t>(cg_count());
	case 0x22:
		return static_cast<uint8_t>(cg_count() >> 8);
	case 0xF0:
		return static_cast<uint8_t>(st.lux);
	case 0xF1:
		return static_cast<uint8_t>(st.lux >> 8);
	default:
		return st.cg_regs[reg];
	}
}

void cg_write(uint8_t reg, uint8_t value)
{
	if (reg != 0x21 && reg != 0x22 && reg < 0xF0)
		st.cg_regs[reg] = value;
}

void cg_poke(uint8_t reg, uint8_t value)
{
	if (reg == 0xF0 || reg == 0xF1) {
		const int shift = reg == 0xF0 ? 0 : 8;
		st.lux = (st.lux & ~(0xFFu << shift)) | (uint32_t(value) << shift);
		st.cm_count = -1;
		if (reg == 0xF1)
			board_journal("boardd", "light %u lux", st.lux);
		return;
	}
	cg_write(reg, value);
}

uint16_t cm_count()
{
	if (st.cm_count >= 0)
		return static_cast<uint16_t>(st.cm_count);
	const uint32_t c = st.lux / 6;
	return static_cast<uint16_t>(c > 0xFFFF ? 0xFFFF : c);
}

uint8_t cm_read(uint8_t reg)
{
	switch (reg) {
	case 0x00:
		return st.cm_control;
	case 0x50:
		return static_cast<uint8_t>(st.cm_queue.empty() ? cm_count() : st.cm_queue.front());
	case 0x51: {
		if (st.cm_queue.empty())
			return static_cast<uint8_t>(cm_count() >> 8);
		const uint16_t c = st.cm_queue.front();
		st.cm_queue.pop_front();
		return static_cast<uint8_t>(c >> 8);
	}
	default:
		return 0xFF;
	}
}

void cm_write(uint8_t reg, uint8_t value)
{
	if (reg == 0x00)
		st.cm_control = value;
}

void cm_poke(uint8_t reg, uint8_t value)
{
	if (reg == 0x50 || reg == 0x51) {
		const int shift = reg == 0x50 ? 0 : 8;
		const uint32_t now = cm_count();
		st.cm_count = static_cast<int32_t>((now & ~(0xFFu << shift)) | (uint32_t(value) << shift));
		return;
	}
	if (reg == 0x52) {
		st.cm_queue_low = value;
		return;
	}
	if (reg == 0x53) {
		st.cm_queue.push_back(static_cast<uint16_t>(st.cm_queue_low | value << 8));
		return;
	}
	cm_write(reg, value);
}

} // namespace

const board_i2c_chip_model board_cg5251_chip = {
	.name = "cg5251",
	.read = cg_read,
	.write = cg_write,
	.poke = cg_poke,
};

const board_i2c_chip_model board_cm3232_chip = {
	.name = "cm3232",
	.read = cm_read,
	.write = cm_write,
	.poke = cm_poke,
};
