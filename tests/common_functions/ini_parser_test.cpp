// INI parser: the line rules of the file reader, the model-defaults and
// stream-setting files, the in-memory store, failures, and readers sharing
// one store.
#include "common_functions/ini_parser.h"

#include "containers_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Lets the smart pointer release a parser through inip_free, also when an ASSERT leaves the test
// early.
struct parser_deleter {
	void operator()(ini_parser *p) const { inip_free(p); }
};
using parser_ptr = std::unique_ptr<ini_parser, parser_deleter>;

// Gives each test a directory of its own, so files written under the same name by different tests
// can't meet, and removes it with its contents afterwards.
class IniParserTest : public testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so this has to be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/ini_parser_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override { std::filesystem::remove_all(dir_); }

	std::string write_file(const std::string &name, const std::string &text)
	{
		std::string path = dir_ + "/" + name;
		// Binary mode keeps line endings exactly as given. The temporary stream is closed at the
		// end of this statement, so the text is in the file before the path is returned.
		std::ofstream(path, std::ios::binary) << text;
		return path;
	}

	/* Parses `text`, discarding what the parser prints. */
	parser_ptr parse(const std::string &text)
	{
		// Each call overwrites the same file, which is fine as inip_init has already read the
		// earlier one. Don't call this between CaptureStdout and GetCapturedStdout: gtest allows
		// one stdout capture at a time.
		std::string path = write_file("file.ini", text);
		CaptureStdout();
		parser_ptr p(inip_init(path.c_str()));
		GetCapturedStdout();
		return p;
	}

	std::string dir_;
};

/* Every key of a session in order of addition, as "key=value;". */
std::string keys_of(ini_parser *p, const char *session)
{
	std::string all;
	const char *k, *v;
	// Stops at the first index that is refused, so a session without keys gives an empty string.
	for (int32_t i = 0; inip_get_key_value_by_index(p, session, i, &k, &v) == 0; i++)
		all += std::string(k) + "=" + v + ";";
	return all;
}

TEST_F(IniParserTest, LineRules)
{
	// Must outlive the table, since one row keeps only the pointer from its c_str().
	const std::string long_name(255, 'n');
	// Each row is a whole file. Quotes are dropped only as a pair around the full value, so a lone
	// quote and "a"b stay as they are. A refused header doesn't end the current session: after [s]
	// and the unclosed [t, ab=1 lands in s. In the long-line row the first piece ends after 3 +
	// 2043 = 2046 characters, and the rest, cd=5, is parsed as a line of its own.
	struct {
		const char *what;
		std::string text;
		const char *session;
		std::string expected; // keys_of the session
	} cases[] = {
		{"one-character keys are skipped", "a=1\nab=2\nx = 1\n", "", "ab=2;"},
		{"quotes around a value go", "k1=\"hello world\"\nk2=\"\nk3=\"a\"b\n", "",
		 "k1=hello world;k2=\";k3=\"a\"b;"},
		{"the first = splits", "key=a=b\nkey2 =\n", "", "key=a=b;key2=;"},
		{"blanks around keys and values", "  my key \t=  v a l \t \nab\t=\t1\n", "",
		 "my key=v a l;ab=1;"},
		{"comments", "//ab=1\n#ab=1\n/ab=1\na/b=1\ncd=2 # not a comment\n", "",
		 "cd=2 # not a comment;"},
		{"line without =", "abc\nde=1\n", "", "de=1;"},
		{"crlf and lone cr", "ab=1\r\ncd=2\r", "", "ab=1;cd=2\r;"},
		{"last line without line break", "ab=1\ncd=", "", "ab=1;cd=;"},
		{"name keeps one inner trailing blank", "[  video  ]\nkk=1\n", "video ", "kk=1;"},
		{"header with trailing blanks is skipped", "[s]\nab=1\n[video]  \nkk=1\n", "s",
		 "ab=1;kk=1;"},
		{"header without ]", "[s]\n[t\nab=1\n", "s", "ab=1;"},
		{"empty header name", "[s]\nab=1\n[]\ncd=2\n", "", "cd=2;"},
		{"keys before the first header", "ab=1\n[s]\ncd=2\n", "", "ab=1;"},
		{"255-character header", "[" + long_name + "]\nab=1\n", long_name.c_str(), "ab=1;"},
		{"256-character header is refused", "[s]\n[" + long_name + "x]\nab=1\n", "s", "ab=1;"},
		{"repeated keys stay", "ab=1\nab=2\n", "", "ab=1;ab=2;"},
		{"a long line is read in pieces",
		 "ab=" + std::string(2043, 'x') + "cd=5\n", "", "ab=" + std::string(2043, 'x') + ";cd=5;"},
	};
	for (const auto &c : cases) {
		auto p = parse(c.text);
		ASSERT_NE(p, nullptr);
		// Comparing the joined string checks the order and the number of keys too, which looking
		// up single values would miss.
		EXPECT_EQ(keys_of(p.get(), c.session), c.expected) << c.what;
	}
}

TEST_F(IniParserTest, OverlongHeaderIsReported)
{
	// One character more than the longest accepted name, which is 255.
	std::string name(256, 'n');
	std::string path = write_file("h.ini", "[" + name + "]\nab=1\n");
	CaptureStdout();
	parser_ptr p(inip_init(path.c_str()));
	std::string out = GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("../common_functions/ini_parser-"));
	EXPECT_THAT(out, HasSubstr("], Session name (" + name + ") out of limitation=256\n"));
	// The refused header opened no session, so the key went to the unnamed one that holds keys
	// from before any header.
	EXPECT_STREQ(inip_get_value(p.get(), "", "ab", "-"), "1");
}

TEST_F(IniParserTest, ModelDefaultsAreReadLogoSectionFirstThenCommon)
{
	auto p = parse("# model defaults\n"
		       "[common]\n"
		       "hw_conf = /etc/ipcam/hw_conf/model.conf\n"
		       "FEATURE_SYS_PTZ = 0\n"
		       "rtsp.url0 = \"stream0\"\n"
		       "\n"
		       "[web_log_1]\n"
		       "FEATURE_SYS_PTZ = 1\n"
		       "PTZF_PAN_MODULE=ptz_head_v2\n"
		       "[web_log_2]\n"
		       "FEATURE_SYS_PTZ = 2\n");
	// How the service core reads a model default.
	auto model_default = [&](int logo, const char *key) -> std::string {
		// The section of the logo wins and common fills the gaps. The null default is what tells a
		// missing key from one with an empty value, so the fallback runs only for the former. Logo
		// 3 has no section and gets 0 from common, while logo 2 gets its own 2.
		std::string section = "web_log_" + std::to_string(logo);
		const char *v = inip_get_value(p.get(), section.c_str(), key, nullptr);
		if (!v)
			v = inip_get_value(p.get(), "common", key, nullptr);
		return v ? v : "<none>";
	};
	EXPECT_EQ(model_default(1, "FEATURE_SYS_PTZ"), "1");
	EXPECT_EQ(model_default(2, "FEATURE_SYS_PTZ"), "2");
	EXPECT_EQ(model_default(3, "FEATURE_SYS_PTZ"), "0"); // no such section
	EXPECT_EQ(model_default(1, "hw_conf"), "/etc/ipcam/hw_conf/model.conf");
	EXPECT_EQ(model_default(1, "rtsp.url0"), "stream0");
	EXPECT_EQ(model_default(1, "PTZF_PAN_MODULE"), "ptz_head_v2");
	EXPECT_EQ(model_default(2, "missing"), "<none>");
	EXPECT_EQ(inip_get_long_value(p.get(), "web_log_2", "FEATURE_SYS_PTZ", -1), 2);
}

// Only the blanks and the quote pair around the whole value are removed. Commas, inner blanks and
// slashes pass through untouched, leaving the splitting of the fields to whoever reads the value.
TEST_F(IniParserTest, StreamSettingFileKeepsCommasTildesAndSlashes)
{
	auto p = parse("[shutter_range_info]\n"
		       "normal_shutter_pal_1 = auto, 1~8/1~8 , Auto mode\n"
		       "normal_shutter_pal_2=fixed,25~25/25~25,\n"
		       "hdr_shutter_ntsc_1 = \"custom,0~0/0~0,Custom\"\n"
		       "[tavik_awb]\n"
		       "awb_day_mode_1 = 1, 2, 3, 4,5\n");
	auto get = [&](const char *s, const char *k) {
		// The empty default stands in for a missing key, because a std::string can't be built from
		// a null pointer.
		return std::string(inip_get_value(p.get(), s, k, ""));
	};
	EXPECT_EQ(get("shutter_range_info", "normal_shutter_pal_1"), "auto, 1~8/1~8 , Auto mode");
	EXPECT_EQ(get("shutter_range_info", "normal_shutter_pal_2"), "fixed,25~25/25~25,");
	EXPECT_EQ(get("shutter_range_info", "hdr_shutter_ntsc_1"), "custom,0~0/0~0,Custom");
	EXPECT_EQ(get("shutter_range_info", "normal_shutter_pal_3"), "");
	EXPECT_EQ(get("tavik_awb", "awb_day_mode_1"), "1, 2, 3, 4,5");
}

TEST_F(IniParserTest, SetReplacesAddAppendsAndTheValueMovesToTheHeapPast31Bytes)
{
	parser_ptr p(inip_init(nullptr));
	ASSERT_EQ(inip_set_value(p.get(), "s", "key", "one", 0), 0);
	ini_session *s = inip_search_session(p.get(), "s");
	ASSERT_NE(s, nullptr);
	// The node is kept across the following calls, because setting an existing key changes it in
	// place rather than replacing it.
	ini_node *node = s->first;
	EXPECT_EQ(node->value, node->inline_value);

	// These lengths sit on either side of the limit. With the terminator, 30 characters take 31
	// bytes and stay in the node, while 31 characters take 32 and move to a heap buffer of that
	// capacity.
	std::string v30(30, 'a'), v31(31, 'b');
	ASSERT_EQ(inip_set_value(p.get(), "s", "key", v30.c_str(), 0), 0);
	EXPECT_EQ(node->value, node->inline_value);
	ASSERT_EQ(inip_set_value(p.get(), "s", "key", v31.c_str(), 0), 0);
	EXPECT_NE(node->value, node->inline_value);
	EXPECT_EQ(node->capacity, 32);
	ASSERT_EQ(inip_set_value(p.get(), "s", "key", "short", 0), 0); // capacity never shrinks
	EXPECT_EQ(node->capacity, 32);
	EXPECT_EQ(keys_of(p.get(), "s"), "key=short;");

	EXPECT_EQ(inip_add_value(p.get(), "s", "key", "again", 0), 0);
	EXPECT_EQ(keys_of(p.get(), "s"), "key=short;key=again;");
	// With the key present twice, the lookup gives the earlier entry; the added one is reachable
	// by index.
	EXPECT_STREQ(inip_get_value(p.get(), "s", "key", nullptr), "short");

	// A positive length copies exactly that many bytes.
	EXPECT_EQ(inip_set_value(p.get(), "s", "part", "abcdef", 3), 0);
	EXPECT_STREQ(inip_get_value(p.get(), "s", "part", nullptr), "abc");
	// Setting a value from the key's own text.
	EXPECT_EQ(inip_set_value(p.get(), "s", "part", inip_get_value(p.get(), "s", "part", ""), 0), 0);
	// Source and destination were the same text, so a set that cleared or released the old value
	// before copying would lose it.
	EXPECT_STREQ(inip_get_value(p.get(), "s", "part", nullptr), "abc");

	// This number doesn't fit in 32 bits, so it would come back changed if any step narrowed it.
	EXPECT_EQ(inip_set_long_value(p.get(), "n", "big", -9000000000), 0);
	EXPECT_EQ(inip_add_long_value(p.get(), "n", "big", 7), 0);
	EXPECT_EQ(keys_of(p.get(), "n"), "big=-9000000000;big=7;");
}

TEST_F(IniParserTest, ForeachFollowsTheTreeAndIndexFollowsTheAdditions)
{
	parser_ptr p(inip_init(nullptr));
	for (const char *k : {"aa", "bb", "cc"})
		inip_set_value(p.get(), "s", k, k, 0);
	// Access by index keeps the order in which the keys were added, whatever shape the tree takes.
	EXPECT_EQ(keys_of(p.get(), "s"), "aa=aa;bb=bb;cc=cc;");

	std::string walked;
	inip_foreach_key(p.get(), "s", &walked,
			 [](const char *session, const char *key, const char *value, void *user) {
				 EXPECT_STREQ(session, "s");
				 EXPECT_STREQ(key, value);
				 *static_cast<std::string *>(user) += std::string(key) + ",";
			 });
	// Adding aa, bb, cc in rising order makes the AVL tree rotate, which puts bb at the root with
	// aa and cc below it. The walk visits a node before its children, hence bb first.
	EXPECT_EQ(walked, "bb,aa,cc,");

	const char *k = nullptr, *v = nullptr;
	// Valid indexes for the three keys are 0 to 2, so 3 is the first one past the end.
	EXPECT_EQ(inip_get_key_value_by_index(p.get(), "s", 3, &k, &v), -1);
	EXPECT_EQ(inip_get_key_value_by_index(p.get(), "s", -1, &k, &v), -1);
	EXPECT_EQ(inip_get_key_value_by_index(p.get(), "s", 0, nullptr, &v), -1);
}

// The prefix picks the base, so 010 is octal 8, and conversion stops at the first character that
// doesn't fit, so 12abc gives 12. Text without a number gives 0, not the default: 99 comes back
// only when the key is missing or an argument is null.
TEST_F(IniParserTest, LongValuesConvertLikeStrtolBaseZero)
{
	parser_ptr p(inip_init(nullptr));
	struct {
		const char *text;
		int64_t expected;
	} cases[] = {{"0x10", 16}, {"010", 8}, {"abc", 0}, {"-5", -5}, {"12abc", 12}, {"", 0}};
	for (const auto &c : cases) {
		inip_set_value(p.get(), "s", "key", c.text, 0);
		EXPECT_EQ(inip_get_long_value(p.get(), "s", "key", 99), c.expected) << c.text;
	}
	EXPECT_EQ(inip_get_long_value(p.get(), "s", "missing", 99), 99);
	EXPECT_EQ(inip_get_long_value(p.get(), nullptr, "key", 99), 99);
	EXPECT_EQ(inip_get_long_value(nullptr, "s", "key", 99), 99);
}

// A lookup has a side effect: asking for a key in an unknown session adds that session. Code that
// only reads can therefore allocate and change the store.
TEST_F(IniParserTest, GettersCreateTheMissingSession)
{
	fault::scope guard;
	parser_ptr p(inip_init(nullptr));
	EXPECT_STREQ(inip_get_value(p.get(), "nosuch", "key", "dflt"), "dflt");
	// With no memory to be had, only a session that exists can be found.
	fault::fail_allocations(0, 100);
	EXPECT_NE(inip_search_session(p.get(), "nosuch"), nullptr);
	CaptureStdout();
	EXPECT_EQ(inip_search_session(p.get(), "other"), nullptr);
	// Failing to create the session doesn't spoil the lookup; the caller still gets its default.
	EXPECT_STREQ(inip_get_value(p.get(), "other", "key", "dflt"), "dflt");
	fault::reset();
	std::string out = GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("], Can't allocate memory for session data, session name:other\n"));
}

TEST_F(IniParserTest, BadArguments)
{
	parser_ptr p(inip_init(nullptr));
	EXPECT_EQ(inip_set_value(nullptr, "s", "k", "v", 0), -1);
	EXPECT_EQ(inip_set_value(p.get(), nullptr, "k", "v", 0), -1);
	EXPECT_EQ(inip_set_value(p.get(), "s", nullptr, "v", 0), -1);
	EXPECT_EQ(inip_set_value(p.get(), "s", "k", nullptr, 0), -1);
	EXPECT_EQ(inip_add_value(p.get(), "s", "", "v", 0), -1);
	// For bad arguments the text getter returns null and ignores the default, unlike
	// inip_get_long_value, which hands its default back. Callers can't rely on a non-null default
	// alone to rule out null.
	EXPECT_EQ(inip_get_value(nullptr, "s", "k", "d"), nullptr);
	EXPECT_EQ(inip_get_value(p.get(), nullptr, "k", "d"), nullptr);
	EXPECT_EQ(inip_get_value(p.get(), "s", nullptr, "d"), nullptr);
	EXPECT_EQ(inip_search_session(nullptr, "s"), nullptr);
	EXPECT_EQ(inip_parser_file(nullptr), -1);
	EXPECT_EQ(inip_parser_file(p.get()), -1); // no path
	// A null callback is accepted and the call simply returns.
	inip_foreach_key(p.get(), "s", nullptr, nullptr);
	inip_clear(nullptr);
	inip_free(nullptr);
}

TEST_F(IniParserTest, UnreadableFileGivesAnEmptyParserAndClearKeepsThePath)
{
	std::string missing = dir_ + "/missing.ini";
	CaptureStdout();
	parser_ptr p(inip_init(missing.c_str()));
	// The parser exists although its file couldn't be read, and it has kept the path, so parsing
	// can be tried again later.
	EXPECT_EQ(inip_parser_file(p.get()), -1);
	std::string out = GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("], Can't open INI file, " + missing + "\n"));
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(inip_get_value(p.get(), "", "ab", "none"), "none");

	// Creates the file under the path the parser already holds, so the same call that failed above
	// now succeeds.
	write_file("missing.ini", "ab=1\n");
	EXPECT_EQ(inip_parser_file(p.get()), 0);
	EXPECT_STREQ(inip_get_value(p.get(), "", "ab", "none"), "1");
	inip_clear(p.get());
	EXPECT_STREQ(inip_get_value(p.get(), "", "ab", "none"), "none");
	// Clearing dropped the entries but not the path, so the store can be filled again without a
	// new parser.
	EXPECT_EQ(inip_parser_file(p.get()), 0);
	EXPECT_STREQ(inip_get_value(p.get(), "", "ab", "none"), "1");
}

TEST_F(IniParserTest, ShortMemoryIsReportedAndValueBuffersAreRetried)
{
	fault::scope guard;
	CaptureStdout();
	fault::fail_allocations(0, 1);
	EXPECT_EQ(inip_init(nullptr), nullptr);
	EXPECT_THAT(GetCapturedStdout(), HasSubstr("], Can't allocate memory for INI parser\n"));

	parser_ptr p(inip_init(nullptr));
	// The skip values follow the order in which the first key of a new session allocates: session,
	// tree, node data, tree node, tree key. Adding or reordering an allocation in the parser
	// shifts these rows and the sums further down.
	struct {
		int skip; // allocations before the failing one
		const char *message;
	} cases[] = {
		{0, "Can't allocate memory for session data, session name:new\n"},
		{1, "Can't create AVL tree data, session name:new\n"},
		{2, "Can't allocate memory for node data, session name:new, key:key, value:value\n"},
		{3, "Can't alloc memory for AVL-TREE node\n"},
		{4, "Can't alloc memory for key of AVL-TREE node\n"},
	};
	for (const auto &c : cases) {
		// Removes whatever the previous row left behind, so the session is created afresh and the
		// allocations are counted from the same start.
		inip_clear(p.get());
		CaptureStdout();
		fault::fail_allocations(c.skip, 1);
		EXPECT_EQ(inip_set_value(p.get(), "new", "key", "value", 0), -1);
		fault::reset();
		EXPECT_THAT(GetCapturedStdout(), HasSubstr(c.message));
	}

	// The fifth allocation is a heap value buffer: retried, never reported.
	std::string big(100, 'v');
	// The new session name makes all five allocations of the table happen again, and skipping 5
	// passes over them. The next three, all for the 100-character value, fail, and the fourth
	// attempt succeeds.
	fault::fail_allocations(5, 3);
	EXPECT_EQ(inip_set_value(p.get(), "new2", "key", big.c_str(), 0), 0);
	EXPECT_EQ(fault::failures(), 3);
	fault::reset();
	EXPECT_EQ(inip_get_value(p.get(), "new2", "key", ""), big);

	// A parse stops at the first failure, keeps what it read and returns 0.
	// Allocations: the parser; session and tree; three per key.
	std::string path = write_file("f.ini", "[s]\nab=1\ncd=2\nef=3\n");
	CaptureStdout();
	// Skips 1 for the parser, 2 for the session and its tree, and 3 each for ab and cd, 9 in all.
	// The tenth allocation, the first one for ef, fails, so ab and cd remain. The values are short
	// enough to stay in their nodes and add nothing to the sum.
	fault::fail_allocations(1 + 2 + 3 + 3, 1);
	parser_ptr r(inip_init(path.c_str()));
	fault::reset();
	EXPECT_EQ(keys_of(r.get(), "s"), "ab=1;cd=2;");
	inip_clear(r.get());
	// The parser itself survives clearing, so its allocation drops out of the sum: 2 for the
	// session and tree and 3 for ab are skipped, and the sixth allocation, the first one for cd,
	// fails.
	fault::fail_allocations(2 + 3, 1);
	// Success here doesn't mean that the whole file was read; the shortage shows only in the
	// printed message and the missing keys.
	EXPECT_EQ(inip_parser_file(r.get()), 0);
	fault::reset();
	EXPECT_THAT(GetCapturedStdout(), HasSubstr("key:cd, value:2\n"));
	EXPECT_EQ(keys_of(r.get(), "s"), "ab=1;");
}

TEST_F(IniParserTest, ManyThreadsReadOneStore)
{
	auto p = parse("[common]\nab=1\ncd=2\n[web_log_1]\nab=3\n");
	// The readers count mismatches here, and the main thread checks the total once after joining
	// them.
	std::atomic<int> wrong{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 8; t++)
		readers.emplace_back([&, t] {
			for (int i = 0; i < 300; i++) {
				// Missing sessions, some shared between threads, are created as we go.
				std::string logo = "web_log_" + std::to_string((i + t) % 12);
				// Remainder 1 is the one section the file defines, so its readers expect 3 and the
				// others fall back to 1 from common. For t = 3 and i = 10, 13 % 12 = 1 gives 3.
				// The first lookup of any other section creates it while other threads read the
				// store.
				const char *v = inip_get_value(p.get(), logo.c_str(), "ab", nullptr);
				if (!v)
					v = inip_get_value(p.get(), "common", "ab", nullptr);
				std::string expect = (i + t) % 12 == 1 ? "3" : "1";
				if (!v || v != expect)
					wrong++;
				if (inip_get_long_value(p.get(), "common", "cd", 0) != 2)
					wrong++;
				const char *k, *val;
				// Index 1 of common must stay cd throughout, as the sessions being added don't
				// touch its keys.
				if (inip_get_key_value_by_index(p.get(), "common", 1, &k, &val) != 0 ||
				    std::string(k) != "cd")
					wrong++;
				// The empty callback is enough here, since the point is to walk a session's tree
				// alongside the other readers.
				inip_foreach_key(p.get(), logo.c_str(), nullptr,
						 [](const char *, const char *, const char *, void *) {});
			}
		});
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(wrong.load(), 0);
	// Each missing session was created once.
	fault::scope guard;
	// With each allocation failing, a search can only return a session that is already there. 300
	// values of i run through every remainder from 0 to 11, so all twelve names must be found.
	fault::fail_allocations(0, 100);
	for (int i = 0; i < 12; i++)
		EXPECT_NE(inip_search_session(p.get(), ("web_log_" + std::to_string(i)).c_str()), nullptr);
}

} // namespace
