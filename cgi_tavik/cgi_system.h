/*
 * cgi_system.h - the "system" CGI. It answers get=server with a short
 * summary of the device, works on the system log (wipe it, fetch it as a
 * SQLite file, page through it as JSON, fill it with test rows), serves the
 * generic GET for file 2 and runs the setters: web login notices, device
 * options, clock and NTP, holidays, OSD windows and accounts.
 *
 * Every log action, the query included, wants an operator or better.
 * Accounts, groups and the login policy, and the switch for unsealed
 * firmware, belong to the administrator. With no account in the store at
 * all only the summary and the creation of a first administrator answer.
 *
 * Stateless; called on HTTP workers holding lock group 2.
 */
#ifndef CGI_TAVIK_CGI_SYSTEM_H
#define CGI_TAVIK_CGI_SYSTEM_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"

/* Where the time-zone files live and the zone table that names the zones
 * that may be chosen. */
#define SYSTEM_ZONEINFO_DIR "/usr/share/zoneinfo"
#define SYSTEM_ZONE_TABLE "/usr/share/zoneinfo/tzdata.zi"
#define SYSTEM_LOCALTIME "/etc/localtime"
#define SYSTEM_TZ_FILE "/etc/TZ"

/* Rows of the system log query. */
#define SYSTEM_LOG_QUERY_DEFAULT 100
#define SYSTEM_LOG_QUERY_MIN 10
#define SYSTEM_LOG_QUERY_MAX 3000
/* Most records one log.testing request may add. */
#define SYSTEM_LOG_TESTING_MAX 100
/* Administrator setting (file 2, default "0"): "1" lets the unsealed (plain
 * tar and raw) firmware forms be installed. */
#define SYSTEM_PLAIN_UPGRADE_KEY "device.plain_upgrade"

/* ---- handler ---- */

/* The "system" CGI handler (cgi_handler contract); always answers itself:
 * -1. */
int32_t cgih_system(connection_data *connection, parser_data *request, const char *client_ip,
		    const char *path, int32_t keep_alive, int32_t level);

/* ---- setters (cgih_setter contract) ---- */

/* Login notices (user.check, user.logout, user.timeout "0"/"1"): 1 when one
 * was logged, else 0. */
int32_t system_user_check(connection_data *connection, parser_data *request, const char *client_ip,
			  const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* Device keys: 1 when something was stored, 0 when not, -1 on a store
 * failure. */
int32_t system_set_device(connection_data *connection, parser_data *request, const char *client_ip,
			  const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* NTP, time zone (only names of the zone table) and manual time: 1 done, 0
 * no time key, -1 refused or failed. */
int32_t system_set_time(connection_data *connection, parser_data *request, const char *client_ip,
			const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* The 12 holidays and the holiday switch: 1 done, 0 none given, -1 refused. */
int32_t system_set_time_holiday(connection_data *connection, parser_data *request,
				const char *client_ip, const char *path, int32_t keep_alive,
				char *output, int32_t output_size);
/* OSD windows (the path "/apply.cgi" selects CAM_OSD / TIMER_OSD): 1 stored
 * and applied, 0 nothing given, -1 refused or not applied (the previous
 * values are restored). */
int32_t system_set_osd(connection_data *connection, parser_data *request, const char *client_ip,
		       const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* User accounts and login policy: 0, or -1 for a refused value or a store
 * failure. */
int32_t system_set_user(connection_data *connection, parser_data *request, const char *client_ip,
			const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* The only setter while no account exists: takes account, password and
 * group keys alone, every given group must be 1 with its account named, and
 * then stores them as system_set_user does. 0 when no group-1 account is
 * asked for, -1 refused. */
int32_t system_set_first_account(connection_data *connection, parser_data *request, const char *client_ip,
				 const char *path, int32_t keep_alive, char *output, int32_t output_size);

/* Applies a new time zone and a clock setting, for the web's time setter
 * and ONVIF alike. zone (nullptr: none), a name system_is_valid_timezone
 * accepted: /etc/localtime links to its file, the process's TZ names it
 * and /etc/TZ holds ":zone". clock (nullptr: none), seconds since
 * the epoch: the clock is set and the clock script stopped; manual_text
 * names it in the log. 0, or -1 when the link or the clock failed (the
 * rest is done all the same). */
int32_t system_apply_time(const char *zone, const int64_t *clock, const char *manual_text);

/* ---- checks (exposed for tests and fuzzing) ---- */

/* 1 when name is a zone of the zone table and its file is readable. */
int32_t system_is_valid_timezone(const char *name);
/* Parses a log-query time bound "YYYYMMDDhhmmss" (or "YYMMDDhhmmss", years
 * 2000..2099) as local time into *seconds: 0, or -1 when it is no such
 * time. */
int32_t system_parse_log_time(const char *text, int64_t *seconds);
/* Parses time.manual "YYYYMMDDhhmmss" (fields range-checked) as local time
 * into *seconds: 0, or -1. */
int32_t system_parse_manual_time(const char *text, int64_t *seconds);

/* ---- test hooks ---- */

/* Replaces the zone directory, zone table, /etc/localtime and /etc/TZ
 * (nullptr: the default of each). */
void system_test_set_paths(const char *zoneinfo_dir, const char *zone_table, const char *localtime,
			   const char *tz_file);

#endif
