/*
 * common_function.cpp - small stateless helpers (see the header).
 *
 * Sections: files and directories; clocks; strings; UTF-8; memory
 * statistics; URL coding and hexadecimal; random; time; system.
 */
#include "common_functions/common_function.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

// Gathers helpers that work on their arguments, the file system, the clock or the kernel; the one
// variable kept at file level is the atomic switch for dropping caches. Text is either edited in
// place in the caller's buffer or returned as a heap block that the caller frees. File copying
// tries the kernel first and falls back to a read/write loop that carries on at the same offset.
// The peer check compares an address with fixed ranges and then with the interfaces present at
// that moment.
bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

/* Closes a descriptor on scope exit. */
struct fd_guard {
	int fd;
	explicit fd_guard(int f) : fd(f) {}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	~fd_guard()
	{
		if (fd >= 0)
			close(fd);
	}
	// Hands the descriptor over and leaves -1 behind, so the destructor does nothing. The writers
	// below use it to close by hand and see the result of close.
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
};

/* Length of the UTF-8 sequence that lead byte c starts (1 for anything that
 * is not a multi-byte lead, stray continuation bytes included). */
int utf8_sequence_length(unsigned char c)
{
	// Each mask covers the length prefix and the zero bit that ends it, so one test at most can
	// match: 0xE2 (1110 0010) fits only the 3-byte one. 0xFE and 0xFF fit none and count as 1.
	if ((c & 0xFE) == 0xFC)
		return 6;
	if ((c & 0xFC) == 0xF8)
		return 5;
	if ((c & 0xF8) == 0xF0)
		return 4;
	if ((c & 0xF0) == 0xE0)
		return 3;
	if ((c & 0xE0) == 0xC0)
		return 2;
	return 1;
}

bool is_hex_digit(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

} // namespace

/* ---- files and directories ---- */

int common_is_file_exist(const char *path)
{
	struct stat st;
	// lstat looks at the link itself, so a symbolic link counts as a file even when it dangles or
	// leads to a directory. Devices and FIFOs count too.
	return path && lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int common_is_dir_exist(const char *path)
{
	struct stat st;
	// For the same reason a link to a directory gives 0 here.
	return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int64_t common_get_file_size(const char *path)
{
	struct stat st;
	// stat follows links, unlike the two checks above, so this is the size of the link's target.
	if (!path || stat(path, &st) != 0)
		return -1;
	return st.st_size;
}

int common_create_file(const char *path)
{
	if (!path)
		return -1;
	// Mode "w" also empties a file that already exists, so 0 does not mean the file is new.
	FILE *f = std::fopen(path, "w");
	if (!f)
		return -1;
	std::fclose(f);
	return 0;
}

int common_save_binary_to_file(const char *path, const void *data, int32_t length)
{
	if (!path || !data || length <= 0)
		return -1;
	fd_guard fd(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
	if (fd.fd < 0)
		return -1;
	const char *bytes = static_cast<const char *>(data);
	int32_t offset = 0;
	// write may take fewer bytes than asked, so each round goes on from offset.
	while (offset < length) {
		ssize_t n = write(fd.fd, bytes + offset, static_cast<size_t>(length - offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break; /* error, or no progress: give up rather than spin */
		offset += static_cast<int32_t>(n);
	}
	std::printf("common_save_binary_to_file l_write_offest %d end \n", offset);
	// Released first, so that the guard cannot close the same number again after another thread
	// may have been given it. close can report a delayed write error, so its result counts as
	// well.
	int closed = close(fd.release());
	if (offset < length || closed != 0) {
		// No partial file stays behind. Earlier content is already gone by now, since O_TRUNC
		// cleared it at the open.
		unlink(path);
		return -1;
	}
	return 0;
}

int common_mkdir_recursive(const char *path, mode_t mode)
{
	if (!path)
		return -1;
	char copy[512];
	size_t len = std::strlen(path);
	if (len >= sizeof(copy)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	std::memcpy(copy, path, len + 1);
	// dirname may write into its argument, which is why it gets the copy and path stays intact for
	// the mkdir below.
	const char *parent = dirname(copy);
	struct stat st;
	// The recursion stops at the first parent that exists; a bare name has the parent ".", which
	// does. With only /a present, "/a/b/c" first makes /a/b and then /a/b/c.
	if (std::strcmp(parent, "/") != 0 && parent[0] != '\0' && lstat(parent, &st) != 0) {
		int ret = common_mkdir_recursive(parent, mode);
		if (ret != 0)
			return ret;
	}
	// A last directory that already exists makes this -1 with EEXIST; only the parents are tested
	// beforehand.
	return mkdir(path, mode);
}

namespace {

enum class copy_result { done, failed, unsupported };

/* Kernel copy of size bytes from in to out at the current offsets (off moves
 * along). "unsupported" when the kernel cannot copy between these files, so the
 * caller falls back to read/write from off. */
copy_result copy_with_kernel(int in, int out, off_t size, off_t &off)
{
	while (off < size) {
		ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - off), 0);
		if (n < 0 && errno == EINTR)
			continue;
		// This may come after some bytes were copied. With null offsets the kernel moves both file
		// positions along, so they still agree with off and the fallback can continue from there.
		if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
			return copy_result::unsupported;
		if (n <= 0)
			return copy_result::failed; /* error, or the source ended before its size */
		off += n;
	}
	return copy_result::done;
}

// Reads and writes at the current file positions; off only counts how much is done and must match
// them on entry.
copy_result copy_with_read_write(int in, int out, off_t size, off_t off)
{
	std::vector<char> buf(64 * 1024);
	while (off < size) {
		size_t want = static_cast<size_t>(std::min<off_t>(size - off, static_cast<off_t>(buf.size())));
		ssize_t n = read(in, buf.data(), want);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return copy_result::failed;
		// Empties the buffer completely before the next read overwrites it, since one write may
		// take only a part.
		for (ssize_t done = 0; done < n;) {
			ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0)
				return copy_result::failed;
			done += w;
		}
		off += n;
	}
	return copy_result::done;
}

} // namespace

int common_read_regular_file(const char *path, size_t max, int single_link, std::string *text)
{
	if (!path || !text)
		return -1;
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// Type, link count and size are taken from the open descriptor, so they describe the very file
	// that is read even if the path is replaced meanwhile.
	struct stat st {};
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!single_link || st.st_nlink == 1) &&
		  static_cast<uint64_t>(st.st_size) <= max;
	// From here on the caller's text is changed even when the call fails, and it may then hold a
	// part of the file.
	text->clear();
	char buf[4096];
	while (ok) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			ok = false;
		if (n <= 0)
			break;
		text->append(buf, static_cast<size_t>(n));
		ok = text->size() <= max; /* it grew while we read */
	}
	close(fd);
	return ok ? 0 : -1;
}

int common_copy_file(const char *source, const char *target)
{
	if (!source || !target)
		return -1;
	fd_guard in(open(source, O_RDONLY | O_CLOEXEC));
	if (in.fd < 0)
		return -1;
	struct stat st;
	if (fstat(in.fd, &st) != 0)
		return -1;
	// O_EXCL makes an existing target, even a symbolic link, fail the call untouched, which also
	// rules out copying a file onto itself. The new file gets the source's permission bits, less
	// the umask.
	fd_guard out(open(target, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
	if (out.fd < 0)
		return -1;

	off_t off = 0;
	copy_result r = copy_with_kernel(in.fd, out.fd, st.st_size, off);
	if (r == copy_result::unsupported)
		r = copy_with_read_write(in.fd, out.fd, st.st_size, off);
	int closed = close(out.release());
	if (r != copy_result::done || closed != 0) {
		unlink(target); /* ours: created exclusively above */
		return -1;
	}
	return 0;
}

/* ---- clocks ---- */

int64_t common_get_monotonic_us(void)
{
	return plat_mono_us();
}

int64_t common_get_monotonic_sec(void)
{
	return plat_mono_us() / 1000000;
}

/* ---- strings and buffers ---- */

void common_remove_blanks(char *text)
{
	if (!text)
		return;
	// Works in place: out never gets ahead of p, so no character is overwritten before it is read.
	char *out = text;
	for (const char *p = text; *p; p++)
		if (!is_blank(*p))
			*out++ = *p;
	*out = '\0';
}

void common_trim_right(char *text)
{
	if (!text)
		return;
	size_t len = std::strlen(text);
	// The first character is never cut, so a text of three blanks ends as one blank.
	while (len > 1 && is_blank(text[len - 1]))
		text[--len] = '\0';
}

void common_trim_left(char *text)
{
	if (!text)
		return;
	size_t skip = 0;
	while (is_blank(text[skip]))
		skip++;
	// The ranges overlap, hence memmove; the extra byte moves the terminator along.
	if (skip)
		std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

// Searches again from the start after each replacement, so inserted text can match too: "aa" to
// "a" turns "aaaa" into "a". When a later replacement does not fit, the result is -1 and the
// earlier ones stay in the text.
int common_str_replace_in_buffer(char *text, int32_t buffer_size, const char *pattern,
				 const char *replacement)
{
	if (!text || !pattern || !replacement || buffer_size < 1)
		return -1;
	const size_t plen = std::strlen(pattern);
	const size_t rlen = std::strlen(replacement);
	if (plen == 0 || std::strcmp(pattern, replacement) == 0)
		return 0;
	for (;;) {
		size_t tlen = std::strlen(text);
		if (tlen == 0)
			return 0;
		char *hit = std::strstr(text, pattern);
		if (!hit)
			return 0;
		// The new length must stay below buffer_size to leave room for the terminator: 10
		// characters with a pattern of 2 and a replacement of 5 become 13 and need 14 bytes.
		if (tlen - plen + rlen >= static_cast<size_t>(buffer_size))
			return -1;
		size_t tail = tlen - static_cast<size_t>(hit - text) - plen; /* bytes after the match */
		// The tail moves first, with its terminator; copying a longer replacement before that
		// would overwrite it.
		std::memmove(hit + rlen, hit + plen, tail + 1);
		std::memcpy(hit, replacement, rlen);
	}
}

int common_str_replace_int(char *text, int32_t buffer_size, const char *pattern, const char *format,
			   int32_t number)
{
	char value[64];
	// A given format must take exactly one int. The result is cut at 63 characters.
	std::snprintf(value, sizeof(value), format ? format : "%d", number);
	return common_str_replace_in_buffer(text, buffer_size, pattern, value);
}

int common_str_replace_double(char *text, int32_t buffer_size, const char *pattern,
			      const char *format, double number)
{
	char value[64];
	// As above, but the format must take one double; the default turns 1.5 into "1.500000".
	std::snprintf(value, sizeof(value), format ? format : "%f", number);
	return common_str_replace_in_buffer(text, buffer_size, pattern, value);
}

char *common_str_replace_all(const char *text, const char *pattern, const char *replacement)
{
	if (!text || !pattern || !replacement || !*pattern)
		return nullptr;
	const std::string_view src(text), pat(pattern), rep(replacement);
	size_t count = 0;
	// The first pass counts matches to size the block, the second copies. Both step over each
	// match and never look into inserted text, so "aaaa" with "aa" to "a" gives "aa", unlike the
	// in-place version.
	for (size_t at = src.find(pat); at != std::string_view::npos; at = src.find(pat, at + pat.size()))
		count++;
	size_t size = src.size() - count * pat.size() + count * rep.size();
	// calloc zeroes the extra byte, which serves as the terminator.
	char *out = static_cast<char *>(std::calloc(size + 1, 1));
	if (!out)
		return nullptr;
	char *w = out;
	size_t from = 0;
	for (size_t at = src.find(pat); at != std::string_view::npos; at = src.find(pat, from)) {
		w = std::copy(src.begin() + from, src.begin() + at, w);
		w = std::copy(rep.begin(), rep.end(), w);
		from = at + pat.size();
	}
	std::copy(src.begin() + from, src.end(), w);
	return out;
}

void *common_memmem(const void *buffer, int32_t length, const void *needle, int32_t needle_length)
{
	if (!buffer || !needle || length < 1 || needle_length < 1 || needle_length > length)
		return nullptr;
	return memmem(buffer, static_cast<size_t>(length), needle, static_cast<size_t>(needle_length));
}

int common_is_out_of_range(int64_t value, int64_t minimum, int64_t maximum)
{
	return value < minimum || value > maximum ? 1 : 0;
}

int32_t common_parse_int(const char *text, int64_t minimum, int64_t maximum, int64_t *value)
{
	if (!text || !value || minimum > maximum)
		return -1;
	bool negative = *text == '-';
	if (negative) {
		// A minus sign is refused outright for a range without negative numbers, so even "-0"
		// fails there. A plus sign or a blank fails the digit test below.
		if (minimum >= 0)
			return -1;
		text++;
	}
	if (!*text)
		return -1;
	/* Accumulated as a magnitude that stops before it could overflow. */
	uint64_t limit = negative ? static_cast<uint64_t>(-(minimum + 1)) + 1
				  : static_cast<uint64_t>(maximum < 0 ? 0 : maximum);
	// With minimum -128 the limit above is 127 + 1 = 128; adding 1 before negating keeps the
	// smallest int64 from overflowing.
	uint64_t n = 0;
	for (; *text; text++) {
		if (*text < '0' || *text > '9')
			return -1;
		uint64_t digit = static_cast<uint64_t>(*text - '0');
		// Tests n * 10 + digit > limit without computing it. With limit 255 and n = 25, digit 5
		// passes and 6 fails.
		if (n > limit / 10 || (n == limit / 10 && digit > limit % 10))
			return -1;
		n = n * 10 + digit;
	}
	// Negates n - 1 and then subtracts 1, because a magnitude of 2^63 does not fit int64: 128
	// becomes -127 - 1.
	int64_t result = negative ? (n == 0 ? 0 : -static_cast<int64_t>(n - 1) - 1) : static_cast<int64_t>(n);
	// The limit covered only one end of the range: for 10 to 99, "5" gets this far and is refused
	// here. The caller's value is written only on success.
	if (result < minimum || result > maximum)
		return -1;
	*value = result;
	return 0;
}

/* ---- UTF-8 ---- */

int32_t common_utf8_to_unicode(const char *text, int32_t *code_points, int32_t count)
{
	if (!text || !code_points || count < 1)
		return 0;
	// Indexed by sequence length; each mask keeps the payload bits of the lead byte, and entry 0
	// is filler.
	static constexpr unsigned char lead_mask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
	const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
	int32_t stored = 0;
	while (*p && stored < count) {
		int len = utf8_sequence_length(*p);
		uint32_t value = *p++ & lead_mask[len];
		for (int i = 1; i < len; i++) {
			if (!*p)
				return stored; /* cut short by the end of the text */
			// Each following byte adds 6 bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
			value = (value << 6) | (*p++ & 0x3F);
		}
		code_points[stored++] = static_cast<int32_t>(value);
	}
	return stored;
}

// Relies on a zero entry at the end, which the caller must supply, since common_utf8_to_unicode
// does not add one.
int32_t common_unicode_strlen(const int32_t *code_points)
{
	if (!code_points)
		return 0;
	int32_t n = 0;
	while (code_points[n])
		n++;
	return n;
}

int32_t common_utf8_truncate_length(const char *text, int32_t budget)
{
	if (!text)
		return 0;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
	int64_t left = budget;
	int32_t total = 0;
	while (*p) {
		int len = utf8_sequence_length(*p);
		left -= len;
		// Stopping at 0 as well keeps one byte of the budget for a terminator: "abcd" with budget
		// 4 gives 3. A multi-byte character that does not fit is left out whole.
		if (left <= 0)
			break;
		/* Never count bytes past the terminator of a cut-short last character. */
		for (int i = 0; i < len && *p; i++, p++)
			total++;
	}
	return total;
}

int32_t common_has_control_char(const char *text, const char *allowed)
{
	if (!text)
		return 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
		const bool c0 = *p < 0x20 || *p == 0x7F;
		if (c0 && (!allowed || !std::strchr(allowed, *p)))
			return 1;
		// U+0080 to U+009F are control characters too, encoded as C2 80 to C2 9F. The allowed list
		// has no effect on them. Reading p[1] is at worst the terminator.
		if (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F)
			return 1;
	}
	return 0;
}

/* ---- memory statistics ---- */

int process_mem_scan_file(const char *path, process_mem_info *info)
{
	if (!info || !path)
		return -1;
	FILE *f = std::fopen(path, "r");
	if (!f) {
		std::printf("ProcessMem_Scan, fopen %s failed!\n", path);
		return -1;
	}
	struct field {
		const char *name;
		const char *scan;
		uint64_t process_mem_info::*member;
	};
	static constexpr field fields[] = {
		{"MemTotal:", "MemTotal: %llu kB", &process_mem_info::total},
		{"MemFree:", "MemFree: %llu kB", &process_mem_info::free},
		{"MemShared:", "MemShared: %llu kB", &process_mem_info::shared},
		{"Buffers:", "Buffers: %llu kB", &process_mem_info::buffers},
		{"Cached:", "Cached: %llu kB", &process_mem_info::cached},
		{"SwapTotal:", "SwapTotal: %llu kB", &process_mem_info::swap_total},
		{"SwapFree:", "SwapFree: %llu kB", &process_mem_info::swap_free},
	};
	char line[128];
	while (std::fgets(line, sizeof(line), f)) {
		for (const field &fd : fields) {
			// Compared at the start of the line only, so "SwapCached:" is not taken for "Cached:".
			if (std::strncmp(line, fd.name, std::strlen(fd.name)) != 0)
				continue;
			unsigned long long v;
			// A counter with no line in the file keeps the value info came in with, and the sums
			// below use it.
			if (std::sscanf(line, fd.scan, &v) == 1)
				info->*fd.member = v;
			break;
		}
	}
	if (std::ferror(f))
		std::printf("ProcessMem_Scan, fgets error!");
	std::fclose(f);
	// Buffers and page cache count as used here, since only MemFree is subtracted.
	info->used = info->total - info->free;
	info->swap_used = info->swap_total - info->swap_free;
	return 0;
}

int ProcessMem_Scan(process_mem_info *info)
{
	return process_mem_scan_file("/proc/meminfo", info);
}

/* ---- URL coding and hexadecimal ---- */

int common_url_decode(char *text)
{
	if (!text)
		return 0;
	char *out = text;
	// Decoding in place works because output never outgrows input: "%41" shrinks to "A". The tests
	// run left to right, so a "%" near the end never leads to a read past the terminator; an
	// incomplete escape is copied as it stands.
	for (const char *p = text; *p;) {
		if (*p == '+') {
			*out++ = ' ';
			p++;
		} else if (*p == '%' && is_hex_digit(p[1]) && is_hex_digit(p[2])) {
			*out++ = static_cast<char>(common_hex_char_value(p[1]) << 4 | common_hex_char_value(p[2]));
			p += 3;
		} else {
			*out++ = *p++;
		}
	}
	*out = '\0';
	return 0;
}

int common_url_encode(const char *text, char *buffer, int32_t length)
{
	if (!text || !buffer)
		return -1;
	// An empty text succeeds and leaves the buffer untouched.
	if (!*text)
		return 0;
	if (length < 1)
		return -1;
	static constexpr char hex[] = "0123456789ABCDEF";
	int32_t used = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
		unsigned char c = *p;
		bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
			     c == '-' || c == '.' || c == '_' || c == '~';
		if (plain || c == ' ') {
			// length counts encoded characters only. No terminator is written, so a caller that
			// wants a C string must provide the zero. On -1 the buffer keeps the part already
			// encoded.
			if (used + 1 > length)
				return -1;
			buffer[used++] = c == ' ' ? '+' : static_cast<char>(c);
		} else {
			if (used + 3 > length)
				return -1;
			// "/" is 0x2F and becomes "%2F".
			buffer[used++] = '%';
			buffer[used++] = hex[c >> 4];
			buffer[used++] = hex[c & 0x0F];
		}
	}
	return 0;
}

int common_hex_char_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	// The same result as for '0', so a caller that must tell them apart tests the character first,
	// as common_url_decode does.
	return 0;
}

void common_hex40_to_bytes(const char *text, uint8_t *bytes)
{
	if (!text || !bytes)
		return;
	bool ended = false;
	// Once the terminator is met, ended stays set and the remaining digits read as 0: "ABC" gives
	// AB C0 and then 18 zero bytes.
	auto next = [&]() {
		if (ended || !*text) {
			ended = true;
			return 0;
		}
		return common_hex_char_value(*text++);
	};
	for (int i = 0; i < 20; i++) {
		// Two statements, because the order of two calls within one expression is not fixed.
		int high = next();
		int low = next();
		bytes[i] = static_cast<uint8_t>(high << 4 | low);
	}
}

void common_print_hex(const uint8_t *bytes, int32_t count)
{
	if (!bytes)
		return;
	for (int32_t i = 0; i < count; i++) {
		std::printf("0x%x ", bytes[i]);
		if ((i + 1) % 8 == 0)
			std::printf("\n");
	}
	std::printf("\n");
}

/* ---- random ---- */

int common_random_range(int minimum, int maximum)
{
	std::srand(static_cast<unsigned>(std::time(nullptr)));
	// 64 bits, since the full int range spans 2^32. For 1 to 6 the span is 6 and a remainder of 0
	// to 5 is added to 1.
	int64_t span = static_cast<int64_t>(maximum) - minimum + 1;
	if (span <= 0)
		return minimum; /* maximum < minimum: avoid a division by zero */
	return static_cast<int>(minimum + std::rand() % span);
}

/* ---- time ---- */

char *common_get_time_string(const char *format, int utc)
{
	constexpr size_t size = 128;
	char *text = static_cast<char *>(std::calloc(size, 1));
	if (!text) {
		std::printf("currTime. malloc %d bytes failed!\n", static_cast<int>(size));
		return nullptr;
	}
	time_t now = std::time(nullptr);
	struct tm broken;
	if (utc) {
		gmtime_r(&now, &broken);
	} else {
		// localtime_r need not read the time zone setting itself, so it is loaded here.
		tzset();
		localtime_r(&now, &broken);
	}
	// strftime gives 0 when the text does not fit, but also when it is empty, so an empty format
	// yields null as well.
	if (std::strftime(text, size, format ? format : "%c", &broken) == 0) {
		std::free(text);
		return nullptr;
	}
	return text;
}

// Unlike the other parsers here, 1 means success and 0 failure. The formats are tried in order and
// the first that fits wins; strptime ignores whatever follows the part it matched.
int common_parse_time_string(const char *text, int64_t *seconds)
{
	if (!text || !seconds)
		return 0;
	static constexpr const char *formats[] = {
		"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y%m%d%H%M%S", "%Y%m%d_%H%M%S", "%Y%m%dT%H%M%S",
	};
	for (const char *format : formats) {
		struct tm broken {};
		if (!strptime(text, format, &broken))
			continue;
		struct tm fields {};
		fields.tm_year = broken.tm_year;
		fields.tm_mon = broken.tm_mon;
		fields.tm_mday = broken.tm_mday;
		fields.tm_hour = broken.tm_hour;
		fields.tm_min = broken.tm_min;
		fields.tm_sec = broken.tm_sec;
		fields.tm_isdst = 0;
		*seconds = static_cast<int64_t>(mktime(&fields));
		return 1;
	}
	return 0;
}

int32_t common_parse_compact_time(const char *text, size_t length, struct tm *fields)
{
	// Accepts the shapes 20240229123000 and 20240229_123000. The length decides between them, so
	// text needs no terminator.
	if (!text || (length != 14 && length != 15) || (length == 15 && text[8] != '_'))
		return -1;
	int value[6] = {};
	static constexpr int widths[6] = {4, 2, 2, 2, 2, 2};
	size_t at = 0;
	for (int f = 0; f < 6; f++) {
		if (f == 3 && length == 15)
			at++; /* the '_' between date and time */
		for (int i = 0; i < widths[f]; i++, at++) {
			if (text[at] < '0' || text[at] > '9')
				return -1;
			value[f] = value[f] * 10 + (text[at] - '0');
		}
	}
	const int year = value[0], month = value[1], day = value[2];
	static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	// February gets its 29th day only in leap years: 2024-02-29 passes, 2023-02-29 does not. A
	// second of 60 is refused.
	if (year < 1970 || month < 1 || month > 12 || day < 1 ||
	    day > days[month - 1] + (month == 2 && leap ? 1 : 0) || value[3] > 23 || value[4] > 59 || value[5] > 59)
		return -1;
	// With null fields the call only validates. The weekday and day of the year stay 0.
	if (fields) {
		*fields = {};
		// struct tm counts years from 1900 and months from 0, so 2024 is stored as 124 and
		// February as 1.
		fields->tm_year = year - 1900;
		fields->tm_mon = month - 1;
		fields->tm_mday = day;
		fields->tm_hour = value[3];
		fields->tm_min = value[4];
		fields->tm_sec = value[5];
	}
	return 0;
}

/* ---- system ---- */

void common_drop_caches_file(const char *path, int mode)
{
	FILE *f = std::fopen(path, "w");
	if (!f)
		return;
	// Linux drops the page cache for 1, dentries and inodes for 2, and both for 3; any other mode
	// is written as 3.
	std::fputs(mode == 1 ? "1" : mode == 2 ? "2" : "3", f);
	std::fclose(f);
}

static std::atomic<int> g_drop_caches{1};

void common_test_set_drop_caches(int enabled) { g_drop_caches.store(enabled ? 1 : 0); }

void common_drop_caches(int mode)
{
	// Relaxed order is enough, because the flag guards no other data.
	if (g_drop_caches.load(std::memory_order_relaxed))
		common_drop_caches_file("/proc/sys/vm/drop_caches", mode);
}

void common_print_child_exit_status(int status)
{
	// The kind must be tested first: each value macro is meaningful only for its own kind of
	// status.
	if (WIFEXITED(status)) {
		std::printf("common: Child exited with code %d\n", WEXITSTATUS(status));
	} else if (WIFSIGNALED(status)) {
		std::printf("common: Child terminated on an uncaught signal %d (%s)\n\n", WTERMSIG(status),
			    strsignal(WTERMSIG(status)));
	} else if (WIFSTOPPED(status)) {
		std::printf("common: Child stopped by signal %d (%s)\n", WSTOPSIG(status),
			    strsignal(WSTOPSIG(status)));
	} else if (WIFCONTINUED(status)) {
		std::printf("common: Child continued");
	} else {
		std::printf("common: Child terminated abnormally!!! (stat_val=%x)\n", status);
	}
}

/* ================================ network interfaces ================================ */

int32_t get_ip_by_interface(const char *interface_name, char *output)
{
	// IFNAMSIZ includes the terminator, so 15 characters is the longest name. output must hold
	// INET_ADDRSTRLEN (16) bytes.
	if (!interface_name || !output || strlen(interface_name) >= IFNAMSIZ)
		return -1;
	// Only a handle for the ioctl; nothing is sent through it.
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ifreq req{};
	strncpy(req.ifr_name, interface_name, IFNAMSIZ - 1);
	req.ifr_addr.sa_family = AF_INET;
	int r = ioctl(fd, SIOCGIFADDR, &req);
	close(fd);
	if (r < 0)
		return -2;
	char text[INET_ADDRSTRLEN];
	auto *sin = reinterpret_cast<sockaddr_in *>(&req.ifr_addr);
	if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
		return -3;
	strcpy(output, text);
	return 0;
}

/* ================================ secure random ================================ */

void common_random_bytes(void *out, size_t size)
{
	auto *p = static_cast<unsigned char *>(out);
	size_t got = 0;
	while (got < size) {
		// May return fewer bytes than asked or be interrupted by a signal, hence the loop. With
		// flags 0 it waits until the kernel's generator is ready.
		ssize_t n = getrandom(p + got, size - got, 0);
		if (n > 0)
			got += static_cast<size_t>(n);
		else if (errno != EINTR)
			abort(); /* no generator: never hand out a guessable value */
	}
}

/* ================================ peers of the camera's own requests ================================ */

namespace {

bool forbidden_v4(uint32_t a /* host order */)
{
	if ((a >> 24) == 127 || (a >> 24) == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE)
		return true;
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return false;
	bool hit = false;
	for (ifaddrs *i = list; i && !hit; i = i->ifa_next) {
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
			continue;
		uint32_t own = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
		uint32_t mask = i->ifa_netmask
					? ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr)
					: 0xFFFFFFFFu;
		hit = a == own || (mask < 0xFFFFFFFEu && a == ((own & mask) | ~mask));
	}
	freeifaddrs(list);
	return hit;
}

bool forbidden_v6(const in6_addr &a)
{
	if (IN6_IS_ADDR_V4MAPPED(&a)) {
		uint32_t v4;
		std::memcpy(&v4, a.s6_addr + 12, 4);
		return forbidden_v4(ntohl(v4));
	}
	if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a))
		return true;
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return false;
	bool hit = false;
	for (ifaddrs *i = list; i && !hit; i = i->ifa_next)
		hit = i->ifa_addr && i->ifa_addr->sa_family == AF_INET6 &&
		      IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, &a);
	freeifaddrs(list);
	return hit;
}

} // namespace

// Refuses by default: a null address or a family other than IPv4 and IPv6 gives 1. The memory
// behind addr must be as large as its family's own structure.
int32_t common_is_forbidden_peer(const struct sockaddr *addr)
{
	if (!addr)
		return 1;
	if (addr->sa_family == AF_INET)
		return forbidden_v4(ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr)) ? 1 : 0;
	if (addr->sa_family == AF_INET6)
		return forbidden_v6(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr) ? 1 : 0;
	return 1;
}
