/*
 * upload.cpp - streaming multipart parser and the upload entries.
 *
 * Sections: the parser (a resumable byte-by-byte state machine); the output
 * file of an upload; the callbacks of upload_file; the two entries.
 */
#include "cgi_tavik/upload.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/media/tcp_server.h"

namespace {

// Stores the body of an HTTP upload under one output path. upload_file reads it in pieces of at
// most kPiece bytes through read_piece and feeds each one to multipart_parser_execute, which keeps
// its state between pieces and reports what it finds to the callbacks in upload_settings. Those
// callbacks share one upload_file_info, reached through the parser's data pointer, so that pointer
// has to be set before the first piece is parsed. onvif_upload_file takes the body as plain bytes
// and writes them with no parser in between. In both, a failure after the output was opened ends
// in remove_output.
constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr int32_t kPiece = 1024;

} // namespace

/* ---- the parser ---- */

multipart_parser *multipart_parser_init(const char *boundary, const multipart_parser_settings *settings)
{
	// The boundary is copied, but settings is kept as a bare pointer and has to outlive the
	// parser. The boundary must include its leading "--", because the parser compares it with the
	// body from the very first byte. Returns nullptr for a missing argument or when memory runs
	// out.
	if (!boundary || !settings)
		return nullptr;
	const size_t length = std::strlen(boundary);
	// Record, look-behind (boundary + 16) and boundary copy in one block.
	auto *p = static_cast<multipart_parser *>(
		std::calloc(1, sizeof(multipart_parser) + length + 16 + length + 1));
	if (!p)
		return nullptr;
	// lookbehind holds CR LF plus as much of the boundary as has matched, at most boundary_length
	// + 2 bytes, so the 16 spare bytes cover it.
	p->lookbehind = reinterpret_cast<char *>(p + 1);
	p->boundary = p->lookbehind + length + 16;
	std::memcpy(p->boundary, boundary, length + 1);
	p->boundary_length = length;
	p->settings = settings;
	p->state = s_start;
	return p;
}

void multipart_parser_free(multipart_parser *parser)
{
	// One free is enough, since both buffers lie in the same block as the record. The data pointer
	// belongs to the caller and is not freed here.
	std::free(parser);
}

void multipart_parser_set_data(multipart_parser *parser, void *data)
{
	if (parser)
		parser->data = data;
}

void *multipart_parser_get_data(multipart_parser *parser)
{
	return parser ? parser->data : nullptr;
}

// Returns length when every byte was accepted. On malformed input or a callback that returns
// non-zero it returns the index of the byte being handled, which is below length, so a caller
// detects failure by comparing the two. The text may be cut anywhere: state, index and lookbehind
// live in the parser and carry over to the next call.
size_t multipart_parser_execute(multipart_parser *p, const char *text, size_t length)
{
	if (!p || !text)
		return 0;
	const multipart_parser_settings *s = p->settings;
	// Both helpers return true when parsing must stop. A callback left as nullptr counts as
	// success.
	auto data = [&](multipart_data_cb cb, const char *at, size_t n) { return cb && cb(p, at, n) != 0; };
	auto notify = [&](multipart_notify_cb cb) { return cb && cb(p) != 0; };
	// It starts at 0 on each call because offsets refer to this text alone: a run that was open
	// when the previous text ended goes on at the first byte of this one.
	size_t mark = 0; // start of the run not yet handed to a callback
	size_t i = 0;
	while (i < length) {
		const char c = text[i];
		// The caller may reuse its buffer after the call, so an open run is handed over at the
		// last byte. One header or data run can therefore reach its callback in several pieces,
		// some of them empty.
		const bool last = i == length - 1;
		bool again = false; // handle this byte once more in the new state
		switch (p->state) {
		case s_start:
			p->index = 0;
			p->state = s_start_boundary;
			again = true;
			break;
		// index runs through the boundary and then two steps further for CR and LF. With a 4-byte
		// boundary, 0 to 3 compare its bytes, 4 expects CR and 5 expects LF. Text before the first
		// boundary is refused.
		case s_start_boundary:
			if (p->index == p->boundary_length) {
				if (c != CR)
					return i;
				p->index++;
			} else if (p->index == p->boundary_length + 1) {
				if (c != LF)
					return i;
				p->index = 0;
				if (notify(s->on_part_data_begin))
					return i;
				p->state = s_header_field_start;
			} else {
				if (c != p->boundary[p->index])
					return i;
				p->index++;
			}
			break;
		case s_header_field_start:
			mark = i;
			p->index = 0; // bytes of this header name, across reads
			p->state = s_header_field;
			again = true;
			break;
		case s_header_field:
			if (c == CR) {
				// Only an empty line ends the headers; a name without
				// its colon is no header.
				if (p->index != 0)
					return i;
				p->state = s_headers_almost_done;
			} else if (c == ':') {
				if (data(s->on_header_field, text + mark, i - mark))
					return i;
				p->state = s_header_value_start;
			} else {
				// Header names may hold letters and '-' and nothing else. The cast to unsigned
				// char matters because tolower is undefined for negative values, which bytes above
				// 127 are where char is signed.
				const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
				if (c != '-' && (lower < 'a' || lower > 'z'))
					return i;
				p->index++;
				if (last && data(s->on_header_field, text + mark, i - mark + 1))
					return i;
			}
			break;
		case s_headers_almost_done:
			if (c != LF)
				return i;
			p->state = s_part_data_start;
			break;
		// Skips the spaces after the colon. An empty value still gets its callback, with length 0,
		// because the CR is handled again in s_header_value.
		case s_header_value_start:
			if (c == ' ')
				break;
			mark = i;
			p->state = s_header_value;
			again = true;
			break;
		case s_header_value:
			if (c == CR) {
				if (data(s->on_header_value, text + mark, i - mark))
					return i;
				p->state = s_header_value_almost_done;
			} else if (last && data(s->on_header_value, text + mark, i - mark + 1)) {
				return i;
			}
			break;
		case s_header_value_almost_done:
			if (c != LF)
				return i;
			p->state = s_header_field_start;
			break;
		// on_headers_complete fires at the first byte after the empty line, not at the line
		// itself. That byte is then handled again as data, so an empty part, whose next byte is
		// already the CR before the boundary, goes through the same path.
		case s_part_data_start:
			if (notify(s->on_headers_complete))
				return i;
			mark = i;
			p->state = s_part_data;
			again = true;
			break;
		case s_part_data:
			// A CR may begin the CR LF that precedes a boundary, so the data before it is
			// delivered and the CR itself is held back in lookbehind until the next bytes decide.
			if (c == CR) {
				if (data(s->on_part_data, text + mark, i - mark))
					return i;
				mark = i;
				p->lookbehind[0] = CR;
				p->state = s_part_data_almost_boundary;
			} else if (last && data(s->on_part_data, text + mark, i - mark + 1)) {
				return i;
			}
			break;
		case s_part_data_almost_boundary:
			if (c == LF) {
				p->lookbehind[1] = LF;
				p->index = 0;
				p->state = s_part_data_boundary;
				break;
			}
			// A lone CR is data.
			if (data(s->on_part_data, p->lookbehind, 1))
				return i;
			p->state = s_part_data;
			mark = i;
			again = true;
			break;
		// Matched bytes are kept in lookbehind because they may have come in an earlier read. With
		// boundary "--ab" and data CR LF "--ax", index is 3 when 'x' fails to match: the 5 bytes
		// CR LF "--a" go out as data, then 'x' is handled again as data, so that a CR in its place
		// could begin a new candidate.
		case s_part_data_boundary:
			if (p->boundary[p->index] != c) {
				// CR LF and a boundary prefix that turned out to be data.
				if (data(s->on_part_data, p->lookbehind, 2 + p->index))
					return i;
				p->state = s_part_data;
				mark = i;
				again = true;
				break;
			}
			p->lookbehind[2 + p->index] = c;
			// On a full match the CR LF held in lookbehind is dropped: it belongs to the delimiter
			// and not to the part's data.
			if (++p->index == p->boundary_length) {
				if (notify(s->on_part_data_end))
					return i;
				p->state = s_part_data_almost_end;
			}
			break;
		// After a boundary, "--" closes the body and CR LF opens another part; other bytes stop
		// the parser.
		case s_part_data_almost_end:
			if (c == '-')
				p->state = s_part_data_final_hyphen;
			else if (c == CR)
				p->state = s_part_data_end;
			else
				return i;
			break;
		case s_part_data_final_hyphen:
			if (c != '-')
				return i;
			if (notify(s->on_body_end))
				return i;
			p->state = s_end;
			break;
		case s_part_data_end:
			if (c != LF)
				return i;
			p->state = s_header_field_start;
			if (notify(s->on_part_data_begin))
				return i;
			break;
		// Bytes after the closing boundary are accepted and ignored.
		case s_end:
			break;
		default:
			return i;
		}
		// When again is set the same byte goes through the switch once more in its new state, so a
		// state can be entered without consuming input.
		if (!again)
			i++;
	}
	return length;
}

/* ---- the output file of an upload ---- */

namespace {

/* Opens the output from empty and remembers that this upload made it. The
 * file (firmware, settings, keys) is the daemon's alone: mode 0600 even when
 * it was there before. */
FILE *open_output(upload_file_info *info)
{
	// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
	// O_CLOEXEC keeps the descriptor out of programs the process executes.
	int fd = ::open(info->output_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return nullptr;
	// The mode given to open applies just to a file it creates, so one that already existed gets
	// its mode set here. Device nodes keep theirs.
	struct stat st {};
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		fchmod(fd, 0600);
	FILE *f = fdopen(fd, "wb");
	if (!f) {
		::close(fd);
		return nullptr;
	}
	// Set for a file that existed before as well: O_TRUNC has already emptied it, so after a
	// failure there is no old content to keep.
	info->created = 1;
	return f;
}

/* Closes the output; with flush also forces it to storage. false when the
 * data did not all reach the file. */
bool close_output(upload_file_info *info, bool flush)
{
	if (!info->output)
		return true;
	// The order is stdio buffer first, then fsync, since fsync covers just what has reached the
	// kernel.
	bool ok = std::fflush(info->output) == 0;
	if (flush && ok)
		ok = fsync(fileno(info->output)) == 0;
	// fclose stands on the left of && so that it runs even after a failed flush; otherwise the
	// stream would leak.
	ok = std::fclose(info->output) == 0 && ok;
	info->output = nullptr;
	return ok;
}

/* A failed upload leaves no partial file: removes the output when this
 * upload created it and it is a regular file (never a device node). */
void remove_output(upload_file_info *info)
{
	// The stream is closed before the file is unlinked, and its result does not matter because the
	// data is thrown away. With created still 0, a file already at the path is left as it was.
	close_output(info, false);
	struct stat st {};
	// lstat looks at the path itself, so a symbolic link does not count as a regular file and
	// stays.
	if (info->created && lstat(info->output_path, &st) == 0 && S_ISREG(st.st_mode))
		::unlink(info->output_path);
	info->created = 0;
}

/* Appends src to a fixed field (capacity includes the terminator). */
void append_field(char *field, size_t capacity, const char *src, size_t n)
{
	// The field must already be terminated. What does not fit is dropped silently: a capacity of 8
	// holding "abc" leaves room for 4, so appending "defgh" gives "abcdefg".
	size_t used = std::strlen(field);
	size_t room = capacity - 1 - used;
	n = std::min(n, room);
	std::memcpy(field + used, src, n);
	field[used + n] = '\0';
}

upload_file_info *info_of(multipart_parser *parser, const char *callback)
{
	auto *info = static_cast<upload_file_info *>(multipart_parser_get_data(parser));
	if (!info)
		CAMD_LOG(CLOG_ERROR, "%s, multipart_parser_get_data return NULL failed!\n", callback);
	return info;
}

/* ---- callbacks of upload_file ---- */

int part_begin(multipart_parser *parser)
{
	// file_stored, written and the output are left alone here: they describe the whole upload, and
	// headers_complete decides about them.
	upload_file_info *info = info_of(parser, "part_begin");
	if (!info)
		return -1;
	// Every part states its own name: nothing carries over from the last.
	info->header_name[0] = info->header_value[0] = '\0';
	info->field_name[0] = info->file_name[0] = '\0';
	info->disposition = 0;
	info->file_part = 0;
	return 0;
}

int read_header_name(multipart_parser *parser, const char *at, size_t length)
{
	upload_file_info *info = info_of(parser, "read_header_name");
	if (!info)
		return -1;
	// A non-empty value means the previous header is finished. Further pieces of the same name
	// find it empty and are appended.
	if (info->header_value[0]) // a new header begins
		info->header_value[0] = '\0';
	append_field(info->header_name, sizeof info->header_name, at, length);
	return 0;
}

int read_header_value(multipart_parser *parser, const char *at, size_t length)
{
	upload_file_info *info = info_of(parser, "read_header_value");
	if (!info)
		return -1;
	// A non-empty name marks the first piece of a value. It is cleared once compared, so later
	// pieces keep the disposition found here and the next header's name starts empty.
	if (info->header_name[0]) { // first piece of this value
		info->disposition = std::strcmp(info->header_name, "Content-Disposition") == 0;
		info->header_name[0] = '\0';
	}
	append_field(info->header_value, sizeof info->header_value, at, length);
	if (!info->disposition)
		return 0;
	// The whole value gathered so far is parsed again after each piece, so a name cut by a read
	// boundary is replaced once the rest arrives. Until then the failures logged below can be
	// passing ones, which is why they do not stop the upload.
	const char *name = std::strstr(info->header_value, "name");
	if (!name) {
		CAMD_LOG(CLOG_ERROR, "read_header_value, can not find name field failed!\n");
		return 0;
	}
	// Skips to '=', expects a quote and takes up to 32 characters before the next quote. For
	// form-data; name="file"; filename="a.bin" this gives "file", and the search from name + 1
	// then gives "a.bin".
	if (std::sscanf(name, "%*[^=]=\"%32[^\"]", info->field_name) != 1)
		CAMD_LOG(CLOG_ERROR, "read_header_value, can not parse name value failed!\n");
	if (const char *file = std::strstr(name + 1, "filename"))
		std::sscanf(file, "%*[^=]=\"%32[^\"]", info->file_name);
	// Looks for the attribute and not its value, so a part with an empty filename also counts as a
	// file part.
	info->file_part = std::strstr(info->header_value, "filename=") != nullptr;
	CAMD_LOG(CLOG_DEBUG, "read_header_value, file=%s filename=%s\n", info->field_name, info->file_name);
	return 0;
}

int headers_complete(multipart_parser *parser)
{
	upload_file_info *info = info_of(parser, "headers_complete");
	if (!info)
		return -1;
	// A part without a field name opens no output, and read_part_data then drops its data.
	if (!info->field_name[0])
		return 0;
	if (info->file_stored) {
		// The uploaded file is kept; a later form field does not replace it.
		CAMD_LOG(CLOG_DEBUG, "headers_complete, part %s after the file is not written.\n",
			 info->field_name);
		return 0;
	}
	// Every named part up to the first file part uses the same output path, and opening it
	// truncates. A 5-byte form field ahead of the file is written and then discarded when the file
	// part opens the output again, so written restarts at 0 as well.
	close_output(info, false);
	info->written = 0; // the output starts anew
	info->output = open_output(info);
	if (!info->output) {
		CAMD_LOG(CLOG_ERROR, "headers_complete, open %s failed!\n", info->output_path);
		return -1;
	}
	CAMD_LOG(CLOG_DEBUG, "headers_complete, open %s success.\n", info->output_path);
	return 0;
}

int read_part_data(multipart_parser *parser, const char *at, size_t length)
{
	upload_file_info *info = info_of(parser, "read_part_data");
	if (!info)
		return -1;
	// No open output means the part is being skipped. That counts as success, so the parser goes
	// on to the parts that follow.
	if (!info->output || !at || !length)
		return 0;
	// Checked before writing, so the output does not grow past free_size: with 1000 free and 600
	// written, a run of 500 is refused whole.
	if (info->written + length > info->free_size) {
		CAMD_LOG(CLOG_ERROR, "read_part_data, upload exceeds the free size %llu failed!\n",
			 static_cast<unsigned long long>(info->free_size));
		return -1;
	}
	size_t ret = std::fwrite(at, 1, length, info->output);
	if (ret != length) {
		CAMD_LOG(CLOG_ERROR, "data fwrite ret(%d) != length(%d) failed! Error: %s\n",
			 static_cast<int>(ret), static_cast<int>(length), std::strerror(errno));
		return -1;
	}
	info->written += length;
	return 0;
}

int part_data_end(multipart_parser *parser)
{
	upload_file_info *info = info_of(parser, "part_data_end");
	if (!info)
		return -1;
	// Buffered data may first fail to reach the file at close, so a failed close fails the upload.
	if (info->output) {
		if (!close_output(info, false)) {
			CAMD_LOG(CLOG_ERROR, "part_data_end, close %s failed! Error: %s\n", info->output_path,
				 std::strerror(errno));
			return -1;
		}
		// Set after the close has succeeded. From then on headers_complete opens nothing more,
		// which protects the stored file from later form fields.
		if (info->file_part)
			info->file_stored = 1;
		CAMD_LOG(CLOG_DEBUG, "part_data_end, close file.\n");
	}
	return 0;
}

// No callback is needed for the end of the body: upload_file looks at the parser's state for s_end
// instead.
const multipart_parser_settings upload_settings = {
	.on_header_field = read_header_name,
	.on_header_value = read_header_value,
	.on_part_data = read_part_data,
	.on_part_data_begin = part_begin,
	.on_headers_complete = headers_complete,
	.on_part_data_end = part_data_end,
	.on_body_end = nullptr,
};

/* ---- reading the body ---- */

/* true when the peer has closed its side (an orderly end of stream). */
bool peer_closed(connection_data *connection)
{
	// MSG_PEEK leaves a waiting byte for the next http_read, and MSG_DONTWAIT gives -1 when
	// nothing is waiting. Just a result of 0 means end of stream; other socket errors are left for
	// the next read to report.
	const int32_t fd = tcpserver_get_socket(connection);
	if (fd < 0)
		return true;
	char c;
	return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

/* One read of at most `wanted` bytes: the count (> 0), 0 at the end of the
 * stream (peer closed), -1 on an error or a client silent for too long. */
int32_t read_piece(connection_data *connection, char *buffer, int32_t wanted, const char *caller)
{
	// The idle count starts over with each call, so it limits one unbroken silence and not the
	// length of the upload. A slow client that keeps sending is not cut off.
	for (int32_t idle = 0;;) {
		const int32_t n = http_read(connection, buffer, wanted, 0);
		if (n > 0)
			return n;
		if (n < 0) {
			CAMD_LOG(CLOG_ERROR, "%s, received return %d <= 0 error!\n", caller, n);
			return -1;
		}
		// http_read gives 0 both for a silent second and a closed peer.
		if (peer_closed(connection))
			return 0;
		if (++idle >= TCPSERVER_IDLE_LIMIT) {
			CAMD_LOG(CLOG_ERROR, "%s, no data for %d seconds error!\n", caller, idle);
			return -1;
		}
	}
}

} // namespace

/* ---- uploads ---- */

int32_t upload_file(connection_data *connection, const char *boundary, uint64_t content_length,
		    const char *output_path, uint64_t free_size)
{
	CAMD_LOG(CLOG_DEBUG, "upload_file Start ===> ulContentLen: %lu, ullFreeSize: %llu\n",
		 static_cast<unsigned long>(content_length), static_cast<unsigned long long>(free_size));
	if (!connection || !boundary || !output_path || free_size == 0) {
		CAMD_LOG(CLOG_ERROR, "upload_file, connection_data or pszBoundary or pszOutFile or ullFreeSize is 0 error!\n");
		return -1;
	}
	// content_length covers boundaries and part headers too, so this can refuse a body whose file
	// alone would fit. A length of 0 means unknown and passes; the check in read_part_data then
	// sets the limit.
	if (content_length > free_size) {
		CAMD_LOG(CLOG_ERROR, "upload_file, ulContentLen(%lu) > ullFreeSize(%llu) error!\n",
			 static_cast<unsigned long>(content_length), static_cast<unsigned long long>(free_size));
		return -1;
	}
	upload_file_info info{};
	std::snprintf(info.output_path, sizeof info.output_path, "%s", output_path);
	info.free_size = free_size;
	multipart_parser *parser = multipart_parser_init(boundary, &upload_settings);
	if (!parser) {
		CAMD_LOG(CLOG_ERROR, "upload_file, Multipart parser init failed!\n");
		return -1;
	}
	multipart_parser_set_data(parser, &info);

	char buffer[kPiece];
	uint64_t total = 0;
	bool ok = false;
	for (;;) {
		int32_t wanted = kPiece;
		// Never asks for bytes beyond the body. A length of 2500 is requested as 1024, 1024 and
		// 452 when each read is filled. The difference cannot reach 0 here, because the loop ends
		// once total reaches content_length.
		if (content_length)
			wanted = static_cast<int32_t>(std::min<uint64_t>(kPiece, content_length - total));
		const int32_t n = read_piece(connection, buffer, wanted, "upload_file");
		// A complete body leaves the loop before another read, so a closed peer is a failure here
		// even without a content length. read_piece has already logged negative results.
		if (n <= 0) {
			if (n == 0)
				CAMD_LOG(CLOG_ERROR, "upload_file, received return %d <= 0 error!\n", n);
			break;
		}
		const size_t consumed = multipart_parser_execute(parser, buffer, static_cast<size_t>(n));
		if (consumed != static_cast<size_t>(n)) {
			CAMD_LOG(CLOG_ERROR, "upload_file, multipart parser ret(%d) != rlen(%lu) error!\n",
				 static_cast<int>(consumed), static_cast<unsigned long>(n));
			break;
		}
		total += static_cast<uint64_t>(n);
		// With a known length the loop reads to the end of the body even if the closing boundary
		// came earlier, so trailing bytes are taken off the connection.
		if (content_length && total >= content_length) {
			// A body cut short of its closing boundary is not a whole upload.
			if (parser->state != s_end) {
				CAMD_LOG(CLOG_ERROR, "upload_file, body ended before the closing boundary error!\n");
				break;
			}
			CAMD_LOG(CLOG_INFO, "upload_file End ===> ulContentLen(%lu)==len(%lu)\n",
				 static_cast<unsigned long>(content_length), static_cast<unsigned long>(total));
			ok = true;
			break;
		}
		// Without a content length the closing boundary is what ends the upload.
		if (!content_length && parser->state == s_end) {
			CAMD_LOG(CLOG_INFO, "upload_file End ===> len=%lu\n", static_cast<unsigned long>(total));
			ok = true;
			break;
		}
	}
	if (ok && !close_output(&info, true)) {
		CAMD_LOG(CLOG_ERROR, "upload_file, flushing %s failed! Error: %s\n", info.output_path,
			 std::strerror(errno));
		ok = false;
	}
	if (!ok)
		remove_output(&info);
	multipart_parser_free(parser);
	return ok ? 0 : -1;
}

int32_t onvif_upload_file(connection_data *connection, uint64_t content_length,
			  const char *output_path, uint64_t free_size)
{
	CAMD_LOG(CLOG_DEBUG, "onvif_upload_file Start ===> ulContentLen: %lu, ullFreeSize: %llu\n",
		 static_cast<unsigned long>(content_length), static_cast<unsigned long long>(free_size));
	if (!connection || !output_path || free_size == 0) {
		CAMD_LOG(CLOG_ERROR, "upload_file, connection_data or pszBoundary or pszOutFile or ullFreeSize is 0 error!\n");
		return -1;
	}
	if (content_length > free_size) {
		CAMD_LOG(CLOG_ERROR, "onvif_upload_file, ulContentLen(%lu) > ullFreeSize(%llu) error!\n",
			 static_cast<unsigned long>(content_length), static_cast<unsigned long long>(free_size));
		return -1;
	}
	upload_file_info info{};
	std::snprintf(info.output_path, sizeof info.output_path, "%s", output_path);
	std::printf("[%s] open output file (%s)\n", __func__, info.output_path);
	// Unlike upload_file, the output is opened before any data arrives, so a successful empty body
	// leaves an empty file.
	info.output = open_output(&info);
	if (!info.output) {
		CAMD_LOG(CLOG_ERROR, "open file (%s) fail....\r\n\r\n", info.output_path);
		return -1;
	}
	char buffer[kPiece];
	uint64_t total = 0;
	bool ok = false;
	for (;;) {
		int32_t wanted = kPiece;
		if (content_length)
			wanted = static_cast<int32_t>(std::min<uint64_t>(kPiece, content_length - total));
		const int32_t n = read_piece(connection, buffer, wanted, "onvif_upload_file");
		if (n < 0)
			break;
		if (n == 0) {
			// Without a content length the body ends with the connection.
			ok = content_length == 0;
			if (!ok)
				CAMD_LOG(CLOG_ERROR, "onvif_upload_file, received return %d <= 0 error!\n", n);
			break;
		}
		// Matters when no content length was given: otherwise the length was checked against
		// free_size above and wanted keeps total within it.
		if (total + static_cast<uint64_t>(n) > free_size) {
			CAMD_LOG(CLOG_ERROR, "onvif_upload_file, upload exceeds the free size %llu error!\n",
				 static_cast<unsigned long long>(free_size));
			break;
		}
		if (std::fwrite(buffer, 1, static_cast<size_t>(n), info.output) != static_cast<size_t>(n)) {
			CAMD_LOG(CLOG_ERROR, "onvif_upload_file, fwrite failed! Error: %s\n", std::strerror(errno));
			break;
		}
		total += static_cast<uint64_t>(n);
		if (content_length && total >= content_length) {
			ok = true;
			break;
		}
	}
	// The output is still open here, so this forces the data to storage before success is
	// reported; a failure in flush, fsync or close turns the upload into a failed one.
	if (ok && !close_output(&info, true)) {
		CAMD_LOG(CLOG_ERROR, "onvif_upload_file, flushing %s failed! Error: %s\n", info.output_path,
			 std::strerror(errno));
		ok = false;
	}
	if (!ok) {
		remove_output(&info);
		return -1;
	}
	CAMD_LOG(CLOG_INFO, "upload_file End ===> ulContentLen(%lu)==len(%lu)\n",
		 static_cast<unsigned long>(content_length), static_cast<unsigned long>(total));
	return 0;
}
