// The secure firmware container library: result codes and their order
// (header checks before any key file), streaming reads, clean-up of
// unverified output, key file creation, and the HMAC layer's known answers.
// Payload interoperability with the openssl command line is in
// sfw_interop.sh.
#include "secure_fw/my_crypto.h"
#include "secure_fw/my_hmac.h"
#include "secure_fw/my_sym_enc.h"
#include "tests/lib/running_test_clock.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const fs::path &p, const Bytes &b)
{
	std::ofstream out(p, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes random_bytes(size_t n, unsigned seed)
{
	std::mt19937 gen(seed);
	Bytes b(n);
	for (auto &x : b)
		x = static_cast<uint8_t>(gen());
	return b;
}

MyCryptoHeader seal_header(uint16_t cipher, uint8_t auth, uint32_t version = 1)
{
	MyCryptoHeader h{};
	h.m_uiMagicWord = MYCRYPTO_MAGIC_WORD;
	h.m_llCreateTime = 1700000000;
	h.m_uiKeyVersion = version;
	h.m_usCipherFunc = cipher;
	h.m_bAuthenMode = auth;
	return h;
}

class SecureFw : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = fs::temp_directory_path() /
		      ("sfw_test_" + std::to_string(getpid()) + "_" +
		       ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(dir);
		keys = dir / "keys";
		fs::create_directories(keys);
		for (const char *f : {"sfwkeys", "sfwamk1"})
			fs::copy_file(fs::path(test_key_dir) / f, keys / f);
	}
	void TearDown() override { fs::remove_all(dir); }

	// Seals payload with the given header fields: the container's bytes.
	Bytes seal(const Bytes &payload, uint16_t cipher = 3, uint8_t auth = 3, uint32_t version = 1)
	{
		write_file(dir / "plain", payload);
		MyCryptoHeader h = seal_header(cipher, auth, version);
		MyCryptoProp *prop = MyCryptoCreate(&h);
		EXPECT_NE(prop, nullptr);
		EXPECT_EQ(MyCryptoFWSecure(prop, keys.c_str(), keys.c_str(), (dir / "plain").c_str(),
					   (dir / "sealed").c_str()),
			  0);
		MyCryptoDestroy(prop);
		return read_file(dir / "sealed");
	}

	// Opens container bytes through the stream variant with the given
	// content length (-1: the size): the result code.
	int32_t open_post(const Bytes &container, int64_t content_len = -1, const fs::path &key_dir = {})
	{
		write_file(dir / "in", container);
		FILE *f = std::fopen((dir / "in").c_str(), "rb");
		EXPECT_NE(f, nullptr);
		int32_t length = static_cast<int32_t>(content_len < 0 ? container.size() : content_len);
		MyCryptoHeader zero{};
		MyCryptoProp *prop = MyCryptoCreate(&zero);
		const fs::path k = key_dir.empty() ? keys : key_dir;
		int32_t ret = MyCryptoFWUnSecurePost(prop, k.c_str(), f, &length, out().c_str());
		MyCryptoDestroy(prop);
		std::fclose(f);
		return ret;
	}

	int32_t open_file(const Bytes &container, const fs::path &key_dir = {})
	{
		write_file(dir / "in", container);
		MyCryptoHeader zero{};
		MyCryptoProp *prop = MyCryptoCreate(&zero);
		const fs::path k = key_dir.empty() ? keys : key_dir;
		int32_t ret = MyCryptoFWUnSecureFile(prop, k.c_str(), k.c_str(), (dir / "in").c_str(),
						     out().c_str());
		MyCryptoDestroy(prop);
		return ret;
	}

	fs::path out() const { return dir / "out"; }

	fs::path dir, keys;
};

// Header fields on file (little-endian).
void set_le(Bytes &c, size_t offset, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		c[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(SecureFw, LayoutOfASealedContainer)
{
	// 32 bytes with the defaults: 48 header + 16 IV + 48 body + 32 tag.
	Bytes c = seal(random_bytes(32, 1));
	ASSERT_EQ(c.size(), 144u);
	EXPECT_EQ(Bytes(c.begin(), c.begin() + 4), (Bytes{0x46, 0x57, 0x00, 0x01}));
	MyCryptoHeader h{};
	MyCryptoHeaderDecode(c.data(), &h);
	EXPECT_EQ(h.m_uiKeyVersion, 1u);
	EXPECT_EQ(h.m_usCipherFunc, 3);
	EXPECT_EQ(h.m_bAuthenMode, 3);
	EXPECT_EQ(h.m_bIVSize, 16);
	EXPECT_EQ(h.m_uiFWSize, 48u);
	EXPECT_EQ(Bytes(c.begin() + 34, c.begin() + 48), Bytes(14, 0));

	// An empty payload is one padding block; SHA-1 gives a 20-byte tag.
	EXPECT_EQ(seal({}, 1, 2).size(), 48u + 16 + 16 + 20);
	// In clear: no IV, body = payload.
	Bytes clear = seal(random_bytes(5, 2), 0, 0);
	ASSERT_EQ(clear.size(), 48u + 5 + 32);
	EXPECT_EQ(clear[29], 0);
	// Each seal draws a fresh IV.
	EXPECT_NE(Bytes(c.begin() + 48, c.begin() + 64),
		  [&] { Bytes d = seal(random_bytes(32, 1)); return Bytes(d.begin() + 48, d.begin() + 64); }());
}

TEST_F(SecureFw, OpensWhatItSealedThroughBothVariants)
{
	for (uint16_t cipher : {0, 1, 2, 3})
		for (uint8_t auth : {0, 1, 2, 3})
			for (size_t size : {1u, 16u, 3000u}) {
				SCOPED_TRACE(::testing::Message() << "cipher " << cipher << " auth " << +auth
								  << " size " << size);
				Bytes payload = random_bytes(size, static_cast<unsigned>(size + cipher * 7 + auth));
				Bytes c = seal(payload, cipher, auth);
				ASSERT_EQ(open_post(c), 0);
				EXPECT_EQ(read_file(out()), payload);
				ASSERT_EQ(open_file(c), 0);
				EXPECT_EQ(read_file(out()), payload);
			}
	// Bytes after the tag are ignored.
	Bytes payload = random_bytes(100, 9);
	Bytes c = seal(payload);
	c.insert(c.end(), {1, 2, 3, 4, 5});
	EXPECT_EQ(open_post(c), 0);
	EXPECT_EQ(open_file(c), 0);
	EXPECT_EQ(read_file(out()), payload);
}

TEST_F(SecureFw, ResultCodesOfTheStreamVariant)
{
	const Bytes good = seal(random_bytes(2000, 3));
	const fs::path no_keys = dir / "no-keys"; // opening any key file would fail there
	struct Case {
		const char *name;
		std::function<void(Bytes &)> change;
		int64_t content_len; // -1: the data's size
		bool without_keys;   // the header error must come before any key file
		int32_t expected;
	};
	const std::vector<Case> cases = {
		// header errors, detected before any key file is opened
		{"bad magic", [](Bytes &c) { c[0] ^= 1; }, -1, true, MYCRYPTO_ERR_HEADER},
		{"key version 0", [](Bytes &c) { set_le(c, 22, 0, 4); }, -1, true, MYCRYPTO_ERR_HEADER},
		{"size 0", [](Bytes &c) { set_le(c, 30, 0, 4); }, -1, true, MYCRYPTO_ERR_HEADER},
		{"cipher 4", [](Bytes &c) { set_le(c, 26, 4, 2); }, -1, true, MYCRYPTO_ERR_HEADER},
		{"auth 4", [](Bytes &c) { c[28] = 4; }, -1, true, MYCRYPTO_ERR_HEADER},
		{"IV size 0 with a cipher", [](Bytes &c) { c[29] = 0; }, -1, true, MYCRYPTO_ERR_HEADER},
		{"IV size 17", [](Bytes &c) { c[29] = 17; }, -1, true, MYCRYPTO_ERR_HEADER},
		{"IV without a cipher", [](Bytes &c) { set_le(c, 26, 0, 2); }, -1, true, MYCRYPTO_ERR_HEADER},
		{"size beyond the data", [](Bytes &c) { set_le(c, 30, 2016 + 16, 4); }, -1, true,
		 MYCRYPTO_ERR_HEADER},
		// 48 + 16 + 0xFFFFFFE0 + 32 wraps to 64 in 32-bit arithmetic
		{"size that wraps in 32 bits", [](Bytes &c) { set_le(c, 30, 0xFFFFFFE0u, 4); }, -1, true,
		 MYCRYPTO_ERR_HEADER},
		{"content length short of the tag", [](Bytes &) {}, 48 + 16 + 2016 + 31, true,
		 MYCRYPTO_ERR_HEADER},
		// key errors
		{"missing master-key file", [](Bytes &c) { set_le(c, 22, 2, 4); }, -1, false, MYCRYPTO_ERR_KEY},
		{"no key directory", [](Bytes &) {}, -1, true, MYCRYPTO_ERR_KEY},
		// the tag
		{"flipped body byte", [](Bytes &c) { c[48 + 16 + 100] ^= 0x20; }, -1, false, MYCRYPTO_ERR_TAG},
		{"flipped IV byte", [](Bytes &c) { c[50] ^= 1; }, -1, false, MYCRYPTO_ERR_TAG},
		{"flipped tag byte", [](Bytes &c) { c[c.size() - 1] ^= 1; }, -1, false, MYCRYPTO_ERR_TAG},
		{"flipped ignored header byte", [](Bytes &c) { c[8] ^= 1; }, -1, false, MYCRYPTO_ERR_TAG},
		// end of data before the container is complete
		{"truncated tag", [](Bytes &c) { c.resize(c.size() - 1); }, 1 << 20, false, -1},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		Bytes c = good;
		k.change(c);
		EXPECT_EQ(open_post(c, k.content_len, k.without_keys ? no_keys : fs::path{}), k.expected);
		EXPECT_FALSE(fs::exists(out())) << "unverified output left behind";
	}
	// A changed byte in the last block breaks the padding first (-1) or the
	// tag; either way nothing is left.
	Bytes c = good;
	c[48 + 16 + 2016 - 1] ^= 1;
	int32_t ret = open_post(c);
	EXPECT_TRUE(ret == -1 || ret == MYCRYPTO_ERR_TAG) << ret;
	EXPECT_FALSE(fs::exists(out()));
}

TEST_F(SecureFw, FileVariantRefusesAndCleansUp)
{
	const Bytes payload = random_bytes(5000, 4);
	Bytes c = seal(payload);
	c[48 + 16 + 10] ^= 1;
	EXPECT_EQ(open_file(c), -1);
	EXPECT_FALSE(fs::exists(out()));
	// Declared size beyond the file: refused before any key (a missing key
	// directory would fail too, so check the order with a truncated file
	// whose header is otherwise good and the keys present).
	c = seal(payload);
	c.resize(c.size() - 10);
	EXPECT_EQ(open_file(c), -1);
	EXPECT_FALSE(fs::exists(out()));
}

// Feeds container bytes through a pipe in pieces, then (optionally) stalls
// with the pipe held open until the reader has returned.
struct PipeFeeder {
	int fds[2]{-1, -1};
	std::thread writer;
	std::atomic<bool> done{false};

	std::atomic<bool> fed{false}; /* everything up to stop_at is in the pipe */

	PipeFeeder(Bytes data, size_t piece, size_t stop_at)
	{
		EXPECT_EQ(pipe(fds), 0);
		writer = std::thread([this, data = std::move(data), piece, stop_at] {
			for (size_t off = 0; off < stop_at; off += piece) {
				size_t n = std::min(piece, stop_at - off);
				EXPECT_EQ(write(fds[1], data.data() + off, n), static_cast<ssize_t>(n));
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
			fed = true;
			while (!done)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			close(fds[1]);
		});
	}
	~PipeFeeder()
	{
		done = true;
		writer.join();
	}
};

TEST_F(SecureFw, StreamAssemblesPiecesAcrossReads)
{
	// Pieces of 7 bytes: the header arrives over several reads.
	const Bytes payload = random_bytes(3000, 5);
	const Bytes c = seal(payload);
	PipeFeeder feed(c, 7, c.size());
	FILE *f = fdopen(feed.fds[0], "rb");
	int32_t length = static_cast<int32_t>(c.size());
	MyCryptoHeader zero{};
	MyCryptoProp *prop = MyCryptoCreate(&zero);
	EXPECT_EQ(MyCryptoFWUnSecurePost(prop, keys.c_str(), f, &length, out().c_str()), 0);
	EXPECT_EQ(length, 0);
	MyCryptoDestroy(prop);
	feed.done = true;
	std::fclose(f);
	EXPECT_EQ(read_file(out()), payload);
}

TEST_F(SecureFw, StalledStreamTimesOut)
{
	const Bytes c = seal(random_bytes(3000, 6));
	PipeFeeder feed(c, 512, 1024); // stops mid-body
	// The reader's waits run on the test clock, in no time: the pieces
	// must all be in the pipe before it starts.
	const auto fed_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!feed.fed && std::chrono::steady_clock::now() < fed_by)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(feed.fed);
	FILE *f = fdopen(feed.fds[0], "rb");
	int32_t length = static_cast<int32_t>(c.size());
	MyCryptoHeader zero{};
	MyCryptoProp *prop = MyCryptoCreate(&zero);
	std::chrono::microseconds elapsed;
	{
		running_test_clock clock(0);
		const int64_t start = plat_mono_us();
		EXPECT_EQ(MyCryptoFWUnSecurePost(prop, keys.c_str(), f, &length, out().c_str()),
			  MYCRYPTO_ERR_TIMEOUT);
		elapsed = std::chrono::microseconds(plat_mono_us() - start);
	}
	MyCryptoDestroy(prop);
	feed.done = true;
	std::fclose(f);
	// 17 waits of 300 ms of the clock the reader waits on.
	EXPECT_GE(elapsed, std::chrono::milliseconds(17 * 300));
	EXPECT_LT(elapsed, std::chrono::seconds(60));
	EXPECT_EQ(length, static_cast<int32_t>(c.size()) - 1024);
	EXPECT_FALSE(fs::exists(out()));
}

TEST_F(SecureFw, KeyFiles)
{
	// A new master key (version 7) made here seals and opens.
	MyCryptoHeader h = seal_header(3, 3, 7);
	MyCryptoProp *prop = MyCryptoCreate(&h);
	ASSERT_EQ(MyCryptoGenMKey(prop, keys.c_str(), keys.c_str()), 0);
	MyCryptoDestroy(prop);
	prop = MyCryptoCreate(&h);
	ASSERT_EQ(MyCryptoGenKey(prop, keys.c_str()), 0);
	MyCryptoDestroy(prop);
	struct stat st {};
	ASSERT_EQ(stat((keys / "sfwamk7").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 64);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(stat((keys / "sfwk7").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 32);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	const Bytes payload = random_bytes(777, 7);
	Bytes c = seal(payload, 3, 3, 7);
	EXPECT_EQ(open_post(c), 0);
	EXPECT_EQ(read_file(out()), payload);
	// Without a cipher there is no key length: refused.
	MyCryptoHeader none = seal_header(0, 3, 8);
	prop = MyCryptoCreate(&none);
	EXPECT_EQ(MyCryptoGenMKey(prop, keys.c_str(), keys.c_str()), -1);
	MyCryptoDestroy(prop);

	// A damaged base key file makes the master key unavailable.
	const Bytes good = seal(payload);
	std::ofstream(keys / "sfwkeys", std::ios::trunc) << "base_key=00\nkek_salt=0011223344556677\n";
	EXPECT_EQ(open_post(good), MYCRYPTO_ERR_KEY);
	// Another base key unwraps nothing valid.
	std::ofstream(keys / "sfwkeys", std::ios::trunc)
		<< "# other\nbase_key=" << std::string(64, 'a') << "\nkek_salt=0011223344556677\n"
		<< "mac_salt=0011223344556677\n";
	EXPECT_EQ(open_post(good), MYCRYPTO_ERR_KEY);
	EXPECT_FALSE(fs::exists(out()));
}

TEST(SecureFwLayers, HmacKnownAnswersAndModes)
{
	// RFC 4231 / RFC 2202 test case 2.
	const std::string key = "Jefe", data = "what do ya want for nothing?";
	auto hex = [](const uint8_t *p, int32_t n) {
		std::string s;
		char b[3];
		for (int32_t i = 0; i < n; i++) {
			std::snprintf(b, sizeof b, "%02x", p[i]);
			s += b;
		}
		return s;
	};
	uint8_t d[MYHMAC_MAX_DIGEST];
	int32_t n = sizeof d;
	auto k = reinterpret_cast<const uint8_t *>(key.data());
	auto m = reinterpret_cast<const uint8_t *>(data.data());
	ASSERT_EQ(MyHMAC(MYHMAC_MODE_SHA256, k, 4, m, static_cast<int32_t>(data.size()), d, &n), 0);
	EXPECT_EQ(hex(d, n), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
	n = sizeof d;
	ASSERT_EQ(MyHMAC(MYHMAC_MODE_SHA1, k, 4, m, static_cast<int32_t>(data.size()), d, &n), 0);
	EXPECT_EQ(hex(d, n), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
	n = 16;
	EXPECT_EQ(MyHMAC(MYHMAC_MODE_SHA256, k, 4, m, 4, d, &n), -1); // too small a buffer
	EXPECT_EQ(MyHMACCreate(0, k, 4), nullptr);                    // the container maps 0 and 1
	EXPECT_EQ(MyHMACCreate(4, k, 4), nullptr);

	// The symmetric layer refuses codes outside 1..3 and outputs too small.
	uint8_t key32[32] = {}, iv[16] = {}, in[64] = {}, out[80];
	EXPECT_EQ(MySymEncCreate(0, key32, iv), nullptr);
	EXPECT_EQ(MySymEncCreate(4, key32, iv), nullptr);
	MySymEncProp *enc = MySymEncCreate(3, key32, iv);
	ASSERT_NE(enc, nullptr);
	int32_t cap = 64;
	EXPECT_EQ(MySymEncIncEncrypt(enc, in, 64, out, &cap), -1);
	cap = sizeof out;
	EXPECT_EQ(MySymEncEncrypt(enc, in, 64, out, &cap), 0);
	EXPECT_EQ(cap, 80);
	MySymEncDestroy(enc);
}

} // namespace
