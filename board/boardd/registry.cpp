/*
 * registry.cpp - the devices boardd serves, by path: one row per model.
 */
#include "board/boardd/boardd.h"

#include <string_view>

// Turns a device path into the operations table that serves it. A constant array pairs a path, or
// the start of one, with a board_device, and board_device_find scans it from the top and returns
// the first match. A compile-time check stops the build if two rows carry the same path.
extern const board_device board_test_device;
extern const board_device board_gpio_device;
extern const board_device board_i2c_device;
extern const board_device board_spi_device;
extern const board_device board_video_device;
extern const board_device board_amb_lens_device;
extern const board_device board_amba_ir_device;
extern const board_device board_video_sync_device;

namespace {

constexpr board_device_row rows[] = {
	{.path = "/dev/board-test", .prefix = false, .dev = &board_test_device},
	{.path = "/dev/ambad", .prefix = false, .dev = &board_gpio_device},
	{.path = "/dev/i2c-", .prefix = true, .dev = &board_i2c_device},
	{.path = "/dev/spidev", .prefix = true, .dev = &board_spi_device},
	{.path = "/dev/iav", .prefix = false, .dev = &board_video_device},
	{.path = "/dev/amb_lens", .prefix = false, .dev = &board_amb_lens_device},
	{.path = "/dev/amba_ir", .prefix = false, .dev = &board_amba_ir_device},
	{.path = "/proc/ambarella/vin0_idsp", .prefix = false, .dev = &board_video_sync_device},
};

constexpr bool paths_unique()
{
	for (size_t i = 0; i < std::size(rows); i++)
		for (size_t j = i + 1; j < std::size(rows); j++)
			if (std::string_view(rows[i].path) == rows[j].path)
				return false;
	return true;
}
// Compares the path texts only, so between a prefix row and a longer path the order of the rows
// decides.
static_assert(paths_unique(), "a device path is registered twice");

} // namespace

const board_device *board_device_find(std::string_view path)
{
	// A prefix row needs at least one more character: "/dev/i2c-2" matches "/dev/i2c-", the bare
	// "/dev/i2c-" does not.
	for (const board_device_row &r : rows)
		if (r.prefix ? path.size() > std::string_view(r.path).size() && path.starts_with(r.path)
			     : path == r.path)
			return r.dev;
	return nullptr;
}
