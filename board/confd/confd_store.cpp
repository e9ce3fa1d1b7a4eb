/*
 * confd_store.cpp - the key/value store of the configuration daemon.
 *
 * Sections: key table and loading; value requests; commit and file
 * requests (delete, copy, import).
 *
 * Each key keeps its default, its live value (what clients read and set) and
 * its committed value (what its stored file holds). A file's stored form is
 * always rebuilt from the committed values, so deleting a view's keys or a
 * file never persists somebody's uncommitted sets.
 */
#include "board/confd/confd_store.h"

#include "board/common/journal.h"
#include "board/confd/confd_file.h"
#include "nvramd/nvram_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct key_entry {
	int32_t file;
	std::string def;
	std::string live;
	std::string committed;
	int64_t revision;
	bool stored;         /* came from a stored file at load */
	bool def_from_model; /* the default is the model's */
};

struct string_hash {
	using is_transparent = void;
	size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/* The host clock, not the board's faked one: revisions must not repeat even
 * when the board's time is set back. */
int64_t real_time_ns()
{
	timespec ts{};
	syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool valid_value(std::string_view v)
{
	return v.size() <= NVRAM_VALUE_MAX && v.find_first_of("\r\n") == std::string_view::npos &&
	       v.find('\0') == std::string_view::npos;
}

const confd_file_def *file_def(int32_t id)
{
	return id >= 0 && id < CONFD_FILE_COUNT ? &confd_files[id] : nullptr;
}

/* The real file holding a file's keys (the parent of a view). */
int32_t storage_file(int32_t id)
{
	return confd_files[id].view_of >= 0 ? confd_files[id].view_of : id;
}

} // namespace

bool confd_is_feature_key(std::string_view key)
{
	return key.starts_with("FEATURE_") || key.starts_with("features.");
}

struct confd_store::impl {
	confd_paths paths;
	std::shared_mutex lock;  /* keys, values, revisions, dirty flags */
	std::mutex commit_lock;  /* stored files: one writer at a time, in order */
	std::unordered_map<std::string, key_entry, string_hash, std::equal_to<>> keys;
	std::vector<std::string> file_keys[CONFD_FILE_COUNT]; /* in defaults order */
	bool dirty[CONFD_FILE_COUNT] = {};
	int64_t counter = 0;

	key_entry *find(std::string_view key)
	{
		auto it = keys.find(key);
		return it == keys.end() ? nullptr : &it->second;
	}

	std::string stored_path(int32_t file) const
	{
		return paths.nvram_dir + "/nvram." + confd_files[file].name;
	}

	/* Keys a file or view shows, in order. */
	std::vector<const std::string *> keys_of(int32_t id) const
	{
		std::vector<const std::string *> out;
		int32_t f = storage_file(id);
		bool view = f != id;
		for (const auto &k : file_keys[f])
			if (!view || confd_is_feature_key(k))
				out.push_back(&k);
		return out;
	}

	/* The stored form of a real file from its committed values. */
	std::string stored_text(int32_t file)
	{
		std::string text;
		for (const auto &k : file_keys[file]) {
			const key_entry &e = keys.at(k);
			if (e.committed != e.def)
				text += confd_format_line(k, e.committed);
		}
		return text;
	}

	/* Writes (or removes, when nothing differs from the defaults) the stored
	 * files. Called with commit_lock held, store lock not held. */
	int write_files(const std::vector<std::pair<int32_t, std::string>> &files)
	{
		int result = 0;
		for (const auto &[file, text] : files) {
			std::string path = stored_path(file);
			mode_t mode = confd_files[file].secret ? 0600 : 0644;
			int r = text.empty() ? confd_remove_durable(path) : confd_write_atomic(path, text, mode);
			if (r != 0) {
				int e = errno;
				std::fprintf(stderr, "confd: cannot write %s: %s\n", path.c_str(), std::strerror(e));
				board_journal("confd", "cannot write %s: %s", path.c_str(), std::strerror(e));
				std::unique_lock g(lock);
				dirty[file] = true; /* the next commit tries again */
				result = NVRAM_ERR_FAIL;
			}
		}
		return result;
	}

	void load_defaults(int32_t file)
	{
		std::string path = paths.defaults_dir + "/nvram." + confd_files[file].name;
		std::vector<confd_entry> entries;
		if (confd_read_file(path.c_str(), CONFD_SYNTAX_SETTINGS, false, entries) != 0)
			return;
		for (auto &e : entries) {
			if (keys.count(e.key)) {
				std::fprintf(stderr, "confd: %s: key %s is defined already, ignored\n", path.c_str(),
					     e.key.c_str());
				continue;
			}
			if (!valid_value(e.value)) {
				std::fprintf(stderr, "confd: %s: value of %s too long\n", path.c_str(), e.key.c_str());
				continue;
			}
			file_keys[file].push_back(e.key);
			keys.emplace(e.key, key_entry{file, e.value, e.value, e.value, counter, false, false});
		}
	}

	void load_stored(int32_t file)
	{
		std::string path = stored_path(file);
		unlink((path + ".tmp").c_str()); /* left by a commit that was cut short */
		std::vector<confd_entry> entries;
		if (confd_read_file(path.c_str(), CONFD_SYNTAX_SETTINGS, true, entries) != 0)
			return;
		for (auto &e : entries) {
			key_entry *k = find(e.key);
			if (!k || k->file != file || !valid_value(e.value)) {
				std::fprintf(stderr, "confd: %s: %s is not a key of this file, ignored\n",
					     path.c_str(), e.key.c_str());
				continue;
			}
			k->live = k->committed = e.value;
			k->stored = true;
		}
	}

	/* The model's values become the defaults of the keys it names. */
	void load_model()
	{
		key_entry *mt = find("MODEL_TYPE");
		key_entry *wl = find("WEB_LOGO");
		long model = mt ? std::strtol(mt->live.c_str(), nullptr, 10) : 0;
		long logo = wl ? std::strtol(wl->live.c_str(), nullptr, 10) : 0;
		if (model < 0)
			model = 0;
		if (logo < 0)
			logo = 0;
		std::string path = paths.defaults_dir + "/model." + std::to_string(model) + ".conf";
		std::vector<confd_entry> entries;
		if (confd_read_file(path.c_str(), CONFD_SYNTAX_INI, false, entries) != 0)
			return;
		std::string logo_section = "web_log_" + std::to_string(logo);
		for (const char *section : {logo_section.c_str(), "common"}) {
			for (auto &e : entries) {
				if (e.section != section || e.key == "MODEL_TYPE" || e.key == "WEB_LOGO")
					continue;
				key_entry *k = find(e.key);
				/* The logo's section came first and wins. */
				if (!k || !valid_value(e.value) || k->def_from_model)
					continue;
				k->def = e.value;
				k->def_from_model = true;
				if (!k->stored)
					k->live = k->committed = e.value;
			}
		}
	}
};

confd_store::confd_store() : d_(new impl) {}

confd_store::~confd_store() = default;

int confd_store::load(const confd_paths &paths)
{
	std::unique_lock g(d_->lock);
	d_->paths = paths;
	d_->keys.clear();
	for (auto &v : d_->file_keys)
		v.clear();
	std::fill(std::begin(d_->dirty), std::end(d_->dirty), false);
	d_->counter = real_time_ns();
	for (const auto &f : confd_files)
		if (f.view_of < 0)
			d_->load_defaults(f.id);
	for (const auto &f : confd_files)
		if (f.view_of < 0)
			d_->load_stored(f.id);
	d_->load_model();
	return static_cast<int>(d_->keys.size());
}

/* ---- value requests ---- */

int confd_store::get(std::string_view key, int64_t have_revision, std::string *value, int64_t *revision,
		     int32_t *length)
{
	std::shared_lock g(d_->lock);
	const key_entry *k = d_->find(key);
	if (!k)
		return NVRAM_ERR_UNKNOWN_KEY;
	*revision = k->revision;
	*length = static_cast<int32_t>(k->live.size());
	if (have_revision != -1 && have_revision == k->revision)
		return 1;
	*value = k->live;
	return 0;
}

int confd_store::set(std::string_view key, std::string_view value, int64_t *revision)
{
	if (!valid_value(value))
		return NVRAM_ERR_BAD_ARGUMENT;
	std::unique_lock g(d_->lock);
	key_entry *k = d_->find(key);
	if (!k)
		return NVRAM_ERR_UNKNOWN_KEY;
	if (k->live != value) {
		k->live.assign(value);
		k->revision = ++d_->counter;
		d_->dirty[k->file] = true;
	}
	*revision = k->revision;
	return 0;
}

int confd_store::get_default(std::string_view key, std::string *value, int64_t *revision)
{
	std::shared_lock g(d_->lock);
	const key_entry *k = d_->find(key);
	if (!k)
		return NVRAM_ERR_UNKNOWN_KEY;
	*value = k->def;
	*revision = k->revision;
	return 0;
}

int confd_store::reset(std::string_view key, std::string *value, int64_t *revision)
{
	std::unique_lock g(d_->lock);
	key_entry *k = d_->find(key);
	if (!k)
		return NVRAM_ERR_UNKNOWN_KEY;
	if (k->live != k->def) {
		k->live = k->def;
		k->revision = ++d_->counter;
		d_->dirty[k->file] = true;
	}
	*value = k->live;
	*revision = k->revision;
	return 0;
}

int confd_store::file_of_key(std::string_view key, int32_t *file_id)
{
	std::shared_lock g(d_->lock);
	const key_entry *k = d_->find(key);
	if (!k)
		return NVRAM_ERR_UNKNOWN_KEY;
	*file_id = k->file;
	return 0;
}

/* ---- commit and file requests ---- */

int confd_store::commit()
{
	std::lock_guard c(d_->commit_lock);
	std::vector<std::pair<int32_t, std::string>> files;
	{
		std::unique_lock g(d_->lock);
		for (int32_t f = 0; f < CONFD_FILE_COUNT; f++) {
			if (!d_->dirty[f])
				continue;
			for (const auto &name : d_->file_keys[f]) {
				key_entry &k = d_->keys.at(name);
				k.committed = k.live;
			}
			d_->dirty[f] = false;
			files.emplace_back(f, d_->stored_text(f));
		}
	}
	if (files.empty())
		return 0;
	if (mkdir(d_->paths.nvram_dir.c_str(), 0755) != 0 && errno != EEXIST)
		return NVRAM_ERR_FAIL;
	return d_->write_files(files);
}

int confd_store::delete_files(std::span<const int32_t> ids)
{
	for (int32_t id : ids)
		if (!file_def(id))
			return NVRAM_ERR_BAD_ARGUMENT;
	std::lock_guard c(d_->commit_lock);
	std::vector<std::pair<int32_t, std::string>> files;
	{
		std::unique_lock g(d_->lock);
		bool touched[CONFD_FILE_COUNT] = {};
		for (int32_t id : ids) {
			for (const std::string *name : d_->keys_of(id)) {
				key_entry &k = d_->keys.at(*name);
				if (k.live != k.def)
					k.revision = ++d_->counter;
				k.live = k.committed = k.def;
			}
			int32_t f = storage_file(id);
			touched[f] = true;
			if (f == id)
				d_->dirty[f] = false;
		}
		for (int32_t f = 0; f < CONFD_FILE_COUNT; f++)
			if (touched[f])
				files.emplace_back(f, d_->stored_text(f));
	}
	return d_->write_files(files);
}

int confd_store::copy_file(int32_t file_id, std::string *path)
{
	const confd_file_def *def = file_def(file_id);
	if (!def)
		return NVRAM_ERR_BAD_ARGUMENT;
	std::string text;
	{
		std::shared_lock g(d_->lock);
		for (const std::string *name : d_->keys_of(file_id))
			text += confd_format_line(*name, d_->keys.at(*name).live);
	}
	std::string tmpl = d_->paths.tmp_dir + "/nvram." + def->name + ".XXXXXX";
	int fd = mkstemp(tmpl.data());
	if (fd < 0)
		return NVRAM_ERR_FAIL;
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	if (close(fd) != 0 || done != text.size()) {
		unlink(tmpl.c_str());
		return NVRAM_ERR_FAIL;
	}
	*path = tmpl;
	return 0;
}

int confd_store::import(std::string_view list)
{
	/* Read and check everything first; apply only when all of it is good. */
	std::vector<std::pair<std::string, std::string>> values;
	while (!list.empty()) {
		size_t b = list.find_first_not_of(" \t\r\n");
		if (b == std::string_view::npos)
			break;
		list.remove_prefix(b);
		size_t e = list.find_first_of(" \t\r\n");
		std::string path(list.substr(0, e));
		list = e == std::string_view::npos ? std::string_view{} : list.substr(e);

		size_t slash = path.rfind('/');
		std::string_view base = std::string_view(path).substr(slash + 1);
		if (path[0] != '/' || path.find("/../") != std::string::npos || !base.starts_with("nvram."))
			return NVRAM_ERR_BAD_ARGUMENT;
		base.remove_prefix(6);
		int32_t file = -1;
		for (const auto &f : confd_files)
			if (f.view_of < 0 && base == f.name)
				file = f.id;
		if (file < 0)
			return NVRAM_ERR_BAD_ARGUMENT;
		std::vector<confd_entry> entries;
		if (confd_read_file(path.c_str(), CONFD_SYNTAX_SETTINGS, true, entries) != 0)
			return NVRAM_ERR_FAIL;
		std::shared_lock g(d_->lock);
		for (auto &en : entries) {
			const key_entry *k = d_->find(en.key);
			if (!k || k->file != file)
				continue; /* not a key of this file: skipped */
			if (!valid_value(en.value))
				return NVRAM_ERR_BAD_ARGUMENT;
			values.emplace_back(std::move(en.key), std::move(en.value));
		}
	}
	std::unique_lock g(d_->lock);
	for (auto &[key, value] : values) {
		key_entry *k = d_->find(key);
		if (k->live != value) {
			k->live = std::move(value);
			k->revision = ++d_->counter;
			d_->dirty[k->file] = true;
		}
	}
	return 0;
}
