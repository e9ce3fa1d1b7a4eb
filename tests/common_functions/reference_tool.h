// Shared by the digest and Base64 tests: the test inputs and a way to ask the
// system's own tools (md5sum, sha1sum, base64) about them.
#ifndef TESTS_COMMON_FUNCTIONS_REFERENCE_TOOL_H
#define TESTS_COMMON_FUNCTIONS_REFERENCE_TOOL_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace reference {

struct input {
	std::string name;
	std::string bytes;
};

// Empty, short texts, the padding boundaries around 55/56/64 bytes (and the
// next block), and a large random buffer of an odd size.
inline std::vector<input> inputs()
{
	std::mt19937 gen(20240501);
	auto random_bytes = [&](size_t n) {
		std::string s(n, '\0');
		for (char &c : s)
			c = static_cast<char>(gen());
		return s;
	};
	std::vector<input> v = {
		{"empty", ""},
		{"a", "a"},
		{"abc", "abc"},
		{"ab", "ab"},
		{"fox", "The quick brown fox jumps over the lazy dog"},
	};
	for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000})
		v.push_back({"random" + std::to_string(n), random_bytes(n)});
	v.push_back({"large", random_bytes(3 * 1024 * 1024 + 17)});
	return v;
}

// Writes bytes to a temporary file and returns the standard output of
// "<command> < file".
inline std::string run_on(const std::string &command, const std::string &bytes)
{
	char path[] = "/tmp/reference_tool.XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return "mkstemp failed";
	close(fd);
	std::ofstream(path, std::ios::binary) << bytes;
	std::string out;
	if (FILE *p = popen((command + " < " + path).c_str(), "r")) {
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			out.append(buf, n);
		pclose(p);
	}
	unlink(path);
	return out;
}

} // namespace reference

#endif
