/*
 * maintenance_config.cpp - configuration export, import and factory defaults.
 *
 * The store daemon does the file work (copy, import, delete); this module
 * packs and unpacks the export file around it. Every outside program gets an
 * argument vector (my_system_argv); uploaded archives are checked member by
 * member before anything of them is extracted, and only into a private
 * directory.
 */
#include "cgi_tavik/maintenance_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/maintenance.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "nvramd/nvram_client.h"
#include "secure_fw/my_crypto.h"
#include "secure_fw/my_util.h"

namespace {

/* ---- groups ---- */

struct config_file {
	// Number the store knows the file by; store_copy_file and store_delete take it, while the name
	// matters just to the export file.
	int32_t id;
	const char *name; /* name of the copy in /tmp and in the archive */
};

// One selectable group of settings and the store files behind it. Export and factory default use
// separate bit values for the same group, so both are kept here.
struct config_group {
	uint32_t export_bit;
	uint32_t default_selector;
	config_file files[2];
	// Number of used entries in files; loops must stop here because an unused second entry has id
	// 0 and a null name.
	int32_t count;
	bool system; /* restoring it also removes /etc/localtime */
};

// Table order is the order of the files in the export list and of the ids handed to store_delete.
// With all groups chosen it yields 2+2+2+1+1+2+1+1 = 12 ids, which must stay within the 19 places
// of the ids array that callers pass to config_default_file_ids.
constexpr config_group k_groups[] = {
	{CFG_NET_VAL, DEF_NET_VAL, {{4, "nvram.network"}, {5, "nvram.network_pw"}}, 2, false},
	{CFG_SYS_VAL, DEF_SYS_VAL, {{2, "nvram.system"}, {3, "nvram.system_pw"}}, 2, true},
	{CFG_CTR_VAL, DEF_CTR_VAL, {{6, "nvram.control"}, {7, "nvram.control_pw"}}, 2, false},
	{CFG_IMG_VAL, DEF_IMG_VAL, {{13, "nvram.image"}, {}}, 1, false},
	{CFG_EVT_VAL, DEF_EVT_VAL, {{8, "nvram.event"}, {}}, 1, false},
	{CFG_SRV_VAL, DEF_SRV_VAL, {{9, "nvram.service"}, {10, "nvram.service_pw"}}, 2, false},
	{CFG_AF_VAL, DEF_AF_VAL, {{16, "nvram.af"}, {}}, 1, false},
	{CFG_PTZ_VAL, DEF_PTZ_VAL, {{17, "nvram.ptz"}, {}}, 1, false},
};

constexpr const char k_sha256sum[] = "/usr/bin/sha256sum";
/* The path the checksum line names, whatever directory plays the root. */
constexpr const char k_checksum_path[] = "/tmp/updateam.bin";
// Longest space-separated path list, without its terminator, that export collects and import
// passes to the store.
constexpr int32_t k_list_max = 2047;
// Accounts are numbered 0 to 9 in the store keys, such as "user.account0".
constexpr int32_t k_account_count = 10;
// Longest saved account name, password or group; the buffer in import_nvram adds one byte for the
// terminator.
constexpr int32_t k_account_value_max = 35;

/* ---- test hooks ---- */

const config_store_ops *g_store_ops = nullptr;
// Kept without a trailing slash, because at_root puts it directly in front of a path that begins
// with one.
std::string g_root;                 /* "" for "/" */
std::string g_key_dir = MYCRYPTO_KEY_DIR;
void (*g_reboot)(const char *, int32_t, const char *) = nullptr;

/* A path below the directory that plays "/" (path starts with '/'). */
std::string at_root(const char *path) { return g_root + path; }

/* ---- store ---- */

nvram_client *client() { return cgi_service_nvram(); }

// Store access in this module goes through these small wrappers, so a test table set in
// g_store_ops replaces the daemon at one place. 0 means success in each of them.
int32_t store_get(const char *key, char *buffer, int32_t size)
{
	if (g_store_ops)
		return g_store_ops->get(key, buffer, size);
	return nvramc_get_data_by_key(client(), key, buffer, size, nullptr, nullptr);
}

int32_t store_set(const char *key, const char *value)
{
	if (g_store_ops)
		return g_store_ops->set(key, value);
	// The length passed is that of the text without its terminator.
	return nvramc_set_data_by_key(client(), key, value, static_cast<int32_t>(strlen(value)), nullptr);
}

int32_t store_commit() { return g_store_ops ? g_store_ops->commit() : nvramc_commit(client()); }

// On success buffer holds the path of the copy the store made; config_export then renames that
// copy to the name the archive needs.
int32_t store_copy_file(int32_t id, char *buffer, int32_t size)
{
	return g_store_ops ? g_store_ops->copy_file(id, buffer, size) : nvramc_copy_file(client(), id, buffer, size);
}

int32_t store_import(const char *paths)
{
	return g_store_ops ? g_store_ops->import_file(paths) : nvramc_import_file(client(), paths);
}

int32_t store_delete(const int32_t *ids, int32_t count)
{
	return g_store_ops ? g_store_ops->delete_file(ids, count) : nvramc_delete_file(client(), ids, count);
}

// Test builds can set g_reboot to see the call without restarting; otherwise the CGI service
// reboots the device.
void reboot(const char *caller, const char *reason)
{
	if (g_reboot)
		g_reboot(caller, __LINE__, reason);
	else
		cgi_service_reboot(caller, __LINE__, reason);
}

/* ---- small helpers ---- */

void system_log(connection_data *connection, const char *text)
{
	// A missing connection and a null address or user are both logged as empty text.
	const char *ip = connection ? http_get_client_ip(connection) : "";
	const char *user = connection ? http_get_login_user(connection) : "";
	cgi_service_add_system_log(1, ip ? ip : "", user ? user : "", text, "");
}

std::string key_line(const char *key, const char *value) { return std::string(key) + "=" + value + "\r\n"; }

/* The selector text as an unsigned number in the base its prefix gives;
 * false for no digits or an overflow. */
bool parse_selector(const char *text, uint64_t *value)
{
	// strtoull reports an overflow through errno alone and does not clear it on success, so an old
	// value would make a good number look bad. Base 0 reads "16" and "0x10" as 16, and "010" as 8.
	errno = 0;
	char *end = nullptr;
	unsigned long long v = strtoull(text, &end, 0);
	if (errno != 0 || end == text)
		return false;
	/* strtoull accepts a sign: "-1" is no selector. */
	while (*text == ' ' || *text == '\t')
		text++;
	if (*text == '-')
		return false;
	*value = v;
	return true;
}

// The result of unlink is ignored on purpose of use: callers clear paths that may not exist.
void remove_file(const std::string &path) { unlink(path.c_str()); }

/* The file's text, at most cap bytes; false when it is not a regular file
 * with one link or cannot be read. */
bool read_small_file(const std::string &path, size_t cap, std::string *text)
{
	// The 1 is the highest link count accepted, so a file with a second hard link is refused.
	return common_read_regular_file(path.c_str(), cap, 1, text) == 0;
}

bool write_file(const std::string &path, std::string_view text)
{
	// Removing first and creating with O_EXCL gives a new file. If something appears at the path
	// in between, open fails instead of writing into it or through a link.
	unlink(path.c_str());
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	// A short write counts as a failure, so a truncated checksum or model file is not packed.
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	// close stands first in the condition so that the descriptor is released even when the write
	// failed; an error reported by close also fails the call.
	return close(fd) == 0 && ok;
}

/* 1 when the path is a regular file with a single link (no symbolic or hard
 * link, no device). */
bool is_plain_file(const std::string &path)
{
	// lstat looks at the link itself; stat would follow it and report the target as a regular
	// file.
	struct stat st {};
	return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

/* The lower-case hex SHA-256 of the file by the sha256sum program; "" on
 * failure. */
std::string file_digest(const std::string &path)
{
	// The "--" ends the options, so a path is not read as one.
	const char *const argv[] = {k_sha256sum, "--", path.c_str(), nullptr};
	char out[256] = {};
	if (my_system_argv(argv, out, sizeof out) != 0)
		return {};
	char digest[65];
	// The first 64 characters of the output are put into a line with the fixed path, so
	// config_parse_checksum can check that they are hex digits and lower their case. Shorter
	// output makes the line too short and is refused there.
	std::string line = std::string(out).substr(0, 64) + "  " + k_checksum_path + "\n";
	if (config_parse_checksum(line.data(), line.size(), digest) != 0)
		return {};
	return digest;
}

/* Removes a private working directory and everything below it (links are
 * removed, never followed). */
void remove_tree(const std::string &dir)
{
	// The error_code form keeps a failed removal from throwing; the result is ignored.
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

/* ---- export ---- */

int32_t config_export(connection_data *connection, parser_data *request, int32_t keep_alive, bool sealed)
{
	const char *key = sealed ? "configure.ssl.export" : "configure.export";
	const char *value = request ? http_get_param(request, key, HTTP_SESSION_GET) : nullptr;
	if (!value) {
		cgih_reply_status(connection, keep_alive, -1, key_line(key, "NULL").c_str());
		return -1;
	}
	std::string reply = key_line(key, value);
	uint64_t selector = 0;
	// Bits above the low 16 are refused here, before the store is asked for a file.
	bool ok = parse_selector(value, &selector) && selector >= 1 && selector <= 65535;
	std::string list;
	for (const config_group &g : k_groups) {
		// One shared bit is enough to pick a group for export, while config_default_file_ids wants
		// all bits of a group's selector.
		if (!ok || !(selector & g.export_bit))
			continue;
		for (int32_t i = 0; ok && i < g.count; i++) {
			char copy[255] = {};
			std::string target = at_root("/tmp/") + g.files[i].name;
			// The copy arrives under a path chosen by the store. The rename gives it the fixed
			// name from k_groups, which becomes the member name in the archive.
			if (store_copy_file(g.files[i].id, copy, sizeof copy) != 0) {
				CAMD_LOG(CLOG_ERROR, "maintenance_config_export, nvramc_copy_file(%d) failed!\n",
					 g.files[i].id);
				ok = false;
			} else if (remove_file(target), rename(copy, target.c_str()) != 0) {
				// The target was removed in the same condition, before the rename. When the rename
				// fails the store's copy still lies under its first name and is deleted below.
				CAMD_LOG(CLOG_ERROR, "maintenance_config_export, rename(%s, %s) failed! %s\n", copy,
					 target.c_str(), strerror(errno));
				remove_file(copy);
				ok = false;
			} else if (list.size() + target.size() + 1 > static_cast<size_t>(k_list_max)) {
				// The 1 added to the length is the space that separates the paths.
				ok = false;
			} else {
				list += target + " ";
			}
		}
	}
	// The steps short-circuit: nothing is packed after a failed copy, and nothing is sent after
	// failed packing.
	ok = ok && export_nvram_begin(list.c_str(), sealed) == 0 && export_nvram(connection, sealed) == 0;
	// A status reply is possible here because export_nvram returns -1 before it has sent a byte.
	// After success the file itself was the reply, so no status may follow.
	if (!ok) {
		cgih_reply_status(connection, keep_alive, -1, reply.c_str());
		return -1;
	}
	system_log(connection, sealed ? "Configure SSL Export" : "Configure Export");
	return -1;
}

/* ---- import ---- */

int32_t config_import(connection_data *connection, parser_data *request, int32_t keep_alive, bool sealed)
{
	const char *key = sealed ? "configure.ssl.import" : "configure.import";
	std::string reply = key_line(key, "file");
	std::string upload = at_root(MAINT_UPLOAD_FILE);
	std::string sealed_upload = at_root(MAINT_UPLOAD_ENCRYPT_FILE);
	// A sealed upload goes to its own file, yet the path removed beforehand is the plain one. That
	// way an old plain upload cannot be taken for the result of opening the seal.
	bool ok = maintenance_prepare_upload(connection, request, sealed ? sealed_upload.c_str() : upload.c_str(),
					     upload.c_str(), MAINT_UPLOAD_MULTIPART) == 0;
	if (ok && sealed) {
		// Success must be earned again: a failed open, an oversized file or a failed create leaves
		// ok false.
		ok = false;
		FILE *in = fopen(sealed_upload.c_str(), "rbe");
		struct stat st {};
		MyCryptoHeader zero{};
		// The size is handed on as a 32-bit signed number, so a larger file is refused before the
		// cast.
		if (in && fstat(fileno(in), &st) == 0 && st.st_size <= INT32_MAX) {
			int32_t length = static_cast<int32_t>(st.st_size);
			if (MyCryptoProp *prop = MyCryptoCreate(&zero)) {
				ok = MyCryptoFWUnSecurePost(prop, g_key_dir.c_str(), in, &length, upload.c_str()) == 0;
				MyCryptoDestroy(prop);
			}
		}
		if (in)
			fclose(in);
		// The sealed file is removed whether or not it opened; from here on just the plain upload
		// matters.
		remove_file(sealed_upload);
	}
	char listing[CONFIG_LISTING_SIZE] = {};
	ok = ok && import_nvram_begin(upload.c_str(), listing, sizeof listing) == 0;
	if (!ok) {
		// import_nvram_begin removes the upload on its own failures after the argument check; this
		// covers a failed upload or seal, where it was not called.
		remove_file(upload);
		cgih_reply_status(connection, keep_alive, -1, reply.c_str());
		return -1;
	}
	int32_t result = import_nvram(listing) == 0 ? 0 : -1;
	if (result == 0)
		system_log(connection, sealed ? "Configure SSL Import" : "Configure Import");
	// The reply goes out before the reboot, which would otherwise cut the client off without an
	// answer.
	cgih_reply_status(connection, keep_alive, result, reply.c_str());
	if (sealed)
		reboot("maintenance_config_ssl_import", "configure.ssl.import CGI");
	else
		reboot("maintenance_config_import", "configure.import CGI");
	return -1;
}

/* Extracts the one member (a plain file) of archive into dir, after the
 * archive check. */
bool extract_member(const std::string &archive, const std::string &dir, const char *member)
{
	// The archive check judges the member in the archive; is_plain_file then judges what really
	// lies on disk, so a link is refused in both places.
	return maintenance_archive_extract(archive.c_str(), dir.c_str(), member) == 0 &&
	       is_plain_file(dir + "/" + member);
}

} // namespace

/* ================================ selectors ================================ */

int32_t config_default_file_ids(uint64_t selector, int32_t ids[19], int32_t *system)
{
	int32_t count = 0;
	if (system)
		*system = 0;
	for (const config_group &g : k_groups) {
		// All bits of the group's selector must be present. With a group selector of 6, for
		// example, 7 picks the group and 2 does not.
		if ((selector & g.default_selector) != g.default_selector)
			continue;
		for (int32_t i = 0; i < g.count; i++)
			ids[count++] = g.files[i].id;
		if (g.system && system)
			*system = 1;
	}
	return count;
}

/* ================================ handlers ================================ */

int32_t maintenance_default(connection_data *connection, parser_data *request, const char *, const char *,
			    int32_t keep_alive, int32_t)
{
	// A POST request carries the value in its body, so the parameter is looked up in the matching
	// session.
	const char *session = request && request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
	const char *value = request ? http_get_param(request, "default", session) : nullptr;
	if (!value) {
		cgih_reply_status(connection, keep_alive, -1, key_line("default", "NULL").c_str());
		return -1;
	}
	std::string reply = key_line("default", value);
	uint64_t selector = 0;
	// Smaller than DEF_NET_VAL or wider than 32 bits is refused with a reply and without a reboot.
	if (!parse_selector(value, &selector) || selector < DEF_NET_VAL || selector > 0xffffffffULL) {
		CAMD_LOG(CLOG_ERROR, "maintenance_default failed, %s=%s(%u)\n", "default", value,
			 static_cast<uint32_t>(selector));
		cgih_reply_status(connection, keep_alive, -1, reply.c_str());
		return -1;
	}
	int32_t ids[19] = {};
	int32_t system = 0;
	int32_t count = config_default_file_ids(selector, ids, &system);
	// The time zone file lies outside the store, so store_delete does not cover it and it is
	// removed separately.
	if (system)
		remove_file(at_root("/etc/localtime"));
	int32_t result = 0;
	if (store_delete(ids, count) != 0) {
		CAMD_LOG(CLOG_ERROR, "maintenance_default, nvramc_delete_file failed!\n");
		result = -1;
	} else {
		system_log(connection, "Restore Default Settings");
	}
	cgih_reply_status(connection, keep_alive, result, reply.c_str());
	// The reboot follows the reply and happens even when the store reported a failed delete;
	// result changes just the reply.
	reboot("maintenance_default", "load default setting CGI");
	return -1;
}

int32_t maintenance_config_export(connection_data *connection, parser_data *request, const char *,
				  const char *, int32_t keep_alive, int32_t)
{
	return config_export(connection, request, keep_alive, false);
}

int32_t maintenance_config_ssl_export(connection_data *connection, parser_data *request, const char *,
				      const char *, int32_t keep_alive, int32_t)
{
	return config_export(connection, request, keep_alive, true);
}

int32_t maintenance_config_import(connection_data *connection, parser_data *request, const char *,
				  const char *, int32_t keep_alive, int32_t)
{
	return config_import(connection, request, keep_alive, false);
}

int32_t maintenance_config_ssl_import(connection_data *connection, parser_data *request, const char *,
				      const char *, int32_t keep_alive, int32_t)
{
	return config_import(connection, request, keep_alive, true);
}

/* ================================ export steps ================================ */

int32_t export_nvram_begin(const char *file_list, int32_t sealed)
{
	if (!file_list)
		return -1;
	const std::string root_dir = g_root.empty() ? "/" : g_root;
	const std::string inner = at_root("/tmp/updateam.bin");
	const std::string checksum = at_root("/tmp/fsize.t");
	const std::string model_file = at_root("/tmp/model_type.t");
	const std::string plain = at_root("/tmp/exportnvram.bin");
	const std::string encrypted = at_root("/tmp/updateam_encrypt.bin");

	/* The listed paths, and their names below the root as the members. */
	std::vector<std::string> paths, members;
	std::string_view rest(file_list);
	// Splits at spaces and tolerates repeated or trailing ones, such as the space config_export
	// leaves after its last path. Paths that contain a space cannot be passed.
	while (!rest.empty()) {
		size_t b = rest.find_first_not_of(' ');
		if (b == std::string_view::npos)
			break;
		rest.remove_prefix(b);
		size_t e = rest.find(' ');
		std::string path(rest.substr(0, e));
		rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
		std::string member = path;
		// Member names are relative to the root. With the root "/tmp/t1", "/tmp/t1/tmp/nvram.af"
		// first becomes "/tmp/nvram.af" and then "tmp/nvram.af", the "tmp/" form that
		// config_pick_members looks for on import.
		if (!g_root.empty() && member.starts_with(g_root + "/"))
			member.erase(0, g_root.size());
		member.erase(0, member.find_first_not_of('/'));
		paths.push_back(std::move(path));
		members.push_back(std::move(member));
	}

	/* Outputs are made anew, never written through what lies there. */
	for (const std::string *p : {&inner, &checksum, &model_file, &plain, &encrypted})
		remove_file(*p);
	/* Links are archived as the files they point to (-h). */
	std::vector<const char *> argv = {"tar", "-c", "-j", "-h", "-f", inner.c_str(), "-C", root_dir.c_str(), "--"};
	// argv keeps pointers into the strings of members, so that vector must not change until tar
	// has run.
	for (const std::string &m : members)
		argv.push_back(m.c_str());
	argv.push_back(nullptr);
	char out[256] = {};
	int32_t status = my_system_argv(argv.data(), out, sizeof out);
	// The copies in /tmp hold settings and passwords, so both outcomes of tar remove them.
	auto remove_listed = [&] {
		for (const std::string &p : paths) {
			printf("remove(%s)\n", p.c_str());
			remove_file(p);
		}
	};
	if (status != 0) {
		CAMD_LOG(CLOG_ERROR, "export_nvram_begin, system(%s) return %d failed!\n", "tar -cjhf updateam.bin",
			 status);
		remove_listed();
		remove_file(inner);
		return -1;
	}
	remove_listed();

	// Stays -1 unless the last branch of the chain below is reached and tar succeeds there.
	int32_t result = -1;
	char model[255] = {};
	// The digest is taken from the real path, but the line written next names k_checksum_path. An
	// export made under a test root therefore reads the same as one from the device.
	std::string digest = file_digest(inner);
	if (digest.empty()) {
		CAMD_LOG(CLOG_ERROR, "export_nvram_begin, sha256sum of %s failed!\n", inner.c_str());
	} else if (!write_file(checksum, digest + "  " + k_checksum_path + "\n")) {
		CAMD_LOG(CLOG_ERROR, "export_nvram_begin, fopen %s failed!\n", checksum.c_str());
	} else if (store_get("MODEL_TYPE", model, sizeof model) != 0) {
		CAMD_LOG(CLOG_ERROR, "export_nvram_begin, nvram get MODEL_TYPE failed!\n");
	} else if (!write_file(model_file, std::string("MODEL_TYPE=") + model)) {
		CAMD_LOG(CLOG_ERROR, "export_nvram_begin, fopen %s failed!\n", model_file.c_str());
	} else {
		// These three names are the ones import_nvram_begin extracts; a change must be made in
		// both places.
		const char *const pack[] = {"tar", "-c", "-j", "-f", plain.c_str(), "-C", root_dir.c_str(), "--",
					    "tmp/updateam.bin", "tmp/fsize.t", "tmp/model_type.t", nullptr};
		status = my_system_argv(pack, out, sizeof out);
		if (status != 0)
			CAMD_LOG(CLOG_ERROR, "export_nvram_begin, system(%s) return %d failed!\n",
				 "tar -cjf exportnvram.bin", status);
		result = status == 0 ? 0 : -1;
	}
	if (result == 0 && sealed) {
		// The header describes the sealed container: the device's MAC address, the creation time,
		// key version 1, AES-256-CBC and HMAC-SHA256.
		MyCryptoHeader header{};
		header.m_uiMagicWord = MYCRYPTO_MAGIC_WORD;
		header.m_uiReserved = 0;
		GetMACAddr(header.m_cMACAddr, sizeof header.m_cMACAddr);
		header.m_llCreateTime = time(nullptr);
		header.m_uiKeyVersion = 1;
		header.m_usCipherFunc = CIPHER_AES_256_CBC;
		header.m_bAuthenMode = AUTHEN_HMAC_SHA256;
		// Reset so that a failed MyCryptoCreate counts as a failure and does not pass on the
		// success of the plain archive.
		result = -1;
		if (MyCryptoProp *prop = MyCryptoCreate(&header)) {
			result = MyCryptoFWSecure(prop, g_key_dir.c_str(), g_key_dir.c_str(), plain.c_str(),
						  encrypted.c_str());
			MyCryptoDestroy(prop);
		}
		if (result != 0) {
			CAMD_LOG(CLOG_ERROR, "export_nvram_begin, MyCryptoFWSecure failed!\n");
			// A partly written container must not be left for export_nvram to find.
			remove_file(encrypted);
		}
		/* The plain file holds the passwords in clear: it never stays. */
		remove_file(plain);
	}
	// The parts are now inside the outer archive or useless after a failure, so they go in both
	// cases.
	remove_file(model_file);
	remove_file(checksum);
	remove_file(inner);
	return result;
}

// Sends the file export_nvram_begin left and deletes it. -1 means that nothing was sent and the
// caller may still answer with a status.
int32_t export_nvram(connection_data *connection, int32_t sealed)
{
	std::string path = at_root(sealed ? "/tmp/updateam_encrypt.bin" : "/tmp/exportnvram.bin");
	struct stat st {};
	if (stat(path.c_str(), &st) != 0) {
		CAMD_LOG(CLOG_ERROR, "export_nvram, stat file: %s failed! Error: %s(%d)\n", path.c_str(),
			 strerror(errno), errno);
		return -1;
	}
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, 0, 0, "exportnvram.bin", 1, nullptr,
					      nullptr);
	// From the header on, failures are only logged and the result is 0: a status reply sent now
	// would land in the middle of a response already begun.
	if (n <= 0 || http_send(connection, header, n) != 0)
		CAMD_LOG(CLOG_ERROR, "export_nvram, http write data: %s failed!\n", path.c_str());
	else if (http_send_file(connection, path.c_str(), 0, 0) != 0)
		CAMD_LOG(CLOG_ERROR, "export_nvram, http write file: %s failed!\n", path.c_str());
	remove_file(path);
	return 0;
}

/* ================================ import steps ================================ */

int32_t import_nvram_begin(const char *upload_path, char *listing, int32_t size)
{
	if (!listing || size <= 0 || !upload_path)
		return -1;
	// The listing is valid, empty text on later failures, since it is filled after the last step
	// that can fail.
	listing[0] = '\0';
	const std::string upload(upload_path);
	/* Everything is unpacked below a fresh directory of our own, so no
	 * member can land on or through a file someone else placed in /tmp. */
	std::string dir_template = at_root("/tmp/config_import.XXXXXX");
	// mkdtemp writes the final name over the X characters in the string itself and creates the
	// directory with access for the owner alone.
	if (!mkdtemp(dir_template.data())) {
		CAMD_LOG(CLOG_ERROR, "import_nvram_begin, mkdtemp failed! %s\n", strerror(errno));
		remove_file(upload);
		return -1;
	}
	const std::string work = dir_template;
	const std::string inner = work + "/tmp/updateam.bin";
	// Common exit for the later failures: it drops the working directory and the upload, and a
	// second removal of the upload does no harm.
	auto fail = [&] {
		remove_tree(work);
		remove_file(upload);
		return -1;
	};

	/* 1. The three members, each a plain file. */
	for (const char *member : {"tmp/updateam.bin", "tmp/fsize.t", "tmp/model_type.t"}) {
		if (!extract_member(upload, work, member)) {
			CAMD_LOG(CLOG_ERROR, "import_nvram_begin, extract %s failed!\n", member);
			return fail();
		}
	}
	// The three members are out, so the upload is no longer needed and its space in /tmp is freed
	// before the inner archive is unpacked.
	remove_file(upload);

	/* 2, 3. The model it was exported from. */
	char model[10] = {};
	if (store_get("MODEL_TYPE", model, sizeof model) != 0) {
		CAMD_LOG(CLOG_ERROR, "import_nvram_begin, nvram get MODEL_TYPE failed!\n");
		return fail();
	}
	std::string text;
	// The cap of 64 bytes is ample: the prefix has 11 characters and config_check_model_text
	// accepts a model of at most 8.
	if (!read_small_file(work + "/tmp/model_type.t", 64, &text)) {
		CAMD_LOG(CLOG_ERROR, "import_nvram_begin, read MODEL_TYPE=? failed!\n");
		return fail();
	}
	if (config_check_model_text(text.data(), text.size(), model) != 0) {
		CAMD_LOG(CLOG_ERROR, "import_nvram_begin, read MODEL_TYPE: %.20s != %s failed!\n", text.c_str(), model);
		return fail();
	}

	/* 4. The checksum line of the inner archive, and only of it. */
	char expected[65];
	// Both digests are in lower case, so a plain comparison is enough. When sha256sum fails,
	// file_digest gives "", which cannot equal the 64 characters of expected.
	if (!read_small_file(work + "/tmp/fsize.t", 256, &text) ||
	    config_parse_checksum(text.data(), text.size(), expected) != 0 || file_digest(inner) != expected) {
		CAMD_LOG(CLOG_ERROR, "import_nvram_begin, sha256sum check of updateam.bin failed!\n");
		return fail();
	}

	/* 5. The inner archive: every member a plain file or a directory with a
	 * name that stays inside; of them "tmp/<name>" are extracted. */
	char names[CONFIG_LISTING_SIZE * 4];
	// The escape style prints a line break inside a name as a backslash sequence, so one line
	// stands for one member. config_pick_members then passes over such names, because a backslash
	// is not in its character set.
	const char *const list_argv[] = {"tar", "--quoting-style=escape", "-t", "-f", inner.c_str(), nullptr};
	if (maintenance_archive_check(inner.c_str(), nullptr) != 0 ||
	    my_system_argv(list_argv, names, sizeof names) != 0) {
		CAMD_LOG(CLOG_ERROR, "import_nvram_begin, archive %s refused!\n", "updateam.bin");
		return fail();
	}
	char picked[CONFIG_LISTING_SIZE];
	// The smaller of both sizes is the limit, so the text in picked also fits the caller's listing
	// and is not cut at the end.
	int32_t count = config_pick_members(names, strlen(names), picked, std::min<int32_t>(size, sizeof picked));
	if (count < 0) {
		CAMD_LOG(CLOG_ERROR, "import_nvram_begin, too many members in %s!\n", "updateam.bin");
		return fail();
	}
	std::vector<std::string> members;
	for (std::string_view rest(picked); !rest.empty();) {
		size_t e = rest.find('\n');
		members.emplace_back(rest.substr(0, e));
		rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
	}
	// A second directory keeps the inner "tmp/" members apart from the outer ones already in the
	// working directory's own tmp.
	const std::string out_dir = work + "/inner";
	if (mkdir(out_dir.c_str(), 0700) != 0)
		return fail();
	// Without member names tar would extract the whole archive, so an empty choice must skip the
	// call.
	if (!members.empty()) {
		// --no-recursion keeps a directory name from pulling in everything below it. The owner and
		// permission options stop tar from restoring what the archive records, which it does by
		// default for root.
		std::vector<const char *> argv = {"tar", "-x", "-f", inner.c_str(), "-C", out_dir.c_str(),
						  "--no-same-owner", "--no-same-permissions", "--no-recursion", "--"};
		for (const std::string &m : members)
			argv.push_back(m.c_str());
		argv.push_back(nullptr);
		int32_t status = my_system_argv(argv.data(), nullptr, 0);
		if (status != 0) {
			CAMD_LOG(CLOG_ERROR, "import_nvram_begin, system(%s) return %d failed!\n", "tar -xf updateam.bin",
				 status);
			return fail();
		}
	}
	/* Then into /tmp under their own names (rename replaces a link there,
	 * never writes through it). */
	std::vector<std::string> moved;
	for (const std::string &m : members) {
		std::string from = out_dir + "/" + m;
		std::string to = at_root("/") + m;
		// A directory that passed the name filter is refused here, since just regular files with
		// one link may be moved.
		if (!is_plain_file(from) || rename(from.c_str(), to.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "import_nvram_begin, member %s refused!\n", m.c_str());
			// Takes back the files moved so far, so a refused import leaves none of them in /tmp.
			for (const std::string &p : moved)
				remove_file(p);
			return fail();
		}
		moved.push_back(to);
	}
	remove_tree(work);
	snprintf(listing, static_cast<size_t>(size), "%s", picked);
	return 0;
}

// Loads the files named by import_nvram_begin into the store while keeping this device's accounts.
// An empty listing is a success with nothing to do.
int32_t import_nvram(const char *listing)
{
	if (!listing || !listing[0])
		return 0;
	std::string list;
	std::vector<std::string> imported;
	std::string_view rest(listing);
	while (!rest.empty()) {
		size_t e = rest.find_first_of("\r\n");
		std::string_view line = rest.substr(0, e);
		// Remembers which character ended the line, because a CR may be followed by an LF that
		// belongs to the same line end.
		char end = e == std::string_view::npos ? '\0' : rest[e];
		rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
		/* A CR LF pair ends one line. */
		if (end == '\r' && rest.starts_with('\n'))
			rest.remove_prefix(1);
		// 127 is the longest line config_pick_members produces: "tmp/" plus a name of 123
		// characters. A space is refused because the store receives the paths separated by spaces.
		if (line.empty() || line.size() > 127 || line.find(' ') != std::string_view::npos) {
			CAMD_LOG(CLOG_ERROR, "import_nvram, sscanf %s failed!\n", "listing");
			return -1;
		}
		std::string path = at_root("/") + std::string(line);
		if (list.size() + path.size() + 1 > static_cast<size_t>(k_list_max)) {
			CAMD_LOG(CLOG_ERROR, "import_nvram, list too long!\n");
			return -1;
		}
		list += path + " ";
		imported.push_back(std::move(path));
	}

	/* The accounts stay those of this device. A value that could not be
	 * read is not written back (an empty password would lock the account
	 * out or open it). */
	struct saved {
		std::string key;
		char value[k_account_value_max + 1];
		bool read;
	};
	std::vector<saved> accounts;
	// The 10 accounts with 3 keys give 30 values. They must be read before store_import, which may
	// replace them with those of the uploaded files.
	for (int32_t i = 0; i < k_account_count; i++) {
		for (const char *fmt : {"user.account%d", "user.password%d", "user.group%d"}) {
			saved s{};
			char key[32];
			snprintf(key, sizeof key, fmt, i);
			s.key = key;
			s.read = store_get(key, s.value, sizeof s.value) == 0;
			if (!s.read) {
				CAMD_LOG(CLOG_ERROR, "import_nvram, nvram get %s failed!\n", key);
				s.value[0] = '\0';
			}
			accounts.push_back(std::move(s));
		}
	}
	// The result is kept rather than acted on at once: accounts are written back, committed and
	// the copies deleted even when the import failed.
	int32_t result = store_import(list.c_str());
	for (const saved &s : accounts) {
		if (!s.read)
			continue;
		/* The value is never logged: it may be a password. */
		if (store_set(s.key.c_str(), s.value) != 0)
			CAMD_LOG(CLOG_ERROR, "import_nvram, nvram set %s failed!\n", s.key.c_str());
	}
	store_commit();
	/* The copies hold passwords in clear; the store has read them. */
	for (const std::string &p : imported)
		remove_file(p);
	// Reports the import alone; a failed account write is logged above and does not change it.
	return result;
}

/* ================================ checks of uploaded text ================================ */

int32_t config_check_model_text(const char *text, size_t length, const char *model)
{
	if (!text || !model)
		return -1;
	// The view uses the given length, so a zero byte in the file is seen and refused below instead
	// of quietly ending the text.
	std::string_view t(text, length);
	constexpr std::string_view prefix = "MODEL_TYPE=";
	if (!t.starts_with(prefix))
		return -1;
	t.remove_prefix(prefix.size());
	size_t end = t.find_first_of(" \t\r\n\v\f");
	std::string_view value = t.substr(0, end);
	std::string_view after = end == std::string_view::npos ? std::string_view{} : t.substr(end);
	if (value.empty() || value.size() > 8 || value.find('\0') != std::string_view::npos ||
	    after.find_first_not_of("\r\n") != std::string_view::npos)
		return -1;
	return value == model ? 0 : -1;
}

// Accepts exactly one sha256sum line for k_checksum_path and stores its digest in lower case. The
// contents of digest count just when 0 is returned, since a bad character may be met after some
// were written.
int32_t config_parse_checksum(const char *text, size_t length, char digest[65])
{
	if (!text || !digest)
		return -1;
	std::string_view t(text, length);
	if (t.ends_with('\n'))
		t.remove_suffix(1);
	constexpr std::string_view path = k_checksum_path;
	// The length must be 64 + 2 + 17 = 83. It is tested first, so reading positions 64 and 65
	// cannot leave the text. sha256sum writes a space or an asterisk as the second separator for
	// text or binary mode.
	if (t.size() != 64 + 2 + path.size() || t[64] != ' ' || (t[65] != ' ' && t[65] != '*') ||
	    t.substr(66) != path)
		return -1;
	for (size_t i = 0; i < 64; i++) {
		char c = t[i];
		if (c >= 'A' && c <= 'F')
			c = static_cast<char>(c - 'A' + 'a');
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return -1;
		digest[i] = c;
	}
	digest[64] = '\0';
	return 0;
}

// Picks the "tmp/<name>" lines out of a tar listing and returns their number, or -1 when they do
// not fit into out. Unsuitable lines are passed over and do not fail the import.
int32_t config_pick_members(const char *listing, size_t length, char *out, int32_t size)
{
	if (!listing || !out || size <= 0)
		return -1;
	out[0] = '\0';
	std::string picked;
	std::vector<std::string_view> seen;
	int32_t count = 0;
	std::string_view rest(listing, length);
	while (!rest.empty()) {
		size_t e = rest.find('\n');
		std::string_view line = rest.substr(0, e);
		rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
		if (!line.starts_with("tmp/"))
			continue;
		std::string_view name = line.substr(4);
		// The line "tmp/" for the directory itself leaves an empty name and is dropped here.
		bool ok = !name.empty() && name != "." && name != ".." && name.size() <= 123;
		// The set has no slash, so nothing in a deeper directory is picked, and no space or line
		// break, which would split the lists built from these names.
		for (char c : name)
			ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
				    c == '.' || c == '_' || c == '-');
		if (!ok)
			continue;
		// A name may occur twice in a tar archive. Listed twice it would fail the import: the
		// first rename moves the file away and the second finds none.
		bool duplicate = false;
		for (std::string_view s : seen)
			duplicate = duplicate || s == line;
		if (duplicate)
			continue;
		seen.push_back(line);
		picked.append(line).append("\n");
		count++;
	}
	// Equal size is refused too because the terminator needs a byte: "tmp/a\ntmp/b\n" has 12 bytes
	// and needs a size of 13.
	if (picked.size() >= static_cast<size_t>(size))
		return -1;
	memcpy(out, picked.data(), picked.size());
	out[picked.size()] = '\0';
	return count;
}

/* ================================ test hooks ================================ */

void config_test_set_store(const config_store_ops *ops) { g_store_ops = ops; }

void config_test_set_root(const char *root, const char *key_dir)
{
	// A null root and "/" both become "", and trailing slashes are cut, so "/tmp/t1/" is kept as
	// "/tmp/t1" and at_root does not double the slash.
	g_root = root && strcmp(root, "/") != 0 ? root : "";
	while (!g_root.empty() && g_root.back() == '/')
		g_root.pop_back();
	g_key_dir = key_dir ? key_dir : MYCRYPTO_KEY_DIR;
}

// nullptr brings back the real reboot.
void config_test_set_reboot(void (*reboot_hook)(const char *, int32_t, const char *)) { g_reboot = reboot_hook; }
