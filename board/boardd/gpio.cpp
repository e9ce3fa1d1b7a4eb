/*
 * gpio.cpp - /dev/ambad, the chip's debug device: GPIO pins (requests in
 * platform/ambad.h). Every pin starts low; every set is journaled
 * ("gpio <pin> set <0|1>"). Also the board-only watch of the lines that
 * device models follow (platform/board_lines.h): every level change of a
 * SoC pin or an expander pin, numbered, kept for watchers.
 */
#include "board/boardd/boardd.h"
#include "board/boardd/i2c_chip.h"
#include "board/boardd/lens_ms41909.h"
#include "board/common/journal.h"
#include "platform/ambad.h"
#include "platform/board_lines.h"

#include <cerrno>
#include <cstring>
#include <deque>

namespace {

/* Guarded by the chip lock. */
bool levels[AMBAD_GPIO_COUNT];
/* Rising edges per pin; pulse pins are counted, not journaled. */
uint64_t edges[AMBAD_GPIO_COUNT];
bool pulse[AMBAD_GPIO_COUNT];

/* The recent line changes (guarded by the chip lock); a watcher that falls
 * further behind is told so and starts again from the levels. */
constexpr size_t kept_changes = 1024;
std::deque<board_line_event> changes;
uint64_t last_change;
uint8_t expander_levels = 0xFF; /* as the expander model starts */

long lines_wait(board_call &c, std::vector<uint8_t> &arg)
{
	if (arg.size() != sizeof(board_lines_wait))
		return -EINVAL;
	board_lines_wait w;
	memcpy(&w, arg.data(), sizeof(w));
	auto pending = [&] { return w.after != BOARD_LINES_NOW && last_change > w.after; };
	if (w.timeout_ms != 0 && !pending()) {
		int r = board_wait(c, w.timeout_ms, pending);
		if (r < 0 && r != -ETIMEDOUT)
			return r;
	}
	w.count = 0;
	w.lost = 0;
	if (pending()) {
		if (changes.empty() || changes.front().seq > w.after + 1)
			w.lost = 1;
		else
			for (const board_line_event &e : changes)
				if (e.seq > w.after && w.count < BOARD_LINES_MAX_EVENTS)
					w.events[w.count++] = e;
	}
	w.last = w.count ? w.events[w.count - 1].seq : last_change;
	w.expander = expander_levels;
	memset(w.soc, 0, sizeof(w.soc));
	for (int pin = 0; pin < AMBAD_GPIO_COUNT; pin++)
		if (levels[pin])
			w.soc[pin / 8] = static_cast<uint8_t>(w.soc[pin / 8] | 1u << (pin % 8));
	memcpy(arg.data(), &w, sizeof(w));
	return 0;
}

/* Reads are sent with their code made sizeless (platform/board_bus.h). */
constexpr uint64_t gpio_get_wire = _IOC(_IOC_NONE, 'd', 0xCB, 0);

long gpio_ioctl(board_call &c, uint64_t request, uint64_t, std::vector<uint8_t> &arg)
{
	if (request == BOARD_LINES_IOC_WAIT)
		return lines_wait(c, arg);
	if (request != AMBAD_IOC_GPIO_SET && request != AMBAD_IOC_GPIO_GET && request != gpio_get_wire)
		return -ENOTTY;
	if (arg.size() != sizeof(ambad_gpio))
		return -EINVAL;
	ambad_gpio g;
	memcpy(&g, arg.data(), sizeof(g));
	if (g.pin < 0 || g.pin >= AMBAD_GPIO_COUNT)
		return -EINVAL;
	if (request == AMBAD_IOC_GPIO_SET) {
		bool before = levels[g.pin];
		levels[g.pin] = g.level != 0;
		if (!pulse[g.pin])
			board_journal("boardd", "gpio %d set %d", g.pin, levels[g.pin] ? 1 : 0);
		if (before != levels[g.pin]) {
			edges[g.pin] += levels[g.pin] ? 1 : 0;
			board_line_changed(BOARD_LINE_SOC_GPIO, g.pin, levels[g.pin] ? 1 : 0);
			board_ms41909_pin(g.pin, levels[g.pin]);
		}
		return 0;
	}
	g.level = levels[g.pin] ? 1 : 0;
	memcpy(arg.data(), &g, sizeof(g));
	return 0;
}

} // namespace

void board_line_changed(int32_t source, int32_t pin, int32_t level)
{
	if (source == BOARD_LINE_EXPANDER)
		expander_levels = static_cast<uint8_t>(level ? expander_levels | 1u << pin : expander_levels & ~(1u << pin));
	changes.push_back({.seq = ++last_change, .source = source, .pin = pin, .level = level, .pad = 0});
	if (changes.size() > kept_changes)
		changes.pop_front();
	board_notify();
}

uint64_t board_gpio_edges(int pin)
{
	return pin >= 0 && pin < AMBAD_GPIO_COUNT ? edges[pin] : 0;
}

void board_gpio_set_pulse(int pin)
{
	if (pin >= 0 && pin < AMBAD_GPIO_COUNT)
		pulse[pin] = true;
}

extern const board_device board_gpio_device;
const board_device board_gpio_device = {
	.name = "ambad",
	.open = nullptr,
	.release = nullptr,
	.ioctl = gpio_ioctl,
	.read = nullptr,
	.write = nullptr,
	.poll = nullptr,
	.mmap = nullptr,
};
