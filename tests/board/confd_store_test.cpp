// Tests of the configuration daemon's store on temporary folders: defaults,
// model defaults, stored overrides, commit, delete, copy and import.
#include "board/confd/confd_store.h"
#include "nvramd/nvram_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

void write_file(const std::string &path, const std::string &text)
{
	// The temporary stream is destroyed at the end of this statement, which flushes and closes the
	// file, so a store loaded next sees the whole text.
	std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// care about absence therefore use exists().
std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

class store : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		/* Failures are journaled; off the board the journal goes nowhere. */
		setenv("BOARD_JOURNAL", "/dev/null", 1);
	}

	void SetUp() override
	{
		// mkdtemp replaces the X's in place, so the template has to be a writable array. Each test
		// gets a folder of its own and no stored values leak from one to the next.
		char tmpl[] = "/tmp/confd_store_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root_ = tmpl;
		p_.defaults_dir = root_ + "/defaults";
		// This folder is only named, not created. Tests look for files in it after a commit, so
		// creating it is the store's job.
		p_.nvram_dir = root_ + "/nvram";
		p_.tmp_dir = root_;
		mkdir(p_.defaults_dir.c_str(), 0755);
		write_file(p_.defaults_dir + "/nvram.system",
			   "device.name=IPCAM\nuser.account0=\nFEATURE_SYS_PTZ=0\nFEATURE_SYS_MOTION=0\n"
			   "features.rs485.support=0\n");
		write_file(p_.defaults_dir + "/nvram.system_pw", "user.password0=\n");
		write_file(p_.defaults_dir + "/nvram.network", "http.port=80\nrtsp.port=554\n");
		// These two values select the model defaults: MODEL_TYPE=7 leads to model.7.conf and
		// WEB_LOGO=3 to its section web_log_3.
		write_file(p_.defaults_dir + "/nvram.factory", "MODEL_TYPE=7\nWEB_LOGO=3\n");
		write_file(p_.defaults_dir + "/nvram.image", "image.flip=0\nFEATURE_AUDIO_IN=0\n");
		// FEATURE_SYS_PTZ stands in two sections that both apply, which tests precedence. The
		// http.port in web_log_4 belongs to another logo and must have no effect.
		write_file(p_.defaults_dir + "/model.7.conf",
			   "[common]\nFEATURE_SYS_MOTION = 1\nFEATURE_AUDIO_IN = 1\nhw_conf = x.conf\n"
			   "FEATURE_SYS_PTZ = 1\n[web_log_3]\nFEATURE_SYS_PTZ = 0\n[web_log_4]\nhttp.port = 1\n");
	}

	void TearDown() override
	{
		std::string cmd = "rm -rf " + root_;
		ASSERT_EQ(std::system(cmd.c_str()), 0);
	}

	// Passing -1 says that the caller knows no revision, so the value is handed out. Any other
	// result than 0 comes back in angle brackets, such as "<-2>", so it cannot pass for a value
	// and shows up in the failure message.
	std::string get(confd_store &s, const char *key)
	{
		std::string v;
		int64_t rev;
		int32_t len;
		int r = s.get(key, -1, &v, &rev, &len);
		return r == 0 ? v : "<" + std::to_string(r) + ">";
	}

	// Returns the text of an exported file and removes the file. "<fail>" keeps a refused copy
	// apart from a successful but empty one.
	std::string copy(confd_store &s, int32_t id)
	{
		std::string path;
		if (s.copy_file(id, &path) != 0)
			return "<fail>";
		std::string text = read_file(path);
		unlink(path.c_str());
		return text;
	}

	std::string root_;
	confd_paths p_;
};

} // namespace

TEST_F(store, defaults_and_model_defaults)
{
	confd_store s;
	// The count is that of the keys in the defaults files: 5 + 1 + 2 + 2 + 2 = 12. The model's
	// lines override keys but add none.
	EXPECT_EQ(s.load(p_), 12);
	EXPECT_EQ(get(s, "http.port"), "80");
	// The logo's section wins over "common"; keys the store does not know
	// (hw_conf) are the model's own business.
	EXPECT_EQ(get(s, "FEATURE_SYS_PTZ"), "0");
	EXPECT_EQ(get(s, "FEATURE_SYS_MOTION"), "1");
	EXPECT_EQ(get(s, "FEATURE_AUDIO_IN"), "1");
	EXPECT_EQ(get(s, "hw_conf"), "<-2>");
	std::string def;
	int64_t rev;
	// The model's 1 replaces the file's 0 as the default itself, not just as the current value.
	// Commit and reset work against this merged default.
	ASSERT_EQ(s.get_default("FEATURE_SYS_MOTION", &def, &rev), 0);
	EXPECT_EQ(def, "1");
	int32_t id = -1;
	// The key is also shown by view 14, but its owner is file 13.
	ASSERT_EQ(s.file_of_key("FEATURE_AUDIO_IN", &id), 0);
	EXPECT_EQ(id, 13);
	// Id 0 is a view on file 2: it lists only the feature keys, in the order of the defaults file,
	// and leaves out device.name and user.account0.
	EXPECT_EQ(copy(s, 0), "FEATURE_SYS_PTZ=0\nFEATURE_SYS_MOTION=1\nfeatures.rs485.support=0\n");
	EXPECT_EQ(copy(s, 14), "FEATURE_AUDIO_IN=1\n");
	EXPECT_EQ(copy(s, 2),
		  "device.name=IPCAM\nuser.account0=\nFEATURE_SYS_PTZ=0\nFEATURE_SYS_MOTION=1\n"
		  "features.rs485.support=0\n");
	// No key in these defaults belongs to id 1, which still copies successfully, as an empty file.
	EXPECT_EQ(copy(s, 1), "");
	std::string path;
	// Valid ids run from 0 to 18, so 19 is the first one past the end.
	EXPECT_EQ(s.copy_file(19, &path), NVRAM_ERR_BAD_ARGUMENT);
	EXPECT_EQ(s.copy_file(-1, &path), NVRAM_ERR_BAD_ARGUMENT);
}

TEST_F(store, no_defaults_means_every_key_is_unknown)
{
	confd_paths empty = p_;
	empty.defaults_dir = root_ + "/none";
	confd_store s;
	EXPECT_EQ(s.load(empty), 0);
	int64_t rev;
	EXPECT_EQ(s.set("http.port", "1", &rev), NVRAM_ERR_UNKNOWN_KEY);
	// With no keys there is nothing to write, and that counts as success.
	EXPECT_EQ(s.commit(), 0);
}

TEST_F(store, commit_stores_what_differs_from_the_defaults)
{
	int64_t rev;
	{
		confd_store s;
		s.load(p_);
		ASSERT_EQ(s.set("http.port", "8080", &rev), 0);
		ASSERT_EQ(s.set("user.password0", "secret", &rev), 0);
		ASSERT_EQ(s.set("FEATURE_SYS_MOTION", "0", &rev), 0); // differs from the model's 1
		ASSERT_EQ(s.commit(), 0);
		// The comparison is with the whole file text: rtsp.port still has its default and must not
		// be written.
		EXPECT_EQ(read_file(p_.nvram_dir + "/nvram.network"), "http.port=8080\n");
		EXPECT_EQ(read_file(p_.nvram_dir + "/nvram.system"), "FEATURE_SYS_MOTION=0\n");
		struct stat st;
		ASSERT_EQ(stat((p_.nvram_dir + "/nvram.system_pw").c_str(), &st), 0);
		// The password file is readable by its owner only, while ordinary files are 0644.
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		ASSERT_EQ(stat((p_.nvram_dir + "/nvram.network").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0644u);
		// Not committed: lost with the store.
		ASSERT_EQ(s.set("rtsp.port", "8554", &rev), 0);
		ASSERT_EQ(s.set("device.name", "gone", &rev), 0);
	}
	// A stored file written by hand (or an older daemon) with junk in it.
	std::ofstream(p_.nvram_dir + "/nvram.network", std::ios::app) << "device.name=wrong file\nno.such=1\n";
	confd_store s;
	s.load(p_);
	// The appended lines are skipped one by one: device.name belongs to another file and no.such
	// is unknown, yet the good http.port line above them still counts.
	EXPECT_EQ(get(s, "http.port"), "8080");
	EXPECT_EQ(get(s, "rtsp.port"), "554");
	EXPECT_EQ(get(s, "device.name"), "IPCAM");
	EXPECT_EQ(get(s, "user.password0"), "secret");
	EXPECT_EQ(get(s, "FEATURE_SYS_MOTION"), "0");

	// Back to the default: the file goes away.
	ASSERT_EQ(s.set("http.port", "80", &rev), 0);
	ASSERT_EQ(s.commit(), 0);
	EXPECT_FALSE(exists(p_.nvram_dir + "/nvram.network"));
}

TEST_F(store, revisions_change_with_the_value_and_never_repeat)
{
	int64_t r1, r2, r3;
	std::string v;
	int32_t len;
	{
		confd_store s;
		s.load(p_);
		ASSERT_EQ(s.get("http.port", -1, &v, &r1, &len), 0);
		// Asking with the current revision gives 1, meaning unchanged, instead of 0.
		EXPECT_EQ(s.get("http.port", r1, &v, &r2, &len), 1);
		EXPECT_EQ(r2, r1);
		ASSERT_EQ(s.set("http.port", "81", &r2), 0);
		EXPECT_NE(r2, r1);
		// Setting the value a key already has keeps its revision, so clients see no false change.
		ASSERT_EQ(s.set("http.port", "81", &r3), 0);
		EXPECT_EQ(r3, r2);
		ASSERT_EQ(s.reset("http.port", &v, &r3), 0);
		EXPECT_EQ(v, "80");
		EXPECT_NE(r3, r2);
	}
	confd_store s;
	s.load(p_);
	int64_t r4;
	// r3 comes from the previous store. The new one must answer 0 with a higher revision, or a
	// client that outlived a restart would take its old value for current.
	ASSERT_EQ(s.get("http.port", r3, &v, &r4, &len), 0);
	EXPECT_GT(r4, r3);
	// -1 is what callers pass for "no revision known", so no key may carry it.
	EXPECT_NE(r4, -1);
}

TEST_F(store, values_that_would_break_the_file_are_refused)
{
	confd_store s;
	s.load(p_);
	int64_t rev;
	// Written out as it is, this value would become two lines, and the second would set
	// user.account0 at the next load.
	EXPECT_EQ(s.set("device.name", "a\nuser.account0=root", &rev), NVRAM_ERR_BAD_ARGUMENT);
	EXPECT_EQ(s.set("device.name", "a\r", &rev), NVRAM_ERR_BAD_ARGUMENT);
	EXPECT_EQ(s.set("device.name", std::string(NVRAM_VALUE_MAX + 1, 'x'), &rev), NVRAM_ERR_BAD_ARGUMENT);
	// The limit is inclusive: exactly NVRAM_VALUE_MAX characters are accepted, one more is not.
	EXPECT_EQ(s.set("device.name", std::string(NVRAM_VALUE_MAX, 'x'), &rev), 0);
	EXPECT_EQ(s.set("device.name", "a=b c", &rev), 0);
	ASSERT_EQ(s.commit(), 0);
	confd_store t;
	t.load(p_);
	// The value holds an equals sign itself, so the line "device.name=a=b c" has to be split at
	// the first one only.
	EXPECT_EQ(get(t, "device.name"), "a=b c");
	EXPECT_EQ(get(t, "user.account0"), "");
}

// Delete resets keys in memory at once and rewrites the stored files from the
// committed values: a view keeps its parent's other committed keys and never
// persists somebody's uncommitted sets.
TEST_F(store, delete_files_and_views)
{
	confd_store s;
	s.load(p_);
	int64_t rev;
	ASSERT_EQ(s.set("device.name", "cam", &rev), 0);
	ASSERT_EQ(s.set("FEATURE_SYS_PTZ", "1", &rev), 0);
	ASSERT_EQ(s.set("http.port", "81", &rev), 0);
	ASSERT_EQ(s.commit(), 0);
	ASSERT_EQ(s.set("device.name", "uncommitted", &rev), 0);

	int32_t view[] = {0};
	ASSERT_EQ(s.delete_files(view), 0);
	EXPECT_EQ(get(s, "FEATURE_SYS_PTZ"), "0");
	EXPECT_EQ(get(s, "device.name"), "uncommitted");
	// Memory keeps "uncommitted", but the file is rebuilt from the committed "cam", and the
	// deleted feature key is gone from it.
	EXPECT_EQ(read_file(p_.nvram_dir + "/nvram.system"), "device.name=cam\n");

	int32_t files[] = {2, 4};
	ASSERT_EQ(s.delete_files(files), 0);
	EXPECT_EQ(get(s, "device.name"), "IPCAM");
	EXPECT_EQ(get(s, "http.port"), "80");
	EXPECT_FALSE(exists(p_.nvram_dir + "/nvram.system"));
	EXPECT_FALSE(exists(p_.nvram_dir + "/nvram.network"));
	// The commit must not bring back the value that was set but never committed before the delete.
	ASSERT_EQ(s.commit(), 0);
	EXPECT_FALSE(exists(p_.nvram_dir + "/nvram.system"));

	int32_t bad[] = {4, 19};
	ASSERT_EQ(s.set("http.port", "82", &rev), 0);
	// The ids are checked before anything is reset: 4 is valid and comes first, yet http.port
	// stays 82.
	EXPECT_EQ(s.delete_files(bad), NVRAM_ERR_BAD_ARGUMENT);
	EXPECT_EQ(get(s, "http.port"), "82");
	int32_t all[19];
	for (int i = 0; i < 19; i++)
		all[i] = i;
	// Views and the files they show are in one list here, so some keys are covered more than once,
	// which must do no harm.
	EXPECT_EQ(s.delete_files(all), 0);
	EXPECT_EQ(get(s, "http.port"), "80");
	EXPECT_EQ(get(s, "MODEL_TYPE"), "7");
}

TEST_F(store, copy_is_private_and_import_reads_it_back)
{
	confd_store s;
	s.load(p_);
	int64_t rev;
	ASSERT_EQ(s.set("user.password0", "pw", &rev), 0);
	std::string path;
	// The copy is taken from memory: "pw" was set but not committed.
	ASSERT_EQ(s.copy_file(3, &path), 0);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(read_file(path), "user.password0=pw\n");
	std::string pw_export = root_ + "/nvram.system_pw";
	// Import tells the target file from the base name, so the export gets its plain name back
	// first.
	ASSERT_EQ(rename(path.c_str(), pw_export.c_str()), 0);

	std::string net_export = root_ + "/nvram.network";
	write_file(net_export, "http.port=8000\nrtsp.port=8554\ndevice.name=other file\njunk\n");
	// A different value in memory makes sure that the "pw" read below came from the import.
	ASSERT_EQ(s.set("user.password0", "changed", &rev), 0);
	// Paths are separated by any blanks, including newlines, and blanks at either end are ignored.
	ASSERT_EQ(s.import("  " + pw_export + " \n" + net_export + " "), 0);
	EXPECT_EQ(get(s, "user.password0"), "pw");
	EXPECT_EQ(get(s, "http.port"), "8000");
	EXPECT_EQ(get(s, "rtsp.port"), "8554");
	EXPECT_EQ(get(s, "device.name"), "IPCAM"); // a key of another file is skipped
	EXPECT_EQ(s.import(""), 0);
}

TEST_F(store, import_is_all_or_nothing_and_checks_its_paths)
{
	confd_store s;
	s.load(p_);
	std::string good = root_ + "/nvram.network";
	write_file(good, "http.port=9000\n");
	std::string bad_value = root_ + "/sub/nvram.system";
	mkdir((root_ + "/sub").c_str(), 0755);
	write_file(bad_value, "device.name=" + std::string(NVRAM_VALUE_MAX + 1, 'x') + "\n");
	std::string link = root_ + "/link/nvram.network";
	mkdir((root_ + "/link").c_str(), 0755);
	// The link leads to a file that is fine by itself, so being a link is the only ground for
	// refusing it.
	ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);

	const std::string refused[] = {
		good + " " + bad_value,           // one bad value refuses all
		good + " " + root_ + "/nvram.x",  // unknown file name
		good + " relative/nvram.network", // not absolute
		root_ + "/nvram.system_features", // a view cannot be imported
		root_ + "/sub/../nvram.network",  // no ".." in the path
		link,                             // no symbolic links
		root_ + "/missing/nvram.network",
		root_ + "/sub",
	};
	for (const auto &list : refused) {
		EXPECT_LT(s.import(list), 0) << list;
		// Where the good file is listed first, a store that applied files as it read them would
		// show 9000 here.
		EXPECT_EQ(get(s, "http.port"), "80") << list;
	}
	// The same good file is accepted alone, so the refusals above were due to the other entries.
	EXPECT_EQ(s.import(good), 0);
	EXPECT_EQ(get(s, "http.port"), "9000");
}
