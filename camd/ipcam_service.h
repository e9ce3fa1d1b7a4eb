/*
 * ipcam_service.h - the service core of camd: the process-wide service
 * context, start-up and shut-down of every service, the worker's periodic
 * check, the reboot routine, the signal handlers, the service job queue and
 * the queued system-log insertion.
 *
 * Process model (camd/main.cpp): a supervisor watches one worker; the worker
 * runs service_main_init, the one-second main loop and service_main_close.
 * The three flags of service_exit_flags live in one anonymous shared page
 * mapped before the first fork.
 */
#ifndef CAMD_IPCAM_SERVICE_H
#define CAMD_IPCAM_SERVICE_H

#include <atomic>
#include <cstdint>

#include "camd/handler_slot.h"
#include "cgi_tavik/cgi_service.h" /* SERVICE_MONITOR_FILE */

struct nvram_client;
struct nvram_node_cache;
struct thread_pool;
struct job_queue;
struct ini_parser;
struct http_handler;
struct rtsp_handler;
struct multicast_handler;

#define SERVICE_LOGDB_MAX_RECORDS 3500
/* Rows of it kept for failed logins at most. */
#define SERVICE_LOGDB_LOGIN_SHARE (SERVICE_LOGDB_MAX_RECORDS / 10)
#define SERVICE_POOL_WORKERS 7
#define SERVICE_JOBQ_MAX_JOBS 5
#define SERVICE_REBOOT_SCRIPT "/tmp/reboot.sh"
#define SERVICE_PUSH_UPDATE_FILE "/tmp/update_push_server"
/* Environment variable that turns a camd process into the reboot helper
 * started by the crash handler (its value is the reason). */
#define SERVICE_REBOOT_HELPER_ENV "CAMD_REBOOT_REASON"

/* The flags shared by the first process, the supervisor and the workers.
 * Whole 32-bit values, only ever set to 1 after the initial clear. */
struct service_exit_flags {
	int32_t flag[3]; /* [0] exit request, [1] worker started, [2] "Power On" logged */
};

/* Service job types. */
enum {
	SERVICE_JOB_RESTART_HTTP = 1,
	SERVICE_JOB_RELOAD_ACCOUNTS = 2,
	SERVICE_JOB_DDNS_TICK = 3,
	SERVICE_JOB_LINK_CHECK = 4,
	SERVICE_JOB_PAUSE_SERVICES = 5,
	SERVICE_JOB_NETWORK_RESTART = 6,
	SERVICE_JOB_DISCOVERY_HELLO = 7,
	SERVICE_JOB_HANDLER_WATCHDOG = 8,
};

/* The one process-wide record of camd. Handler fields are slots that readers
 * hold references from (handler_slot.h); times are monotonic seconds. */
struct service_context {
	service_exit_flags *exit_flags = nullptr;
	handler_slot<http_handler> http;
	handler_slot<rtsp_handler> rtsp;
	multicast_handler *multicast = nullptr;
	thread_pool *pool = nullptr;
	nvram_node_cache *accounts[10][3] = {};
	void *stream_profile = nullptr;
	nvram_client *nvram = nullptr;
	std::atomic<job_queue *> jobq{nullptr};
	int32_t model_type = 0;
	int32_t web_logo = 0;
	ini_parser *model_defaults = nullptr;
	std::atomic<int64_t> last_ddns_time{0};
	std::atomic<int64_t> last_push_time{0};
	std::atomic<int64_t> last_resume_time{0};
	std::atomic<int32_t> pppoe_ready{1};
	int32_t tuning_mode = 0;
	volatile int32_t worker_pid = 0;
};

/* ---- context ---- */

service_context *service_get_context();
int32_t service_get_model_type();
int32_t service_get_web_logo();
/* The exit request; 1 when the flag page does not exist. */
int32_t service_get_exit_flag();
/* 1 once service_main_init has finished. */
int32_t service_all_services_started();
/* The key from the model defaults ("web_log_<WEB_LOGO>", then "common"), or nullptr. */
const char *service_get_model_default(const char *key);
/* The digital-PTZ handle (none until the start-up video-setting task made one). */
struct hal_dptz_prop *service_get_dptz_handle();
int32_t service_nvram_copy_file(int32_t file_id, char *buffer, int32_t size);
int32_t service_nvram_request_path(const char *text);

/* ---- process model ---- */

/* Maps and clears the flag page: 0, or -1 after logging. */
int32_t service_map_exit_flags();
/* Sets the exit request (no effect without the page). Async-signal-safe. */
void service_set_exit_flag();
/* Installs the dispositions of supervisor and worker (ignore SIGPIPE and
 * SIGHUP, the terminate and crash handlers). */
void service_install_signals();
void main_signal_term(int sig);
void main_signal_illegal(int sig);

/* Starts every service in order; returns when all run; exits the process with
 * status 1 on a fatal failure. Worker main thread only. */
void service_main_init();
/* Stops every service in the reverse order of need. Worker main thread. */
void service_main_close();
/* Logs, sets the exit request and exits 0. */
[[noreturn]] void service_main_exit();
/* The worker after service_main_init: posts the periodic jobs, stores
 * boot_time, logs "Power On" once per program start, runs the main loop and
 * finally closes and exits 0. */
[[noreturn]] void service_worker_run();
/* One pass of the worker's periodic check. */
void service_main_periodic_check();
/* Opens the configuration client and reads the model; hands the core's
 * table to the CGIs first (service_attach_cgi). */
void service_main_init_nvram();
/* Hands the CGIs and network-service controllers the service core's table
 * (cgi_tavik/cgi_service.h). Needed by programs that set up the context
 * without service_main_init_nvram. */
void service_attach_cgi();
/* Attaches the tables the layers below camd reach upward through: the
 * chip's back ends (amba_backends_attach) and the service core's tables for
 * the OSD, the digital PTZ record, the alarm presets and the white balance.
 * The first start-up row; programs that start pieces of the service
 * without service_main_init call it themselves. */
void service_attach_tables();

/* ---- the services above camd (attached by the program) ---- */

/* ONVIF and discovery sit above camd_service and call it directly; the
 * service core reaches them only through this table, which the program
 * attaches before service_main_init (as it hands over the CGI sets). A
 * slot left nullptr, or no table, does nothing. */
struct service_onvif_ops {
	/* (Re)starts the services after a video-setting update. */
	void (*init)();
	/* Restarts them with the HTTP server. */
	void (*restart)();
	void (*close)();
	/* Sends the discovery hello. */
	void (*hello)();
	void (*set_enabled)(int32_t flag);
};
/* Attaches the program's table (nullptr detaches). Before start-up. */
void service_attach_onvif(const service_onvif_ops *ops);
/* The video centre's call after applying settings: the table's init. */
void service_onvif_init();

/* The discovery sockets (search/), started and closed at their place in the
 * start-up order. Attached as the ONVIF table; without it they stay shut. */
struct service_search_ops {
	void (*open)();
	void (*close)();
};
void service_attach_search(const service_search_ops *ops);

/* Records and starts a reboot of the device, then sets the exit request and
 * returns. Never fails. Not for signal handlers. */
void main_reboot(const char *caller, int32_t line, const char *reason);
/* The body of the reboot helper process (see SERVICE_REBOOT_HELPER_ENV). */
int service_reboot_helper(const char *reason);

/* ---- service jobs ---- */

/* Runs one job; -9999 for every type. Job-queue thread. */
int32_t service_job_handler_callback(int32_t type, int64_t param1, int64_t param2, void *user);
/* Posters: -1 without the job queue, else the job queue's result. */
int32_t service_post_restart_http_now(int32_t wait);
int32_t service_post_restart_http_job(int32_t delay_ms);
int32_t service_post_reload_accounts_job();
int32_t service_post_pause_services_job(int32_t wait);
int32_t service_post_network_restart_job(int32_t delay_ms);
int32_t service_post_discovery_hello_job(int32_t delay_ms);
void service_main_init_http();
void service_main_close_http();
void service_main_init_rtsp();
void service_main_close_rtsp();
/* The multicast handler (created initialising) and its shut-down. */
void service_main_init_multicast();
void service_main_close_multicast();
void service_resume_paused_handlers();
void service_update_pppoe_flag();
void service_update_push_refresh_time();

/* Queues one system-log record on the service pool: 0, or -1 without pool. */
int32_t service_add_system_log(int32_t type, const char *ip, const char *user, const char *text,
			       const char *link);

/* ---- test hooks ---- */

/* How often each job type has run in this process. */
int64_t service_job_run_count(int32_t type);
/* Creates / destroys the pool and job queue alone (tests without the board). */
int32_t service_test_start_jobs();
void service_test_stop_jobs();

#endif
