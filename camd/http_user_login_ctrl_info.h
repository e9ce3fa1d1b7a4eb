/*
 * http_user_login_ctrl_info.h - who may log in: account lookup for the HTTP
 * and RTSP servers, the web login settings, and brute-force lock-out.
 *
 * The accounts are ten numbered groups of keys, "user.account%d" (an empty
 * name marks an unused slot), "user.password%d" and "user.group%d" (group 1
 * is the administrator, a value <= 0 is treated as 3). They are looked up
 * afresh each time via the service context's node caches, so an edit takes
 * effect on the next request.
 *
 * Lock-out (switched on by "user.login_strength" = 1): an account may fail
 * "user.try_times" times; one more failure soon enough after the last
 * ("user.try_within_time") shuts it for "user.block_time" minutes, and for
 * that long its real password gets a 401 as well. The same gate serves the
 * web server, port 554 and the tunnel; records are kept in RAM only.
 *
 * Threads: server workers call the lookups, the policy and the reject hooks
 * concurrently. One mutex guards the record table, and the policy keeps it
 * for its whole decision so two tries cannot race past the limit.
 */
#ifndef CAMD_HTTP_USER_LOGIN_CTRL_INFO_H
#define CAMD_HTTP_USER_LOGIN_CTRL_INFO_H

#include <cstdint>

#include "component/core/accounts.h"

/* One user's lock-out record. */
struct http_user_login_ctrl_info {
	char key[64];
	char user[32];
	char ip[20];           /* address of the attempt that created or replaced it */
	int32_t fail_count;
	int64_t last_request;  /* monotonic µs */
	int64_t lock_until;    /* monotonic µs */
	int32_t lock_status;   /* 0 open, 1 locked */
	char credential[65];   /* key of the last counted failure's credentials */
};

/* The lock-out numbers of the policy (the HTTP handler's fields). */
struct http_login_policy {
	int32_t try_times;
	int32_t block_time;      /* minutes */
	int32_t try_within_time; /* minutes */
};

/* The CGI sets the web interface switches between (the CGI name lists). */
struct service_cgi_sets {
	void (*register_full)();
	void (*register_limited)();
	void (*unregister_all)();
};

/* ---- accounts ---- */

/* Credential source for both servers' authentication. On a match: 0, the
 * stored password in password (truncated to `size`) and the group in
 * *group (<= 0 reported as 3). -1 when no account matches, or on a null/empty
 * user, a null output or size <= 0. */
int32_t service_get_account_info(const char *user, int32_t *group, char *password, int32_t size);
/* 0 if user/password are valid administrator credentials, else -1. */
int32_t service_verify_admin_account(const char *user, const char *password);

/* ---- login rules ---- */

/* Applies the login settings to the HTTP handler and registers the full or
 * the limited CGI set (full: some account exists and "factory.allow.ie" is
 * not 0). Service job thread or start-up. */
void service_load_http_user_settings();
/* The CGI sets to register; until the CGI name lists are set, a minimal set
 * stands in. Call before the HTTP server starts. */
void service_set_cgi_sets(const service_cgi_sets *sets);

/* ---- lock-out policy and reject hooks ---- */

/* Lock-out gate shared by the web server, port 554 and the tunnel. Result 0
 * means "locked: refuse"; -1 lets the request go on, which is also the
 * answer whenever the gate does not apply: lock-out switched off or a
 * name with no account. A loopback peer is gated like any (HTTPS clients
 * come with their own address, see HTTP_PROXY_PORT). The page's two poll URLs (matched
 * exactly) are gated like every request, except that a right password
 * there does not clear earlier failures. The reply buffer gets
 * "Login_Fail:%d/%d/%d" (kept for the log; the servers never show it). */
int32_t service_http_user_login_ctrl_callback(const char *user, const char *ip, int32_t succeeded,
					      char *reply, int32_t size, const char *request,
					      const char *credential);
/* The same with explicit numbers and time (tests and the hook above). A
 * failure within 250 ms of the last counted one is not counted only when it
 * carries the very same credentials (equal non-empty keys): a browser's
 * parallel requests count once, every new guess counts. */
int32_t http_user_login_ctrl_check(const http_login_policy &policy, const char *user,
				   const char *ip, int32_t succeeded, char *reply, int32_t size,
				   const char *request, int64_t now_us, const char *credential = nullptr);
/* Queue a system-log row (type 3) "HTTP User Reject" / "RTSP User Reject"
 * when user and ip are non-empty. Failures are aggregated per address and
 * kind over LOGIN_REJECT_INTERVAL seconds: the first of an interval is
 * logged at once, the rest as one row with their count when the interval
 * ends, so that a flood of guesses cannot push other records out. */
#define LOGIN_REJECT_INTERVAL 60
/* Addresses aggregated one by one per interval; further ones share a row. */
#define LOGIN_REJECT_ADDRESSES 32
/* An SQL LIKE pattern matching the text of every row above (both kinds, with
 * or without a count), for the log's share of failed logins. */
#define LOGIN_REJECT_LOG_PATTERN "% User Reject%"
void service_http_user_reject_callback(const char *user, const char *ip);
void service_rtsp_user_reject_callback(const char *user, const char *ip);
/* Delete / clear the user's record when some account exists. */
void service_delete_user_login_info(const char *user);
void service_reset_user_login_info(const char *user);

/* ---- the table ---- */

/* Creates the table once. */
void ht_user_login_ctrl_info_init();
/* The user's record or none; takes the table's mutex when lock is set (the
 * pointer stays valid until the record is deleted). */
http_user_login_ctrl_info *http_user_login_ctrl_info_find(const char *key, int32_t lock);
/* Adds a record or replaces an existing one's data: 0, -1 without table or key. */
int32_t http_user_login_ctrl_info_add(const char *key, const http_user_login_ctrl_info *record,
				      int32_t lock);
void http_user_login_ctrl_info_reset(const char *key, int32_t lock);
void http_user_login_ctrl_info_delete(const char *key, int32_t lock);
/* Logs every record at DEBUG. */
void http_user_login_ctrl_info_print();
/* Frees every record and the table. */
void http_user_login_ctrl_info_destroy();

/* The password strength rules (user_check_login_strength,
 * user_password_class_check) live with the accounts. */

/* ---- test hooks ---- */

/* Writes the rows of every aggregation interval as if it had ended. */
void service_flush_user_rejects();
/* Replaces the account lookup (none: the configuration store's). */
void service_test_set_account_lookup(int32_t (*lookup)(const char *user, int32_t *group,
							char *password, int32_t size));

#endif
