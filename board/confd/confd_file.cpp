/*
 * confd_file.cpp - settings and INI file reading, atomic file writing.
 */
#include "board/confd/confd_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string_view trim(std::string_view s)
{
	// The result is a view into s, so it must not outlive that text; a string of only blanks and
	// tabs gives an empty view.
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string_view::npos)
		return {};
	size_t e = s.find_last_not_of(" \t");
	return s.substr(b, e - b + 1);
}

std::string folder_of(const std::string &path)
{
	// "/etc/ipcam/x" gives "/etc/ipcam", "/x" gives "/" and a bare "x" gives ".".
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or unlink changes the folder, not the file, so it survives a power cut only once the
// folder itself is synced.
int fsync_folder(const std::string &path)
{
	int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	int r = fsync(fd);
	close(fd);
	return r;
}

} // namespace

int confd_parse(std::string_view text, confd_syntax syntax, std::vector<confd_entry> &out)
{
	int skipped = 0;
	std::string section;
	while (!text.empty()) {
		size_t nl = text.find('\n');
		// Without a line break nl is npos and substr takes the rest, so an unterminated last line
		// is parsed too.
		std::string_view line = text.substr(0, nl);
		text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		std::string_view t = trim(line);
		if (t.empty() || t[0] == '#')
			continue;
		if (syntax == CONFD_SYNTAX_INI && t[0] == '/')
			continue;
		// Tested after the comment checks, so a comment holding a zero byte is not counted as
		// malformed.
		if (line.find('\0') != std::string_view::npos) {
			skipped++;
			continue;
		}
		if (t[0] == '[') {
			// A lone "[" fails this test, so the size minus 2 below cannot wrap.
			if (t.back() != ']') {
				skipped++;
				continue;
			}
			section = std::string(trim(t.substr(1, t.size() - 2)));
			continue;
		}
		// Only the first "=" splits: "a = b=c" gives key "a" and the value " b=c" in a settings
		// file, "b=c" in an INI file.
		size_t eq = line.find('=');
		if (eq == std::string_view::npos) {
			skipped++;
			continue;
		}
		std::string_view key = trim(line.substr(0, eq));
		std::string_view value = line.substr(eq + 1);
		if (syntax == CONFD_SYNTAX_INI) {
			value = trim(value);
			if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
				value = value.substr(1, value.size() - 2);
		}
		if (key.empty()) {
			skipped++;
			continue;
		}
		out.push_back({section, std::string(key), std::string(value)});
	}
	return skipped;
}

int confd_read_file(const char *path, confd_syntax syntax, bool no_follow, std::vector<confd_entry> &out)
{
	// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular file test below
	// then refuses it.
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
	if (fd < 0)
		return -1;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(CONFD_FILE_MAX)) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	std::string text(static_cast<size_t>(st.st_size), '\0');
	size_t got = 0;
	while (got < text.size()) {
		ssize_t n = read(fd, text.data() + got, text.size() - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}
	close(fd);
	text.resize(got);
	confd_parse(text, syntax, out);
	return 0;
}

std::string confd_format_line(std::string_view key, std::string_view value)
{
	std::string line;
	line.reserve(key.size() + value.size() + 2);
	line.append(key).append("=").append(value).append("\n");
	return line;
}

int confd_write_atomic(const std::string &path, std::string_view content, mode_t mode)
{
	// The temporary file sits beside path because rename cannot cross file systems.
	std::string tmp = path + ".tmp";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
	if (fd < 0)
		return -1;
	fchmod(fd, mode); /* the umask must not widen or narrow it */
	size_t done = 0;
	bool ok = true;
	while (done < content.size()) {
		ssize_t n = write(fd, content.data() + done, content.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			ok = false;
			break;
		}
		done += static_cast<size_t>(n);
	}
	// The content must reach the disk before the rename, or a crash could leave path naming an
	// empty or partial file.
	if (ok && fsync(fd) != 0)
		ok = false;
	// close and unlink may overwrite errno, so the first failure's value is kept for the caller.
	int saved = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		saved = errno;
	}
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		if (ok)
			saved = errno;
		unlink(tmp.c_str());
		errno = saved;
		return -1;
	}
	fsync_folder(path);
	return 0;
}

int confd_remove_durable(const std::string &path)
{
	if (unlink(path.c_str()) != 0 && errno != ENOENT)
		return -1;
	fsync_folder(path);
	return 0;
}
