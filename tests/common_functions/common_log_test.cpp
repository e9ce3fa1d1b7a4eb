// Log writer: level filter and words, framing, line limits, and the capped
// append with its cut (on temporary files, never the device's log path).
#include "common_functions/common_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/common_log_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		file = (dir / "system_log.txt").string();
	}
	void TearDown() override { fs::remove_all(dir); }

	static std::string read(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	static void write(const std::string &path, const std::string &text)
	{
		std::ofstream(path, std::ios::binary) << text;
	}

	fs::path dir;
	std::string file;
};

// Runs f with standard output captured.
template <typename F> std::string captured(F f)
{
	testing::internal::CaptureStdout();
	f();
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

// Whether text starts with the form of mask, where '9' stands for any digit.
bool matches_mask(const std::string &text, const std::string &mask)
{
	if (text.size() < mask.size())
		return false;
	for (size_t i = 0; i < mask.size(); i++)
		if (mask[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != mask[i])
			return false;
	return true;
}

// "MM/DD HH:MM:SS," of now, for comparing the prefix's date part.
std::string now_prefix(time_t t)
{
	struct tm tmv;
	localtime_r(&t, &tmv);
	char buf[32];
	std::strftime(buf, sizeof(buf), "%m/%d %H:%M:%S,", &tmv);
	return buf;
}

TEST_F(LogTest, LevelWordsAndFraming)
{
	struct row {
		int level;
		const char *word;
		bool framed;
	} rows[] = {
		{1, "FATAL,", true},    {2, "ERROR,", true},    {3, "WARN ,", false},
		{4, "INFO ,", false},   {7, "DEBUG,", false},   {-1, "FORCE,", true},
		{-100, "FORCE,", true}, {5, "Unknown,", false}, {6, "Unknown,", false},
		{8, "Unknown,", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.level);
		time_t before = std::time(nullptr);
		std::string out = captured([&] { common_log_write(100, r.level, nullptr, 0, "hello %d", 42); });
		time_t after = std::time(nullptr);
		std::string body = out;
		if (r.framed) {
			ASSERT_GE(out.size(), 2u);
			EXPECT_EQ(out.front(), '\n');
			EXPECT_EQ(out.back(), '\n');
			body = out.substr(1, out.size() - 2);
		}
		std::string tail = std::string(r.word) + "hello 42\n";
		EXPECT_TRUE(body == now_prefix(before) + tail || body == now_prefix(after) + tail) << out;
	}
}

TEST_F(LogTest, ThresholdFilter)
{
	struct row {
		int threshold, level;
		bool printed;
	} rows[] = {
		{4, 7, false}, {4, 4, true},  {4, 5, false}, {5, 5, true},  {100, 0, false},
		{0, -1, true}, {-1, -1, true}, {-2, -1, false}, {-5, -6, true}, {0, 1, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.threshold << "/" << r.level);
		std::string out = captured([&] { common_log_write(r.threshold, r.level, file.c_str(), 0, "x"); });
		EXPECT_EQ(!out.empty(), r.printed);
		EXPECT_EQ(fs::exists(file), r.printed);
		fs::remove(file);
	}
}

TEST_F(LogTest, LineFeedAddedOnceAndFileGetsSameLine)
{
	std::string out = captured([&] {
		common_log_write(4, 4, file.c_str(), 0, "ends with lf\n");
		common_log_write(4, 3, file.c_str(), 0, "no lf");
		common_log_write(4, 2, file.c_str(), 0, "%s", "");
	});
	std::string text = read(file);
	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		size_t lf = text.find('\n', at);
		ASSERT_NE(lf, std::string::npos);
		lines.push_back(text.substr(at, lf + 1 - at));
		at = lf + 1;
	}
	ASSERT_EQ(lines.size(), 3u) << text;
	const char *texts[] = {"INFO ,ends with lf\n", "WARN ,no lf\n", "ERROR,\n"};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_TRUE(matches_mask(lines[i], "99/99 99:99:99,")) << lines[i];
		EXPECT_EQ(lines[i].substr(15), texts[i]);
	}
	EXPECT_EQ(out, lines[0] + lines[1] + "\n" + lines[2] + "\n");
}

TEST_F(LogTest, LongMessageIsCutToTheLineBuffer)
{
	std::string big(40000, 'z');
	std::string out = captured([&] { common_log_write(4, 4, file.c_str(), 0, "%s", big.c_str()); });
	EXPECT_EQ(out.size(), 16383u); // 16,384-byte buffer including its terminator
	EXPECT_EQ(out.back(), '\n');
	EXPECT_EQ(out.find("INFO ,zzz"), 15u);
	EXPECT_EQ(read(file), out);
}

TEST_F(LogTest, CamdLogMacroAndSettings)
{
	common_set_log_level(4);
	common_set_log_to_file(0);
	EXPECT_EQ(g_log_threshold.load(), 4);
	EXPECT_EQ(g_log_to_file.load(), 0);
	int line = __LINE__ + 1;
	std::string out = captured([&] { CAMD_LOG(CLOG_INFO, "IPCam: Start all service.."); });
	std::string expect = "[common_log_test.cpp] [operator()] [" + std::to_string(line) +
			     "], IPCam: Start all service..\n";
	EXPECT_NE(out.find(",INFO ," + expect), std::string::npos) << out;
	EXPECT_TRUE(captured([] { CAMD_LOG(CLOG_DEBUG, "hidden"); }).empty());

	common_set_log_to_file(7);
	EXPECT_EQ(g_log_to_file.load(), 1);
	common_set_log_to_file(0);
	common_set_log_level(3);
}

// The cut keeps cap - cap/10 newest bytes, starting after the first CR (and
// an LF right behind it). Fixtures are built so the expected text is known.
TEST_F(LogTest, CappedAppendCutsToNewestNineTenths)
{
	auto crlf_lines = [](int from, int to) {
		std::string s;
		char buf[24];
		for (int i = from; i < to; i++) {
			std::snprintf(buf, sizeof(buf), "line%04d\r\n", i); // 10 bytes a line
			s += buf;
		}
		return s;
	};
	struct row {
		const char *name;
		std::string before;
		uint32_t cap;
		std::string after; // without the appended "new\n"
		long fread_count;  // -1: no cut
	} rows[] = {
		// 1000 bytes, cap 1000: the last 900 start on "line0010", which is
		// dropped up to and including its CR LF.
		{"cr lf lines", crlf_lines(0, 100), 1000, crlf_lines(11, 100), 900},
		// The kept part starts right on a CR LF: only that pair goes.
		{"starts with cr lf", std::string(100, 'a') + "\r\n" + std::string(898, 'b'), 1000,
		 std::string(898, 'b'), 900},
		// Lone CR first: only the CR goes.
		{"starts with cr", std::string(100, 'a') + "\r" + std::string(899, 'b'), 1000,
		 std::string(899, 'b'), 900},
		// Line feeds only: kept whole, so the file starts mid-line.
		{"lf only", std::string(95, 'x') + "\n" + std::string(904, 'y') + "\n", 1000,
		 std::string(899, 'y') + "\n", 900},
		// A CR only in the last byte is never a cut point.
		{"cr last", std::string(999, 'q') + "\r", 1000, std::string(899, 'q') + "\r", 900},
		// A CR in the next-to-last byte would leave nothing before the last byte.
		{"cr next to last", std::string(998, 'q') + "\r\n", 1000, std::string(898, 'q') + "\r\n", 900},
		// Over the cap: still the newest 900 bytes.
		{"over the cap", std::string(5000, 'o') + crlf_lines(0, 90) + "tail", 1000,
		 crlf_lines(1, 90) + "tail", 900},
		// Below the cap: untouched.
		{"below the cap", std::string(999, 'u'), 1000, std::string(999, 'u'), -1},
		// No cap: only appends.
		{"no cap", std::string(5000, 'n'), 0, std::string(5000, 'n'), -1},
		// The camd cap keeps 92,160 bytes.
		{"camd cap", std::string(102400 - 92160, 'c') + std::string(92160, 'd'), 102400,
		 std::string(92160, 'd'), 92160},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		write(file, r.before);
		int ret = 1;
		std::string out = captured([&] { ret = common_append_str_to_file(file.c_str(), "new", r.cap); });
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(read(file), r.after + "new\n");
		if (r.fread_count < 0)
			EXPECT_EQ(out, "");
		else
			EXPECT_EQ(out, "common_append_str_to_file, fread " + file + " ret=" +
					       std::to_string(r.fread_count) + "\n");
	}
}

TEST_F(LogTest, AppendFailuresAndMissingFile)
{
	// A missing file counts as size 0: created, no cut.
	EXPECT_EQ(common_append_str_to_file(file.c_str(), "first\n", 10), 0);
	EXPECT_EQ(read(file), "first\n");
	// An unopenable file gives 0 and nothing else; the log line still prints.
	std::string bad = (dir / "missing" / "log.txt").string();
	EXPECT_EQ(common_append_str_to_file(bad.c_str(), "x", 100), 0);
	std::string out = captured([&] { common_log_write(4, 4, bad.c_str(), 100, "still printed"); });
	EXPECT_NE(out.find("still printed\n"), std::string::npos);
	EXPECT_FALSE(fs::exists(bad));
}

// Appends from many threads with cuts in between: because the cut and the
// append run under one lock, no line is torn, lost or duplicated; the file
// holds, per thread, a gap-free run of its newest lines.
TEST_F(LogTest, ConcurrentCappedAppendsLoseNoLine)
{
	constexpr int threads = 8, per_thread = 600;
	constexpr uint32_t cap = 40000; // a few cuts, each leaving a long history
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		fs::remove(file);
		std::atomic<bool> go{false};
		std::vector<std::thread> pool;
		std::string out = captured([&] {
			for (int t = 0; t < threads; t++)
				pool.emplace_back([&, t] {
					while (!go)
						std::this_thread::yield();
					char line[32];
					for (int i = 0; i < per_thread; i++) {
						std::snprintf(line, sizeof(line), "T%02d-%04d\r\n", t, i);
						common_append_str_to_file(file.c_str(), line, cap);
					}
				});
			go = true;
			for (auto &th : pool)
				th.join();
		});
		EXPECT_NE(out.find("fread"), std::string::npos); // cuts did happen

		std::string text = read(file);
		EXPECT_LT(text.size(), cap + 10);
		std::map<int, std::vector<int>> seen;
		ASSERT_EQ(text.size() % 10, 0u);
		for (size_t at = 0; at < text.size(); at += 10) {
			std::string l = text.substr(at, 10);
			ASSERT_TRUE(matches_mask(l, "T99-9999\r\n")) << "torn line at " << at;
			seen[std::stoi(l.substr(1, 2))].push_back(std::stoi(l.substr(4, 4)));
		}
		for (auto &[t, nums] : seen) {
			SCOPED_TRACE(t);
			EXPECT_EQ(nums.back(), per_thread - 1); // its newest line is never lost
			for (size_t i = 1; i < nums.size(); i++)
				ASSERT_EQ(nums[i], nums[i - 1] + 1); // no gap, no duplicate
		}
	}
}

} // namespace
