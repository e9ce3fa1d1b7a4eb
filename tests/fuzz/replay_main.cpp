// Replays a fuzz corpus without libFuzzer: every file named on the command
// line, or found in a folder named there, is fed once to the target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int replay_file(const std::filesystem::path &p)
{
	std::ifstream in(p, std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
		return -1;
	}
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
	LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	int count = 0;
	for (int i = 1; i < argc; i++) {
		std::filesystem::path arg(argv[i]);
		std::error_code ec;
		if (std::filesystem::is_directory(arg, ec)) {
			for (const auto &e : std::filesystem::recursive_directory_iterator(arg))
				if (e.is_regular_file()) {
					if (replay_file(e.path()) < 0)
						return 1;
					count++;
				}
		} else {
			if (replay_file(arg) < 0)
				return 1;
			count++;
		}
	}
	std::printf("replayed %d inputs\n", count);
	return count > 0 ? 0 : 1;
}
