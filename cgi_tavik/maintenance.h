/*
 * maintenance.h - the maintenance CGI ("maintenance" and "upgrade.cgi"):
 * the action dispatcher, reboot, HTTPS certificate upload, the three
 * firmware-upgrade actions (plain multipart, sealed multipart, raw ONVIF
 * body), the upload preparation every upload action shares (the
 * configuration and plug-in actions too), the command runners and the
 * checked archive extraction.
 *
 * Every handler has the cgi_handler signature, answers the request itself
 * and returns -1 (the dispatcher returns its handler's value). They run on an
 * HTTP worker while the CGI registry holds lock group 6 exclusively, so no
 * two maintenance requests run at once; nothing is kept between requests.
 *
 * A firmware action pauses the HTTP and RTSP servers before the upload (the
 * memory is needed for it); when the upgrade does not start (a bad request,
 * upload, seal or archive) the servers are resumed before the reply, so the
 * camera never stays on 503. Once the update script runs it owns the device.
 */
#ifndef CGI_TAVIK_MAINTENANCE_H
#define CGI_TAVIK_MAINTENANCE_H

#include <cstddef>
#include <cstdint>

struct connection_data;
struct parser_data;

/* ---- files and fixed values ---- */

#define MAINT_CHIP_TAG "amba_cv25m"
#define MAINT_UPLOAD_FILE "/tmp/upload.bin"
#define MAINT_UPLOAD_ENCRYPT_FILE "/tmp/upload_encrypt.bin"
#define MAINT_UPLOAD_CERT_FILE "/tmp/upload.crt"
#define MAINT_INSTALLED_CERT_FILE "/www/httpskey.crt"
#define MAINT_INSTALLED_CERT_LINK "/etc/pki/tls/certs/https/httpskey.crt"
/* Member of a firmware archive, and where it lands after extraction. */
#define MAINT_UPDATE_SCRIPT_NAME "update" MAINT_CHIP_TAG ".sh"
#define MAINT_UPDATE_SCRIPT_DIR "/tmp"
#define MAINT_UPDATE_SCRIPT "/tmp/update" MAINT_CHIP_TAG ".sh"
/* Key directory of the secure container. */
#define MAINT_KEY_DIR "/etc/pki/tls/certs"
/* Seconds announced to the page after a firmware upload ("time=250"). */
#define MAINT_UPGRADE_TIME 250
/* Memory kept back from an upload into /tmp (bytes). */
#define MAINT_UPLOAD_MEMORY_MARGIN 41943040ULL
/* Longest boundary value of a multipart upload. */
#define MAINT_BOUNDARY_MAX 252

/* ---- dispatcher ---- */

/* The registered handler: takes the first row of the 21-row action table
 * whose query key ("GET" session, any method) is present with a matching
 * value (POST-only rows are passed over for other methods, with a log line)
 * and returns its handler's result; no row: 400 "status=fail\r\n", -1. */
int32_t cgih_maintenance(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, int32_t level);

/* ---- actions of this module (rows 1, 2/8, 4, 5/6, 12) ---- */

/* 200 "reboot=<value>\r\nstatus=success\r\n", system log "Reboot Device",
 * then main_reboot(..., "Reboot CGI"). -1. */
int32_t maintenance_reboot(connection_data *connection, parser_data *request, const char *client_ip,
			   const char *path, int32_t keep_alive, int32_t level);
/* Uploads /tmp/upload.crt and installs it as /www/httpskey.crt (with its
 * link) when it matches the HTTPS key and is valid now; 200 or 400 with
 * "configure.import=https_cert". -1. */
int32_t maintenance_upload_https_cert(connection_data *connection, parser_data *request,
				      const char *client_ip, const char *path, int32_t keep_alive,
				      int32_t level);
/* Plain firmware archive (multipart): 200 "time=250" and the update script
 * starts; else 400 "update=application" and the servers are resumed. -1. */
int32_t maintenance_update(connection_data *connection, parser_data *request, const char *client_ip,
			   const char *path, int32_t keep_alive, int32_t level);
/* Firmware archive sealed in the secure container (multipart): as
 * maintenance_update once the seal is opened; a seal that does not open
 * gives 400 and starts nothing. -1. */
int32_t maintenance_update_encrypt(connection_data *connection, parser_data *request,
				   const char *client_ip, const char *path, int32_t keep_alive,
				   int32_t level);
/* Raw firmware body of an ONVIF client: 200 with no body and the script
 * starts; 500 (request or upload) or 415 (archive) with no body, then the
 * device reboots ("Reboot by firmware upgrade fail."). -1. */
int32_t maintenance_onvif_update(connection_data *connection, parser_data *request,
				 const char *client_ip, const char *path, int32_t keep_alive,
				 int32_t level);

/* ---- upload preparation (shared by every upload action) ---- */

enum maintenance_upload_kind {
	/* multipart body; free memory with the 40 MiB margin; logs memory */
	MAINT_UPLOAD_MULTIPART = 0,
	/* raw body (no boundary), otherwise as MULTIPART */
	MAINT_UPLOAD_RAW = 1,
	/* multipart certificate: no margin, Content-Length as converted, no
	   memory log */
	MAINT_UPLOAD_CERT = 2,
};

/* Receives the request body into target: reads "Content-Type" and
 * "Content-Length" ("HEADER" session; both needed), the boundary for the
 * multipart kinds, removes remove_path first when given (firmware and
 * configuration actions pass MAINT_UPLOAD_FILE, plug-ins their package
 * file), works out the free memory and calls upload_file or
 * onvif_upload_file. The size is checked against free memory before
 * anything is written. 0 when the file is there; -1 otherwise. */
int32_t maintenance_prepare_upload(connection_data *connection, parser_data *request,
				   const char *target, const char *remove_path, int32_t kind);

/* Free memory for an upload in bytes: (MemFree + Buffers) * 1024, less the
 * 40 MiB margin when with_margin is 1 (0 below the margin); 0 when the
 * statistics cannot be read. */
uint64_t maintenance_upload_free_memory(int32_t with_margin);
/* Writes "--" and the boundary value of a Content-Type header to out (size
 * bytes): 0, or -1 without "boundary=", with an empty value or one longer
 * than MAINT_BOUNDARY_MAX. */
int32_t maintenance_get_boundary(const char *content_type, char *out, size_t size);
/* Content-Length as an unsigned number in the base its prefix gives
 * (decimal, 0x hexadecimal, leading-0 octal); 0 (length not known) when the
 * text is no number or overflows. */
uint64_t maintenance_parse_content_length(const char *text);

/* ---- firmware ---- */

/* Extracts the update script (MAINT_UPDATE_SCRIPT_NAME) of the tar archive
 * into /tmp, after checking that the member is a regular file whose name
 * stays in /tmp; owner 0:0, mode 0755. 0, or -1 (member missing or refused,
 * chown/chmod failed). */
int32_t upgrade_firmware_begin(const char *archive);
/* Kills running tar processes (signal 9) and starts MAINT_UPDATE_SCRIPT in
 * the background; returns at once. */
void upgrade_firmware();

/* ---- archives (tar, run with an argument vector) ---- */

/* Checks the members of the tar archive (any compression tar detects) that
 * an extraction would write: without member every member must be a regular
 * file or a directory; with member each entry of that name must be a
 * regular file and one must exist. Names must be relative and without a
 * ".." component. 0, or -1 (refused, unreadable archive, member missing). */
int32_t maintenance_archive_check(const char *archive, const char *member);
/* maintenance_archive_check, then extracts into directory (all members, or
 * only member when given) without restoring owners; 0 or -1. */
int32_t maintenance_archive_extract(const char *archive, const char *directory,
				    const char *member);

/* ---- command runners ---- */

/* Runs a fixed command text through the shell, output into buffer (size
 * bytes, always terminated): the exit status 0..255; -1 for a missing
 * command, buffer or size, a failed start or wait, or a command killed by a
 * signal. Only for command texts that contain no outside input. */
int32_t my_system(const char *command, char *buffer, int32_t size);
/* As my_system, but runs argv[0] (looked up in PATH) with the argument
 * vector argv (ending with nullptr), no shell: for commands that carry file
 * names or other outside values. buffer may be nullptr / size 0: the output
 * is discarded. */
int32_t my_system_argv(const char *const argv[], char *buffer, int32_t size);

/* ---- test hooks ---- */

/* Replaces the meminfo file behind maintenance_upload_free_memory (nullptr:
 * /proc/meminfo). */
void maintenance_test_set_meminfo(const char *path);

#endif
