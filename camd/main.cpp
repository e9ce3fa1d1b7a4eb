/*
 * main.cpp - camd's command line and process model: the detaching first
 * process, the supervisor that restarts its worker once, and the worker.
 */
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "camd/build_time.h"
#include "camd/http_user_login_ctrl_info.h"
#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "camd/live_session_sender.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/cgi_onvif_entry.h"
#include "cgi_tavik/web/cgi_web.h"
#include "component/media/av_stream_center.h"
#include "onvif/onvif_event_message.h"
#include "onvif/onvif_replay.h"
#include "onvif/onvif_ptz_config.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_subscription.h"
#include "onvif/soap_entry.h"
#include "onvif/ws_discovery.h"
#include "search/search.h"
#include "common_functions/camd_version.h"
#include "common_functions/common_log.h"

namespace {

void usage()
{
	printf("\n IPCamera service, Version: " CAMD_VERSION ", built time:%s\n"
	       "  -h, --help              Display this message and exit\n"
	       "  -v, --version           Display this message and exit\n"
	       "  -F, --foreground        Daemon run in foreground.\n"
	       "  -l, --log               LOG level 0~5.\n"
	       "  -r, --resolution        Display resolution list only.\n"
	       "  -i, --test_tuning       image test_tuning mode.\n"
	       "\n",
	       camd_build_time);
	fflush(stdout);
}

[[noreturn]] void print_resolution_table()
{
	service_main_init_nvram();
	service_attach_tables();
	if (ipvcenter_init(service_get_context()->nvram) != 0) {
		CAMD_LOG(CLOG_FATAL, "Service: Can't initialize video stream center, force termination program!!\n");
		exit(1);
	}
	sleep(3);
	avcenter_print_resolution_table();
	fflush(stdout);
	sleep(1);
	/* Stop the reader thread before the process tears its statics down. */
	ipvcenter_close();
	exit(0);
}

/* The first process: returns to the shell once the worker has started, or
 * with 1 when the program ended before that (a fatal start-up failure). */
[[noreturn]] void wait_for_worker(service_exit_flags *flags)
{
	for (;;) {
		if (__atomic_load_n(&flags->flag[1], __ATOMIC_SEQ_CST))
			exit(0);
		if (__atomic_load_n(&flags->flag[0], __ATOMIC_SEQ_CST))
			exit(1);
		usleep(10 * 1000);
	}
}

[[noreturn]] void worker_main(int restarted)
{
	service_context *ctx = service_get_context();
	ctx->worker_pid = 0;
	umask(0);
	setsid();
	service_install_signals();
	if (restarted)
		sleep(1);
	CAMD_LOG(CLOG_FORCE, "IPCam: starting, Version:" CAMD_VERSION ",built time:%s\n", camd_build_time);
	/* The web interface's CGI name lists. */
	static const service_cgi_sets cgi_sets = {cgi_register_full, cgi_register_limited, cgi_unregister_all};
	service_set_cgi_sets(&cgi_sets);
	/* The ONVIF services above the service core and the CGIs. */
	service_attach_onvif(&onvif_service_ops);
	static const cgi_onvif_ops cgi_onvif = {onvif_request_handler, onvif_update_timezone_label};
	cgi_attach_onvif(&cgi_onvif);
	search_attach_discovery(&onvif_discovery_ops);
	static const service_search_ops search = {search_init, search_close};
	service_attach_search(&search);
	static const sender_metadata_ops metadata = {create_metadata_pullpoint, rtp_get_metadata,
						     delete_metadata_pullpoint};
	sender_attach_metadata(&metadata);
	/* The recorder's file reports become ONVIF recording events. */
	record_attach_state_events(&onvif_record_state_ops);
	onvif_ptz_attach_writer();
	/* The CGIs that call into the service core join the name lists. */
	cgi_add_rows(&cgi_web_rows);
	service_main_init();
	__atomic_store_n(&ctx->exit_flags->flag[1], 1, __ATOMIC_SEQ_CST);
	service_worker_run();
}

[[noreturn]] void give_up(int line)
{
	service_get_context()->worker_pid = -1;
	CAMD_LOG(CLOG_ERROR, "IPCam: Can't fork process!!\n");
	main_reboot("main", line, "IPCam: Can't fork process!!");
	exit(1);
}

[[noreturn]] void supervise()
{
	service_context *ctx = service_get_context();
	service_install_signals();
	pid_t pid = fork();
	if (pid < 0) {
		CAMD_LOG(CLOG_ERROR, "IPCam: Can't fork process!!\n");
		exit(1);
	}
	if (pid == 0)
		worker_main(0);
	ctx->worker_pid = pid;
	int allowance = 1;
	for (;;) {
		if (service_get_exit_flag())
			exit(0);
		int status;
		pid_t done = waitpid(-1, &status, 0);
		if (done < 0 && errno == EINTR)
			continue;
		if (done < 0) {
			/* No child left (should not happen): as if the worker ended. */
			sleep(1);
		}
		CAMD_LOG(CLOG_FORCE, "Child process terminated, exit:%d\n", service_get_exit_flag());
		if (service_get_exit_flag())
			exit(0);
		if (allowance <= 0)
			give_up(__LINE__);
		pid = fork();
		if (pid < 0)
			give_up(__LINE__);
		if (pid == 0)
			worker_main(1);
		ctx->worker_pid = pid;
		allowance--;
		sleep(1);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (const char *reason = getenv(SERVICE_REBOOT_HELPER_ENV))
		return service_reboot_helper(reason);

	/* The log goes to a file on the device too: line by line, not lost in a
	 * buffer when a process is killed. */
	setvbuf(stdout, nullptr, _IOLBF, 0);
	common_set_log_level(4);
	static const option long_options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'v'},
		{"foreground", no_argument, nullptr, 'F'},
		{"log", required_argument, nullptr, 'l'},
		{"resolution", no_argument, nullptr, 'r'},
		{"image test_tuning mode", no_argument, nullptr, 'i'},
		{nullptr, 0, nullptr, 0},
	};
	int foreground = 0, tuning = 0, c;
	while ((c = getopt_long(argc, argv, "hvFrl:i", long_options, nullptr)) != -1) {
		switch (c) {
		case 'F': foreground = 1; break;
		case 'l': common_set_log_level(static_cast<int32_t>(strtol(optarg, nullptr, 10))); break;
		case 'i': tuning = 1; break;
		case 'r': print_resolution_table();
		case 'h':
		case 'v':
		default: usage(); return 0;
		}
	}

	tzset();
	if (service_map_exit_flags() != 0)
		return 1;
	service_context *ctx = service_get_context();
	ctx->tuning_mode = tuning;
	if (!foreground) {
		pid_t pid = fork();
		if (pid < 0) {
			CAMD_LOG(CLOG_ERROR, "IPCam: Can't fork process!!\n");
			return 1;
		}
		if (pid > 0)
			wait_for_worker(ctx->exit_flags);
		umask(0);
		if (setsid() < 0)
			return 1;
	}
	supervise();
}
