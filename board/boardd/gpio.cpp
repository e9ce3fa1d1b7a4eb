/*
 * gpio.cpp - /dev/ambad, the chip's debug device: GPIO pins (requests in
 * platform/ambad.h). Every pin starts low; every set is journaled
 * ("gpio <pin> set <0|1>").
 */
#include "board/boardd/boardd.h"
#include "board/common/journal.h"
#include "platform/ambad.h"

#include <cerrno>
#include <cstring>

namespace {

/* Guarded by the chip lock. */
bool levels[AMBAD_GPIO_COUNT];

/* Reads are sent with their code made sizeless (platform/board_bus.h). */
constexpr uint64_t gpio_get_wire = _IOC(_IOC_NONE, 'd', 0xCB, 0);

long gpio_ioctl(board_call &, uint64_t request, uint64_t, std::vector<uint8_t> &arg)
{
	if (request != AMBAD_IOC_GPIO_SET && request != AMBAD_IOC_GPIO_GET && request != gpio_get_wire)
		return -ENOTTY;
	if (arg.size() != sizeof(ambad_gpio))
		return -EINVAL;
	ambad_gpio g;
	memcpy(&g, arg.data(), sizeof(g));
	if (g.pin < 0 || g.pin >= AMBAD_GPIO_COUNT)
		return -EINVAL;
	if (request == AMBAD_IOC_GPIO_SET) {
		levels[g.pin] = g.level != 0;
		board_journal("boardd", "gpio %d set %d", g.pin, levels[g.pin] ? 1 : 0);
		return 0;
	}
	g.level = levels[g.pin] ? 1 : 0;
	memcpy(arg.data(), &g, sizeof(g));
	return 0;
}

} // namespace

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
