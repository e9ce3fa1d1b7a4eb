/*
 * common_log.cpp - the log writer: prefix, format, print, capped append.
 */
#include "common_functions/common_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

std::atomic<int32_t> g_log_threshold{3};
std::atomic<int32_t> g_log_to_file{0};

namespace {

constexpr size_t LOG_LINE_BUFFER_SIZE = 16384;

/* One lock for every capped append in the process: the cut reads, shortens and
 * rewrites the file, and an append from another thread must not land between
 * the read and the rewrite (it would be lost). */
std::mutex g_append_lock;

struct free_deleter {
	void operator()(char *p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

const char *prefix_format(int32_t level)
{
	switch (level) {
	case 1: return "%m/%d %H:%M:%S,FATAL,";
	case 2: return "%m/%d %H:%M:%S,ERROR,";
	case 3: return "%m/%d %H:%M:%S,WARN ,";
	case 4: return "%m/%d %H:%M:%S,INFO ,";
	case 7: return "%m/%d %H:%M:%S,DEBUG,";
	default: return level < 0 ? "%m/%d %H:%M:%S,FORCE," : "%m/%d %H:%M:%S,Unknown,";
	}
}

/* Where the kept text starts: past the first carriage return (and a line feed
 * right after it), so the cut file begins on a whole line when the text has
 * CR LF line ends. Text without a carriage return is kept whole. */
size_t cut_start(const char *kept, size_t n)
{
	if (n <= 2)
		return 0;
	size_t start = 0;
	if (kept[0] == '\r') {
		start = kept[1] == '\n' ? 2 : 1;
	} else {
		const void *cr = std::memchr(kept + 1, '\r', n - 2); /* positions 1 .. n-2 */
		if (cr) {
			size_t i = static_cast<const char *>(cr) - kept;
			start = kept[i + 1] == '\n' ? i + 2 : i + 1;
		}
	}
	return start < n - 1 ? start : 0;
}

/* Cuts path back to its newest cap - cap/10 bytes. Any failure leaves the
 * file as it is. Caller holds g_append_lock. */
void cut_file(const char *path, uint32_t size_cap)
{
	const size_t keep = size_cap - size_cap / 10;
	heap_text buf(static_cast<char *>(std::malloc(keep)));
	if (!buf)
		return;
	FILE *in = std::fopen(path, "rb");
	if (!in)
		return;
	if (std::fseek(in, -static_cast<long>(keep), SEEK_END) != 0)
		std::rewind(in); /* shorter than keep after all: keep it whole */
	size_t n = std::fread(buf.get(), 1, keep, in);
	std::fclose(in);
	std::printf("common_append_str_to_file, fread %s ret=%ld\n", path, static_cast<long>(n));

	size_t start = cut_start(buf.get(), n);
	FILE *out = std::fopen(path, "wb");
	if (!out)
		return;
	std::fwrite(buf.get() + start, 1, n - start, out);
	std::fclose(out);
}

} // namespace

int common_append_str_to_file(const char *path, const char *text, uint32_t size_cap)
{
	if (!path || !text)
		return 0;
	std::lock_guard<std::mutex> lock(g_append_lock);
	if (size_cap != 0) {
		struct stat st;
		off_t size = stat(path, &st) == 0 ? st.st_size : 0;
		if (size >= static_cast<off_t>(size_cap))
			cut_file(path, size_cap);
	}
	FILE *f = std::fopen(path, "a");
	if (!f)
		return 0;
	size_t len = std::strlen(text);
	std::fwrite(text, 1, len, f);
	if (len == 0 || text[len - 1] != '\n')
		std::fputc('\n', f);
	return std::fclose(f);
}

void common_log_write(int32_t threshold, int32_t level, const char *log_file, uint32_t size_cap,
		      const char *format, ...)
{
	if (level == 0 || threshold < level)
		return;

	/* The line must never be lost for want of memory: wait for it. */
	heap_text line;
	while (!(line = heap_text(static_cast<char *>(std::malloc(LOG_LINE_BUFFER_SIZE)))))
		usleep(1000);
	char *buf = line.get();

	time_t now = std::time(nullptr);
	struct tm local;
	localtime_r(&now, &local);
	size_t len = std::strftime(buf, LOG_LINE_BUFFER_SIZE, prefix_format(level), &local);

	/* Text (prefix included) within 16,383 bytes with its terminator, so the
	 * line feed added below still fits the buffer. */
	const size_t text_room = LOG_LINE_BUFFER_SIZE - 1;
	va_list ap;
	va_start(ap, format);
	int n = std::vsnprintf(buf + len, text_room - len, format, ap);
	va_end(ap);
	if (n > 0)
		len = std::min(len + static_cast<size_t>(n), text_room - 1);
	buf[len] = '\0';

	if (len == 0 || buf[len - 1] != '\n') {
		buf[len++] = '\n';
		buf[len] = '\0';
	}

	if (level == 1 || level == 2 || level < 0)
		std::printf("\n%s\n", buf);
	else
		std::printf("%s", buf);

	if (log_file)
		common_append_str_to_file(log_file, buf, size_cap);
}

void common_set_log_level(int32_t level)
{
	g_log_threshold.store(level, std::memory_order_relaxed);
}

void common_set_log_to_file(int32_t flag)
{
	g_log_to_file.store(flag ? 1 : 0, std::memory_order_relaxed);
}
