// Opening a secure firmware container from outside bytes (an uploaded
// firmware, plug-in or configuration file) with the board's test keys:
// any input must end in one of the documented results, and a failed
// opening must leave no output file behind.
#include "secure_fw/my_crypto.h"
#include "tests/lib/test_paths.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string &out_path()
{
	static const std::string path = "/tmp/fuzz_sfw_open." + std::to_string(getpid());
	return path;
}

bool exists(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// First byte: bit 0 picks the file variant, bits 1..2 shorten the
	// content length (a length smaller than the data is refused or ends
	// the read early).
	const uint8_t mode = data[0];
	data++;
	size--;
	MyCryptoHeader zero{};
	MyCryptoProp *prop = MyCryptoCreate(&zero);
	if (!prop)
		std::abort();
	int32_t ret;
	if (mode & 1) {
		const std::string in = out_path() + ".in";
		FILE *f = std::fopen(in.c_str(), "wb");
		if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
			std::abort();
		ret = MyCryptoFWUnSecureFile(prop, test_key_dir, test_key_dir, in.c_str(), out_path().c_str());
		unlink(in.c_str());
		if (ret != 0 && ret != -1)
			std::abort();
	} else {
		// fmemopen of zero bytes is refused; an empty stream is a closed one.
		static uint8_t empty = 0;
		FILE *f = fmemopen(size ? const_cast<uint8_t *>(data) : &empty, size ? size : 1, "rb");
		if (!f)
			std::abort();
		if (!size)
			std::fgetc(f); // at the end already
		int32_t length = static_cast<int32_t>(size) - static_cast<int32_t>((mode >> 1) & 3) * 7;
		ret = MyCryptoFWUnSecurePost(prop, test_key_dir, f, &length, out_path().c_str());
		std::fclose(f);
		// -1001 would mean a stall: a memory stream never stalls.
		if (ret != 0 && ret != -1 && (ret < MYCRYPTO_ERR_TAG || ret > MYCRYPTO_ERR_WRITE ||
					      ret == MYCRYPTO_ERR_TIMEOUT))
			std::abort();
	}
	MyCryptoDestroy(prop);
	if (ret != 0 && exists(out_path()))
		std::abort(); // unverified plaintext left behind
	unlink(out_path().c_str());
	return 0;
}
