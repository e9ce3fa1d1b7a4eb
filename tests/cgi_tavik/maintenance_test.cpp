/*
 * Unit tests of the maintenance CGI's parts that touch no fixed path: the
 * command runners, the checked archive extraction (archives built here
 * byte by byte, so every member type and hostile name can be made), the
 * upload header parsing and free-memory figure, and the dispatcher's
 * refusals (rows that would reboot or upload are exercised on the board).
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_tavik/maintenance.h"
#include "cgi_test_util.h"

namespace {

/* ---- a temporary folder ---- */

struct temp_dir {
	std::string path;
	// mkdtemp edits the template in place, so it must be a writable array and not a literal.
	temp_dir()
	{
		char t[] = "/tmp/maint_test_XXXXXX";
		path = mkdtemp(t);
	}
	// Deletes the folder through one of the functions under test. A null buffer is allowed there
	// when its size is 0.
	~temp_dir()
	{
		const char *const argv[] = {"rm", "-rf", path.c_str(), nullptr};
		my_system_argv(argv, nullptr, 0);
	}
	// Only joins the names; nothing is created on disk.
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The file is closed when the statement ends, so the next call can read it in full.
void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

/* ---- a ustar writer: one member per call ---- */

struct tar_member {
	// At most 99 characters reach the header, since the field is 100 bytes and the terminator
	// takes one.
	std::string name;
	char type;            /* '0' file, '1' hard link, '2' symlink, '3' char dev, '5' dir, '6' fifo */
	// Written for type '0' alone; for other types the header gives size 0 and no data follows.
	std::string data;     /* file contents */
	std::string link;     /* link target */
};

// Each member becomes one 512-byte header, followed for plain files by the data filled up to a
// multiple of 512. Names and types are taken as given, without any check.
std::string tar_archive(const std::vector<tar_member> &members)
{
	std::string out;
	for (const tar_member &m : members) {
		char h[512] = {};
		snprintf(h, 100, "%s", m.name.c_str());
		snprintf(h + 100, 8, "%07o", m.type == '5' ? 0755 : 0644);
		snprintf(h + 108, 8, "%07o", 0);
		snprintf(h + 116, 8, "%07o", 0);
		// Numbers in a tar header are octal text, so 10 bytes of data are written as 00000000012.
		snprintf(h + 124, 12, "%011o", m.type == '0' ? static_cast<unsigned>(m.data.size()) : 0u);
		// A fixed time keeps the archives identical from run to run.
		snprintf(h + 136, 12, "%011o", 1700000000u);
		// The checksum is defined as if its own field held eight blanks. They must be in place
		// before the sum is taken, and the other fields must be filled by then as well.
		memset(h + 148, ' ', 8);
		h[156] = m.type;
		snprintf(h + 157, 100, "%s", m.link.c_str());
		// The literal is split because \0 directly followed by 00 would be read as one octal
		// escape, giving six characters and not eight.
		memcpy(h + 257, "ustar\0" "00", 8);
		unsigned sum = 0;
		// Unsigned, so that bytes above 127 in a name add to the sum and do not reduce it.
		for (unsigned char c : h)
			sum += c;
		// Six digits and a terminator use seven bytes; the eighth keeps its blank, which is the
		// usual form of this field.
		snprintf(h + 148, 8, "%06o", sum);
		out.append(h, sizeof h);
		if (m.type == '0') {
			out += m.data;
			// One byte of data gets 511 zero bytes. The outer remainder matters when the data
			// already fills whole blocks: 512 bytes give 512 - 0, which it turns into no padding.
			out.append((512 - m.data.size() % 512) % 512, '\0');
		}
	}
	// Two blocks of zeros mark the end of the archive.
	out.append(1024, '\0');
	return out;
}

const char *const k_script = MAINT_UPDATE_SCRIPT_NAME;

/* ================================ command runners ================================ */

TEST(MaintenanceMySystem, RunsFixedTextsAndReportsStatus)
{
	char buf[64];
	EXPECT_EQ(my_system("echo hello; echo world", buf, sizeof buf), 0);
	EXPECT_STREQ(buf, "hello\nworld\n");
	// A failing command still delivers what it printed, along with its own exit status.
	EXPECT_EQ(my_system("printf abc; exit 3", buf, sizeof buf), 3);
	EXPECT_STREQ(buf, "abc");
	// The shell kills itself, so there is no exit status to report and the result is -1.
	EXPECT_EQ(my_system("kill -9 $$", buf, sizeof buf), -1);
	EXPECT_EQ(my_system("", buf, sizeof buf), -1);
	EXPECT_EQ(my_system(nullptr, buf, sizeof buf), -1);
	// A null buffer together with a size, or a buffer of size 0, is refused even though the
	// command itself would succeed.
	EXPECT_EQ(my_system("true", nullptr, 10), -1);
	EXPECT_EQ(my_system("true", buf, 0), -1);
}

TEST(MaintenanceMySystem, OutputBeyondTheBufferDoesNotBlockTheCommand)
{
	/* 1 MiB is far more than a pipe holds: the command only ends when the
	 * rest is drained. */
	char buf[16];
	// The doubled backslash leaves \0 for tr to interpret. The buffer keeps 15 characters and the
	// terminator, and status 7 shows that the shell reached its exit after the output was drained.
	EXPECT_EQ(my_system("head -c 1048576 /dev/zero | tr '\\0' x; exit 7", buf, sizeof buf), 7);
	EXPECT_EQ(std::string(buf), std::string(15, 'x'));
	char big[64];
	const char *const argv[] = {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' y", nullptr};
	EXPECT_EQ(my_system_argv(argv, big, sizeof big), 0);
	EXPECT_EQ(std::string(big), std::string(63, 'y'));
}

TEST(MaintenanceMySystem, ArgumentVectorsReachNoShell)
{
	temp_dir dir;
	std::string marker = dir / "injected";
	// Three ways for a shell to run touch. Had a shell parsed the text, the marker file would
	// exist and the printed output would differ.
	std::string hostile = "$(touch " + marker + "); `touch " + marker + "` | touch " + marker;
	const char *const argv[] = {"printf", "%s", hostile.c_str(), nullptr};
	char buf[256];
	EXPECT_EQ(my_system_argv(argv, buf, sizeof buf), 0);
	EXPECT_EQ(std::string(buf), hostile);
	EXPECT_NE(access(marker.c_str(), F_OK), 0);

	const char *const failing[] = {"sh", "-c", "exit 42", nullptr};
	// Callers that want just the status may pass no buffer, provided the size is 0.
	EXPECT_EQ(my_system_argv(failing, nullptr, 0), 42);
	const char *const missing[] = {"/nonexistent/program", nullptr};
	// A program that cannot be started gives -1, so it can be told apart from one that ran and
	// failed.
	EXPECT_EQ(my_system_argv(missing, buf, sizeof buf), -1);
	const char *const empty[] = {nullptr};
	EXPECT_EQ(my_system_argv(empty, buf, sizeof buf), -1);
	EXPECT_EQ(my_system_argv(nullptr, buf, sizeof buf), -1);
}

/* ================================ archives ================================ */

struct archive_case {
	const char *name;
	std::vector<tar_member> members;
	bool script_accepted; /* check/extract of the update script alone */
	bool whole_accepted;  /* check of every member */
};

TEST(MaintenanceArchive, MemberTypesAndNames)
{
	const std::string script = "#!/bin/sh\necho upgrade\n";
	// The two flags are independent. An archive without the script fails the first check and
	// passes the second, while one with an unrelated link does the opposite. A second member of
	// the script's name spoils both, because unpacking it later would replace the regular file
	// already written.
	const archive_case cases[] = {
		{"script alone", {{k_script, '0', script, ""}}, true, true},
		{"script beside images and a folder",
		 {{"images/", '5', "", ""}, {"images/kernel.bin", '0', "K", ""}, {k_script, '0', script, ""}},
		 true,
		 true},
		{"no script", {{"images/kernel.bin", '0', "K", ""}}, false, true},
		{"script as a symbolic link", {{k_script, '2', "", "/etc/shadow"}}, false, false},
		{"script as a hard link", {{"a", '0', "x", ""}, {k_script, '1', "", "a"}}, false, false},
		{"script as a device", {{k_script, '3', "", ""}}, false, false},
		{"script as a fifo", {{k_script, '6', "", ""}}, false, false},
		{"regular script, then a link of the same name",
		 {{k_script, '0', script, ""}, {k_script, '2', "", "/etc/passwd"}},
		 false,
		 false},
		/* the link is not extracted with the script alone */
		{"script and an unrelated link", {{k_script, '0', script, ""}, {"lib", '2', "", "/lib"}}, true, false},
		{"name leaving the folder", {{k_script, '0', script, ""}, {"../escaped", '0', "x", ""}}, true, false},
		{"name leaving it deeper", {{k_script, '0', script, ""}, {"a/../../escaped", '0', "x", ""}}, true, false},
		{"absolute name", {{k_script, '0', script, ""}, {"/tmp/escaped", '0', "x", ""}}, true, false},
	};
	for (const archive_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir dir;
		std::string archive = dir / "fw.tar";
		write_file(archive, tar_archive(c.members));
		EXPECT_EQ(maintenance_archive_check(archive.c_str(), k_script), c.script_accepted ? 0 : -1);
		// A null name asks for a check of all members instead of the one named.
		EXPECT_EQ(maintenance_archive_check(archive.c_str(), nullptr), c.whole_accepted ? 0 : -1);

		std::string out = dir / "out";
		mkdir(out.c_str(), 0700);
		// Extraction has to refuse by itself whatever the check refuses, with the same result.
		EXPECT_EQ(maintenance_archive_extract(archive.c_str(), out.c_str(), k_script), c.script_accepted ? 0 : -1);
		struct stat st {};
		std::string extracted = out + "/" + k_script;
		if (c.script_accepted) {
			// lstat does not follow links, so a symbolic link in place of the script would be seen
			// as a link.
			ASSERT_EQ(lstat(extracted.c_str(), &st), 0);
			EXPECT_TRUE(S_ISREG(st.st_mode));
			EXPECT_EQ(read_file(extracted), script);
		} else {
			EXPECT_NE(lstat(extracted.c_str(), &st), 0);
		}
		EXPECT_EQ(maintenance_archive_extract(archive.c_str(), out.c_str(), nullptr), c.whole_accepted ? 0 : -1);
		// Unpacked below out, both ../escaped and a/../../escaped would land at this path.
		EXPECT_NE(access((dir / "escaped").c_str(), F_OK), 0);
	}
}

TEST(MaintenanceArchive, CompressedAndBrokenArchives)
{
	temp_dir dir;
	write_file(dir / "fw.tar", tar_archive({{k_script, '0', "#!/bin/sh\n", ""}}));
	std::string gz_path = dir / "fw.tar";
	// The option -k keeps fw.tar, which the last check of this test still names.
	const char *const gzip_argv[] = {"gzip", "-k", gz_path.c_str(), nullptr};
	ASSERT_EQ(my_system_argv(gzip_argv, nullptr, 0), 0);
	// The same calls accept a gzip archive, with nothing said about the compression.
	EXPECT_EQ(maintenance_archive_check((dir / "fw.tar.gz").c_str(), k_script), 0);
	EXPECT_EQ(maintenance_archive_extract((dir / "fw.tar.gz").c_str(), dir.path.c_str(), k_script), 0);
	EXPECT_EQ(read_file(dir / k_script), "#!/bin/sh\n");

	write_file(dir / "garbage", std::string(4096, 'g'));
	EXPECT_EQ(maintenance_archive_check((dir / "garbage").c_str(), k_script), -1);
	EXPECT_EQ(maintenance_archive_check((dir / "missing").c_str(), k_script), -1);
	EXPECT_EQ(maintenance_archive_check(nullptr, k_script), -1);
	EXPECT_EQ(maintenance_archive_extract((dir / "fw.tar").c_str(), nullptr, k_script), -1);
}

/* ================================ upload headers and memory ================================ */

TEST(MaintenanceUpload, BoundaryOfTheContentType)
{
	struct {
		const char *content_type;
		const char *boundary; /* nullptr: refused */
	} cases[] = {
		{"multipart/form-data; boundary=----abc123", "------abc123"},
		{"multipart/form-data; boundary=x\r\n", "--x"},
		{"multipart/form-data;boundary = y", "-- y"},
		{"multipart/form-data; boundary=", nullptr},
		{"multipart/form-data", nullptr},
		{"application/octet-stream; boundary", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.content_type);
		// Two dashes and the terminator come on top of the longest boundary.
		char out[MAINT_BOUNDARY_MAX + 3];
		int32_t r = maintenance_get_boundary(c.content_type, out, sizeof out);
		if (c.boundary) {
			ASSERT_EQ(r, 0);
			EXPECT_STREQ(out, c.boundary);
		} else {
			EXPECT_EQ(r, -1);
		}
	}
	char out[MAINT_BOUNDARY_MAX + 3];
	std::string longest = "multipart/form-data; boundary=" + std::string(MAINT_BOUNDARY_MAX, 'b');
	EXPECT_EQ(maintenance_get_boundary(longest.c_str(), out, sizeof out), 0);
	EXPECT_EQ(strlen(out), MAINT_BOUNDARY_MAX + 2u);
	// One character more is refused outright, since a shortened boundary would not match the body.
	std::string too_long = longest + "b";
	EXPECT_EQ(maintenance_get_boundary(too_long.c_str(), out, sizeof out), -1);
	EXPECT_EQ(maintenance_get_boundary(nullptr, out, sizeof out), -1);
}

TEST(MaintenanceUpload, ContentLengthBases)
{
	// The base follows the prefix: 0x1000 is 4096 and 010 is octal 8. Zero doubles as the answer
	// for unusable text, a negative number or overflow. The largest 64-bit number is refused too,
	// while one less is returned unchanged.
	struct {
		const char *text;
		uint64_t value;
	} cases[] = {
		{"4096", 4096},     {"0x1000", 4096}, {"010", 8},  {"0", 0},
		{"abc", 0},         {"-1", 0},        {"99999999999999999999999", 0},
		{"18446744073709551615", 0}, {"18446744073709551614", 18446744073709551614ull},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(maintenance_parse_content_length(c.text), c.value);
	}
	EXPECT_EQ(maintenance_parse_content_length(nullptr), 0u);
}

TEST(MaintenanceUpload, FreeMemoryKeepsTheMargin)
{
	temp_dir dir;
	std::string meminfo = dir / "meminfo";
	maintenance_test_set_meminfo(meminfo.c_str());
	// MemFree and Buffers make 102400 kB; the total and the cached figure must not be counted.
	write_file(meminfo, "MemTotal: 1000000 kB\nMemFree: 100000 kB\nBuffers: 2400 kB\nCached: 5 kB\n");
	// The argument 1 holds the margin back, and 0 returns the full sum.
	EXPECT_EQ(maintenance_upload_free_memory(1), 102400ull * 1024 - MAINT_UPLOAD_MEMORY_MARGIN);
	EXPECT_EQ(maintenance_upload_free_memory(0), 102400ull * 1024);
	/* exactly the margin, and below it */
	write_file(meminfo, "MemFree: 40000 kB\nBuffers: 960 kB\n");
	EXPECT_EQ(maintenance_upload_free_memory(1), 0u);
	write_file(meminfo, "MemFree: 30000 kB\nBuffers: 960 kB\n");
	// 30960 kB is less than the margin. The unsigned subtraction would wrap to a huge number if it
	// were done without a comparison first.
	EXPECT_EQ(maintenance_upload_free_memory(1), 0u);
	EXPECT_EQ(maintenance_upload_free_memory(0), 30960ull * 1024);
	unlink(meminfo.c_str());
	// An unreadable file counts as no memory, so an upload would be turned down and not let
	// through.
	EXPECT_EQ(maintenance_upload_free_memory(1), 0u);
	EXPECT_EQ(maintenance_upload_free_memory(0), 0u);
	// Undoes the override, because the path belongs to a folder that is deleted when this test
	// ends.
	maintenance_test_set_meminfo(nullptr);
}

/* ================================ dispatcher ================================ */

struct dispatch_case {
	const char *name;
	int32_t method;
	std::vector<std::pair<std::string, std::string>> query;
	int status;
	const char *body;
};

/* Requests the dispatcher refuses, and upload actions whose request lacks
 * its headers (they fail before any file is touched). */
TEST(MaintenanceDispatch, RefusalsAndFailureReplies)
{
	// The action must match in key, value and method. The type=upfs row is answered with
	// update=application, so the reply shows the row's own text and not what was sent. Status 403
	// marks an upgrade that is not allowed, 400 the other failures.
	const dispatch_case cases[] = {
		{"no action key", HTTP_METHOD_GET, {{"foo", "1"}}, 400, "status=fail\r\n"},
		{"upload row by GET", HTTP_METHOD_GET, {{"update", "application"}}, 400, "status=fail\r\n"},
		{"certificate row by GET", HTTP_METHOD_GET, {{"configure.import", "https_cert"}}, 400, "status=fail\r\n"},
		{"unknown update value", HTTP_METHOD_POST, {{"update", "bogus"}}, 400, "status=fail\r\n"},
		{"unknown import value", HTTP_METHOD_POST, {{"configure.import", "other"}}, 400, "status=fail\r\n"},
		/* Unsealed firmware while the administrator has not allowed it. */
		{"plain upgrade not allowed", HTTP_METHOD_POST, {{"update", "application"}}, 403,
		 "status=fail\r\nupdate=application\r\n"},
		{"upfs not allowed", HTTP_METHOD_POST, {{"type", "upfs"}}, 403, "status=fail\r\nupdate=application\r\n"},
		{"sealed (update=encrypt)", HTTP_METHOD_POST, {{"update", "encrypt"}}, 400,
		 "status=fail\r\nupdate=encrypt\r\n"},
		{"sealed (update.encrypt=application)", HTTP_METHOD_POST, {{"update.encrypt", "application"}}, 400,
		 "status=fail\r\nupdate.encrypt=application\r\n"},
		{"certificate without headers", HTTP_METHOD_POST, {{"configure.import", "https_cert"}}, 400,
		 "status=fail\r\nconfigure.import=https_cert\r\n"},
	};
	for (const dispatch_case &c : cases) {
		SCOPED_TRACE(c.name);
		cgi_test::captured_connection conn;
		/* The query lives in "GET" whatever the method. */
		cgi_test::test_request req(HTTP_METHOD_GET, c.query);
		// Changed after construction, so that the parameters stay among the query values while the
		// handler sees the row's method.
		req.get()->method = c.method;
		// The return value is -1 in each row, so the cases differ in the reply alone.
		EXPECT_EQ(cgih_maintenance(&conn.conn, req.get(), "192.0.2.1", "/maintenance", 0, 1), -1);
		cgi_test::http_reply r = cgi_test::split_reply(conn.reply());
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.header.find("text/plain"), std::string::npos);
		EXPECT_EQ(r.body, c.body);
	}
}

TEST(MaintenanceDispatch, MissingRequestOrConnection)
{
	cgi_test::captured_connection conn;
	// A missing request is still answered with 400, but the body is empty as there is no action to
	// name.
	EXPECT_EQ(cgih_maintenance(&conn.conn, nullptr, "192.0.2.1", "/maintenance", 0, 1), -1);
	cgi_test::http_reply r = cgi_test::split_reply(conn.reply());
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "");
	cgi_test::test_request req(HTTP_METHOD_GET, {{"update", "application"}});
	// With no connection there is nowhere to send a reply; the handler has to return without using
	// it.
	EXPECT_EQ(cgih_maintenance(nullptr, req.get(), "192.0.2.1", "/maintenance", 0, 1), -1);
}

} // namespace
