/*
 * vpkg.h - third-party add-ons ("plug-ins") that are installed through the
 * maintenance CGI and live on the internal flash.
 *
 * Upload format: a tar file containing "VPKG.json" (the manifest), "Image"
 * (the payload) and an installer named "update" + chip tag + ".sh".
 * Installed state is spread over the file system, with no separate index:
 *   /emmc/plugin/...                      the package's "root" and "root_data"
 *   /www/plugin/json/<name>.json          manifest copy; one per installed package
 *   /www/plugin/icon/<name>.png           symlink to its icon
 *   /www/plugin/status_info               "<name>=1" running / "<name>=0" stopped
 * <name> is the manifest's "name" with spaces and tabs removed.
 *
 * Safety: packages and requests are outside input. The package's control
 * script (/emmc/plugin + "shell") is exec'ed directly with "start" or "stop"
 * as its only argument and awaited; tar gets an argv array; nothing taken
 * from a manifest or a request is ever parsed by a shell. A manifest path
 * containing ".." is rejected, and a request's package name may not contain
 * a directory part.
 *
 * Threads: the CGI side runs on an HTTP worker in lock group 6, so only one
 * maintenance request is active. vpkg_control_all comes from the video
 * settings thread and can run alongside it; the status file is therefore
 * always replaced atomically (temporary file plus rename), with a mutex so
 * two writers never mix their lines.
 */
#ifndef CGI_TAVIK_VPKG_H
#define CGI_TAVIK_VPKG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct connection_data;
struct parser_data;

/* ---- files and limits ---- */

#define VPKG_PLUGIN_DIR "/emmc/plugin"
#define VPKG_WORK_DIR "/emmc/tmp"
#define VPKG_JSON_DIR "/www/plugin/json"
#define VPKG_ICON_DIR "/www/plugin/icon"
#define VPKG_STATUS_FILE "/www/plugin/status_info"
/* Uploaded archive, plain and sealed. */
#define VPKG_UPLOAD_FILE "/emmc/tmp/plugin.bin"
#define VPKG_UPLOAD_ENCRYPT_FILE "/emmc/tmp/plugin_encrypt.bin"
/* Members of a package archive after extraction into the work folder. */
#define VPKG_MANIFEST_NAME "VPKG.json"
#define VPKG_PAYLOAD_NAME "Image"
/* Most packages installed at once. */
#define VPKG_MAX_PACKAGES 10
/* Size of the name and icon outputs of json_correct. */
#define VPKG_NAME_SIZE 255

/* ---- maintenance actions (cgi_handler; each answers the request itself) ---- */

/* "update=plugin" (POST, multipart): uploads /emmc/tmp/plugin.bin, installs
 * it and starts its install script: 200 "time=<s>"; 400 "retCode=-3" (10
 * packages installed), "retCode=-2" (port taken by another package) or
 * "update=plugin" (any other failure). -1. */
int32_t maintenance_update_plugin(connection_data *connection, parser_data *request,
				  const char *client_ip, const char *path, int32_t keep_alive,
				  int32_t level);
/* "update.encrypt=plugin": the same for an archive sealed in the secure
 * container (failure line "update.encrypt=plugin"). -1. */
int32_t maintenance_update_plugin_encrypt(connection_data *connection, parser_data *request,
					  const char *client_ip, const char *path,
					  int32_t keep_alive, int32_t level);
/* "vpkg=list": rewrites the status file and answers one
 * "<name>=1|0,json=/plugin/json/<f>,icon=/plugin/icon/<p>\r\n" line per
 * package (200), or 400 "status=fail" on a broken manifest; then keeps
 * ai.plugin in step with a running "Plug-in". -1. */
int32_t maintenance_vpkg(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, int32_t level);
/* "vpkg=all": the manifests themselves, each preceded by "\r\n", with a
 * "wan_port" line after every "{" line of a manifest whose port an enabled
 * vpkg.wanN.info entry forwards. 200, or 400. -1. */
int32_t maintenance_vpkg_all(connection_data *connection, parser_data *request,
			     const char *client_ip, const char *path, int32_t keep_alive,
			     int32_t level);
/* "vpkg_start", "vpkg_stop", "vpkg_delete", "vpkg_deleteall", "vpkg_status"
 * (the first present; value: the installed name, or for the status the name
 * as written): always 200 with "<key>=<name>\r\nstatus=success|fail\r\n"
 * (and a "time" line for start and stop). Nothing is sent when no key is
 * present. -1. */
int32_t maintenance_vpkg_option(connection_data *connection, parser_data *request,
				const char *client_ip, const char *path, int32_t keep_alive,
				int32_t level);

/* ---- installing ---- */

/* Extracts the archive into the work folder (members checked: regular files
 * and directories only, names inside the folder), waits for the install
 * script, manifest and payload, checks the manifest (json_correct) and
 * installs its copy and the icon link. 1 installed; -2 port conflict; -1
 * any other failure. The extracted manifest is removed in every case. */
int32_t upgrade_plugin_begin(const char *archive);
/* Kills running tar processes (signal 9) and starts the extracted install
 * script in the background from the work folder; returns at once. 1. */
int32_t upgrade_plugin();

/* Checks the manifest file: every field present with its rule, and no port
 * of an installed package of another name. The installed name goes to name
 * (at most name_size - 2 characters), the icon path (from "url_icon",
 * blanks and tabs after the leading "/" removed) to icon. Changes nothing:
 * an installed package of the same name is replaced by upgrade_plugin_begin
 * once the new one is ready to go in. 1 accepted, 0 refused, -2 port
 * conflict. */
int32_t json_correct(const char *manifest_path, char *name, size_t name_size, char *icon,
		     size_t icon_size);
/* Scans the manifest file at path, or every entry of the directory at path:
 * -1 when one of another name uses port; 1 otherwise (unreadable files
 * count as no conflict). A manifest of the same name is stopped. */
int32_t json_port_conflict_scan(const char *path, const char *name, int32_t port);

/* ---- package operations ---- */

/* Runs the control script of the installed package with "start" (after a
 * vpkg_folder_tidy) or "stop" (start 0), then rewrites the status file.
 * 1, or 0 (unknown package, broken manifest, refused name). */
int32_t vpkg_active(const char *name, int32_t start);
/* Stops the package and removes its root folder, icon link and manifest
 * copy; then rewrites the status file. 1 or 0. */
int32_t vpkg_delete(const char *name);
/* vpkg_delete that also removes the package's data folder. 1 or 0. */
int32_t vpkg_deleteall(const char *name);
/* Removes every entry of /emmc/plugin that no installed package claims as
 * its root or data folder. 1, or 0 when a folder cannot be opened. */
int32_t vpkg_folder_tidy();
/* Rewrites the status file from the manifests and the process table: 1, or
 * 0 when a manifest is broken or the process table unreadable (the lines
 * made so far stay). */
int32_t update_status_info();
/* State of the package named (as written) in the status file: 1 running,
 * 0 not running, -1 not named there or no status file. */
int32_t vpkg_get_status(const char *name);
/* Lines of the status file that name a package (0 without the file). */
int32_t vpkg_get_count();
/* Used by the video centre to stop plug-ins (any mode but 1, one every
 * 3 s) before it changes video settings and to restart them (mode 1) once
 * done. Only packages listed as running are touched. If
 * the status file is gone it is first rebuilt from the process table, which
 * keeps the installed set. Returns 1. */
int32_t vpkg_control_all(int32_t mode);

/* ---- manifest text (pure: no files, no processes) ---- */

/* What a manifest holds; a field of the wrong type counts as absent. */
struct vpkg_manifest {
	bool has_name = false, has_description = false, has_keywords = false,
	     has_homepage = false, has_author = false, has_root = false, has_root_data = false,
	     has_shell = false, has_port = false, has_md5 = false, has_url_index = false,
	     has_url_icon = false, has_version = false;
	std::string name;           /* as written */
	std::string installed_name; /* name without blanks and tabs */
	std::vector<std::string> keywords;
	int32_t other_keywords = 0; /* items that are no text: they match nothing */
	std::string root, root_data, shell, url_icon;
	std::string icon;           /* url_icon without blanks and tabs after the "/" */
	std::string port_text;
	int32_t port = 0;           /* port_text as a number (0 when no number) */
};

/* Reads manifest text (length bytes, need not be terminated) into out: 1
 * when it is a JSON object, 0 otherwise (out is then empty). */
int32_t vpkg_manifest_parse(const char *text, size_t length, vpkg_manifest *out);
/* The field rules of the install check, logging the first field that
 * fails. part 1: "name" .. "port" (the fields checked before the port
 * scan); part 2: "md5" .. "version". 1 passed, 0 refused. */
int32_t vpkg_manifest_check(const vpkg_manifest *manifest, int32_t part);
/* The manifest text as the "all" reply carries it: line by line, a last
 * line holding "}" ended with LF, and, when wan_port >= 0, the line
 *   "wan_port" : "<wan_port>",
 * after every line holding "{". Appended to out. */
void vpkg_manifest_add_wan_port(const char *text, size_t length, int32_t wan_port,
				std::string *out);

/* ---- helpers ---- */

/* 1 when name is a plain file name (not empty, no "/", not "." or ".."). */
int32_t vpkg_name_is_plain(const char *name);

/* ---- test hooks ---- */

/* Moves every fixed path of this module below root (nullptr: back to "/"),
 * so tests work in a temporary folder. */
void vpkg_test_set_root(const char *root);

#endif
