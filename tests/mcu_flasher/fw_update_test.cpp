// The flasher's protocol layer against a scripted peer (the boot ROM and the
// programming routine) on a serial line in memory, with the waits of both
// on a test clock; the routine file reader and the password file.
#include "mcu_flasher/fw_update.h"
#include "tests/lib/running_test_clock.h"
#include "tests/lib/test_serial_line.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Returns an empty string when no folder could be made. mkdtemp writes the final name into its
// argument, so the template is a writable array and the result is copied into a string before the
// array goes away.
std::string temp_dir()
{
	char tmpl[] = "/tmp/fw_update_test.XXXXXX";
	const char *d = mkdtemp(tmpl);
	return d ? d : "";
}

// ASSERT_NE only leaves this helper when the file cannot be opened; the calling test runs on with
// the failure recorded.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0600)
{
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
	// Opening an existing file for writing keeps its old mode, and umask can narrow the mode of a
	// new one. Without this, the password cases after the 0644 one would still find 0644.
	chmod(path.c_str(), mode);
}

// ---- the routine file ------------------------------------------------------

struct convert_case {
	const char *name;
	std::string text;
	int32_t result;
	bytes data;
	// At most 1024, the size of the buffer the loop hands over.
	int32_t capacity = 1024;
};

TEST(ConvertMotoHex, RecordsAndFaults)
{
	std::string dir = temp_dir();
	std::string path = dir + "/r.s19";
	// Count 07 covers two address bytes, four data bytes and the checksum. 07+00+00+01+02+03+04 is
	// 0x11, whose complement is EE.
	const std::string s1 = "S107000001020304EE";
	const convert_case cases[] = {
		{"LF", s1 + "\n", 4, {1, 2, 3, 4}},
		{"CR LF", s1 + "\r\n", 4, {1, 2, 3, 4}},
		{"no final line end", "S0030000FC\n" + s1, 4, {1, 2, 3, 4}},
		{"lower-case digits", "S107000001020304ee\n", 4, {1, 2, 3, 4}},
		{"trailing blank and comment", s1 + " trailing\n", 4, {1, 2, 3, 4}},
		{"S1 S2 S3 in file order, addresses ignored",
		 "S205010000AA4F\nS1040010BB30\nS30600000000FFFA\nS1041000EEFD\n", 4, {0xAA, 0xBB, 0xFF, 0xEE}},
		{"only header, count and end records", "S0030000FC\nS5030001FB\nS9030000FC\nS804000000FB\n", 0, {}},
		{"lines that are no records are skipped", "; note\n" + s1 + "\n", 4, {1, 2, 3, 4}},
		{"wrong checksum", "S107000001020304EF\n", -1, {}},
		{"wrong byte count", "S108000001020304EE\n", -1, {}},
		{"odd digit count", "S107000001020304E\n", -1, {}},
		{"not a hex digit", "S10700000102G304EE\n", -1, {}},
		{"too short for its address", "S1030000\n", -1, {}},
		{"empty line between records", s1 + "\n\n" + s1 + "\n", -1, {}},
		{"line over 1023 characters", "S1" + std::string(1100, '0') + "\n", -1, {}},
		{"NUL inside a line", std::string("S10700000102\0" "0304EE\n", 19), -1, {}},
		{"data reaching the capacity", s1 + "\n", -1, {}, 4},
	};
	for (const convert_case &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(path, c.text);
		uint8_t buf[1024] = {};
		// The last case offers a capacity of 4 for four data bytes and expects -1: data that
		// exactly fill the buffer are refused too.
		int32_t r = wcp_convert_moto_hex2bin(path.c_str(), buf, c.capacity);
		EXPECT_EQ(r, c.result);
		if (r > 0) {
			EXPECT_EQ(bytes(buf, buf + r), c.data);
		}
	}
	uint8_t buf[16];
	EXPECT_EQ(wcp_convert_moto_hex2bin((dir + "/missing").c_str(), buf, sizeof(buf)), -1);
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// ---- the password file -----------------------------------------------------

TEST(BootPassword, FileFormAndAccess)
{
	std::string dir = temp_dir();
	std::string path = dir + "/pw";
	struct {
		const char *name;
		std::string text;
		mode_t mode;
		int32_t result;
	} cases[] = {
		{"digits with blanks and comments", "# test value\n\n01 23 45 67 89 ab cd ef 01 23 45 67\n", 0600, 0},
		{"readable by others", "0123456789abcdef01234567\n", 0644, -1},
		{"too few digits", "0123456789abcdef0123456\n", 0600, -1},
		{"not hexadecimal", "0123456789abcdef0123456x\n", 0600, -1},
		{"comments only", "# nothing\n", 0600, -1},
	};
	// Set once for all cases: the file behind the path changes, so each read has to look at the
	// file anew.
	fw_set_boot_password_file(path.c_str());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(path, c.text, c.mode);
		uint8_t pw[12] = {};
		EXPECT_EQ(fw_read_boot_password(pw), c.result);
		if (c.result == 0) {
			EXPECT_EQ(bytes(pw, pw + 12), (bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67}));
		}
	}
	unlink(path.c_str());
	uint8_t pw[12];
	EXPECT_EQ(fw_read_boot_password(pw), -1);
	// The setting belongs to the process, not to this test, so it is reset before the folder goes.
	fw_set_boot_password_file(nullptr);
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// ---- a scripted peer ---------------------------------------------------------

const bytes password = {0xa5, 0x3c, 0x96, 0x0f, 0x5a, 0xc3, 0x69, 0xf0, 0x12, 0x34, 0x56, 0x78};

// The byte that brings the sum of b to 0 modulo 256. For 20 00 04 00 10 00 the sum is 0x34, so the
// result is 0xCC.
uint8_t check(const bytes &b)
{
	uint8_t s = 0;
	for (uint8_t v : b)
		s = static_cast<uint8_t>(s + v);
	return static_cast<uint8_t>(-s);
}

// The peer's end of the port: what it received, and helpers for scripts.
// Its waits, like the flasher's, run on the platform clock.
struct peer {
	test_serial_line *line;
	bytes received;

	// Up to n bytes, waiting at most wait_ms for each.
	bytes take(size_t n, int wait_ms = 10000)
	{
		bytes b = line->take(n, wait_ms);
		// Short reads are recorded as well, so received holds whatever the scripts took, in order.
		received.insert(received.end(), b.begin(), b.end());
		return b;
	}
	void give(const bytes &b) { line->give(b); }
};

class Exchange : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = temp_dir();
		ASSERT_FALSE(dir.empty());
		// The same twelve bytes as the constant password, which the frame test expects on the
		// line. The default mode 0600 matters: a file others can read is refused.
		write_file(dir + "/pw", "a53c960f5ac369f012345678\n");
		fw_set_boot_password_file((dir + "/pw").c_str());
		std::snprintf(param.uart_dev, sizeof(param.uart_dev), "%s", line.path().c_str());
		param.log_level = FW_LOG_ERROR;
		param.baud_rate = 115200;
		param.uart = uart_open(param.uart_dev, 115200, 0, 8, 0, 1000);
		ASSERT_NE(param.uart, nullptr);
		tmpm342_fw_bind(&param);
	}
	void TearDown() override
	{
		// Unbound before the port is closed, so the flasher is not left bound to a param whose
		// port is gone.
		tmpm342_fw_bind(nullptr);
		fw_set_boot_password_file(nullptr);
		uart_close(param.uart);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
	// Runs call while script plays the peer, both on a test clock that
	// moves whenever both wait; the call's result, and how long it took
	// in seconds of that clock.
	int32_t play(const std::function<void(peer &)> &script, const std::function<int32_t()> &call, double *seconds = nullptr)
	{
		// A fresh peer per run; it stays in the fixture afterwards so that a test can inspect what
		// was received.
		p = peer{&line, {}};
		running_test_clock clock(1);
		std::mutex m;
		std::condition_variable cv;
		bool done = false;
		std::thread t([&] {
			script(p);
			std::lock_guard l(m);
			done = true;
			// A finished script never waits again, so it must no longer count, or the clock would
			// stand still during the call's remaining waits.
			clock.set_engine_threads(0);
			plat_notify_all(cv);
		});
		const int64_t start = plat_mono_us();
		int32_t r = call();
		// Taken before waiting for the script, so a silence the script still sits out does not
		// count as time of the call.
		if (seconds)
			*seconds = static_cast<double>(plat_mono_us() - start) / 1e6;
		{
			// The script may still wait out a silence: wait on the clock.
			std::unique_lock l(m);
			// A bare join would not be a wait the clock knows of, and a script inside a timed take
			// could then never finish.
			plat_wait_until(cv, l, INT64_MAX, [&] { return done; });
		}
		// The thread uses clock, m, cv and done on this stack frame, so it must end before the
		// return.
		t.join();
		return r;
	}

	test_serial_line line{"/dev/ttyS-flasher-test"};
	std::string dir;
	fw_update_param param{};
	peer p{};
};

// A boot ROM that accepts everything; routine of n bytes.
void good_rom(peer &p, size_t n)
{
	if (p.take(1) != bytes{0x86})
		return;
	p.give({0x86});
	p.take(1);
	p.give({0x10});
	// Twelve password bytes and their checksum; the next frame is six bytes and a checksum, the
	// last one the routine and its checksum.
	p.take(13);
	p.give({0x10});
	p.take(7);
	p.give({0x10});
	p.take(n + 1);
	p.give({0x10});
}

TEST_F(Exchange, RamTransferFramesAndRetries)
{
	bytes routine(4096);
	for (size_t i = 0; i < routine.size(); i++)
		routine[i] = static_cast<uint8_t>(i * 7);
	auto transfer = [&] { return wcp_ram_transfer(&param, routine.data(), static_cast<int32_t>(routine.size())); };

	ASSERT_EQ(play([&](peer &q) { good_rom(q, routine.size()); }, transfer), 0);
	bytes want = {0x86, 0x10};
	want.insert(want.end(), password.begin(), password.end());
	want.push_back(check(password));
	// 10 00 is the routine's length, 4096, high byte first; CC is the checksum of the six bytes
	// before it.
	want.insert(want.end(), {0x20, 0x00, 0x04, 0x00, 0x10, 0x00, 0xCC});
	want.insert(want.end(), routine.begin(), routine.end());
	want.push_back(check(routine));
	EXPECT_EQ(p.received, want);

	// Bit 0 set: the frame again, at most three times in all.
	struct {
		const char *name;
		bytes replies; // to the successive 0x10 commands
		int32_t result;
		size_t commands_seen;
	} cases[] = {
		{"0x11 once, then accepted", {0x11, 0x10}, 0, 2},
		{"0x11 three times", {0x11, 0x11, 0x11}, -3, 3},
		{"0x12 ends at once", {0x12}, -3, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		size_t seen = 0;
		int32_t r = play(
			[&](peer &q) {
				q.take(1);
				q.give({0x86});
				for (uint8_t reply : c.replies) {
					// The sync byte was answered once, outside this loop: a retry must repeat the
					// 0x10 command, not the sync.
					if (q.take(1) != bytes{0x10})
						return;
					seen++;
					q.give({reply});
				}
				if (c.result == 0) {
					q.take(13);
					q.give({0x10});
					q.take(7);
					q.give({0x10});
					q.take(routine.size() + 1);
					q.give({0x10});
				}
			},
			transfer);
		EXPECT_EQ(r, c.result);
		// Safe to read here without a lock, as play has joined the script's thread.
		EXPECT_EQ(seen, c.commands_seen);
	}
}

// Garbage, short and late replies end in -1 or -3 within the waits.
TEST_F(Exchange, BadRepliesEndCleanly)
{
	bytes routine(64, 0x5A);
	uint8_t block[256];
	struct {
		const char *name;
		std::function<void(peer &)> script;
		std::function<int32_t()> call;
		int32_t result;
		double at_most; // seconds: the waits involved, with room to spare
	} cases[] = {
		{"garbage for the sync byte",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x55});
		 },
		 [&] { return wcp_ram_transfer(&param, routine.data(), 64); }, -3, 30},
		{"silent boot ROM",
		 [](peer &q) { q.take(1, 8000); },
		 [&] { return wcp_ram_transfer(&param, routine.data(), 64); }, -1, 30},
		{"password refused",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x86});
			 q.take(1);
			 q.give({0x10});
			 q.take(13);
			 q.give({0x14});
		 },
		 [&] { return wcp_ram_transfer(&param, routine.data(), 64); }, -3, 30},
		{"command not echoed",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x41});
		 },
		 [&] { return wcp_flash_block_erase(&param, 0xFFFFFFFF, 0xFFFF); }, -3, 30},
		{"erase result other than 0x40",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x40});
			 q.take(7);
			 // The first byte accepts the frame, the second is the result of the erase.
			 q.give({0x40, 0x41});
		 },
		 [&] { return wcp_flash_block_erase(&param, 0xFFFFFFFF, 0xFFFF); }, -3, 30},
		{"short read block",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x60});
			 q.take(7);
			 q.give({0x60});
			 q.give(bytes(100, 0xAB));
			 q.take(1, 7000); // nothing more comes
		 },
		 [&] { return wcp_read_flash(&param, block, 256); }, -3, 30},
		{"read block in late pieces",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x60});
			 q.take(7);
			 q.give({0x60});
			 for (int i = 0; i < 4; i++) {
				 // Sleeps on the test clock: four pieces of 64 bytes spread over 1.2 seconds must
				 // be gathered into one block.
				 plat_sleep_us(300000);
				 q.give(bytes(64, 0xAB));
			 }
			 // The block's checksum: 256 times 0xAB is 0 modulo 256.
			 q.give({0x00});
		 },
		 [&] { return wcp_read_flash(&param, block, 256); }, 0, 30},
		{"write block: data checksum refused",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x50});
			 q.take(7);
			 q.give({0x50});
			 // A whole block of 256 bytes and its checksum, although the call passes only 64
			 // bytes.
			 q.take(257);
			 q.give({0x51});
		 },
		 [&] { return wcp_write_data_to_flash(&param, routine.data(), 64); }, -3, 30},
		{"checksum high byte only",
		 [](peer &q) {
			 q.take(1);
			 q.give({0x20});
			 q.take(7);
			 // 0x20 accepts the frame; 0x12 is the high byte, and the low byte never follows.
			 q.give({0x20, 0x12});
			 q.take(1, 35000);
		 },
		 [&] {
			 uint32_t sum = 0;
			 return wcp_get_fw_checksum(&param, 0xFFFFFFFF, 0xFFFF, &sum);
		 },
		 -3, 60},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Bytes left over from the previous case would otherwise be taken for replies in this one.
		line.flush();
		double seconds = 0;
		EXPECT_EQ(play(c.script, c.call, &seconds), c.result);
		EXPECT_LT(seconds, c.at_most);
	}
}

// A stop makes the block loops fail instead of reporting completion.
TEST_F(Exchange, StopFailsTheLoops)
{
	uint8_t image[600] = {};
	param.stop = 1;
	// Called without play: no script answers on the line, and the 600 bytes would need more than
	// one block.
	EXPECT_EQ(wcp_write_data_to_flash(&param, image, sizeof(image)), -1);
	EXPECT_EQ(wcp_read_flash(&param, image, sizeof(image)), -1);
	// Empty images still complete.
	EXPECT_EQ(wcp_write_data_to_flash(&param, image, 0), 0);
	param.stop = 0;
}

} // namespace
