// Uploads through the real HTTP server on loopback: a test CGI hands the
// request to upload_file, curl sends a 50 MiB file as multipart/form-data.
// The file must arrive identical while the server's memory stays flat, a
// part header outside the grammar must fail cleanly, and a client that
// goes away mid-upload must leave no file.
#include "cgi_tavik/upload.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "component/media/protocol_http.h"

namespace fs = std::filesystem;

namespace {

fs::path g_out;                  // where the test CGI stores the upload
std::atomic<int32_t> g_result{1}; // upload_file's last result; 1 while none
std::atomic<int32_t> g_calls{0};

/* The test CGI: boundary and length from the request header, free space of
 * the output's file system, then upload_file. */
int32_t upload_cgi(connection_data *c, parser_data *request, const char *, const char *, int32_t keep_alive,
		   int32_t)
{
	const char *type = http_get_param(request, "Content-Type", HTTP_SESSION_HEADER);
	const char *length = http_get_param(request, "Content-Length", HTTP_SESSION_HEADER);
	const char *b = type ? std::strstr(type, "boundary=") : nullptr;
	int32_t ret = -1;
	if (b && length) {
		const std::string boundary = "--" + std::string(b + 9);
		struct statvfs vfs {};
		statvfs(g_out.parent_path().c_str(), &vfs);
		ret = upload_file(c, boundary.c_str(), std::strtoull(length, nullptr, 10), g_out.c_str(),
				  static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
	}
	g_result = ret;
	g_calls++;
	char header[512];
	const char *body = ret == 0 ? "status=success\r\n" : "status=fail\r\n";
	int32_t n = http_make_response_header(header, sizeof header, ret == 0 ? 200 : 400, keep_alive,
					      HTTP_CONTENT_PLAIN, nullptr, 0, "", nullptr);
	http_send(c, header, n);
	http_send(c, body, static_cast<int32_t>(std::strlen(body)));
	return 0;
}

int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	socklen_t len = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	return ntohs(a.sin_port);
}

/* kB of a line of /proc/self/status ("VmRSS", "VmHWM"). */
long status_kb(const char *key)
{
	std::ifstream in("/proc/self/status");
	std::string line;
	while (std::getline(in, line))
		if (line.rfind(key, 0) == 0)
			return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
	return -1;
}

std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	char buf[4096];
	size_t n;
	while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	if (p)
		pclose(p);
	return out;
}

bool same_files(const fs::path &a, const fs::path &b)
{
	std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
	std::vector<char> p(1 << 16), q(1 << 16);
	while (x && y) {
		x.read(p.data(), p.size());
		y.read(q.data(), q.size());
		if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), x.gcount()) != 0)
			return false;
	}
	return !x && !y;
}

bool wait_for(const std::function<bool()> &done, int seconds)
{
	for (int i = 0; i < seconds * 20; i++) {
		if (done())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return done();
}

class UploadHttp : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = fs::temp_directory_path() / ("upload_http_test_" + std::to_string(getpid()) + "_" +
						   ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(dir);
		fs::create_directories(dir);
		g_out = dir / "upload.bin";
		g_result = 1;
		g_calls = 0;
		handler = new http_handler;
		handler->port = port = free_port();
		ASSERT_EQ(http_server_create(handler, 0, 4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
					     nullptr, nullptr),
			  1);
		// Level 0 (no login), group-exclusive like the maintenance CGIs.
		http_cgi_register("upload", upload_cgi, upload_cgi, 0, 6, 1, 0, 0);
		http_resume(handler);
	}
	void TearDown() override
	{
		http_server_destroy(handler, 1);
		http_cgi_registry_free();
		fs::remove_all(dir);
	}
	std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/upload"; }

	http_handler *handler = nullptr;
	int port = 0;
	fs::path dir;
};

TEST_F(UploadHttp, BigFileArrivesIdenticalInFlatMemory)
{
	const fs::path big = dir / "big.bin";
	{
		std::ofstream out(big, std::ios::binary);
		std::mt19937_64 gen(7);
		std::vector<uint64_t> block(1 << 13);
		for (int i = 0; i < 50 * 16; i++) { // 50 MiB in 64 KiB blocks
			for (auto &v : block)
				v = gen();
			out.write(reinterpret_cast<const char *>(block.data()), block.size() * 8);
		}
	}
	const long rss_before = status_kb("VmRSS:");
	// Reset the peak so VmHWM shows the peak of the upload alone.
	std::ofstream("/proc/self/clear_refs") << "5";
	const std::string reply = run("curl -s --max-time 300 -F file=@" + big.string() + " " + url());
	[[maybe_unused]] const long peak = status_kb("VmHWM:");
	EXPECT_NE(reply.find("status=success"), std::string::npos) << reply;
	EXPECT_EQ(g_result.load(), 0);
	EXPECT_TRUE(same_files(big, g_out));
	// The body streams through 1 KiB buffers: the peak grows by far less
	// than the 50 MiB that went through.
	ASSERT_GT(rss_before, 0);
#ifndef __SANITIZE_ADDRESS__
	/* Under ASan freed buffers sit in its quarantine, so the peak says
	 * nothing about the upload's own use. */
	EXPECT_LT(peak - rss_before, 4 * 1024) << "RSS before " << rss_before << " kB, peak " << peak << " kB";
#endif
}

TEST_F(UploadHttp, MalformedPartHeaderAndDisconnect)
{
	// A part header with a digit in its name: refused, no file.
	const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n"
				 "Content-MD5: 00\r\n\r\nDATA\r\n--XyZ--\r\n";
	std::ofstream(dir / "body.txt", std::ios::binary) << body;
	std::string reply = run("curl -s --max-time 60 -H 'Content-Type: multipart/form-data; boundary=XyZ' "
				"--data-binary @" + (dir / "body.txt").string() + " " + url());
	EXPECT_NE(reply.find("status=fail"), std::string::npos) << reply;
	EXPECT_FALSE(fs::exists(g_out));

	// A client that gives up a third of the way through.
	const fs::path part = dir / "part.bin";
	std::ofstream(part, std::ios::binary) << std::string(3 << 20, 'x');
	g_calls = 0;
	run("curl -s --limit-rate 1M --max-time 1 -F file=@" + part.string() + " " + url());
	ASSERT_TRUE(wait_for([] { return g_calls.load() > 0; }, 60)) << "the upload did not end";
	EXPECT_EQ(g_result.load(), -1);
	EXPECT_FALSE(fs::exists(g_out));
}

} // namespace
