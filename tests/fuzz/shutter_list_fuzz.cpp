// The shutter modes of one stream-setting file: the input's first byte
// picks the TV system (0 NTSC, 1 PAL, else none), the rest is the file. The
// list built from it must be JSON the web pages can read: inside strings no
// raw control character, every backslash a known escape, only valid UTF-8;
// outside strings balanced brackets.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camd/ipcam_image_quality.h"

namespace {

size_t utf8_length(const unsigned char *s, size_t left)
{
	const unsigned char c = s[0];
	size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
	if (n == 0 || n > left)
		return 0;
	for (size_t i = 1; i < n; i++)
		if ((s[i] & 0xC0) != 0x80)
			return 0;
	return n;
}

void check_json(const std::string &json)
{
	const auto *s = reinterpret_cast<const unsigned char *>(json.data());
	const size_t size = json.size();
	bool in_string = false;
	int depth = 0;
	for (size_t i = 0; i < size;) {
		const unsigned char c = s[i];
		if (!in_string) {
			if (c == '"')
				in_string = true;
			else if (c == '{' || c == '[')
				depth++;
			else if (c == '}' || c == ']')
				depth--;
			if (depth < 0)
				abort();
			i++;
			continue;
		}
		if (c == '"') {
			in_string = false;
			i++;
		} else if (c == '\\') {
			if (i + 1 >= size)
				abort();
			const char e = static_cast<char>(s[i + 1]);
			if (e == 'u') {
				if (i + 6 > size)
					abort();
				for (size_t k = i + 2; k < i + 6; k++)
					if (!isxdigit(s[k]))
						abort();
				i += 6;
			} else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
				i += 2;
			} else {
				abort();
			}
		} else if (c < 0x20) {
			abort();
		} else {
			const size_t n = utf8_length(s + i, size - i);
			if (n == 0)
				abort();
			i += n;
		}
	}
	if (in_string || depth != 0)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	static std::string path = [] {
		char p[] = "/tmp/shutter_list_fuzz_XXXXXX";
		int fd = mkstemp(p);
		if (fd >= 0)
			close(fd);
		return std::string(p);
	}();
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return 0;
	fwrite(data + 1, 1, size - 1, f);
	fclose(f);
	const int32_t tv = data[0] % 3;
	check_json(img_quality_build_shutter_list(path.c_str(), tv));
	return 0;
}
