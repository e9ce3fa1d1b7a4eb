// The multipart upload parser on outside bytes (an HTTP request body):
// where the parser stops, and the callbacks of an accepted body, must not
// depend on how the body is cut into reads, and upload_file on the same body, fed through a socket the
// client then closes, must end with 0 or -1 and leave a file only on 0.
#include "cgi_tavik/upload.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "component/media/tcp_server.h"

namespace {

const char *kBoundary = "--B";

struct Record {
	std::string log;
	char last = 0;
};

int data(multipart_parser *p, char kind, const char *at, size_t n)
{
	auto *r = static_cast<Record *>(multipart_parser_get_data(p));
	if (n == 0)
		return 0;
	if (r->last != kind)
		r->log += std::string("|") + kind;
	r->log.append(at, n);
	r->last = kind;
	return 0;
}

int event(multipart_parser *p, char kind)
{
	auto *r = static_cast<Record *>(multipart_parser_get_data(p));
	r->log += std::string("|") + kind;
	r->last = 0;
	return 0;
}

const multipart_parser_settings kSettings = {
	.on_header_field = [](multipart_parser *p, const char *at, size_t n) { return data(p, 'F', at, n); },
	.on_header_value = [](multipart_parser *p, const char *at, size_t n) { return data(p, 'V', at, n); },
	.on_part_data = [](multipart_parser *p, const char *at, size_t n) { return data(p, 'D', at, n); },
	.on_part_data_begin = [](multipart_parser *p) { return event(p, 'B'); },
	.on_headers_complete = [](multipart_parser *p) { return event(p, 'H'); },
	.on_part_data_end = [](multipart_parser *p) { return event(p, 'E'); },
	.on_body_end = [](multipart_parser *p) { return event(p, 'Z'); },
};

struct Parsed {
	std::string log;
	size_t consumed;
	int state;
};

// Parses body cut at `cut`: the record, the bytes consumed and the state.
Parsed parse(const char *body, size_t size, size_t cut)
{
	Record r;
	multipart_parser *p = multipart_parser_init(kBoundary, &kSettings);
	if (!p)
		std::abort();
	multipart_parser_set_data(p, &r);
	size_t consumed = multipart_parser_execute(p, body, cut);
	if (consumed > cut)
		std::abort();
	if (consumed == cut && cut < size) {
		size_t more = multipart_parser_execute(p, body + cut, size - cut);
		if (more > size - cut)
			std::abort();
		consumed += more;
	}
	Parsed out{r.log, consumed, p->state};
	multipart_parser_free(p);
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data_in, size_t size)
{
	if (size < 2 || size > 60000)
		return 0;
	const size_t cut = 1 + data_in[0] % (size - 1);
	const char *body = reinterpret_cast<const char *>(data_in + 1);
	size--;
	// A rejected body may have handed out a piece more when cut (a header
	// name is passed on at the end of each read); where it stops may not
	// differ, nor anything about a body that was accepted.
	Parsed whole = parse(body, size, size);
	Parsed split = parse(body, size, cut > size ? size : cut);
	if (split.consumed != whole.consumed || split.state != whole.state ||
	    (whole.consumed == size && split.log != whole.log))
		std::abort();

	// The whole upload path, the client closing after the body.
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		std::abort();
	int buf = 1 << 18;
	setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
	if (send(fds[1], body, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
		std::abort();
	close(fds[1]);
	connection_data connection;
	connection.socket = fds[0];
	static const std::string out = "/tmp/fuzz_multipart_upload." + std::to_string(getpid());
	int32_t ret = upload_file(&connection, kBoundary, 0, out.c_str(), 1 << 20);
	close(fds[0]);
	struct stat st {};
	const bool left = stat(out.c_str(), &st) == 0;
	if ((ret != 0 && ret != -1) || (ret != 0 && left))
		std::abort();
	unlink(out.c_str());
	return 0;
}
