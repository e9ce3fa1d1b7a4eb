// The multipart upload parser and the two upload entries, fed by a fake
// connection: a connection record on one end of a socket pair, the test
// writing the request body to the other end in chunks.
#include "cgi_tavik/upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "component/media/tcp_server.h"
#include "tests/lib/running_test_clock.h"

namespace fs = std::filesystem;

namespace {

const std::string kBoundary = "--------------------------d74496d66958873e";

struct Part {
	std::string headers; // header lines, each ending CR LF
	std::string data;
};

std::string file_part_headers(const std::string &name, const std::string &filename)
{
	return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
	       "\"\r\nContent-Type: application/octet-stream\r\n";
}

std::string field_headers(const std::string &name)
{
	return "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
}

std::string body_of(const std::vector<Part> &parts, const std::string &boundary = kBoundary)
{
	std::string b;
	for (const Part &p : parts)
		b += boundary + "\r\n" + p.headers + "\r\n" + p.data + "\r\n";
	return b + boundary + "--\r\n";
}

std::string random_data(size_t n, unsigned seed)
{
	std::mt19937 gen(seed);
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(gen());
	return s;
}

/* ---- the parser alone ---- */

// Records the callbacks as text; consecutive data pieces are merged, so the
// record does not depend on where the input was split.
struct Recorder {
	std::string log;
	char last = 0;
	void data(char kind, const char *at, size_t n)
	{
		if (n == 0)
			return;
		if (last != kind)
			log += std::string("|") + kind + ":";
		log.append(at, n);
		last = kind;
	}
	void event(char kind)
	{
		log += std::string("|") + kind;
		last = 0;
	}
};

Recorder *rec(multipart_parser *p) { return static_cast<Recorder *>(multipart_parser_get_data(p)); }

const multipart_parser_settings kRecording = {
	.on_header_field = [](multipart_parser *p, const char *at, size_t n) { rec(p)->data('F', at, n); return 0; },
	.on_header_value = [](multipart_parser *p, const char *at, size_t n) { rec(p)->data('V', at, n); return 0; },
	.on_part_data = [](multipart_parser *p, const char *at, size_t n) { rec(p)->data('D', at, n); return 0; },
	.on_part_data_begin = [](multipart_parser *p) { rec(p)->event('B'); return 0; },
	.on_headers_complete = [](multipart_parser *p) { rec(p)->event('H'); return 0; },
	.on_part_data_end = [](multipart_parser *p) { rec(p)->event('E'); return 0; },
	.on_body_end = [](multipart_parser *p) { rec(p)->event('Z'); return 0; },
};

// Parses body in pieces cut at the given positions: the record, the
// consumed total (stopping at the first short piece) and the final state.
struct Parsed {
	std::string log;
	size_t consumed;
	int state;
};

Parsed parse(const std::string &boundary, const std::string &body, std::vector<size_t> cuts = {})
{
	Recorder r;
	multipart_parser *p = multipart_parser_init(boundary.c_str(), &kRecording);
	multipart_parser_set_data(p, &r);
	cuts.push_back(body.size());
	size_t at = 0, consumed = 0;
	for (size_t cut : cuts) {
		size_t n = multipart_parser_execute(p, body.data() + at, cut - at);
		consumed += n;
		if (n != cut - at)
			break;
		at = cut;
	}
	Parsed out{r.log, consumed, p->state};
	multipart_parser_free(p);
	return out;
}

TEST(MultipartParser, OnePartWhateverTheSplit)
{
	const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n"
				 "DATA\r\n--B--\r\n";
	const Parsed whole = parse("--B", body);
	EXPECT_EQ(whole.log, "|B|F:Content-Disposition|V:form-data; name=\"file\"; filename=\"a.bin\"|H|D:DATA|E|Z");
	EXPECT_EQ(whole.consumed, body.size());
	EXPECT_EQ(whole.state, s_end);
	for (size_t cut = 1; cut < body.size(); cut++) {
		for (size_t cut2 = cut + 1; cut2 <= body.size(); cut2 += 5) {
			Parsed split = parse("--B", body, {cut, cut2});
			ASSERT_EQ(split.log, whole.log) << "cut at " << cut << " and " << cut2;
			ASSERT_EQ(split.state, s_end);
		}
	}
}

TEST(MultipartParser, DataThatLooksLikeABoundary)
{
	// CR LF and a prefix of the boundary that then differs are data; so
	// are lone CRs and a CR LF at the very end of a piece.
	const std::string data = "x\r\n--Bou\r\n--Boundar\ry\r\r\n\r\n-";
	const std::string body = "--Boundary\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + data +
				 "\r\n--Boundary--";
	const std::string expected = "|B|F:Content-Disposition|V:form-data; name=\"f\"|H|D:" + data + "|E|Z";
	EXPECT_EQ(parse("--Boundary", body).log, expected);
	for (size_t cut = 1; cut < body.size(); cut++)
		ASSERT_EQ(parse("--Boundary", body, {cut}).log, expected) << "cut at " << cut;
	// Two parts.
	const std::string two = body_of({{field_headers("a"), "1"}, {field_headers("b"), ""}}, "--B");
	EXPECT_EQ(parse("--B", two).log,
		  "|B|F:Content-Disposition|V:form-data; name=\"a\"|H|D:1|E|B|F:Content-Disposition"
		  "|V:form-data; name=\"b\"|H|E|Z");
}

TEST(MultipartParser, InputOutsideTheGrammarStopsAtTheByte)
{
	struct Case {
		const char *name;
		std::string body;
		size_t stop;
	} cases[] = {
		{"wrong boundary", "--X\r\n", 2},
		{"no CR after the boundary", "--Bx", 3},
		{"no LF after CR", "--B\rx", 4},
		{"digit in a header name", "--B\r\nContent-MD5: x\r\n", 5 + 10},
		{"blank in a header name", "--B\r\nContent Type: x\r\n", 5 + 7},
		{"no LF after a header value", "--B\r\nA: b\rx", 5 + 5},
		{"header name without a colon", "--B\r\nAb\r\n\r\nd\r\n--B--", 5 + 2},
		{"no LF after the headers", "--B\r\nA: b\r\n\rx", 5 + 6 + 1},
		{"junk after a closing boundary", "--B\r\nA: b\r\n\r\nd\r\n--Bx", 5 + 6 + 2 + 1 + 5},
		{"one hyphen at the end", "--B\r\nA: b\r\n\r\nd\r\n--B-x", 5 + 6 + 2 + 1 + 6},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(parse("--B", c.body).consumed, c.stop);
	}
	// After the end every byte is accepted and ignored.
	EXPECT_EQ(parse("--B", "--B\r\n\r\n\r\n--B--\r\nepilogue").state, s_end);
	EXPECT_EQ(multipart_parser_execute(nullptr, "x", 1), 0u);
	EXPECT_EQ(multipart_parser_get_data(nullptr), nullptr);
}

/* ---- uploads through a fake connection ---- */

class Upload : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		connection.socket = fds[0];
		dir = fs::temp_directory_path() /
		      ("upload_test_" + std::to_string(getpid()) + "_" +
		       ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(dir);
		fs::create_directories(dir);
		out = dir / "upload.bin";
	}
	void TearDown() override
	{
		finish();
		close(fds[0]);
		fs::remove_all(dir);
	}

	// Sends body in chunks of `chunk` bytes from a thread; then closes the
	// client side when close_after is set, else keeps it open until finish.
	void send(std::string body, size_t chunk, bool close_after = false)
	{
		client = std::thread([this, body = std::move(body), chunk, close_after] {
			for (size_t off = 0; off < body.size() && !stop; off += chunk) {
				size_t n = std::min(chunk, body.size() - off);
				if (::send(fds[1], body.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
					break;
			}
			if (close_after) {
				close(fds[1]);
				fds[1] = -1;
			}
		});
	}
	void finish()
	{
		stop = true;
		if (client.joinable())
			client.join();
		if (fds[1] >= 0)
			close(fds[1]);
		fds[1] = -1;
	}
	// A fresh connection for the next round.
	void reconnect()
	{
		finish();
		close(fds[0]);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		connection.socket = fds[0];
		stop = false;
	}
	std::string output() const
	{
		std::ifstream in(out, std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(in)), {});
	}
	int32_t upload(uint64_t content_length, uint64_t free_size = 1 << 30)
	{
		return upload_file(&connection, kBoundary.c_str(), content_length, out.c_str(), free_size);
	}

	int fds[2]{-1, -1};
	connection_data connection;
	std::thread client;
	std::atomic<bool> stop{false};
	fs::path dir, out;
};

TEST_F(Upload, FileArrivesWholeInAnyChunking)
{
	const std::string data = random_data(100000, 1) + "\r\n" + kBoundary.substr(0, 10) + "\r\n";
	const std::string body = body_of({{file_part_headers("file", "big.bin"), data}});
	for (size_t chunk : {1u, 7u, 1000u, 1024u, 65536u})
		for (bool with_length : {true, false}) {
			SCOPED_TRACE(::testing::Message() << "chunk " << chunk << " length " << with_length);
			fs::remove(out);
			send(body, chunk);
			ASSERT_EQ(upload(with_length ? body.size() : 0), 0);
			reconnect();
			EXPECT_EQ(output(), data);
		}
}

/* Firmware and settings arrive in /tmp: nobody but the daemon may read or
 * replace them, even where a world-writable file was planted first. */
TEST_F(Upload, OutputIsTheDaemonsAlone)
{
	const std::string data = random_data(5000, 9);
	{
		std::ofstream planted(out);
	}
	fs::permissions(out, fs::perms::all);
	send(body_of({{file_part_headers("file", "fw.bin"), data}}), 512);
	ASSERT_EQ(upload(0), 0);
	reconnect();
	EXPECT_EQ(output(), data);
	EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
	fs::remove(out);
	send(data, 999);
	ASSERT_EQ(onvif_upload_file(&connection, data.size(), out.c_str(), 1 << 20), 0);
	EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Upload, FormFieldsNeverReplaceTheFile)
{
	const std::string data = random_data(5000, 2);
	// A field before the file (overwritten by the file), one after it (not
	// written), and a part without a name (not written).
	const std::string body = body_of({
		{field_headers("action"), "upgrade"},
		{file_part_headers("file", "fw.bin"), data},
		{field_headers("submit"), "Upload"},
		{"Content-Type: text/plain\r\n", "no name"},
	});
	send(body, 333);
	ASSERT_EQ(upload(body.size()), 0);
	EXPECT_EQ(output(), data);
}

TEST_F(Upload, MalformedPartHeaderFailsCleanly)
{
	std::string body = body_of({{file_part_headers("file", "a.bin") + "Content-MD5: abc\r\n", "DATA"}});
	send(body, 64);
	EXPECT_EQ(upload(body.size()), -1);
	EXPECT_FALSE(fs::exists(out));
}

TEST_F(Upload, DisconnectMidUploadLeavesNoFile)
{
	const std::string body = body_of({{file_part_headers("file", "a.bin"), random_data(200000, 3)}});
	send(body.substr(0, 100000), 4096, true);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(upload(body.size()), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)); // at once, no idle wait
	EXPECT_FALSE(fs::exists(out));
	// The same without a content length.
	reconnect();
	send(body.substr(0, 100000), 4096, true);
	EXPECT_EQ(upload(0), -1);
	EXPECT_FALSE(fs::exists(out));
}

TEST_F(Upload, SizeLimits)
{
	const std::string body = body_of({{file_part_headers("file", "a.bin"), random_data(10000, 4)}});
	// A declared length beyond the free space: refused before anything is
	// read or written.
	send(body, 1024);
	EXPECT_EQ(upload(body.size(), body.size() - 1), -1);
	EXPECT_FALSE(fs::exists(out));
	client.join(); // all of the body sent
	char probe;
	EXPECT_GT(recv(fds[0], &probe, 1, MSG_DONTWAIT | MSG_PEEK), 0) << "the body was read";
	reconnect();
	// Without a declared length the written data is counted.
	send(body, 1024);
	EXPECT_EQ(upload(0, 9999), -1);
	EXPECT_FALSE(fs::exists(out));
	reconnect();
	// A content length that ends before the closing boundary.
	send(body, 1024);
	EXPECT_EQ(upload(body.size() - 10), -1);
	EXPECT_FALSE(fs::exists(out));
	// Missing arguments and a free size of 0.
	EXPECT_EQ(upload_file(nullptr, kBoundary.c_str(), 10, out.c_str(), 100), -1);
	EXPECT_EQ(upload_file(&connection, kBoundary.c_str(), 10, out.c_str(), 0), -1);
	EXPECT_EQ(onvif_upload_file(&connection, 10, nullptr, 100), -1);
}

TEST_F(Upload, SilentClientIsGivenUp)
{
	const std::string body = body_of({{file_part_headers("file", "a.bin"), random_data(3000, 5)}});
	send(body.substr(0, 2000), 500); // then silence, connection open
	client.join();			 // all of it sent before the silence
	/* This thread is the engine: the clock moves while it waits for bytes. */
	running_test_clock clock(0);
	const int64_t start = plat_mono_us();
	EXPECT_EQ(upload(body.size()), -1);
	EXPECT_GE(plat_mono_us() - start, 9000000);
	EXPECT_FALSE(fs::exists(out));
}

TEST_F(Upload, RawUpload)
{
	const std::string data = random_data(70000, 6);
	send(data, 999);
	ASSERT_EQ(onvif_upload_file(&connection, data.size(), out.c_str(), 1 << 20), 0);
	EXPECT_EQ(output(), data);
	reconnect();
	// Without a length: until the client closes.
	fs::remove(out);
	send(data, 4096, true);
	ASSERT_EQ(onvif_upload_file(&connection, 0, out.c_str(), 1 << 20), 0);
	EXPECT_EQ(output(), data);
	reconnect();
	// Closed before the declared length: no file; too much for the space.
	send(data.substr(0, 1000), 100, true);
	EXPECT_EQ(onvif_upload_file(&connection, data.size(), out.c_str(), 1 << 20), -1);
	EXPECT_FALSE(fs::exists(out));
	EXPECT_EQ(onvif_upload_file(&connection, data.size(), out.c_str(), data.size() - 1), -1);
	EXPECT_FALSE(fs::exists(out));
}

} // namespace
