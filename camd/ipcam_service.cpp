/*
 * ipcam_service.cpp - the service core.
 *
 * Sections: context; signal-safe output; signals and the reboot helper;
 * reboot; start-up; shut-down; worker main loop; service jobs; handlers;
 * system-log queue; test hooks.
 */
#include "camd/ipcam_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "analysis/analysis.h"
#include "camd/day_night.h"
#include "camd/ipcam_image_quality.h"
#include "camd/device_action.h"
#include "camd/http_user_login_ctrl_info.h"
#include "analysis/analysis_audio.h"
#include "camd/ipcam_audio_center.h"
#include "camd/live_session_sender.h"
#include "camd/multicast_function.h"
#include "camd/ipcam_video_center.h"
#include "camd/server_gate.h"
#include "camd/recording.h"
#include "camd/sdcard_play.h"
#include "camd/service_event_action.h"
#include "camd/zf_lens.h"
#include "common_functions/camd_version.h"
#include "common_functions/common_function.h"
#include "common_functions/attached_table.h"
#include "common_functions/common_log.h"
#include "common_functions/ini_parser.h"
#include "common_functions/job_queue.h"
#include "common_functions/thread_pool.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/hal-ambarella/amba_backends.h"
#include "component/hal-ambarella/amba_tampering.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/hal-ambarella/tavik_awb.h"
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/image/hal_privacy_mask.h"
#include "component/events/metadata.h"
#include "component/media/connection_manager.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtp.h"
#include "component/media/protocol_rtsp.h"
#include "component/not_built.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/events/smart_event.h"
#include "component/events/speeddom_data_analysis.h"
#include "component/core/system_logdb.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"
#include "cgi_tavik/bonjour.h"
#include "cgi_tavik/cgi_control.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/ddns.h"
#include "cgi_tavik/https.h"
#include "cgi_tavik/ip_filter.h"
#include "cgi_tavik/snmp.h"
#include "cgi_tavik/upnp.h"

extern char **environ;

namespace {

/* The ONVIF services above camd, attached by the program. */
attached_table<service_onvif_ops> g_onvif;
attached_table<service_search_ops> g_search;

} // namespace

namespace {

service_context g_ctx;
/* The digital-PTZ handle made by the start-up video-setting task. */
hal_dptz_prop *g_dptz = nullptr;
std::atomic<int32_t> g_all_started{0};
std::atomic<int64_t> g_job_runs[9];

int32_t flag_get(int i)
{
	return g_ctx.exit_flags ? __atomic_load_n(&g_ctx.exit_flags->flag[i], __ATOMIC_SEQ_CST) : 0;
}

void flag_set(int i)
{
	if (g_ctx.exit_flags)
		__atomic_store_n(&g_ctx.exit_flags->flag[i], 1, __ATOMIC_SEQ_CST);
}

int32_t nv_int(const char *key)
{
	return g_ctx.nvram ? nvramc_get_int_by_key(g_ctx.nvram, key) : -1;
}

bool any_audio_feature()
{
	for (const char *k : {"FEATURE_AUDIO_IN", "FEATURE_AUDIO_MIC_IN", "FEATURE_AUDIO_LINE_IN", "FEATURE_AUDIO_OUT"})
		if (nv_int(k) > 0)
			return true;
	return false;
}

[[noreturn]] void fatal_exit(const char *text)
{
	CAMD_LOG(CLOG_FATAL, "%s\n", text);
	flag_set(0);
	exit(1);
}

/* ---- signal-safe output: a fixed buffer and write(2), no stdio, no heap ---- */

struct safe_text {
	char buf[512];
	size_t len = 0;
	void add(const char *s)
	{
		while (s && *s && len < sizeof buf - 1)
			buf[len++] = *s++;
		buf[len] = 0;
	}
	void add(long long v)
	{
		char tmp[24];
		int n = 0;
		bool neg = v < 0;
		unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
		do {
			tmp[n++] = static_cast<char>('0' + u % 10);
			u /= 10;
		} while (u);
		if (neg)
			tmp[n++] = '-';
		while (n && len < sizeof buf - 1)
			buf[len++] = tmp[--n];
		buf[len] = 0;
	}
	void out() const
	{
		ssize_t r = write(STDOUT_FILENO, buf, len);
		(void)r;
	}
};

const char *signal_text(int sig)
{
	switch (sig) {
	case SIGTERM: return "Terminated";
	case SIGINT: return "Interrupt";
	case SIGQUIT: return "Quit";
	case SIGSEGV: return "Segmentation fault";
	case SIGILL: return "Illegal instruction";
	case SIGFPE: return "Floating point exception";
	case SIGBUS: return "Bus error";
	default: return "Unknown signal";
	}
}

/* The reboot helper's environment, built before any signal can come: the
 * process environment plus the reason variable, whose text the crash
 * handler fills in place. */
char g_reason_var[320];
char *g_helper_env[256];
char g_self_exe[512];
volatile sig_atomic_t g_helper_started = 0;

void prepare_reboot_helper()
{
	size_t n = 0;
	for (char **e = environ; e && *e && n < 254; e++)
		if (strncmp(*e, SERVICE_REBOOT_HELPER_ENV "=", sizeof SERVICE_REBOOT_HELPER_ENV) != 0)
			g_helper_env[n++] = *e;
	g_helper_env[n++] = g_reason_var;
	g_helper_env[n] = nullptr;
	ssize_t r = readlink("/proc/self/exe", g_self_exe, sizeof g_self_exe - 1);
	g_self_exe[r > 0 ? r : 0] = 0;
}

/* Starts the reboot helper: fork and exec only (async-signal-safe). */
void start_reboot_helper(const char *reason)
{
	safe_text v;
	v.add(SERVICE_REBOOT_HELPER_ENV "=");
	v.add(reason);
	memcpy(g_reason_var, v.buf, v.len + 1 < sizeof g_reason_var ? v.len + 1 : sizeof g_reason_var);
	g_reason_var[sizeof g_reason_var - 1] = 0;
	pid_t pid = fork();
	if (pid == 0) {
		char arg0[] = "camd";
		char *argv[] = {arg0, nullptr};
		execve(g_self_exe, argv, g_helper_env);
		_exit(127);
	}
}

/* ---- handlers ---- */

/* What job 1 and shut-down do with a handler until the servers exist. */

/* ---- system-log queue ---- */

struct system_log_job {
	int64_t time;
	int32_t type;
	char ip[256];
	char user[64];
	char text[1024];
	char link[64];
};

void copy_field(char *dst, size_t size, const char *src)
{
	snprintf(dst, size, "%s", src ? src : "");
}

void system_log_task(void *arg)
{
	auto *job = static_cast<system_log_job *>(arg);
	sysdb_insert_log_with_time(job->time, job->type, job->ip, job->user, job->text, job->link);
	delete job;
}

void push_refresh_task(void *) { device_push_refresh(); }

/* A DDNS server that does not answer holds its caller for up to a minute:
 * the checks run on the pool, never on the one-second loop. */
void ddns_check_task(void *force) { ddns_check_update(force ? 1 : 0); }


/* The local time as text into buf. */
void local_time(const char *format, char *buf, size_t size)
{
	time_t now = time(nullptr);
	tm t{};
	localtime_r(&now, &t);
	if (strftime(buf, size, format, &t) == 0 && size)
		buf[0] = 0;
}

void run_command(const char *command)
{
	int r = system(command);
	(void)r;
}

/* Writes the reboot script as a new file of ours (an old entry, maybe a
 * planted link, is removed first and never followed): 0 or -1. */
int32_t write_reboot_script()
{
	static const char script[] =
		"#!/bin/sh\necho '==== kernel message ====' >> /www/monitor.html\n"
		"/bin/dmesg | tail -100 >> /www/monitor.html\necho '==== kernel message ====' >> /www/monitor.html\n"
		"/bin/sleep 0.5\necho '0' > /dev/watchdog\n/sbin/reboot\n";
	unlink(SERVICE_REBOOT_SCRIPT);
	int fd = open(SERVICE_REBOOT_SCRIPT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
	if (fd < 0)
		return -1;
	size_t len = sizeof script - 1;
	bool ok = write(fd, script, len) == static_cast<ssize_t>(len) && fchmod(fd, 0755) == 0;
	ok = close(fd) == 0 && ok;
	return ok ? 0 : -1;
}

} // namespace

/* ================================ context ================================ */

service_context *service_get_context() { return &g_ctx; }
int32_t service_get_model_type() { return g_ctx.model_type; }
int32_t service_get_web_logo() { return g_ctx.web_logo; }
int32_t service_get_exit_flag() { return g_ctx.exit_flags ? flag_get(0) : 1; }
int32_t service_all_services_started() { return g_all_started.load(); }

hal_dptz_prop *service_get_dptz_handle() { return g_dptz; }

const char *service_get_model_default(const char *key)
{
	if (!g_ctx.model_defaults || !key)
		return nullptr;
	static char section[128];
	static std::once_flag once;
	std::call_once(once, [] { snprintf(section, sizeof section, "web_log_%d", g_ctx.web_logo); });
	const char *v = inip_get_value(g_ctx.model_defaults, section, key, nullptr);
	return v ? v : inip_get_value(g_ctx.model_defaults, "common", key, nullptr);
}

int32_t service_nvram_copy_file(int32_t file_id, char *buffer, int32_t size)
{
	return nvramc_copy_file(g_ctx.nvram, file_id, buffer, size);
}

int32_t service_nvram_request_path(const char *text)
{
	return nvramc_send_path_request(g_ctx.nvram, text);
}

/* What the CGIs and network-service controllers reach of the core. */
namespace {

nvram_client *cgi_nvram() { return g_ctx.nvram; }
std::shared_ptr<http_handler> cgi_http() { return g_ctx.http.get(); }
std::shared_ptr<rtsp_handler> cgi_rtsp() { return g_ctx.rtsp.get(); }

int32_t cgi_multicast_play(int32_t stream, const char *ip, const char *user)
{
	return multicast_play(g_ctx.multicast, 0, stream, ip, user, MULTICAST_FLAG_VIDEO);
}

void cgi_multicast_stop(int32_t stream) { multicast_stop_stream(g_ctx.multicast, 0, stream); }

void cgi_push_refresh()
{
	service_update_push_refresh_time();
	device_push_refresh();
}

const cgi_service_ops g_cgi_ops = {
	.nvram = cgi_nvram,
	.add_system_log = service_add_system_log,
	.exit_requested = service_get_exit_flag,
	.reboot = main_reboot,
	.http = cgi_http,
	.rtsp = cgi_rtsp,
	.multicast_play = cgi_multicast_play,
	.multicast_stop = cgi_multicast_stop,
	.post_restart_http = service_post_restart_http_job,
	.post_reload_accounts = service_post_reload_accounts_job,
	.post_pause_services = service_post_pause_services_job,
	.post_network_restart = service_post_network_restart_job,
	.push_refresh = cgi_push_refresh,
	.push_reload = device_push_reload,
	.audio_level = analysis_audio_get_level,
	.update_audio = ipacenter_update_audio_setting_and_nvram,
	.shutter_list = img_quality_get_shutter_list,
	.awb_status_xml = tavik_awb_get_status_xml,
};

} // namespace

void service_attach_cgi() { cgi_service_attach(&g_cgi_ops); }

void service_attach_onvif(const service_onvif_ops *ops) { g_onvif.attach(ops); }
void service_onvif_init() { g_onvif.run(&service_onvif_ops::init); }
void service_attach_search(const service_search_ops *ops) { g_search.attach(ops); }

/* ================================ signals ================================ */

int32_t service_map_exit_flags()
{
	void *page = mmap(nullptr, sizeof(service_exit_flags), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED) {
		CAMD_LOG(CLOG_ERROR, "IPCam: Can't get share memory for exit flag!!\n");
		return -1;
	}
	g_ctx.exit_flags = static_cast<service_exit_flags *>(page);
	memset(page, 0, sizeof(service_exit_flags));
	prepare_reboot_helper();
	return 0;
}

void service_set_exit_flag() { flag_set(0); }

void service_install_signals()
{
	signal(SIGPIPE, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	struct sigaction sa{};
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sa.sa_handler = main_signal_term;
	for (int s : {SIGTERM, SIGINT, SIGQUIT})
		sigaction(s, &sa, nullptr);
	sa.sa_handler = main_signal_illegal;
	for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGBUS})
		sigaction(s, &sa, nullptr);
}

/* Only async-signal-safe calls: flags, kill, signal, write. */
void main_signal_term(int sig)
{
	int saved = errno;
	pid_t worker = g_ctx.worker_pid;
	if (worker > 0) {
		flag_set(0);
		kill(worker, SIGTERM);
	}
	signal(SIGTERM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	safe_text t;
	t.add("IPCam: Received terminate signal. child pid:");
	t.add(static_cast<long long>(worker));
	t.add(", sign:");
	t.add(static_cast<long long>(sig));
	t.add(", --");
	t.add(signal_text(sig));
	t.add("--, terminate:");
	t.add(static_cast<long long>(flag_get(0)));
	t.add("\n\n");
	t.out();
	errno = saved;
}

/* Only async-signal-safe calls: the reboot itself (configuration commit, log
 * records, script) is done by a fresh helper process, since this handler
 * may interrupt malloc, stdio or SQLite holding their locks. */
void main_signal_illegal(int sig)
{
	int saved = errno;
	flag_set(0);
	signal(SIGSEGV, SIG_DFL);
	signal(SIGILL, SIG_DFL);
	signal(SIGFPE, SIG_DFL);
	pid_t worker = g_ctx.worker_pid;
	safe_text t;
	t.add("IPCam: Received exception signal. child pid:");
	t.add(static_cast<long long>(worker));
	t.add(", pid:");
	t.add(static_cast<long long>(getpid()));
	t.add(", sign:");
	t.add(static_cast<long long>(sig));
	t.add(", --");
	t.add(signal_text(sig));
	t.add("--");
	safe_text line = t;
	line.add("\n\n");
	line.out();
	if (worker <= 0) {
		if (!g_helper_started) {
			g_helper_started = 1;
			start_reboot_helper(t.buf);
		} else {
			sleep(2);
		}
	} else {
		for (int i = 0; i < 6 && g_ctx.worker_pid == worker; i++) {
			if (i)
				sleep(1);
			kill(worker, SIGTERM);
		}
	}
	errno = saved;
}

/* ================================ reboot ================================ */

void main_reboot(const char *caller, int32_t line, const char *reason)
{
	caller = caller ? caller : "";
	reason = reason ? reason : "";
	if (g_ctx.nvram)
		nvramc_commit(g_ctx.nvram);
	char now[64];
	local_time("%m/%d %H:%M:%S", now, sizeof now);
	std::string entry = std::string("<br>") + now + " => [" + caller + "] [" + std::to_string(line) +
			    "] : Reboot by " + reason + "</br>\n";
	common_append_str_to_file(SERVICE_MONITOR_FILE, entry.c_str(), COMMON_LOG_FILE_CAP);
	/* The supervisor and the reboot helper have no database open: open it
	 * for this one record. */
	bool opened = false;
	if (!sysdb_is_open())
		opened = sysdb_init(SERVICE_LOGDB_MAX_RECORDS) == 0;
	std::string text = std::string("Reboot by ") + reason;
	sysdb_insert_log_with_time(time(nullptr), SYSDB_TYPE_SYSTEM, "", "", text.c_str(), "");
	if (opened)
		sysdb_close();
	if (write_reboot_script() == 0)
		run_command(SERVICE_REBOOT_SCRIPT " &");
	else
		run_command("/sbin/reboot &");
	CAMD_LOG(CLOG_FORCE, "IPCam: Reboot Device --> %s[%d],%s\n", caller, line, reason);
	flag_set(0);
}

int service_reboot_helper(const char *reason)
{
	setsid();
	sleep(2);
	g_ctx.nvram = nvramc_open();
	main_reboot("main_signal_illegal", __LINE__, reason);
	nvramc_close(g_ctx.nvram);
	g_ctx.nvram = nullptr;
	return 0;
}

/* ================================ start-up ================================ */

void service_main_init_nvram()
{
	service_attach_cgi();
	g_ctx.nvram = nvramc_open();
	if (!g_ctx.nvram)
		fatal_exit("IPCam: Can't open NVRAM service client, force termination program!!");
	int32_t model = nvramc_get_int_by_key(g_ctx.nvram, "MODEL_TYPE");
	int32_t logo = nvramc_get_int_by_key(g_ctx.nvram, "WEB_LOGO");
	g_ctx.model_type = model < 0 ? 0 : model;
	g_ctx.web_logo = logo < 0 ? 0 : logo;
	char path[128];
	snprintf(path, sizeof path, "/etc/ipcam/default_nvram/model.%d.conf", g_ctx.model_type);
	ini_parser *defaults = inip_init(path);
	if (defaults && inip_parser_file(defaults) == 0) {
		g_ctx.model_defaults = defaults;
	} else {
		inip_free(defaults);
		CAMD_LOG(CLOG_WARN, "ZARIZ: can't open NVRAM default setting file, file=%s\n", path);
	}
	static const char *const names[3] = {"user.account%d", "user.password%d", "user.group%d"};
	for (int i = 0; i < 10; i++)
		for (int j = 0; j < 3; j++) {
			char key[32];
			snprintf(key, sizeof key, names[j], i);
			g_ctx.accounts[i][j] = nvramc_get_node_cache(g_ctx.nvram, key);
		}
	nvramc_set_data_by_key(g_ctx.nvram, "VERSION", CAMD_VERSION, sizeof CAMD_VERSION, nullptr);
}

namespace {

/* ---- what the rows start ---- */

/* Failed logins get a tenth of the log: a flood of guesses turns over only
 * their own rows. */
int32_t init_logdb()
{
	if (sysdb_init(SERVICE_LOGDB_MAX_RECORDS) != 0)
		return -1;
	sysdb_set_share(SYSDB_TYPE_SYSTEM_ERROR, LOGIN_REJECT_LOG_PATTERN, SERVICE_LOGDB_LOGIN_SHARE);
	return 0;
}

/* Thread-pool creation is retried until it succeeds. */
int32_t init_pool()
{
	g_ctx.last_ddns_time = 0;
	g_ctx.last_push_time = 0;
	g_ctx.last_resume_time = 0;
	while (!(g_ctx.pool = tpool_create(SERVICE_POOL_WORKERS, SERVICE_POOL_WORKERS, "service_main")))
		usleep(100 * 1000);
	return 0;
}

void close_pool()
{
	if (thread_pool *p = g_ctx.pool) {
		g_ctx.pool = nullptr;
		tpool_destroy(p, 1);
	}
}

/* service_main_init_nvram ends the process itself when the store is gone. */
int32_t init_nvram()
{
	service_main_init_nvram();
	return 0;
}

void close_nvram()
{
	if (!g_ctx.nvram)
		return;
	for (auto &account : g_ctx.accounts)
		for (auto &node : account) {
			nvramc_free_node_cache(node);
			node = nullptr;
		}
	nvramc_commit(g_ctx.nvram);
	nvram_client *c = g_ctx.nvram;
	g_ctx.nvram = nullptr;
	nvramc_close(c);
	inip_free(g_ctx.model_defaults);
	g_ctx.model_defaults = nullptr;
}

int32_t init_smart_event()
{
	const char *hw_conf = service_get_model_default("hw_conf");
	if (sevent_init(g_ctx.nvram, hw_conf, service_add_default_smart_events, service_exec_event_action_callback,
			service_trigger_change_callback) != 0)
		return -1;
	matadata_init(g_ctx.nvram);
	daynight_init(g_ctx.nvram);
	daynight_reload_day_night_setting(1);
	return 0;
}

void close_smart_event()
{
	matadata_close();
	sevent_close();
}

/* The start-up video-setting task (service pool): waits for the servers
 * and the day/night state, applies the stored video setting (its finish
 * opens the servers), then starts what follows the video: OSD, privacy
 * masks, tampering, digital PTZ, recording and the user events. */
void service_main_update_video_setting_thread(void *)
{
	int64_t start = common_get_monotonic_us();
	for (int i = 0; i < 100 && !(g_ctx.http.exists() && g_ctx.rtsp.exists()); ++i) {
		CAMD_LOG(CLOG_DEBUG, "Service: Waitting http handler and rtsp handler");
		usleep(100 * 1000);
	}
	int32_t dn = emtrigger_get_status(15, 0);
	while (dn != 0 && dn != 1 && common_get_monotonic_us() - start < 10 * 1000000LL) {
		CAMD_LOG(CLOG_DEBUG, "Service: Waitting Day/Night mode: %d", dn);
		usleep(100 * 1000);
		dn = emtrigger_get_status(15, 0);
	}
	if (dn != 0 && dn != 1)
		daynight_set_day_night_mode(1, 0);
	video_setting setting{};
	ipvcenter_load_video_setting_from_nvram(&setting);
	const int32_t applied = ipvcenter_update_video_setting_and_nvram(&setting);
	/* Whatever the outcome, start-up no longer holds the servers: a
	 * failure reboots below, a refused stored setting left the defaults. */
	server_gate_release(SERVER_GATE_START_UP);
	/* A stop closes the video centre under the change, which then fails:
	 * that is no reason to reboot the device. */
	if (applied != 0 && service_get_exit_flag()) {
		CAMD_LOG(CLOG_INFO, "Service: video setting not applied, the service is closing");
		return;
	}
	if (applied == IPVCENTER_NOT_APPLIED) {
		CAMD_LOG(CLOG_FATAL, "Service: Update video setting fail, Reboot device after 10 seconds!!");
		sleep(10);
		if (service_get_exit_flag())
			return;
		main_reboot(__func__, __LINE__, "Reboot by Update video setting fail");
		return;
	}
	hal_osd_init(g_ctx.nvram);
	hal_osd_start_service(setting.sensors[0].orientation);
	halpm_set_sources(nv_int, [] { return avsetting_get_orientation(0); });
	halpm_init();
	halpm_start_service();
	avsetting_register_changing_callback(halpm_update_service_callback, nullptr, 1, 0);
	if (!g_ctx.tuning_mode) {
		amba_tampering_init();
		amba_tampering_start();
	}
	if (nv_int("FEATURE_SYS_DPTZ") > 0) {
		static const hal_dptz_config dptz_config = {
			.load_data = control_load_dptz_data,
			.save_preset_data = control_save_preset_data,
			.save_dptz_mode = control_save_dptz_mode,
		};
		hal_dptz_set_config(&dptz_config);
		g_dptz = hal_dptz_init();
	}
	if (nv_int("FEATURE_SYS_SD_CARD") > 0) {
		record_init();
		record_set_service_status(1, 1);
	}
	sevent_load_custom_event_from_nvramd(-1);
	eventm_set_hold(0);
}

int32_t init_video_center()
{
	if (g_ctx.tuning_mode)
		ipvcenter_set_tuning_mode();
	if (ipvcenter_init(g_ctx.nvram) != 0)
		return -1;
	tpool_add_task(g_ctx.pool, service_main_update_video_setting_thread, nullptr, 0);
	return 0;
}

/* The video centre goes with what its start-up task started on top of it. */
void close_video_center()
{
	if (nv_int("FEATURE_SYS_SD_CARD") > 0) {
		CAMD_LOG(CLOG_DEBUG, "IPCam: Closing Recording\n");
		record_close();
	}
	if (nv_int("FEATURE_SYS_DPTZ") > 0)
		hal_dptz_close(g_dptz);
	CAMD_LOG(CLOG_INFO, "IPCam: Closing Privacy Mask\n");
	halpm_close();
	CAMD_LOG(CLOG_INFO, "IPCam: Closing HAL OSD\n");
	hal_osd_close();
	amba_tampering_close();
	ipvcenter_close();
}

int32_t init_audio_center()
{
	ipacenter_start(g_ctx.nvram);
	return 0;
}

void close_audio_center()
{
	CAMD_LOG(CLOG_INFO, "IPCam: Closing audio center\n");
	ipacenter_close();
}

/* Tells the configuration daemon that start-up has got this far (its
 * answer is not used). */
int32_t notify_nvram()
{
	nvramc_send_empty_request(g_ctx.nvram);
	return 0;
}

int32_t init_analysis()
{
	analysis_init(g_ctx.nvram, g_ctx.tuning_mode);
	return 0;
}

int32_t init_lens()
{
	CAMD_LOG(CLOG_DEBUG, "IPCam: Starting Zoom-Focus Lens \n");
	zflens_init(g_ctx.nvram, g_ctx.pool);
	zflens_enable(-1);
	emdio_set_io_enable(1, 17, 0, zflens_get_lens_id(0) > 0 ? 1 : 0);
	return 0;
}

void close_lens()
{
	CAMD_LOG(CLOG_INFO, "\n\n\nIPCam: Closing Zoom-Focus Lens\n");
	zflens_deinit();
}

int32_t init_rs485()
{
	rs485_port_open(g_ctx.nvram);
	printf("features.rs485.support\n");
	return 0;
}

int32_t init_http()
{
	service_main_init_http();
	ht_user_login_ctrl_info_init();
	system_info_file_write();
	return 0;
}

void close_http()
{
	service_main_close_http();
	http_user_login_ctrl_info_destroy();
}

int32_t init_job_queue()
{
	g_ctx.jobq = jobq_create(SERVICE_JOBQ_MAX_JOBS, service_job_handler_callback, nullptr);
	return 0;
}

void close_job_queue()
{
	if (job_queue *q = g_ctx.jobq.exchange(nullptr))
		jobq_destroy(q);
}

int32_t reload_day_night_rules()
{
	daynight_reload_day_night_setting(0);
	return 0;
}

/* ---- per-model differences ---- */

/* What a model does differently at start-up; models not listed have no
 * differences. */
struct service_model {
	int32_t model;
	/* A code sent on serial line 1 before the common ones (1 s pause). */
	const char *uart1_first_code = nullptr;
};

constexpr service_model g_models[] = {
	{.model = 285, .uart1_first_code = "E1B630353752"},
	{.model = 288, .uart1_first_code = "E1B630353752"},
	{.model = 294, .uart1_first_code = "E1B630353752"},
};

const service_model *find_model(int32_t model)
{
	for (const service_model &m : g_models)
		if (m.model == model)
			return &m;
	return nullptr;
}

/* The model number as the store holds it now. */
int32_t send_model_serial_codes()
{
	const service_model *m = find_model(nv_int("MODEL_TYPE"));
	if (m && m->uart1_first_code) {
		std::string command = std::string("/usr/local/bin/uart_utl -u 1 -b 19200 --code ") + m->uart1_first_code;
		run_command(command.c_str());
		plat_settle(1000);
	}
	return 0;
}

/* What the speed-dome tracker reaches of the centre. */
const speeddom_ptz_ops g_tracker_ptz_ops = {
	.has_pan_tilt = ptzfc_has_pan_tilt,
	.is_auto_tracking_mode = ptzfc_is_auto_tracking_mode,
	.get_moving_info = ptzfc_get_moving_info,
	.get_home_position = ptzfc_get_home_position,
	.get_self_return_wait_time = ptzfc_get_self_return_wait_time,
	.set_automode_type = ptzfc_set_automode_type,
	.goto_preset_by_index = ptzfc_goto_preset_by_index,
	.center_on_point = ptzfc_center_on_point,
	.update_ptzf_osd = ptzfc_update_ptzf_osd,
};

/* ---- the tables the layers below read the service core and the layers
 * above them through (attached by the first start-up row) ---- */

/* The OSD's status letters. */
const hal_osd_status_ops g_osd_status_ops = {
	.dptz_patrol_status = control_get_dptz_patrol_status,
	.record_status = record_get_osd_status,
	.ptz_osd_trigger = ptzfc_get_osd_trigger_status,
	.lens_id = zflens_get_lens_id,
	.zoom_moving = zflens_get_zoom_moving_status,
	.af_running = zflens_get_af_running_status,
};

/* The digital PTZ record the OSD and the PTZ centre follow. */
const hal_dptz_owner_ops g_dptz_owner_ops = {
	.service_handle = service_get_dptz_handle,
};

/* A stored preset's position for the alarm presets. */
int32_t alarm_preset_position(int32_t index, int32_t *pan, int32_t *tilt)
{
	const ptzfc_preset *preset = ptzfc_get_preset_info(index);
	if (!preset)
		return -1;
	*pan = preset->pan;
	*tilt = preset->tilt;
	return 0;
}

/* What the digital-I/O engine and the smart events reach of the centre. */
const emdio_ptz_ops g_alarm_ptz_ops = {
	.preset_position = alarm_preset_position,
	.get_pan_tilt_minimum = ptzfc_get_pan_tilt_minimum,
	.pan_tilt_zoom_focus_moving = ptzfc_pan_tilt_zoom_focus_moving,
	.stop_ptzf_moving = ptzfc_stop_ptzf_moving,
	.goto_preset_by_index = ptzfc_goto_preset_by_index,
	.get_extio_input_status = ptzfc_get_extio_input_status,
	.set_extio_digital_output = ptzfc_set_extio_digital_output,
};

/* The white-balance loop's mode table follows day and night. */
const tavik_awb_daynight_ops g_awb_daynight_ops = {
	.is_day_mode = daynight_is_day_mode,
};

/* The gate reaches the servers published in the service context. */
void gate_pause_http() { http_pause(g_ctx.http.get().get()); }
void gate_resume_http() { http_resume(g_ctx.http.get().get()); }
int32_t gate_stage_http()
{
	std::shared_ptr<http_handler> http = g_ctx.http.get();
	return http ? http->stage_flag.load() : -1;
}
void gate_pause_rtsp() { rtsp_pause(g_ctx.rtsp.get().get()); }
void gate_resume_rtsp() { rtsp_resume(g_ctx.rtsp.get().get()); }
int32_t gate_stage_rtsp()
{
	std::shared_ptr<rtsp_handler> rtsp = g_ctx.rtsp.get();
	return rtsp ? rtsp->stage_flag.load() : -1;
}
void gate_pause_multicast() { multicast_pause(g_ctx.multicast); }
void gate_resume_multicast() { multicast_resume(g_ctx.multicast); }
int32_t gate_stage_multicast() { return g_ctx.multicast ? g_ctx.multicast->stage_flag.load() : -1; }

const server_gate_ops g_gate_ops[SERVER_GATE_KINDS] = {
	{.pause = gate_pause_http, .resume = gate_resume_http, .stage = gate_stage_http},
	{.pause = gate_pause_rtsp, .resume = gate_resume_rtsp, .stage = gate_stage_rtsp},
	{.pause = gate_pause_multicast, .resume = gate_resume_multicast, .stage = gate_stage_multicast},
};

int32_t attach_layer_tables()
{
	service_attach_tables();
	server_gate_attach(g_gate_ops);
	server_gate_reset();
	return 0;
}

/* The centre reads and writes settings through the store client and
 * reboots through the service core. */
int32_t init_ptz_centre()
{
	ptzfc_store store;
	store.get = [](const char *key) -> std::optional<std::string> {
		std::string value(NVRAM_VALUE_MAX + 1, '\0');
		if (nvramc_get_data_by_key(g_ctx.nvram, key, value.data(), static_cast<int32_t>(value.size()), nullptr,
					   nullptr) != 0)
			return std::nullopt;
		value.resize(strlen(value.c_str()));
		return value;
	};
	store.set = [](const char *key, const char *value) {
		return nvramc_set_data_by_key(g_ctx.nvram, key, value, static_cast<int32_t>(strlen(value)) + 1, nullptr);
	};
	store.commit = [] { return nvramc_commit(g_ctx.nvram); };
	store.model_default = [](const char *key) -> std::optional<std::string> {
		const char *v = service_get_model_default(key);
		return v ? std::optional<std::string>(v) : std::nullopt;
	};
	store.reboot = main_reboot;
	ptzfc_set_store(std::move(store));
	ptzfc_init();
	speeddom_attach_ptz(&g_tracker_ptz_ops);
	return 0;
}

int32_t start_ptz_service()
{
	ptzfc_start_service();
	return 0;
}

int32_t run_ptz_action()
{
	ptzfc_execute_tavik_nvram_action();
	return 0;
}

int32_t enable_onvif()
{
	g_onvif.run(&service_onvif_ops::set_enabled, 1);
	return 0;
}

void close_onvif() { g_onvif.run(&service_onvif_ops::close); }

void open_search() { g_search.run(&service_search_ops::open); }
void close_search() { g_search.run(&service_search_ops::close); }

/* The day/night module takes 1 for day (image.ircutday is an IR-cut
 * setting, not a mode). Forced: a switch that came while the start-up load
 * held back the video centre's callbacks changed the mode without moving
 * the IR-cut, the IR LEDs or the image settings, and an unforced call would
 * find the mode unchanged and leave them at their old values. */
int32_t apply_day_or_night()
{
	if (emtrigger_get_status(15, 0) == 1) {
		printf("Now is Day................\n");
		daynight_set_day_night_mode(1, 1);
	} else {
		printf("Now is Night................\n");
		daynight_set_day_night_mode(0, 1);
	}
	fflush(stdout);
	return 0;
}

int32_t restart_motion()
{
	analysis_motion_service_stop();
	analysis_motion_update();
	if (nv_int("alarm.motion") == 1)
		analysis_motion_service_start();
	return 0;
}

/* A module whose start cannot fail. */
template <void (*start)()>
int32_t always()
{
	start();
	return 0;
}

/* ---- the table ---- */

/* Capabilities a row may need (it starts only when all are there). */
enum : uint32_t {
	NEEDS_VIDEO = 1u << 0,     /* MODEL_TYPE > 0 */
	NEEDS_AUDIO = 1u << 1,     /* one of the audio features */
	NEEDS_NO_PTZ = 1u << 2,    /* FEATURE_SYS_PTZ is 0 */
	NEEDS_LENS = 1u << 3,      /* auto focus or PTZ, not in tuning mode */
	NEEDS_RS485 = 1u << 4,     /* features.rs485.support */
};

/* One outside tool that start-up runs, and the pause after it. */
struct tool_call {
	const char *command;
	int32_t pause_ms = 0;
};

/* One service: started in table order, stopped in the reverse order (only
 * when it was started). */
struct service_row {
	const char *name;
	const char *start_text = nullptr; /* DEBUG line before the start */
	const char *stop_text = nullptr;  /* line before the stop */
	int32_t stop_level = CLOG_INFO;
	uint32_t needs = 0;
	int32_t (*init)() = nullptr;      /* 0, or -1: fatal_text ends the process */
	void (*close)() = nullptr;
	const char *fatal_text = nullptr;
	std::span<const tool_call> tools = {}; /* run after init */
	int32_t pause_ms = 0;             /* after init and tools */
};

constexpr tool_call g_gpio_tools[] = {
	{.command = "/usr/local/bin/amba_debug -g 44 -d 0x01"},
	{.command = "/usr/local/bin/amba_debug -g 61 -d 0x01"},
	{.command = "/usr/local/bin/amba_debug -g 35 -d 0x01"},
	{.command = "/usr/local/bin/amba_debug -g 36 -d 0x01", .pause_ms = 3000},
};

constexpr tool_call g_serial_tools[] = {
	{.command = "/usr/local/bin/uart_utl -u 1 -b 19200 --code E120E201FF02", .pause_ms = 30},
	{.command = "/usr/local/bin/uart_utl -u 2 -b 19200 --code E120E201FF02", .pause_ms = 10000},
};

constexpr service_row g_rows[] = {
	{.name = "layer tables", .init = attach_layer_tables},
	{.name = "logdb", .start_text = "IPCam: initialize LogDB", .stop_text = "IPCam: Closing LogDB",
	 .stop_level = CLOG_DEBUG, .init = init_logdb, .close = sysdb_close,
	 .fatal_text = "ZARIZ: Can't initialize system log DB, force termination program!!"},
	{.name = "thread pool", .start_text = "IPCam: creating thread pool", .stop_text = "IPCam: Closing thread pool",
	 .init = init_pool, .close = close_pool},
	{.name = "nvram", .start_text = "IPCam: Starting NVRAM client", .stop_text = "IPCam: Closing NVRAM client",
	 .init = init_nvram, .close = close_nvram},
	{.name = "smart event", .start_text = "ZARiz: Starting Smart event", .stop_text = "IPCam: Closing Smart event",
	 .needs = NEEDS_VIDEO, .init = init_smart_event, .close = close_smart_event,
	 .fatal_text = "ZARIZ: Initialize Smart Event fail, force termination program!!"},
	{.name = "video center", .start_text = "IPCam: Starting video center", .stop_text = "IPCam: Closing video center",
	 .needs = NEEDS_VIDEO, .init = init_video_center, .close = close_video_center,
	 .fatal_text = "Service: Can't initialize video stream center, force termination program!!"},
	{.name = "audio center", .start_text = "IPCam: Starting audio center",
	 .stop_text = "IPCam: Closing analysis audio and Motion Detect", .needs = NEEDS_VIDEO | NEEDS_AUDIO,
	 .init = init_audio_center, .close = close_audio_center},
	{.name = "nvram notice", .init = notify_nvram},
	{.name = "early analysis", .needs = NEEDS_NO_PTZ, .init = init_analysis},
	{.name = "lens", .needs = NEEDS_LENS, .init = init_lens, .close = close_lens},
	{.name = "rs485", .needs = NEEDS_RS485, .init = init_rs485, .close = rs485_port_close},
	{.name = "search", .start_text = "IPCam: Starting search", .stop_text = "IPCam: Closing search",
	 .init = always<open_search>, .close = close_search},
	{.name = "http", .start_text = "IPCam: Starting HTTP protocol", .stop_text = "IPCam: Closing HTTP protocol",
	 .init = init_http, .close = close_http},
	{.name = "ip filter", .init = always<ipfilter_init>},
	{.name = "rtsp", .start_text = "IPCam: Starting RTSP protocol", .stop_text = "IPCam: Closing RTSP protocol",
	 .init = always<service_main_init_rtsp>, .close = service_main_close_rtsp},
	{.name = "multicast", .start_text = "IPCam: Starting Multicast", .stop_text = "IPCam: Closing MULTICAST protocol",
	 .init = always<service_main_init_multicast>, .close = service_main_close_multicast},
	{.name = "ddns", .start_text = "IPCam: Starting DDNS", .init = always<ddns_init>, .close = ddns_close},
	{.name = "upnp", .start_text = "IPCam: Starting UPnP Service", .init = always<upnp_init>, .close = upnp_close},
	{.name = "bonjour", .start_text = "IPCam: Starting Bonjour Service", .init = always<bonjour_init>,
	 .close = bonjour_close},
	{.name = "snmp", .start_text = "IPCam: Starting SNMP Service", .init = always<snmptrap_generate_video_mib>,
	 .close = snmp_close},
	{.name = "device action", .start_text = "IPCam: Starting device action", .stop_text = "IPCam: device action",
	 .stop_level = CLOG_DEBUG, .init = always<device_action_init>, .close = device_action_close},
	{.name = "job queue", .start_text = "IPCam: create job queue", .init = init_job_queue, .close = close_job_queue},
	{.name = "https", .init = always<service_https_init>},
	{.name = "day/night rules", .init = reload_day_night_rules},
	{.name = "gpio outputs", .tools = g_gpio_tools},
	{.name = "serial codes", .init = send_model_serial_codes, .tools = g_serial_tools},
	/* Closed before the services its jobs call into (video, masks, the
	 * pool): left running, a move under way at a restart used them after
	 * they had gone. */
	{.name = "ptz centre", .init = init_ptz_centre, .close = ptzfc_close, .pause_ms = 10000},
	{.name = "onvif", .init = enable_onvif, .close = close_onvif},
	{.name = "day or night", .init = apply_day_or_night},
	{.name = "ptz service", .init = start_ptz_service},
	{.name = "analysis", .init = init_analysis, .close = analysis_close, .pause_ms = 1000},
	{.name = "ptz action", .init = run_ptz_action},
	{.name = "motion", .init = restart_motion},
};

constexpr bool names_unique()
{
	for (size_t i = 0; i < std::size(g_rows); i++)
		for (size_t j = i + 1; j < std::size(g_rows); j++)
			if (std::string_view(g_rows[i].name) == g_rows[j].name)
				return false;
	return true;
}
static_assert(names_unique(), "two start-up rows share a name");

/* Which rows have started (the stop walk skips the others). */
bool g_row_started[std::size(g_rows)];

uint32_t capabilities()
{
	uint32_t caps = 0;
	if (g_ctx.model_type > 0)
		caps |= NEEDS_VIDEO;
	if (any_audio_feature())
		caps |= NEEDS_AUDIO;
	if (nv_int("FEATURE_SYS_PTZ") == 0)
		caps |= NEEDS_NO_PTZ;
	if (!g_ctx.tuning_mode && (nv_int("FEATURE_SYS_AUTO_FOCUS") > 0 || nv_int("FEATURE_SYS_PTZ") > 0))
		caps |= NEEDS_LENS;
	if (nv_int("features.rs485.support") > 0)
		caps |= NEEDS_RS485;
	return caps;
}

void start_row(size_t i)
{
	const service_row &row = g_rows[i];
	if (row.start_text)
		CAMD_LOG(CLOG_DEBUG, "%s\n", row.start_text);
	if (row.needs && (capabilities() & row.needs) != row.needs)
		return;
	if (row.init && row.init() != 0)
		fatal_exit(row.fatal_text ? row.fatal_text : row.name);
	g_row_started[i] = true;
	for (const tool_call &tool : row.tools) {
		run_command(tool.command);
		plat_settle(tool.pause_ms);
	}
	plat_settle(row.pause_ms);
}

void stop_row(size_t i)
{
	const service_row &row = g_rows[i];
	if (row.stop_text)
		CAMD_LOG(row.stop_level, "%s\n", row.stop_text);
	if (g_row_started[i] && row.close)
		row.close();
	g_row_started[i] = false;
}

} // namespace

void service_attach_tables()
{
	amba_backends_attach();
	hal_osd_attach_status(&g_osd_status_ops);
	hal_dptz_attach_owner(&g_dptz_owner_ops);
	emdio_attach_ptz(&g_alarm_ptz_ops);
	tavik_awb_attach_daynight(&g_awb_daynight_ops);
}

void service_main_init()
{
	CAMD_LOG(CLOG_INFO, "IPCam: Start all service..\n");
	for (size_t i = 0; i < std::size(g_rows); i++)
		start_row(i);
	g_all_started = 1;
	emdio_set_services_started(1);
	CAMD_LOG(CLOG_INFO, "IPCam: All services started already\n");
}

/* ================================ shut-down ================================ */

void service_main_close()
{
	CAMD_LOG(CLOG_INFO, "IPCam: closing all services...\n");
	flag_set(0);
	for (size_t i = std::size(g_rows); i-- > 0;)
		stop_row(i);
	CAMD_LOG(CLOG_INFO, "IPCam: Closed all service\n");
}

void service_main_exit()
{
	CAMD_LOG(CLOG_INFO, "IPCam: pid(%d) exits... \n", getpid());
	flag_set(0);
	exit(0);
}

/* ================================ main loop ================================ */

void service_main_periodic_check()
{
	if (!g_ctx.pool)
		return;
	int64_t now = common_get_monotonic_sec();
	if (g_ctx.pppoe_ready == 0) {
		char ip[32] = "";
		if (get_ip_by_interface("ppp0", ip) == 0 && strlen(ip) > 6) {
			g_ctx.last_ddns_time = now;
			g_ctx.last_push_time = 0;
			g_ctx.pppoe_ready = 1;
			tpool_add_task(g_ctx.pool, ddns_check_task, reinterpret_cast<void *>(1), 1);
		}
	}
	if (g_ctx.last_ddns_time == 0 || now - g_ctx.last_ddns_time > 28800) {
		g_ctx.last_ddns_time = now;
		tpool_add_task(g_ctx.pool, ddns_check_task, nullptr, 1);
	}
	int64_t period = device_push_get_period();
	int64_t last = g_ctx.last_push_time;
	if (last == 0 || now - last > period || common_is_file_exist(SERVICE_PUSH_UPDATE_FILE)) {
		unlink(SERVICE_PUSH_UPDATE_FILE);
		g_ctx.last_push_time = now;
		tpool_add_task(g_ctx.pool, push_refresh_task, nullptr, 1);
	}
}

void service_worker_run()
{
	if (g_ctx.model_type > 0) {
		for (int type : {SERVICE_JOB_DDNS_TICK, SERVICE_JOB_LINK_CHECK, SERVICE_JOB_HANDLER_WATCHDOG})
			jobq_add_job(g_ctx.jobq, 3, type, 0, 0, 0, 0);
	}
	char boot[96];
	local_time("%Y/%m/%d %H:%M:%S %a %Z", boot, sizeof boot);
	nvramc_set_data_by_key(g_ctx.nvram, "boot_time", boot, static_cast<int32_t>(strlen(boot) + 1), nullptr);
	if (flag_get(2) == 0) {
		sysdb_insert_log_with_time(time(nullptr), SYSDB_TYPE_SYSTEM, "", "", "Power On", "");
		flag_set(2);
	}
	/* Models without video open the servers at once; on the others the
	 * video centre does when it has applied the video setting. */
	if (g_ctx.model_type == 0)
		server_gate_release(SERVER_GATE_START_UP);
	service_update_pppoe_flag();
	for (;;) {
		for (int i = 0; i < 60; i++) {
			if (flag_get(0)) {
				nvramc_commit(g_ctx.nvram);
				CAMD_LOG(CLOG_FORCE, "IPCam: closing... exit_flag[0]=%d\n", flag_get(0));
				service_main_close();
				exit(0);
			}
			service_main_periodic_check();
			sleep(1);
		}
		common_drop_caches(3);
	}
}

/* ================================ service jobs ================================ */

namespace {

int32_t post(int32_t priority, int32_t type, int32_t wait)
{
	job_queue *q = g_ctx.jobq.load();
	return q ? jobq_add_job(q, priority, type, 0, 0, wait, 0) : -1;
}

int32_t post_delay(int64_t delay, int32_t priority, int32_t type)
{
	job_queue *q = g_ctx.jobq.load();
	return q ? jobq_add_delay_job(q, delay, priority, type, 0, 0, 0) : -1;
}

} // namespace

int32_t service_post_restart_http_now(int32_t wait) { return post(0, SERVICE_JOB_RESTART_HTTP, wait); }
int32_t service_post_restart_http_job(int32_t delay_ms) { return post_delay(delay_ms, 0, SERVICE_JOB_RESTART_HTTP); }
int32_t service_post_reload_accounts_job() { return post_delay(1000, 2, SERVICE_JOB_RELOAD_ACCOUNTS); }
int32_t service_post_pause_services_job(int32_t wait) { return post(0, SERVICE_JOB_PAUSE_SERVICES, wait); }
int32_t service_post_network_restart_job(int32_t delay_ms)
{
	return post_delay(delay_ms, 0, SERVICE_JOB_NETWORK_RESTART);
}
int32_t service_post_discovery_hello_job(int32_t delay_ms)
{
	return post_delay(delay_ms, 2, SERVICE_JOB_DISCOVERY_HELLO);
}

int32_t service_job_handler_callback(int32_t type, int64_t, int64_t, void *)
{
	if (type >= 1 && type <= 8)
		g_job_runs[type]++;
	switch (type) {
	case SERVICE_JOB_RESTART_HTTP:
		http_stop(g_ctx.http.get().get());
		CAMD_LOG(CLOG_INFO, "IPCam: restart HTTP service..\n");
		CAMD_LOG(CLOG_INFO, "IPCam: Closing HTTP protocol\n");
		service_main_close_http();
		g_onvif.run(&service_onvif_ops::restart);
		CAMD_LOG(CLOG_INFO, "IPCam: Closing RTSP protocol\n");
		service_main_close_rtsp();
		CAMD_LOG(CLOG_INFO, "IPCam: Init HTTP protocol\n");
		service_main_init_http();
		system_info_file_write();
		CAMD_LOG(CLOG_INFO, "IPCam: Init RTSP protocol\n");
		service_main_init_rtsp();
		service_https_restart();
		CAMD_LOG(CLOG_INFO, "IPCam: restart HTTP service..done\n");
		break;
	case SERVICE_JOB_RELOAD_ACCOUNTS:
		CAMD_LOG(CLOG_INFO, "IPCam: User account info updated already ...\n");
		service_load_http_user_settings();
		CAMD_LOG(CLOG_INFO, "IPCam: User account info updated already ... done\n");
		break;
	case SERVICE_JOB_DDNS_TICK:
		ddns_check_update(0);
		post_delay(1000, 3, SERVICE_JOB_DDNS_TICK);
		break;
	case SERVICE_JOB_LINK_CHECK:
		sevent_update_network_status();
		post_delay(1000, 3, SERVICE_JOB_LINK_CHECK);
		break;
	case SERVICE_JOB_PAUSE_SERVICES:
		CAMD_LOG(CLOG_INFO, "http_pause\n");
		http_pause(g_ctx.http.get().get());
		CAMD_LOG(CLOG_INFO, "rtsp_pause\n");
		if (std::shared_ptr<rtsp_handler> rtsp = g_ctx.rtsp.get())
			rtsp_pause(rtsp.get());
		if (common_is_file_exist("/tmp/core"))
			unlink("/tmp/core");
		if (nv_int("FEATURE_SYS_DPTZ") > 0)
			hal_dptz_stop_service(g_dptz, 0, 1);
		if (nv_int("FEATURE_SYS_SD_CARD") > 0) {
			CAMD_LOG(CLOG_INFO, "record_close\n");
			record_close();
			CAMD_LOG(CLOG_INFO, "record_close..done\n");
		}
		common_drop_caches(3);
		break;
	case SERVICE_JOB_NETWORK_RESTART: {
		char samba[16] = "";
		if (nv_int("FEATURE_SYS_SD_CARD") > 0 && g_ctx.nvram &&
		    nvramc_get_data_by_key(g_ctx.nvram, "samba.record", samba, sizeof samba, nullptr, nullptr) == 0 &&
		    strcmp(samba, "1") == 0) {
			record_set_recording_enable(1, 0);
			do_samba_umount();
			run_command("/etc/init.d/S46ipcam_network start");
			run_command("/etc/init.d/S49ipv6 start");
			record_reload_setting_from_nvram(1);
			int32_t err = 0;
			record_get_mount_status(1, &err, 1);
		} else {
			run_command("/etc/init.d/S46ipcam_network start");
			run_command("/etc/init.d/S49ipv6 start");
		}
		service_update_pppoe_flag();
		break;
	}
	case SERVICE_JOB_DISCOVERY_HELLO:
		g_onvif.run(&service_onvif_ops::hello);
		break;
	case SERVICE_JOB_HANDLER_WATCHDOG:
		service_resume_paused_handlers();
		post_delay(3000, 3, SERVICE_JOB_HANDLER_WATCHDOG);
		break;
	default:
		break;
	}
	return -9999;
}

/* Only a safety net: every server is opened through the gate, which
 * alone pauses and resumes them for start-up and video changes. */
void service_resume_paused_handlers() { server_gate_refresh(); }

void service_update_pppoe_flag()
{
	char mode[10] = "";
	if (g_ctx.nvram)
		nvramc_get_data_by_key(g_ctx.nvram, "ip.mode", mode, sizeof mode, nullptr, nullptr);
	g_ctx.pppoe_ready = strcmp(mode, "pppoe") == 0 ? 0 : 1;
}

void service_update_push_refresh_time() { g_ctx.last_push_time = common_get_monotonic_sec(); }

/* ================================ handlers ================================ */

/* Building a handler needs the HTTP and RTSP servers; until they exist the
 * slots stay empty. Teardown takes the slot's reference: a handler that
 * another thread still holds is freed by that thread's release. */
namespace {

int32_t http_connect_callback(connection_data *, const char *, void **user)
{
	if (!*user)
		*user = g_ctx.http.get().get();
	return *user ? 1 : -1;
}

/* No replay readers exist yet, so a connection holds nothing to release. */
int32_t http_close_callback(connection_data *, const char *, void **)
{
	return 0;
}

void http_auth_failure_callback(const char *user, const char *ip, const char *)
{
	service_http_user_reject_callback(user, ip);
}

/* Each inserted system-log row goes to the event-push connections. */
void http_new_log_callback(void *user, const sysdb_new_log *record)
{
	connection_notification n{};
	n.type = record->type;
	snprintf(n.data, sizeof n.data, "%.31s", record->text ? record->text : "");
	n.date = record->time;
	connection_manager_notify(static_cast<connection_manager *>(user), &n);
}

} // namespace

void service_main_init_http()
{
	int32_t forcehttps = nv_int("http.forcehttps");
	std::shared_ptr<http_handler> handler(new (std::nothrow) http_handler);
	if (!handler) {
		CAMD_LOG(CLOG_ERROR, "IPCam: service_main_init_http failed! Not enough memory to create http_handler.\n");
		return;
	}
	handler->port = nv_int("http.port");
	handler->proxy_port = HTTP_PROXY_PORT;
	if (http_server_create(handler.get(), forcehttps == 0 ? 1 : 0, HTTP_SERVER_WORKERS, http_connect_callback,
			       http_close_callback, service_get_account_info, http_auth_failure_callback,
			       service_http_user_login_ctrl_callback, service_get_account_info,
			       service_rtsp_user_reject_callback, nullptr) != 1)
		return;
	http_pause(handler.get());
	handler->connections = connection_manager_init();
	sysdb_set_new_log_callback(handler->connections, http_new_log_callback);
	g_ctx.http.set(handler);
	server_gate_opened(SERVER_GATE_HTTP);
	service_load_http_user_settings();
}

/* The server is stopped here, not by whoever lets go of the record last:
 * that may be one of its own workers, which cannot wait for itself. */
void service_main_close_http()
{
	std::shared_ptr<http_handler> handler = g_ctx.http.take();
	if (!handler)
		return;
	sysdb_set_new_log_callback(nullptr, nullptr);
	connection_manager_stop(handler->connections);
	http_server_destroy(handler.get(), 0);
	connection_manager_close(handler->connections);
	handler->connections = nullptr;
}

namespace {

int32_t rtsp_connect_callback(connection_data *connection, const char *, void **user)
{
	if (!*user)
		*user = g_ctx.rtsp.get().get();
	if (!*user)
		return -1;
	timeval tv{3, 0};
	int buffer = 32768;
	setsockopt(connection->socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	setsockopt(connection->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	setsockopt(connection->socket, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
	setsockopt(connection->socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
	return 1;
}

/* The session goes, and with it its replay (see rtsp_connection_info). */
int32_t rtsp_close_callback(connection_data *connection, const char *, void **)
{
	rtsp_connection_info_free(connection);
	return 0;
}

/* The live-stream table of both servers; its audio slots are filled (with
 * the audio centre's answers) when the model has an audio feature. */
stream_info_ops g_live_ops = {avsetting_get_width, avsetting_get_height, nullptr, nullptr, avsetting_get_encode_type,
			      avcenter_get_parameter_sets};

/* The SDP takes the AAC configuration from the replay table; the audio
 * centre answers 1 with the value, the SDP builder waits for 0. */
int32_t service_aac_config(int32_t channel, uint32_t *config)
{
	return ipacenter_get_aac_config(channel, config) == 1 ? 0 : -1;
}
/* Recordings carry AAC whatever the live codec (the recorder encodes its
 * own), so a replay announces AAC at the recording rate. */
int32_t replay_audio_encode_type(int32_t) { return 1; }

/* The replay table of both servers: the recordings' own answers; its audio
 * slots are filled (with the audio centre's answers) when the model has an
 * audio feature. */
playback_ops g_playback_ops = {do_playback_get_width, do_playback_get_height, nullptr, nullptr, nullptr,
			       do_playback_encodec_video, do_playback_sps_pps_vps, do_playback_replay_config};

int32_t service_aac_chunk_size() { return ipacenter_get_aac_chunk_size(0); }

connection_manager *multicast_registry() { return g_ctx.http.get() ? g_ctx.http.get()->connections : nullptr; }

} // namespace

void service_main_init_rtsp()
{
	if (g_ctx.nvram && nv_int("factory.allow.rtsp") == 0)
		return;
	std::shared_ptr<rtsp_handler> handler(new (std::nothrow) rtsp_handler);
	if (!handler)
		return;
	handler->port = nv_int("rtsp.port");
	handler->bypass_login = nv_int("rtsp.bypass_login") > 0;
	handler->rtcp_check = nv_int("rtsp.rtcp.check") > 0;
	handler->enable = nv_int("rtsp.enable") != 0;
	if (any_audio_feature()) {
		g_live_ops.get_audio_samplerate = ipacenter_get_samplerate;
		g_live_ops.get_audio_encode_type = ipacenter_get_audio_type;
		g_playback_ops.get_audio_samplerate = ipacenter_get_record_samplerate;
		g_playback_ops.get_audio_encode_type = replay_audio_encode_type;
		g_playback_ops.get_aac_config = service_aac_config;
	}
	handler->playback = &g_playback_ops;
	handler->stream_info = &g_live_ops;
	handler->login_control_hook = service_http_user_login_ctrl_callback;
	if (rtsp_server_create(handler.get(), rtsp_connect_callback, rtsp_close_callback, service_get_account_info,
			       service_rtsp_user_reject_callback, service_rtsp_play_callback,
			       service_rtcp_check_callback) != 1)
		return;
	rtsp_pause(handler.get());
	handler->connections = connection_manager_init();
	g_ctx.rtsp.set(handler);
	server_gate_opened(SERVER_GATE_RTSP);
	for (int i = 0; i < 4; i++) {
		char key[32], name[256] = "";
		snprintf(key, sizeof key, "rtsp.url%d", i);
		rtsp_stream_info row{};
		if (nvramc_get_data_by_key(g_ctx.nvram, key, name, sizeof name, nullptr, nullptr) == 0 && name[0] &&
		    rtsp_get_stream_info(i, &row) == 0)
			rtsp_set_stream_name(row.url_name, name);
	}
	for (int i = 0; i < 4; i++) {
		char key[40], ip[24] = "";
		snprintf(key, sizeof key, "rtsp.multicast.ip%d", i);
		if (nvramc_get_data_by_key(g_ctx.nvram, key, ip, sizeof ip, nullptr, nullptr) == 0 && ip[0])
			rtsp_set_multicast_address(i, ip);
		static const char *const kinds[3] = {"rtsp.multicast.video%d", "rtsp.multicast.audio%d", "rtsp.multicast.ttl%d"};
		for (int k = 0; k < 3; k++) {
			snprintf(key, sizeof key, kinds[k], i);
			int32_t v = nv_int(key);
			if (v > 0)
				rtsp_set_multicast_param(i, k + 1, v);
		}
	}
	rtsp_set_qos(nv_int("ip.qos"));
	rtp_init(1458, 1, service_aac_chunk_size);
	/* The RTSP side of RTSP over HTTP. */
	http_set_rtsp_tunnel_handler(rtsp_request_handler);
	if (std::shared_ptr<http_handler> http = g_ctx.http.get()) {
		if (!http->stream_info)
			http->stream_info = &g_live_ops;
		if (!http->playback)
			http->playback = &g_playback_ops;
		http->rtsp_play_callback = service_rtsp_play_callback;
	}
}

/* The server is stopped here (see service_main_close_http). */
void service_main_close_rtsp()
{
	std::shared_ptr<rtsp_handler> handler = g_ctx.rtsp.take();
	if (!handler)
		return;
	rtsp_stop(handler.get());
	connection_manager_stop(handler->connections);
	rtsp_server_destroy(handler.get(), 0);
	connection_manager_close(handler->connections);
	handler->connections = nullptr;
}

void service_main_init_multicast()
{
	auto *handler = new (std::nothrow) multicast_handler;
	if (!handler)
		return;
	multicast_set_nvram(g_ctx.nvram);
	multicast_set_registry_source(multicast_registry);
	multicast_init(handler);
	g_ctx.multicast = handler;
	/* Runs once start-up and any video change running now let it. */
	server_gate_opened(SERVER_GATE_MULTICAST);
}

void service_main_close_multicast()
{
	multicast_handler *handler = g_ctx.multicast;
	if (!handler)
		return;
	multicast_stop(handler);
	multicast_close(handler, 0);
	g_ctx.multicast = nullptr;
	delete handler;
}

/* ================================ system log ================================ */

int32_t service_add_system_log(int32_t type, const char *ip, const char *user, const char *text, const char *link)
{
	thread_pool *pool = g_ctx.pool;
	if (!pool)
		return -1;
	system_log_job *job;
	while (!(job = new (std::nothrow) system_log_job{}))
		usleep(1000);
	job->time = time(nullptr);
	job->type = type;
	copy_field(job->ip, sizeof job->ip, ip);
	copy_field(job->user, sizeof job->user, user);
	copy_field(job->text, sizeof job->text, text);
	copy_field(job->link, sizeof job->link, link);
	int32_t r = tpool_add_task(pool, system_log_task, job, 1);
	if (r != 0)
		delete job;
	return r;
}

/* ================================ test hooks ================================ */

int64_t service_job_run_count(int32_t type) { return type >= 1 && type <= 8 ? g_job_runs[type].load() : 0; }

int32_t service_test_start_jobs()
{
	g_ctx.pool = tpool_create(SERVICE_POOL_WORKERS, SERVICE_POOL_WORKERS, "service_main");
	g_ctx.jobq = jobq_create(SERVICE_JOBQ_MAX_JOBS, service_job_handler_callback, nullptr);
	return g_ctx.pool && g_ctx.jobq.load() ? 0 : -1;
}

void service_test_stop_jobs()
{
	if (job_queue *q = g_ctx.jobq.exchange(nullptr))
		jobq_destroy(q);
	if (thread_pool *p = g_ctx.pool) {
		g_ctx.pool = nullptr;
		tpool_destroy(p, 1);
	}
}
