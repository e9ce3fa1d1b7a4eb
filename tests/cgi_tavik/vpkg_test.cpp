/*
 * Plug-in packages on a temporary root: manifest rules, the status file
 * against real processes, control scripts, delete and tidy, installing from
 * real tar archives, and the list, manifests and option replies.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cgi_tavik/vpkg.h"
#include "cgi_test_util.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Exercises the plug-in package code on a throwaway directory tree instead of the device's own
// folders. Tests start from the valid manifest built here and change single fields. VpkgRoot
// points the package code at the temporary root and fakes the parameter store, and its install()
// lays out a package as if it were already installed. VpkgInstall builds real tar archives instead
// and passes them to upgrade_plugin_begin. Results are read back from the files left on disk, from
// the status file, from the arguments the control scripts recorded and from captured CGI replies.
json base_manifest(const std::string &name, const std::string &port, const std::string &dir)
{
	return json{{"name", name},
		    {"description", "test package"},
		    {"keywords", json::array()},
		    {"homepage", "http://example.invalid/"},
		    {"author", "camd tests"},
		    {"root", "/" + dir},
		    {"root_data", "/" + dir + "_data"},
		    {"shell", "/" + dir + "/ctl.sh"},
		    {"port", port},
		    {"md5", "0"},
		    {"url_index", "/index.html"},
		    {"url_icon", "/" + dir + "/icon.png"},
		    {"version", "1.0"}};
}

// Returns -1 when the text does not even parse, so that a parse failure cannot pass for a 0 from
// the rule check. In the table below, part 1 reacts to the names, folders, shell, port,
// description and keywords, and part 2 to md5, url_icon and version.
int check(const json &j, int part)
{
	std::string text = j.dump();
	vpkg_manifest m;
	if (vpkg_manifest_parse(text.data(), text.size(), &m) != 1)
		return -1;
	return vpkg_manifest_check(&m, part);
}

std::string slurp(const fs::path &p)
{
	std::ifstream in(p);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

void spit(const fs::path &p, const std::string &text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
{
	fs::create_directories(p.parent_path());
	// The temporary stream is closed at the end of this statement, so the text is on disk before
	// the mode changes and before a script written this way can be run.
	std::ofstream(p) << text;
	fs::permissions(p, mode);
}

/* A process whose command (argv[0]) is the given text; killed by the dtor. */
struct named_process {
	pid_t pid = -1;
	explicit named_process(const std::string &command)
	{
		pid = fork();
		if (pid == 0) {
			// The program is sleep, but its argv[0] is the wanted command, which is what the
			// process table then shows. The 120 seconds bound its life if the destructor never
			// runs.
			execl("/bin/sleep", command.c_str(), "120", static_cast<char *>(nullptr));
			// Reached only if exec failed. _exit leaves the child at once, without running the
			// exit handlers and stream flushes it inherited from the test process.
			_exit(127);
		}
		/* The process table shows the name only once exec is done. */
		std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
		// Until exec is done the child still shows the test program's own command line. Entries in
		// cmdline end with a NUL, so reading up to '\0' gives argv[0] alone. The wait is at most
		// 3000 x 10 ms = 30 s, and running out of time is not reported here.
		for (int i = 0; i < 3000; i++) {
			std::ifstream in(path);
			std::string arg0;
			if (std::getline(in, arg0, '\0') && arg0 == command)
				break;
			usleep(10000);
		}
	}
	~named_process()
	{
		// A failed fork leaves pid at -1, and kill(-1) would signal every process the caller is
		// allowed to signal. The waitpid reaps the child so that no zombie stays in the process
		// table.
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

} // namespace

/* ================================ manifest text ================================ */

TEST(VpkgManifest, FieldRules)
{
	struct row {
		const char *what;
		std::function<void(json &)> change;
		int part1, part2;
	};
	// Each row changes one field and gives the expected results of part 1 and part 2, so it also
	// shows that the other part does not react. The name ". ." looks harmless but becomes ".."
	// once its blank is dropped for the installed name. An empty root_data is allowed, unlike an
	// empty path in the form of "//".
	const row rows[] = {
		{"complete", [](json &) {}, 1, 1},
		{"root without leading /", [](json &j) { j["root"] = "pkg"; }, 0, 1},
		{"root is the plug-in folder", [](json &j) { j["root"] = "/"; }, 0, 1},
		{"root climbs out", [](json &j) { j["root"] = "/pkg/../../etc"; }, 0, 1},
		{"root_data empty", [](json &j) { j["root_data"] = ""; }, 1, 1},
		{"root_data relative", [](json &j) { j["root_data"] = "data"; }, 0, 1},
		{"root_data is the plug-in folder", [](json &j) { j["root_data"] = "//"; }, 0, 1},
		{"shell climbs out", [](json &j) { j["shell"] = "/../../bin/sh"; }, 0, 1},
		{"name not text", [](json &j) { j["name"] = 5; }, 0, 1},
		{"name with a slash", [](json &j) { j["name"] = "a/b"; }, 0, 1},
		{"name ..", [](json &j) { j["name"] = ". ."; }, 0, 1},
		{"name breaks a status line", [](json &j) { j["name"] = "a\nb=1"; }, 0, 1},
		{"description of any type", [](json &j) { j["description"] = json::array(); }, 1, 1},
		{"description missing", [](json &j) { j.erase("description"); }, 0, 1},
		{"keywords not a list", [](json &j) { j["keywords"] = "daemon"; }, 0, 1},
		{"port as number", [](json &j) { j["port"] = 8080; }, 0, 1},
		{"port not decimal", [](json &j) { j["port"] = "80a"; }, 0, 1},
		{"md5 missing", [](json &j) { j.erase("md5"); }, 1, 0},
		{"url_icon relative", [](json &j) { j["url_icon"] = "icon.png"; }, 1, 0},
		{"url_icon climbs out", [](json &j) { j["url_icon"] = "/../../etc/shadow"; }, 1, 0},
		{"version missing", [](json &j) { j.erase("version"); }, 1, 0},
	};
	for (const row &r : rows) {
		// Every row gets a fresh manifest, since a change left over from an earlier row would hide
		// which field was refused.
		json j = base_manifest("pkg", "8080", "pkg");
		r.change(j);
		EXPECT_EQ(check(j, 1), r.part1) << r.what;
		EXPECT_EQ(check(j, 2), r.part2) << r.what;
	}
	// The first text is valid JSON but not an object, and the second is an object cut off after
	// its first key. Both are parse failures, not rule failures.
	vpkg_manifest m;
	EXPECT_EQ(vpkg_manifest_parse("[1,2]", 5, &m), 0);
	EXPECT_EQ(vpkg_manifest_parse("{\"name\":", 8, &m), 0);
}

TEST(VpkgManifest, NamesAndIcon)
{
	json j = base_manifest("My Cam\t", "8080", "pkg");
	j["url_icon"] = "/pkg/ my icon.png";
	j["keywords"] = json::array({"camd", 7});
	std::string text = j.dump();
	vpkg_manifest m;
	ASSERT_EQ(vpkg_manifest_parse(text.data(), text.size(), &m), 1);
	// The name keeps its blanks, and this form is the one written to the status file. Manifest and
	// icon link files are named after installed_name, which has lost blanks and tabs. The icon
	// path loses its blanks too, and a keyword that is not text is only counted.
	EXPECT_EQ(m.name, "My Cam\t");
	EXPECT_EQ(m.installed_name, "MyCam");
	EXPECT_EQ(m.icon, "/pkg/myicon.png");
	EXPECT_EQ(m.keywords, std::vector<std::string>{"camd"});
	EXPECT_EQ(m.other_keywords, 1);
	EXPECT_EQ(m.port, 8080);
}

TEST(VpkgManifest, WanPortLines)
{
	// The nested object on one line is there on purpose: the expected text has the added line
	// after the opening brace and again after the line holding "obj". The last line has no newline
	// here but gets one in the output.
	const std::string text = "{\n\t\"name\": \"A\",\n\t\"obj\": {\"x\": 1},\n\t\"port\": \"8080\"\n}";
	std::string out;
	vpkg_manifest_add_wan_port(text.data(), text.size(), 18080, &out);
	EXPECT_EQ(out, "{\n  \"wan_port\" : \"18080\",\n\t\"name\": \"A\",\n\t\"obj\": {\"x\": 1},\n"
		       "  \"wan_port\" : \"18080\",\n\t\"port\": \"8080\"\n}\n");
	out.clear();
	// A port of -1 adds no wan_port line, and the text changes only by the newline that ends its
	// last line.
	vpkg_manifest_add_wan_port(text.data(), text.size(), -1, &out);
	EXPECT_EQ(out, text + "\n");
}

TEST(VpkgNames, PlainFileNames)
{
	for (const char *bad : {"", ".", "..", "a/b", "/etc", "../x"})
		EXPECT_EQ(vpkg_name_is_plain(bad), 0) << bad;
	// Three dots are an ordinary file name, as only "." and ".." have a special meaning in a path.
	for (const char *good : {"MyCam", "a.b", "...", "x-1"})
		EXPECT_EQ(vpkg_name_is_plain(good), 1) << good;
	EXPECT_EQ(vpkg_name_is_plain(nullptr), 0);
}

/* ================================ on a temporary root ================================ */

class VpkgRoot : public ::testing::Test {
protected:
	fs::path root;
	std::string tag;

	void SetUp() override
	{
		char dir[] = "/tmp/vpkg_test_XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		root = dir;
		// Process id and counter make the tag unique to this test, so keywords built from it
		// cannot match processes of another test or of a second run at the same time.
		tag = "vpkgtest" + std::to_string(getpid()) + "x" + std::to_string(counter++);
		vpkg_test_set_root(dir);
		cgi_test::install_fakes();
		cgi_test::g_store.add(9, "ai.plugin", "0");
		// All ten WAN entries must exist in the fake store, because a failed read of one of them
		// makes the manifests reply fail. A leading 0 marks an entry that is not used.
		for (int i = 0; i < 10; i++)
			cgi_test::g_store.add(4, "vpkg.wan" + std::to_string(i) + ".info", "0,0,0");
	}
	void TearDown() override
	{
		vpkg_test_set_root(nullptr);
		cgi_test::remove_fakes();
		// The error_code form keeps a failed removal from throwing out of TearDown, which also
		// runs when SetUp skipped the test.
		std::error_code ec;
		fs::remove_all(root, ec);
	}

	fs::path plugin(const std::string &tail) { return root / "emmc/plugin" / tail; }
	fs::path json_dir() { return root / "www/plugin/json"; }
	fs::path status_file() { return root / "www/plugin/status_info"; }

	/* An installed package: manifest copy, icon link, its folders and a
	 * control script that records its argument. */
	void install(const json &manifest)
	{
		// The manifest's file name must be built as the package code builds it, without blanks and
		// tabs: "A pkg" is stored as Apkg.json.
		std::string installed;
		for (char c : manifest["name"].get<std::string>())
			if (c != ' ' && c != '\t')
				installed += c;
		spit(json_dir() / (installed + ".json"), manifest.dump(1, '\t'));
		// The leading slash has to go, because joining a path with an absolute one drops the left
		// side: "/a" would name a folder in the real root instead of emmc/plugin/a below the
		// temporary one.
		std::string dir = manifest["root"].get<std::string>().substr(1);
		fs::create_directories(plugin(dir));
		spit(plugin(dir) / "payload", "x");
		if (manifest.contains("root_data") && manifest["root_data"] != "") {
			fs::create_directories(plugin(manifest["root_data"].get<std::string>().substr(1)));
			spit(plugin(manifest["root_data"].get<std::string>().substr(1)) / "data", "d");
		}
		/* The calls are recorded outside the package, which a delete removes. */
		fs::create_directories(root / "calls");
		// The script appends its argument on each run, so the file shows the order and number of
		// calls. It is named after the root folder, not the package, and calls() must be given
		// that folder.
		spit(plugin(manifest["shell"].get<std::string>().substr(1)),
		     "#!/bin/sh\necho \"$1\" >> '" + (root / "calls" / dir).string() + "'\n", fs::perms::owner_all);
	}
	std::string calls(const std::string &dir) { return slurp(root / "calls" / dir); }

	// Static because the test framework builds a new fixture object for each test, and a plain
	// member would start at 0 every time.
	static inline int counter = 0;
};

TEST_F(VpkgRoot, StatusFollowsProcesses)
{
	named_process proc(tag + "-daemon");
	json a = base_manifest("A pkg", "1001", "a");
	a["keywords"] = json::array({tag + "-daemon"});
	json b = base_manifest("B", "1002", "b");
	b["keywords"] = json::array({tag + "-daemon", tag + "-missing"});
	json c = base_manifest("C", "1003", "c");
	install(a);
	install(b);
	install(c);
	spit(json_dir() / ".hidden.json", "not json");

	// Before the first scan there is no status file: the count is 0 and an installed package has
	// status -1, which differs from the 0 of a package that is not running.
	EXPECT_EQ(vpkg_get_count(), 0);
	EXPECT_EQ(vpkg_get_status("A pkg"), -1);
	EXPECT_EQ(update_status_info(), 1);
	// A package counts as running only if all its keywords match a process. B has one that matches
	// and one that does not, so it gets 0, while C has no keywords and gets 1. The hidden file is
	// passed over, or its broken text would have ended the scan.
	EXPECT_EQ(slurp(status_file()), "A pkg=1\nB=0\nC=1\n");
	EXPECT_EQ(vpkg_get_status("A pkg"), 1);
	EXPECT_EQ(vpkg_get_status("B"), 0);
	// The lookup takes the name as the manifest writes it, so the installed form without the blank
	// is unknown.
	EXPECT_EQ(vpkg_get_status("Apkg"), -1);
	EXPECT_EQ(vpkg_get_count(), 3);

	/* A broken manifest ends the scan; the lines before it stay. */
	spit(json_dir() / "Bb.json", "{broken");
	// Bb.json sorts after B.json and before C.json, so A and B are already written when the scan
	// stops and C is never reached.
	EXPECT_EQ(update_status_info(), 0);
	EXPECT_EQ(slurp(status_file()), "A pkg=1\nB=0\n");

	/* The last line naming a package wins; a line without a name is no package. */
	spit(status_file(), "X=1\n=1\nX=0\nY=1");
	EXPECT_EQ(vpkg_get_status("X"), 0);
	EXPECT_EQ(vpkg_get_status("Y"), 1);
	// The count goes by lines, not by different names: the two X lines and Y make 3, the line
	// without a name is left out, and Y counts although no newline follows it.
	EXPECT_EQ(vpkg_get_count(), 3);
}

TEST_F(VpkgRoot, ControlScriptsAndTidy)
{
	json a = base_manifest("A", "1001", "a");
	install(a);
	fs::create_directories(plugin("leftover/sub"));
	spit(plugin("stray"), "x");

	// Starting a package also tidies the plug-in folder: a folder and a plain file that no
	// manifest names are removed, while a_data stays because root_data names it.
	EXPECT_EQ(vpkg_active("A", 1), 1);
	EXPECT_EQ(calls("a"), "start\n");
	EXPECT_FALSE(fs::exists(plugin("leftover")));
	EXPECT_FALSE(fs::exists(plugin("stray")));
	EXPECT_TRUE(fs::exists(plugin("a_data/data")));
	EXPECT_EQ(vpkg_active("A", 0), 1);
	EXPECT_EQ(calls("a"), "start\nstop\n");
	// Still 1 after the stop, because a package without keywords has no process to look for.
	EXPECT_EQ(slurp(status_file()), "A=1\n");

	// The last name is well formed but not installed. The others are not plain file names, and
	// none of the five may lead to a script being run.
	for (const char *bad : {"../a", "a/../A", ".", "", "B"})
		EXPECT_EQ(vpkg_active(bad, 1), 0) << bad;
	EXPECT_EQ(calls("a"), "start\nstop\n");

	/* A nested root keeps its top folder; a broken manifest stops the tidy. */
	json n = base_manifest("N", "1002", "n");
	n["root"] = "/nest/inner";
	n["shell"] = "/nest/inner/ctl.sh";
	install(n);
	fs::create_directories(plugin("gone"));
	EXPECT_EQ(vpkg_folder_tidy(), 1);
	EXPECT_TRUE(fs::exists(plugin("nest/inner/ctl.sh")));
	EXPECT_FALSE(fs::exists(plugin("gone")));
	fs::create_directories(plugin("kept"));
	// With one manifest unreadable the list of folders in use is incomplete, and tidying by it
	// could delete a live package. The result is 0 and even the unclaimed folder stays.
	spit(json_dir() / "Z.json", "][");
	EXPECT_EQ(vpkg_folder_tidy(), 0);
	EXPECT_TRUE(fs::exists(plugin("kept")));
}

TEST_F(VpkgRoot, DeleteWithAndWithoutData)
{
	install(base_manifest("A", "1001", "a"));
	install(base_manifest("B", "1002", "b"));
	fs::create_directories(root / "www/plugin/icon");
	fs::create_symlink("/emmc/plugin/a/icon.png", root / "www/plugin/icon/A.png");

	EXPECT_EQ(vpkg_delete("A"), 1);
	EXPECT_FALSE(fs::exists(plugin("a")));
	EXPECT_TRUE(fs::exists(plugin("a_data/data")));
	EXPECT_FALSE(fs::exists(json_dir() / "A.json"));
	// The link's target is an absolute device path, so exists(), which follows links, could report
	// false with the link still in place. is_symlink looks at the link itself.
	EXPECT_FALSE(fs::is_symlink(root / "www/plugin/icon/A.png"));
	EXPECT_EQ(slurp(status_file()), "B=1\n");

	// vpkg_delete above left a_data in place; vpkg_deleteall takes the data folder as well. A
	// second delete of the same package finds no manifest and returns 0.
	EXPECT_EQ(vpkg_deleteall("B"), 1);
	EXPECT_FALSE(fs::exists(plugin("b")));
	EXPECT_FALSE(fs::exists(plugin("b_data")));
	EXPECT_EQ(vpkg_delete("B"), 0);

	/* A manifest whose folders name the plug-in folder itself or climb
	 * out: stopped, nothing removed. */
	json evil = base_manifest("E", "1003", "e");
	// Installed with good folders first so that the script and files exist, then only the manifest
	// is rewritten. From emmc/plugin, "/../../keep" leads to the keep folder directly below the
	// temporary root, and the checks below would notice its loss.
	install(evil);
	evil["root"] = "/";
	evil["root_data"] = "/../../keep";
	spit(json_dir() / "E.json", evil.dump());
	fs::create_directories(root / "keep");
	EXPECT_EQ(vpkg_deleteall("E"), 0);
	EXPECT_EQ(calls("e"), "stop\n");
	EXPECT_TRUE(fs::exists(plugin("e/ctl.sh")));
	EXPECT_TRUE(fs::exists(root / "keep"));
	EXPECT_TRUE(fs::exists(json_dir() / "E.json"));
}

TEST_F(VpkgRoot, PortConflicts)
{
	install(base_manifest("Other", "8080", "o"));
	json mine = base_manifest("Mine", "8080", "m");
	spit(root / "new.json", mine.dump());
	char name[VPKG_NAME_SIZE], icon[VPKG_NAME_SIZE];
	// The same conflict has two codes: the scan returns -1 for it, and json_correct returns -2.
	EXPECT_EQ(json_correct((root / "new.json").c_str(), name, sizeof name, icon, sizeof icon), -2);
	EXPECT_EQ(json_port_conflict_scan(json_dir().c_str(), "Mine", 8080), -1);
	EXPECT_EQ(json_port_conflict_scan(json_dir().c_str(), "Mine", 8081), 1);

	/* The same name on the same port is a replacement, not a conflict;
	 * checking it changes nothing. */
	json again = base_manifest("Other", "8080", "o");
	spit(root / "again.json", again.dump());
	EXPECT_EQ(json_correct((root / "again.json").c_str(), name, sizeof name, icon, sizeof icon), 1);
	EXPECT_STREQ(name, "Other");
	EXPECT_STREQ(icon, "/o/icon.png");
	EXPECT_EQ(calls("o"), "");
	EXPECT_TRUE(fs::exists(json_dir() / "Other.json"));
	/* The scan itself stops a package of the same name. */
	EXPECT_EQ(json_port_conflict_scan(json_dir().c_str(), "Other", 8080), 1);
	EXPECT_EQ(calls("o"), "stop\n");
}

TEST_F(VpkgRoot, ControlAllKeepsPackagesWithoutStatusFile)
{
	named_process proc(tag + "-run");
	json a = base_manifest("A", "1001", "a");
	a["keywords"] = json::array({tag + "-run"});
	json b = base_manifest("B", "1002", "b");
	b["keywords"] = json::array({tag + "-absent"});
	install(a);
	install(b);

	// No status file exists yet, so starting everything has to build one first. A's process is
	// running and its script is called, while B is listed with 0 and is not started.
	EXPECT_EQ(vpkg_control_all(1), 1);
	EXPECT_TRUE(fs::exists(json_dir() / "A.json"));
	EXPECT_EQ(slurp(status_file()), "A=1\nB=0\n");
	EXPECT_EQ(calls("a"), "start\n");
	EXPECT_EQ(calls("b"), "");

	// Written by hand so that B counts as active although its process is absent. Both packages are
	// then stopped, and two pauses of 3 s make the 6000000 microseconds expected below.
	spit(status_file(), "A=1\nB=1\n");
	{
		/* Each stop is followed by a pause of 3 s, on the test clock. */
		running_test_clock clock(0);
		const int64_t before = plat_mono_us();
		EXPECT_EQ(vpkg_control_all(0), 1);
		EXPECT_GE(plat_mono_us() - before, 2 * 3000000);
	}
	EXPECT_EQ(calls("a"), "start\nstop\n");
	EXPECT_EQ(calls("b"), "stop\n");
}

/* ================================ installing ================================ */

class VpkgInstall : public VpkgRoot {
protected:
	void SetUp() override
	{
		// GTEST_SKIP returns from this function, so the temporary root is not set up, and the
		// framework then leaves out the test body.
		if (geteuid() != 0)
			GTEST_SKIP() << "installing gives files to root";
		VpkgRoot::SetUp();
	}
	/* A package archive from a folder of members; extra is run in the
	 * folder before packing. */
	fs::path archive(const std::string &file, const json *manifest, bool image = true, bool script = true,
			 const std::string &extra = "", const std::string &tar_options = "")
	{
		fs::path src = root / ("src_" + file);
		fs::create_directories(src);
		if (manifest)
			spit(src / "VPKG.json", manifest->dump(1, '\t'));
		if (image)
			spit(src / "Image", "payload");
		if (script)
			spit(src / "updateamba_cv25m.sh", "#!/bin/sh\n", fs::perms::owner_all);
		// The star is expanded by the shell, so members are stored as "Image" and not "./Image".
		// The patterns passed in tar_options rely on that, as they match ^Image$.
		std::string cmd = "cd '" + src.string() + "' && " + (extra.empty() ? "" : extra + " && ") + "tar " +
				  tar_options + " -cf '" + (root / file).string() + "' * >/dev/null 2>&1";
		EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
		return root / file;
	}
	int begin(const fs::path &p) { return upgrade_plugin_begin(p.c_str()); }
};

TEST_F(VpkgInstall, GoodPackage)
{
	// The archive is unpacked into this folder, which the test makes beforehand.
	fs::create_directories(root / "emmc/tmp");
	json m = base_manifest("My Cam", "8080", "mycam");
	EXPECT_EQ(begin(archive("good.tar", &m)), 1);
	EXPECT_TRUE(fs::exists(json_dir() / "MyCam.json"));
	EXPECT_EQ(fs::read_symlink(root / "www/plugin/icon/MyCam.png"), "/emmc/plugin/mycam/icon.png");
	EXPECT_FALSE(fs::exists(root / "emmc/tmp/VPKG.json"));
	struct stat st {};
	ASSERT_EQ(stat((root / "emmc/tmp/Image").c_str(), &st), 0);
	// The file was packed with mode 0600, so 0755 shows that the install sets the mode itself and
	// does not keep the one from the archive.
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	EXPECT_EQ(st.st_uid, 0u);
	/* A second copy of a name already installed is a replacement. */
	EXPECT_EQ(begin(archive("again.tar", &m)), 1);
	/* Another name on the same port is not. */
	json other = base_manifest("Other", "8080", "other");
	EXPECT_EQ(begin(archive("other.tar", &other)), -2);
	EXPECT_FALSE(fs::exists(json_dir() / "Other.json"));
}

TEST_F(VpkgInstall, RefusedArchives)
{
	fs::create_directories(root / "emmc/tmp");
	fs::create_directories(root / "outside");
	json m = base_manifest("P", "9000", "p");
	json bad = m;
	bad["root"] = "p";
	struct row {
		const char *what;
		fs::path file;
	};
	// Each archive is complete except for the one fault its row names. The transform renames Image
	// inside the archive only; from emmc/tmp the name ../../outside/Image would land in the
	// outside folder, which must still be empty at the end.
	const row rows[] = {
		{"symbolic link member", archive("link.tar", &m, true, true, "ln -s /etc/passwd passwd")},
		{"member leaving the folder",
		 archive("dotdot.tar", &m, true, true, "", "--transform='s,^Image$,../../outside/Image,'")},
		{"absolute member", archive("abs.tar", &m, true, true, "", "-P --transform='s,^Image$,/tmp/Image,'")},
		{"no payload", archive("noimage.tar", &m, false)},
		{"no install script", archive("noscript.tar", &m, true, false)},
		{"no manifest", archive("nomanifest.tar", nullptr)},
		{"root without /", archive("badroot.tar", &bad)},
		{"not an archive", root / "new.json"},
	};
	// The table holds only the path, so it is enough that the file exists before the loop opens
	// it.
	spit(root / "new.json", "{}");
	for (const row &r : rows) {
		EXPECT_EQ(begin(r.file), -1) << r.what;
		EXPECT_FALSE(fs::exists(json_dir() / "P.json")) << r.what;
		EXPECT_FALSE(fs::exists(root / "emmc/tmp/VPKG.json")) << r.what;
	}
	EXPECT_TRUE(fs::is_empty(root / "outside"));
	EXPECT_FALSE(fs::exists("/tmp/Image") && fs::is_symlink("/tmp/Image"));
}

TEST_F(VpkgInstall, FailedReplacementKeepsTheOldPackage)
{
	fs::create_directories(root / "emmc/tmp");
	json old = base_manifest("P", "9000", "p");
	install(old);
	json broken = old;
	broken.erase("version");
	// The missing version must be found before the old package is touched: its files and manifest
	// stay, and its script is not even told to stop.
	EXPECT_EQ(begin(archive("broken.tar", &broken)), -1);
	EXPECT_TRUE(fs::exists(plugin("p/payload")));
	EXPECT_TRUE(fs::exists(json_dir() / "P.json"));
	EXPECT_EQ(calls("p"), "");

	json next = old;
	next["version"] = "2.0";
	EXPECT_EQ(begin(archive("next.tar", &next)), 1);
	EXPECT_EQ(calls("p"), "stop\n");
	// A good replacement stops the old package and clears its folder. The payload file came from
	// install() and is not in the new archive, so its absence proves the removal.
	EXPECT_FALSE(fs::exists(plugin("p/payload")));
	EXPECT_EQ(json::parse(slurp(json_dir() / "P.json"))["version"], "2.0");
}

/* ================================ CGI replies ================================ */

TEST_F(VpkgRoot, ListReply)
{
	{
		cgi_test::captured_connection c;
		auto req = cgi_test::get_request({{"vpkg", "list"}});
		maintenance_vpkg(&c.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1);
		auto r = cgi_test::split_reply(c.reply());
		EXPECT_EQ(r.status, 200);
		// With no package installed the list is still a success with an empty body, and the scan
		// leaves an empty status file behind.
		EXPECT_EQ(r.body, "");
		EXPECT_TRUE(fs::exists(status_file()));
		EXPECT_EQ(slurp(status_file()), "");
	}
	json p = base_manifest("Plug-in", "1001", "ai");
	json q = base_manifest("My Cam", "1002", "mc");
	q["keywords"] = json::array({tag + "-never"});
	install(p);
	install(q);
	{
		cgi_test::captured_connection c;
		auto req = cgi_test::get_request({{"vpkg", "list"}});
		maintenance_vpkg(&c.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1);
		auto r = cgi_test::split_reply(c.reply());
		EXPECT_EQ(r.status, 200);
		// Lines follow the order of the manifest files. The name before "=" keeps its blank, while
		// both paths use the installed name MyCam.
		EXPECT_EQ(r.body, "My Cam=0,json=/plugin/json/MyCam.json,icon=/plugin/icon/MyCam.png\r\n"
				  "Plug-in=1,json=/plugin/json/Plug-in.json,icon=/plugin/icon/Plug-in.png\r\n");
		// The list request also sets this parameter, which the fixture had at 0, but does not
		// commit the store.
		EXPECT_EQ(cgi_test::g_store.value("ai.plugin"), "1");
		EXPECT_EQ(cgi_test::g_store.commits, 0);
	}
	{
		cgi_test::captured_connection c;
		auto req = cgi_test::get_request({{"vpkg_status", "My Cam"}});
		maintenance_vpkg_option(&c.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1);
		auto r = cgi_test::split_reply(c.reply());
		EXPECT_EQ(r.status, 200);
		EXPECT_EQ(r.body, "My Cam=0\r\nstatus=success\r\n");
	}
	// This manifest lacks nearly all its fields and sorts last. The request fails as a whole,
	// although the status file already holds the two packages scanned before it.
	spit(json_dir() / "Zz.json", "{\"name\": \"Zz\"}");
	{
		cgi_test::captured_connection c;
		auto req = cgi_test::get_request({{"vpkg", "list"}});
		maintenance_vpkg(&c.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1);
		auto r = cgi_test::split_reply(c.reply());
		EXPECT_EQ(r.status, 400);
		EXPECT_EQ(r.body, "status=fail\r\n");
		EXPECT_EQ(slurp(status_file()), "My Cam=0\nPlug-in=1\n");
	}
}

TEST_F(VpkgRoot, ManifestsReplyWithWanPort)
{
	json a = base_manifest("A", "8080", "a");
	install(a);
	// The middle number is matched against the manifest's port 8080 and the last is the port to
	// add. Entry 1 matches but is off, entry 2 is the first that applies, and entry 3 matches as
	// well but comes too late, so 28080 must not appear.
	cgi_test::g_store.keys["vpkg.wan1.info"].second = "0,8080,1";
	cgi_test::g_store.keys["vpkg.wan2.info"].second = "1,8080,18080";
	cgi_test::g_store.keys["vpkg.wan3.info"].second = "1,8080,28080";
	{
		cgi_test::captured_connection c;
		auto req = cgi_test::get_request({{"vpkg", "all"}});
		maintenance_vpkg_all(&c.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1);
		auto r = cgi_test::split_reply(c.reply());
		EXPECT_EQ(r.status, 200);
		// rfind with position 0 can only match at the start, so this checks how the body begins.
		ASSERT_EQ(r.body.rfind("\r\n{\n  \"wan_port\" : \"18080\",\n\t\"", 0), 0u) << r.body;
		EXPECT_EQ(r.body.find("28080"), std::string::npos);
		EXPECT_EQ(r.body.back(), '\n');
	}
	// The entry that cannot be read comes after the matching entry 2, yet the whole request fails
	// and no part of a manifest is sent.
	cgi_test::g_store.fail_get.insert("vpkg.wan4.info");
	{
		cgi_test::captured_connection c;
		auto req = cgi_test::get_request({{"vpkg", "all"}});
		maintenance_vpkg_all(&c.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1);
		auto r = cgi_test::split_reply(c.reply());
		EXPECT_EQ(r.status, 400);
		EXPECT_EQ(r.body, "");
	}
}

TEST_F(VpkgRoot, OptionReplies)
{
	install(base_manifest("A", "1001", "a"));
	struct row {
		std::vector<std::pair<std::string, std::string>> params;
		std::string body;
	};
	// The rows run in order against one installed package, so the row that deletes it must be
	// last. That row also carries vpkg_status, and only the delete is answered.
	const row rows[] = {
		{{{"vpkg_start", "A"}}, "vpkg_start=A\r\nstatus=success\r\ntime=2\r\n"},
		{{{"vpkg_stop", "A"}}, "vpkg_stop=A\r\nstatus=success\r\ntime=5\r\n"},
		{{{"vpkg_status", "A"}}, "A=1\r\nstatus=success\r\n"},
		{{{"vpkg_status", "nope"}}, "vpkg_status=nope\r\nstatus=fail\r\n"},
		{{{"vpkg_start", "../a"}}, "vpkg_start=../a\r\nstatus=fail\r\n"},
		{{{"vpkg_delete", "nope"}}, "vpkg_delete=nope\r\nstatus=fail\r\n"},
		{{{"vpkg_status", "A"}, {"vpkg_delete", "A"}}, "vpkg_delete=A\r\nstatus=success\r\n"},
	};
	for (const row &r : rows) {
		cgi_test::captured_connection c;
		auto req = cgi_test::get_request(r.params);
		maintenance_vpkg_option(&c.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1);
		auto reply = cgi_test::split_reply(c.reply());
		// A refused or unknown package still gets 200 here; only the status line in the body tells
		// failure from success.
		EXPECT_EQ(reply.status, 200);
		EXPECT_EQ(reply.body, r.body);
	}
	// The second stop comes from the delete, which stops the package before removing its folder.
	// The refused start of "../a" left no trace.
	EXPECT_EQ(calls("a"), "start\nstop\nstop\n");
	EXPECT_FALSE(fs::exists(plugin("a")));

	/* The option keys of a POST come from its (unread) body: nothing is sent. */
	cgi_test::captured_connection c;
	cgi_test::test_request post(HTTP_METHOD_POST, {});
	inip_add_value(post.get()->store, HTTP_SESSION_GET, "vpkg_start", "A", 0);
	maintenance_vpkg_option(&c.conn, post.get(), "192.0.2.1", "/maintenance", 0, 1);
	EXPECT_EQ(c.reply(), "");
}

TEST_F(VpkgRoot, UploadRefusedWhenFull)
{
	std::string status;
	// Ten status lines are enough to count as full, though no package is installed: the limit is
	// taken from the status file.
	for (int i = 0; i < 10; i++)
		status += "p" + std::to_string(i) + "=0\n";
	spit(status_file(), status);
	cgi_test::captured_connection c;
	cgi_test::test_request post(HTTP_METHOD_POST, {});
	maintenance_update_plugin(&c.conn, post.get(), "192.0.2.1", "/maintenance", 0, 1);
	auto r = cgi_test::split_reply(c.reply());
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "status=fail\r\nretCode=-3\r\n");
	// The refusal comes before any preparation for the upload, so the folder for unpacking was not
	// created.
	EXPECT_FALSE(fs::exists(root / "emmc/tmp"));
}
