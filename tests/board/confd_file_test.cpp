// Tests of the configuration daemon's file reader and atomic writer.
#include "board/confd/confd_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One input text with the entries and skipped-line count expected from it; comments and blank
// lines do not count as skipped.
struct parse_case {
	const char *name;
	confd_syntax syntax;
	std::string text;
	std::string expect; /* "section|key|value;" per entry */
	int skipped;
};

// Flattens the entries in order, so a single comparison covers their number, order and all three
// fields; an entry outside a section begins with a bare bar.
std::string show(const std::vector<confd_entry> &v)
{
	std::string s;
	for (const auto &e : v)
		s += e.section + "|" + e.key + "|" + e.value + ";";
	return s;
}

// The malformed row skips three lines: no equals sign, an empty key, an unclosed section. The zero
// byte row passes its length 10, since a std::string built from the literal alone would stop at
// a=x, and expects that whole line dropped.
const parse_case k_cases[] = {
	{"plain", CONFD_SYNTAX_SETTINGS, "a.b=1\nc=two words\n", "|a.b|1;|c|two words;", 0},
	{"value verbatim", CONFD_SYNTAX_SETTINGS, "k= spaced =x \n", "|k| spaced =x ;", 0},
	{"key trimmed, CRLF", CONFD_SYNTAX_SETTINGS, "  key\t=v\r\n", "|key|v;", 0},
	{"empty value, no final newline", CONFD_SYNTAX_SETTINGS, "k=", "|k|;", 0},
	{"comments and blanks", CONFD_SYNTAX_SETTINGS, "# x=1\n\n   \nk=1\n", "|k|1;", 0},
	{"sections", CONFD_SYNTAX_SETTINGS, "a=1\n[ s ]\nb=2\n", "|a|1;s|b|2;", 0},
	{"malformed lines", CONFD_SYNTAX_SETTINGS, "noequals\n=nokey\n[open\nk=1\n", "|k|1;", 3},
	{"zero byte", CONFD_SYNTAX_SETTINGS, std::string("a=x\0y\nb=2\n", 10), "|b|2;", 1},
	{"ini trims and unquotes", CONFD_SYNTAX_INI, "[common]\nK = \"v w\" \nL =  x\n", "common|K|v w;common|L|x;", 0},
	{"ini comments", CONFD_SYNTAX_INI, "// c\n/ c\n# c\nk=1\n", "|k|1;", 0},
	{"ini lone quote kept", CONFD_SYNTAX_INI, "k=\"\n", "|k|\";", 0},
};

} // namespace

TEST(confd_file, parse_table)
{
	for (const auto &c : k_cases) {
		std::vector<confd_entry> out;
		int skipped = confd_parse(c.text, c.syntax, out);
		EXPECT_EQ(show(out), c.expect) << c.name;
		EXPECT_EQ(skipped, c.skipped) << c.name;
	}
}

TEST(confd_file, write_atomic_read_back_and_refusals)
{
	// mkdtemp writes the chosen name into this array, so it must be writable.
	char tmpl[] = "/tmp/confd_file_test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	std::string path = dir + "/nvram.x";

	ASSERT_EQ(confd_write_atomic(path, confd_format_line("k", "v=1") + "j=\n", 0600), 0);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// The temporary sibling must be gone once the write has succeeded.
	EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
	std::vector<confd_entry> out;
	ASSERT_EQ(confd_read_file(path.c_str(), CONFD_SYNTAX_SETTINGS, true, out), 0);
	// Only the first equals sign splits a line, so v=1 comes back whole.
	EXPECT_EQ(show(out), "|k|v=1;|j|;");

	// A link is refused when asked, a folder always; a missing file is -1.
	std::string link = dir + "/link";
	ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
	out.clear();
	EXPECT_EQ(confd_read_file(link.c_str(), CONFD_SYNTAX_SETTINGS, true, out), -1);
	EXPECT_EQ(confd_read_file(link.c_str(), CONFD_SYNTAX_SETTINGS, false, out), 0);
	EXPECT_EQ(confd_read_file(dir.c_str(), CONFD_SYNTAX_SETTINGS, false, out), -1);
	EXPECT_EQ(confd_read_file((dir + "/none").c_str(), CONFD_SYNTAX_SETTINGS, false, out), -1);

	// A write into a missing folder fails and leaves nothing behind.
	EXPECT_EQ(confd_write_atomic(dir + "/no/such", "x=1\n", 0644), -1);
	EXPECT_EQ(confd_remove_durable(path), 0);
	// Removing a file that is already gone counts as success.
	EXPECT_EQ(confd_remove_durable(path), 0);
	unlink(link.c_str());
	// rmdir takes only an empty folder, so the file and the link have to go first.
	rmdir(dir.c_str());
}
