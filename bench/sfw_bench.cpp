// Opening a sealed 50 MiB container (AES-256-CBC, HMAC-SHA-256) with the
// library's stream variant, next to the openssl command line doing the same
// work on the same file: `openssl enc -d` of the body plus `openssl dgst`
// HMAC of the authenticated part. Prints MiB/s of each and their ratio.
//   build/bin/sfw_bench [benchmark options]
#include "secure_fw/my_crypto.h"
#include "tests/lib/test_paths.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iostream>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 52,428,800 bytes, a multiple of 8, so the fill loop in Fixture can copy whole 64-bit values
// without running past the end.
constexpr size_t kPayload = 50u << 20;

// Built once in main. Its constructor seals a payload and cuts the container into the pieces the
// command line needs; each benchmark then leaves its seconds here for main's ratio.
struct Fixture {
	fs::path dir;
	fs::path sealed, body, authenticated, plain;
	std::string key_hex, iv_hex, mac_key_hex;
	double sfw_seconds = 0, cli_seconds = 0; // per run, last measured

	Fixture()
	{
		dir = fs::temp_directory_path() / ("sfw_bench." + std::to_string(getpid()));
		fs::create_directories(dir);
		sealed = dir / "sealed";
		body = dir / "body";
		authenticated = dir / "authenticated";
		plain = dir / "plain";
		std::vector<char> payload(kPayload);
		// The fixed seed gives the same payload on every run.
		std::mt19937_64 gen(1);
		for (size_t i = 0; i < payload.size(); i += 8) {
			uint64_t v = gen();
			std::memcpy(&payload[i], &v, 8);
		}
		// The temporary stream closes at the end of this statement, so the file is complete before
		// MyCryptoFWSecure opens it by name.
		std::ofstream(dir / "payload", std::ios::binary).write(payload.data(), payload.size());

		MyCryptoHeader h{};
		h.m_uiMagicWord = MYCRYPTO_MAGIC_WORD;
		h.m_uiKeyVersion = 1;
		h.m_usCipherFunc = CIPHER_AES_256_CBC;
		h.m_bAuthenMode = AUTHEN_HMAC_SHA256;
		MyCryptoProp *prop = MyCryptoCreate(&h);
		if (MyCryptoFWSecure(prop, test_key_dir, test_key_dir, (dir / "payload").c_str(),
				     sealed.c_str()) != 0)
			std::abort();
		MyCryptoDestroy(prop);

		// The same keys for the command line: master key and MAC key.
		prop = MyCryptoCreate(&h);
		if (MyCryptoGetMKey(prop, test_key_dir) != 0)
			std::abort();
		uint8_t mac_key[32];
		// The master key is the password and m_cMACSalt the 8-byte salt; 1000 rounds give the
		// 32-byte key that dgst takes as hexkey.
		PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(prop->m_cMKey), 32, prop->m_cMACSalt, 8,
				  1000, EVP_sha256(), 32, mac_key);
		key_hex = hex(prop->m_cMKey, 32);
		mac_key_hex = hex(mac_key, 32);
		MyCryptoDestroy(prop);

		std::ifstream in(sealed, std::ios::binary);
		std::vector<char> c((std::istreambuf_iterator<char>(in)), {});
		iv_hex = hex(reinterpret_cast<const uint8_t *>(&c[48]), 16);
		// Layout used here: 48 bytes of header, 16 of IV, the ciphertext from offset 64, then a
		// 32-byte MAC. A container of 1120 bytes has a body of 1024 and an authenticated part of
		// 1088.
		const size_t body_len = c.size() - 48 - 16 - 32;
		std::ofstream(body, std::ios::binary).write(&c[64], body_len);
		std::ofstream(authenticated, std::ios::binary).write(c.data(), c.size() - 32);
	}
	~Fixture() { fs::remove_all(dir); }

	// Two digits per byte, zero-padded (0x0a gives "0a"), so a 32-byte key comes out as 64 digits.
	static std::string hex(const uint8_t *p, size_t n)
	{
		std::string s;
		char b[3];
		for (size_t i = 0; i < n; i++) {
			std::snprintf(b, sizeof b, "%02x", p[i]);
			s += b;
		}
		return s;
	}
};

Fixture *fixture;

void BM_sfw_open(benchmark::State &state)
{
	double total = 0;
	for (auto _ : state) {
		auto start = std::chrono::steady_clock::now();
		FILE *f = std::fopen(fixture->sealed.c_str(), "rb");
		int32_t length = static_cast<int32_t>(fs::file_size(fixture->sealed));
		MyCryptoHeader zero{};
		MyCryptoProp *prop = MyCryptoCreate(&zero);
		int32_t ret = MyCryptoFWUnSecurePost(prop, test_key_dir, f, &length, fixture->plain.c_str());
		MyCryptoDestroy(prop);
		std::fclose(f);
		if (ret != 0)
			state.SkipWithError("open failed");
		total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}
	// The benchmark library may call this function several times with growing iteration counts;
	// each call overwrites the mean, so the last one stays.
	fixture->sfw_seconds = total / static_cast<double>(state.iterations());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

void BM_openssl_cli(benchmark::State &state)
{
	// The two commands run one after the other, so the measured time is their sum, including the
	// start of the shell and both processes.
	const std::string cmd = "openssl enc -d -aes-256-cbc -K " + fixture->key_hex + " -iv " + fixture->iv_hex +
				" -in " + fixture->body.string() + " -out " + fixture->plain.string() +
				" && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + fixture->mac_key_hex +
				" -binary " + fixture->authenticated.string() + " >/dev/null";
	double total = 0;
	for (auto _ : state) {
		auto start = std::chrono::steady_clock::now();
		if (std::system(cmd.c_str()) != 0)
			state.SkipWithError("openssl failed");
		total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}
	fixture->cli_seconds = total / static_cast<double>(state.iterations());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

// Wall-clock time is needed because the openssl work happens in child processes, whose CPU time is
// not charged to this one.
BENCHMARK(BM_sfw_open)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_openssl_cli)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	// The library prints its progress on standard output: the table and the
	// ratio go to standard error instead.
	if (!std::freopen("/dev/null", "w", stdout))
		return 1;
	benchmark::Initialize(&argc, argv);
	Fixture f;
	fixture = &f;
	benchmark::ConsoleReporter reporter;
	reporter.SetOutputStream(&std::cerr);
	reporter.SetErrorStream(&std::cerr);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// A benchmark left out by a filter keeps its seconds at 0; no ratio is printed then, which
	// also avoids dividing by zero.
	if (f.sfw_seconds > 0 && f.cli_seconds > 0) {
		const double mib = static_cast<double>(kPayload) / (1 << 20);
		// A ratio above 1 means the library is faster: 0.1 s against 0.2 s prints 500.0, 250.0 and
		// 2.00.
		std::fprintf(stderr, "sfw_open %.1f MiB/s, openssl enc -d + dgst %.1f MiB/s, ratio %.2f\n",
			     mib / f.sfw_seconds, mib / f.cli_seconds, f.cli_seconds / f.sfw_seconds);
	}
	benchmark::Shutdown();
	return 0;
}
