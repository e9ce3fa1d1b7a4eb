// Block lists as the web pages store them: any text builds a mask that
// stays inside its picture, marks only whole blocks of the grid, and counts
// exactly the numbers the parser accepts.
#include "component/events/motion_sobel_algo.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	/* The first byte picks the picture size and orientation. */
	const int32_t rotate = data[0] & 1;
	const int32_t w2 = 8 + (data[0] >> 1) % 40 * 2, h2 = 6 + data[1] % 50;
	std::string_view list(reinterpret_cast<const char *>(data + 2), size - 2);

	std::vector<int32_t> blocks(4096);
	size_t count = 0;
	size_t n = motion_sobel_parse_blocks(list, blocks, &count);
	if (n > blocks.size() || (count < blocks.size() && n != count))
		abort();
	for (size_t i = 0; i < n; i++)
		if (blocks[i] < 0 || blocks[i] >= MOTION_SOBEL_BLOCKS)
			abort();

	const size_t area = static_cast<size_t>(w2) * static_cast<size_t>(h2);
	std::vector<int32_t> mask(area + 64, -7);
	const int32_t marked = motion_sobel_build_mask(list, w2, h2, rotate, std::span(mask).first(area));
	if (marked != static_cast<int32_t>(count))
		abort();
	for (size_t i = 0; i < area; i++)
		if (mask[i] != 0 && mask[i] != 128)
			abort();
	for (size_t i = area; i < mask.size(); i++)
		if (mask[i] != -7)
			abort();
	/* With nothing accepted, nothing is marked. */
	if (count == 0)
		for (size_t i = 0; i < area; i++)
			if (mask[i] != 0)
				abort();

	/* The detector takes the same text. */
	motion_sobel_algo_info *d = motion_sobel_algo_param_init(w2 * 2, h2 * 2);
	if (d) {
		std::string text(list);
		motion_sobel_algo_update_setting(d, 1, 0, text.c_str(), rotate);
		std::vector<uint8_t> frame(area * 4, static_cast<uint8_t>(size));
		motion_sobel_algo_process(d, frame.data(), w2 * 2, h2 * 2);
		frame[frame.size() / 2] ^= 0xFF;
		motion_sobel_algo_process(d, frame.data(), w2 * 2, h2 * 2);
		motion_sobel_algo_free(d);
	}
	return 0;
}
