/*
 * sfwtool - seals files into secure firmware containers and opens them, with
 * the keys of a key directory (the device's by default).
 *
 *   sfwtool seal [--keys DIR] [--cipher 0..3] [--auth 0..3] [--key-version N] IN OUT
 *   sfwtool open [--keys DIR] IN OUT
 *
 * Exit status 0 only when the result verifies: a sealed container is opened
 * again and compared with IN; an opened container's tag matched. On failure
 * OUT is not left behind. 1 on failure, 2 on a usage error.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "secure_fw/my_crypto.h"
#include "secure_fw/my_util.h"

namespace {

int usage()
{
	std::fprintf(stderr,
		     "usage: sfwtool seal [--keys DIR] [--cipher 0..3] [--auth 0..3] [--key-version N] IN OUT\n"
		     "       sfwtool open [--keys DIR] IN OUT\n"
		     "  --keys DIR        key directory (default %s)\n"
		     "  --cipher N        0 none, 1 AES-128-CBC, 2 AES-192-CBC, 3 AES-256-CBC (default 3)\n"
		     "  --auth N          0, 1, 3 HMAC-SHA-256, 2 HMAC-SHA-1 (default 3)\n"
		     "  --key-version N   master key sfwamkN (default 1)\n",
		     MYCRYPTO_KEY_DIR);
	return 2;
}

// Accepts a decimal number up to max and leaves *out alone otherwise. strtoul tells overflow apart
// only through errno, hence the reset, and would wrap a minus sign into a large value. An empty
// text leaves end at text, and "12x" leaves it at the x, so both are refused.
bool parse_number(const char *text, unsigned long max, unsigned long *out)
{
	char *end = nullptr;
	errno = 0;
	unsigned long v = std::strtoul(text, &end, 10);
	if (errno || !end || *end || end == text || v > max || text[0] == '-')
		return false;
	*out = v;
	return true;
}

const char *result_text(int32_t ret)
{
	switch (ret) {
	case MYCRYPTO_ERR_TIMEOUT:
		return "input stalled";
	case MYCRYPTO_ERR_WRITE:
		return "output write failed";
	case MYCRYPTO_ERR_HEADER:
		return "invalid header or sizes beyond the data";
	case MYCRYPTO_ERR_KEY:
		return "master key not available";
	case MYCRYPTO_ERR_TAG:
		return "tag mismatch";
	default:
		return "failed";
	}
}

/* Removes a failed container; only a regular file (OUT may be a device). */
void remove_output(const char *path)
{
	// lstat looks at the path itself, so a symbolic link given as OUT is left alone, as is its
	// target.
	struct stat st {};
	if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
		unlink(path);
}

bool same_contents(const char *a, const char *b)
{
	FILE *fa = std::fopen(a, "rb"), *fb = std::fopen(b, "rb");
	bool same = fa && fb;
	char x[65536], y[65536];
	while (same) {
		size_t n = std::fread(x, 1, sizeof x, fa), m = std::fread(y, 1, sizeof y, fb);
		// memcmp runs only when both reads returned the same count. A read error also gives a
		// short count, so ferror keeps it from passing as the end of file. Two equal files of
		// 65536 bytes take two rounds: the second reads 0 and 0 and leaves same true.
		same = n == m && std::memcmp(x, y, n) == 0 && !std::ferror(fa) && !std::ferror(fb);
		if (n == 0)
			break;
	}
	if (fa)
		std::fclose(fa);
	if (fb)
		std::fclose(fb);
	return same;
}

// Returns the crypto layer's own code, which result_text can name, or -1 when the prop or the
// input stream could not be had.
int32_t open_file(const char *keys, const char *in, const char *out)
{
	MyCryptoHeader zero{};
	MyCryptoProp *prop = MyCryptoCreate(&zero);
	if (!prop)
		return -1;
	int32_t ret = -1;
	struct stat st {};
	// The content length is a signed 32-bit value, so larger inputs take the file route instead,
	// as do pipes, devices and paths that stat fails on.
	if (stat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= INT32_MAX) {
		// The daemon's way: a stream with its length as the content length.
		FILE *f = std::fopen(in, "rb");
		if (f) {
			int32_t length = static_cast<int32_t>(st.st_size);
			ret = MyCryptoFWUnSecurePost(prop, keys, f, &length, out);
			std::fclose(f);
		} else {
			std::perror(in);
		}
	} else {
		ret = MyCryptoFWUnSecureFile(prop, keys, keys, in, out);
	}
	MyCryptoDestroy(prop);
	return ret;
}

int seal(const char *keys, unsigned long cipher, unsigned long auth, unsigned long version,
	 const char *in, const char *out)
{
	MyCryptoHeader h{};
	h.m_uiMagicWord = MYCRYPTO_MAGIC_WORD;
	// Without a qualifying interface the address stays all zero from the initialiser and sealing
	// goes on.
	GetMACAddr(h.m_cMACAddr, sizeof h.m_cMACAddr);
	h.m_llCreateTime = std::time(nullptr);
	// The casts lose nothing: main admits at most 3 for cipher and auth and UINT32_MAX for the
	// version.
	h.m_uiKeyVersion = static_cast<uint32_t>(version);
	h.m_usCipherFunc = static_cast<uint16_t>(cipher);
	h.m_bAuthenMode = static_cast<uint8_t>(auth);
	MyCryptoProp *prop = MyCryptoCreate(&h);
	if (!prop)
		return 1;
	int32_t ret = MyCryptoFWSecure(prop, keys, keys, in, out);
	MyCryptoDestroy(prop);
	if (ret != 0) {
		std::fprintf(stderr, "sfwtool: sealing %s failed\n", in);
		remove_output(out);
		return 1;
	}
	// mkstemp replaces the X's in place, hence the writable data(), and creates the file, so the
	// name is already taken when open_file writes to it by path.
	std::string check = std::string(out) + ".verify.XXXXXX";
	int fd = mkstemp(check.data());
	if (fd < 0) {
		std::perror("sfwtool: verify file");
		remove_output(out);
		return 1;
	}
	close(fd);
	ret = open_file(keys, out, check.c_str());
	// The contents are compared only after a successful open; the verify file is removed either
	// way.
	bool same = ret == 0 && same_contents(in, check.c_str());
	unlink(check.c_str());
	if (!same) {
		// A printed 0 means the container opened but its contents differ from IN.
		std::fprintf(stderr, "sfwtool: %s does not verify (%d)\n", out, ret);
		remove_output(out);
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	const std::string command = argv[1];
	if (command != "seal" && command != "open")
		return usage();
	const char *keys = MYCRYPTO_KEY_DIR;
	unsigned long cipher = CIPHER_AES_256_CBC, auth = AUTHEN_HMAC_SHA256, version = 1;
	const char *files[2] = {};
	int nfiles = 0;
	for (int i = 2; i < argc; i++) {
		const std::string a = argv[i];
		// An option without its value, such as a trailing --cipher, and a seal-only option given
		// to open match none of the option branches and end in usage, as does a third file name.
		const bool has_value = i + 1 < argc;
		if (a == "--keys" && has_value) {
			keys = argv[++i];
		} else if (a == "--cipher" && has_value && command == "seal") {
			if (!parse_number(argv[++i], 3, &cipher))
				return usage();
		} else if (a == "--auth" && has_value && command == "seal") {
			if (!parse_number(argv[++i], 3, &auth))
				return usage();
		} else if (a == "--key-version" && has_value && command == "seal") {
			if (!parse_number(argv[++i], UINT32_MAX, &version) || version == 0)
				return usage();
		} else if (a.rfind("--", 0) == 0 || nfiles == 2) {
			return usage();
		} else {
			files[nfiles++] = argv[i];
		}
	}
	if (nfiles != 2)
		return usage();
	if (command == "seal")
		return seal(keys, cipher, auth, version, files[0], files[1]);
	int32_t ret = open_file(keys, files[0], files[1]);
	if (ret != 0) {
		std::fprintf(stderr, "sfwtool: opening %s failed: %d (%s)\n", files[0], ret, result_text(ret));
		return 1;
	}
	return 0;
}
