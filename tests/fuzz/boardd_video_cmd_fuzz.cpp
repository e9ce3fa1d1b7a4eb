// The simulated chip's parsers of tool command lines (board/boardd/
// video_cmd.h) fed raw request text: split into words, then the words after
// the first read as test_encode, test_vin and test_vout arguments.
#include "board/boardd/video_cmd.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	std::vector<std::string_view> words;
	std::string err;
	if (video_cmd_split({text.data(), text.size()}, &words, &err) < 0) {
		/* Most inputs lack the final NUL: read them as if they had it. */
		text.push_back('\0');
		if (video_cmd_split({text.data(), text.size()}, &words, &err) < 0)
			return 0;
	}
	if (words.empty())
		return 0;
	std::span<const std::string_view> args(words.data() + 1, words.size() - 1);
	test_encode_cmd te;
	if (video_cmd_parse_test_encode(args, &te, &err) == 0) {
		/* What the driver relies on after a successful parse. */
		for (const video_cmd_stream &s : te.st)
			if (s.buffer >= VIDEO_CMD_BUFFERS || (s.ff_num > 0 && s.ff_den <= 0) || s.size.w > 8192)
				__builtin_trap();
		if (te.stop_first > te.stop_last || te.stop_last >= VIDEO_CMD_STREAMS)
			__builtin_trap();
	}
	test_vin_cmd vin;
	video_cmd_parse_test_vin(args, &vin, &err);
	test_vout_cmd vout;
	video_cmd_parse_test_vout(args, &vout, &err);
	int64_t n;
	video_cmd_number(words[0], -1000, 1000, &n);
	return 0;
}
