/*
 * confd_store.h - the configuration daemon's key/value store.
 *
 * Keys are grouped in numbered configuration files. Each file's keys and
 * their defaults come from <defaults>/nvram.<name>; the model defaults file
 * <defaults>/model.<MODEL_TYPE>.conf (section "web_log_<WEB_LOGO>" before
 * "common") replaces the defaults of the keys it names. What is stored in
 * <nvram>/nvram.<name> is the committed values that differ from their
 * defaults, so a changed default reaches every key never set.
 *
 * Views: file 0 is the feature keys ("FEATURE_*", "features.*") of file 2,
 * file 14 those of file 13. Every password, community and key lives in a
 * "_pw" file, stored with mode 0600.
 *
 * Every value has a revision: an int64, never -1, that changes whenever the
 * value changes, seeded from the real-time clock in nanoseconds at start so
 * that no revision repeats after a restart.
 *
 * All calls are thread-safe. No call throws.
 */
#ifndef BOARD_CONFD_CONFD_STORE_H
#define BOARD_CONFD_CONFD_STORE_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

/* ---- the configuration files ---- */

#define CONFD_FILE_COUNT 19

struct confd_file_def {
	int32_t id;
	const char *name; /* stored as nvram.<name> */
	int32_t view_of;  /* -1, or the file whose feature keys this view shows */
	bool secret;      /* a _pw file */
};

inline constexpr confd_file_def confd_files[CONFD_FILE_COUNT] = {
	{0, "system_features", 2, false},
	{1, "reserved1", -1, false},
	{2, "system", -1, false},
	{3, "system_pw", -1, true},
	{4, "network", -1, false},
	{5, "network_pw", -1, true},
	{6, "control", -1, false},
	{7, "control_pw", -1, true},
	{8, "event", -1, false},
	{9, "service", -1, false},
	{10, "service_pw", -1, true},
	{11, "reserved11", -1, false},
	{12, "factory", -1, false},
	{13, "image", -1, false},
	{14, "image_features", 13, false},
	{15, "reserved15", -1, false},
	{16, "af", -1, false},
	{17, "ptz", -1, false},
	{18, "reserved18", -1, false},
};

/* True for a key that a feature view shows. */
bool confd_is_feature_key(std::string_view key);

/* ---- the store ---- */

struct confd_paths {
	std::string defaults_dir = "/etc/ipcam/default_nvram";
	std::string nvram_dir = "/etc/ipcam/nvram";
	std::string tmp_dir = "/tmp"; /* where copies go */
};

class confd_store {
public:
	confd_store();
	~confd_store();
	confd_store(const confd_store &) = delete;
	confd_store &operator=(const confd_store &) = delete;

	/* Loads defaults, model defaults and stored files. Returns the number of
	 * keys (0 when no defaults file was found: every key is then unknown). */
	int load(const confd_paths &paths);

	/* Statuses: 0 done (value present), 1 unchanged (get with the current
	 * revision), or NVRAM_ERR_* of nvram_client.h. */

	/* Current value; with have_revision equal to the current revision only
	 * the revision and length are given (status 1). */
	int get(std::string_view key, int64_t have_revision, std::string *value, int64_t *revision,
		int32_t *length);
	/* Sets a value; refuses unknown keys, values over NVRAM_VALUE_MAX bytes and
	 * values holding a line break. */
	int set(std::string_view key, std::string_view value, int64_t *revision);
	int get_default(std::string_view key, std::string *value, int64_t *revision);
	int reset(std::string_view key, std::string *value, int64_t *revision);
	int file_of_key(std::string_view key, int32_t *file_id);
	/* Writes every file changed since its last write. */
	int commit();
	/* Resets the files' keys to their defaults (uncommitted sets included)
	 * and removes their stored files at once. Unknown ids: nothing done. */
	int delete_files(std::span<const int32_t> ids);
	/* Writes the file's key=value lines (current values) to a new file in the
	 * tmp folder, mode 0600; *path receives its path. */
	int copy_file(int32_t file_id, std::string *path);
	/* Loads the blank-separated list of absolute paths named
	 * "nvram.<file name>": every known key of that file in it takes the
	 * file's value. All or nothing: a bad path, file or value refuses the
	 * whole list. Not persistent until commit. */
	int import(std::string_view list);

private:
	struct impl;
	std::unique_ptr<impl> d_;
};

#endif
