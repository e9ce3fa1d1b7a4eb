/*
 * maintenance_config.h - the maintenance actions that move the configuration
 * as a whole: export of chosen configuration groups as one download (plain,
 * or sealed in the secure container), import of such a file (keeping the
 * user accounts, then reboot) and restore of chosen groups to their defaults
 * (then reboot).
 *
 * Export file "exportnvram.bin": a bzip2 tar archive of three members
 *   tmp/updateam.bin   inner bzip2 tar archive of the selected files
 *                      ("tmp/nvram.<name>", in group order)
 *   tmp/fsize.t        "<sha256 hex>  /tmp/updateam.bin\n" of the inner archive
 *   tmp/model_type.t   "MODEL_TYPE=<value>" (no line end)
 * The sealed export is that file as the payload of a secure container.
 *
 * Outside programs (tar, sha256sum) are run by argument vector, never through
 * a shell. An uploaded archive is unpacked in a private directory: only the
 * named members are extracted, each must be a regular file with one link,
 * and the checksum file must hold exactly the line of the inner archive.
 *
 * All handlers run on an HTTP worker under the maintenance CGI's exclusive
 * lock group; none keeps state between requests.
 */
#ifndef CGI_TAVIK_MAINTENANCE_CONFIG_H
#define CGI_TAVIK_MAINTENANCE_CONFIG_H

#include <cstddef>
#include <cstdint>

struct connection_data;
struct parser_data;

/* ---- selectors ---- */

/* Export bits ("configure.export" / "configure.ssl.export"). */
#define CFG_NET_VAL 0x01
#define CFG_SYS_VAL 0x02
#define CFG_CTR_VAL 0x04
#define CFG_IMG_VAL 0x08
#define CFG_EVT_VAL 0x10
#define CFG_SRV_VAL 0x20
#define CFG_AF_VAL 0x40
#define CFG_PTZ_VAL 0x80
/* Default selectors ("default"): the group's bit 16 + row, low 16 bits set. */
#define DEF_NET_VAL 0x1ffff
#define DEF_SYS_VAL 0x2ffff
#define DEF_CTR_VAL 0x4ffff
#define DEF_IMG_VAL 0x8ffff
#define DEF_EVT_VAL 0x10ffff
#define DEF_SRV_VAL 0x20ffff
#define DEF_AF_VAL 0x40ffff
#define DEF_PTZ_VAL 0x80ffff

/* Size of the listing buffer of import_nvram_begin. */
#define CONFIG_LISTING_SIZE 2048

/* ---- action handlers (cgi_handler signature; each answers, returns -1) ---- */

/* "default=<selector>": deletes the selected groups' files (system also
 * removes /etc/localtime) and reboots; a missing or out-of-range selector
 * answers 400 without reboot. */
int32_t maintenance_default(connection_data *connection, parser_data *request,
			    const char *client_ip, const char *path, int32_t keep_alive,
			    int32_t level);
/* "configure.export=<bits 1..65535>": the plain export as a download, or 400. */
int32_t maintenance_config_export(connection_data *connection, parser_data *request,
				  const char *client_ip, const char *path, int32_t keep_alive,
				  int32_t level);
/* "configure.ssl.export=<bits>": the sealed export as a download, or 400. */
int32_t maintenance_config_ssl_export(connection_data *connection, parser_data *request,
				      const char *client_ip, const char *path, int32_t keep_alive,
				      int32_t level);
/* "configure.import=file": multipart upload of a plain export; a refused file
 * answers 400 without reboot; once the store was asked, answers and reboots. */
int32_t maintenance_config_import(connection_data *connection, parser_data *request,
				  const char *client_ip, const char *path, int32_t keep_alive,
				  int32_t level);
/* "configure.ssl.import=file": the same for a sealed export. */
int32_t maintenance_config_ssl_import(connection_data *connection, parser_data *request,
				      const char *client_ip, const char *path, int32_t keep_alive,
				      int32_t level);

/* ---- steps ---- */

/* Builds /tmp/exportnvram.bin (sealed: /tmp/updateam_encrypt.bin) from the
 * blank-separated paths of file_list (files in /tmp named nvram.<name>),
 * which are removed. 0 or -1. */
int32_t export_nvram_begin(const char *file_list, int32_t sealed);
/* Sends the built file as the download "exportnvram.bin" and removes it. 0;
 * -1 when the file is missing (send failures are only logged). */
int32_t export_nvram(connection_data *connection, int32_t sealed);
/* Unpacks and checks an uploaded export file (removed in every case): the
 * model must match, the checksum line must be that of the inner archive.
 * listing (size bytes) receives the extracted files, one "tmp/nvram.<name>"
 * per line; the files are then in /tmp. 0 or -1 (nothing left behind). */
int32_t import_nvram_begin(const char *upload_path, char *listing, int32_t size);
/* Imports the files of listing into the store, keeping the ten accounts. 0
 * for an empty listing; -1 for a malformed one (nothing imported); else the
 * store's result. */
int32_t import_nvram(const char *listing);

/* ---- checks of uploaded text (pure; fuzzed) ---- */

/* 0 when text is exactly "MODEL_TYPE=<model>" (the value at most 8
 * characters, nothing but an optional line end after it), else -1. */
int32_t config_check_model_text(const char *text, size_t length, const char *model);
/* 0 when text is exactly one sha256sum line for /tmp/updateam.bin: 64 hex
 * digits, "  " (or " *"), the path, an optional LF. digest (65 bytes)
 * receives the hex digits in lower case. Else -1. */
int32_t config_parse_checksum(const char *text, size_t length, char digest[65]);
/* Picks the inner archive's member names that may be imported from a tar
 * listing (one name per line): "tmp/" and one name of [A-Za-z0-9._-], not
 * "." or "..", no duplicate; others are skipped. out (size bytes) receives
 * them one per line. The number picked, or -1 when out is too small. */
int32_t config_pick_members(const char *listing, size_t length, char *out, int32_t size);

/* The file ids that a default selector restores, in group order, into ids
 * (19 entries); *system set to 1 when the system group is among them. The
 * number of ids. */
int32_t config_default_file_ids(uint64_t selector, int32_t ids[19], int32_t *system);

/* ---- test hooks ---- */

/* The configuration store the actions use (nullptr: the service's client). */
struct config_store_ops {
	int32_t (*get)(const char *key, char *buffer, int32_t size);
	int32_t (*set)(const char *key, const char *value);
	int32_t (*commit)();
	int32_t (*copy_file)(int32_t file_id, char *buffer, int32_t size);
	int32_t (*import_file)(const char *paths);
	int32_t (*delete_file)(const int32_t *ids, int32_t count);
};
void config_test_set_store(const config_store_ops *ops);
/* Directory that plays "/" for the export and import work files (nullptr:
 * "/"), and the key directory of the container (nullptr: the daemon's). */
void config_test_set_root(const char *root, const char *key_dir);
/* Replaces main_reboot(caller, line, reason) (nullptr: main_reboot). */
void config_test_set_reboot(void (*reboot)(const char *caller, int32_t line, const char *reason));

#endif
