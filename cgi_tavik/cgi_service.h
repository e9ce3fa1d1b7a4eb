/*
 * cgi_service.h - the service core as the CGIs and the network-service
 * controllers see it: one table of the few calls they make into camd,
 * handed over by camd when it starts. camd starts the controllers and the
 * controllers call back, so this table is what keeps cgi_tavik from
 * depending on camd's headers and library.
 *
 * Until camd attaches its table (and in programs without camd) every call
 * answers as a core that has not started: no client, no handler, -1,
 * nothing done.
 */
#ifndef CGI_TAVIK_CGI_SERVICE_H
#define CGI_TAVIK_CGI_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>

struct nvram_client;
struct http_handler;
struct rtsp_handler;

/* Reboot reasons and the kernel log, for the administrator only. */
#define SERVICE_MONITOR_FILE "/www/monitor.html"

/* The calls of the service core. A slot left nullptr answers as above. */
struct cgi_service_ops {
	/* ---- configuration and records ---- */
	nvram_client *(*nvram)();
	/* Queues one system-log record: 0, or -1. */
	int32_t (*add_system_log)(int32_t type, const char *ip, const char *user, const char *text,
				  const char *link);

	/* ---- process ---- */
	/* 1 once the program is ending. */
	int32_t (*exit_requested)();
	/* Records and starts a reboot; returns (the main loop then stops). */
	void (*reboot)(const char *caller, int32_t line, const char *reason);

	/* ---- servers ---- */
	std::shared_ptr<http_handler> (*http)();
	std::shared_ptr<rtsp_handler> (*rtsp)();
	/* Starts the multicast video of stream for the client: 0, or -1. */
	int32_t (*multicast_play)(int32_t stream, const char *ip, const char *user);
	void (*multicast_stop)(int32_t stream);

	/* ---- service jobs (the poster's result, -1 without the queue) ---- */
	int32_t (*post_restart_http)(int32_t delay_ms);
	int32_t (*post_reload_accounts)();
	int32_t (*post_pause_services)(int32_t wait);
	int32_t (*post_network_restart)(int32_t delay_ms);
	/* Asks the push service for a refresh now. */
	void (*push_refresh)();
	/* The push service reads its settings again. */
	void (*push_reload)();

	/* ---- audio ---- */
	/* The last measured audio level in dB (negative as 0), -99 without the
	 * audio analysis. */
	int32_t (*audio_level)();
	/* Re-applies the stored audio settings: 0, or -1. */
	int32_t (*update_audio)();
	/* ---- image ---- */
	/* The JSON list of shutter modes (whole, however long). */
	std::string (*shutter_list)();
	/* The white-balance loop's status as XML cut at size bytes: its
	 * length, -1 without the loop. */
	int32_t (*awb_status_xml)(char *buffer, int32_t size);
};

/* Attaches the core's table (nullptr detaches). Any thread. */
void cgi_service_attach(const cgi_service_ops *ops);

/* ---- the calls, one per slot ---- */

nvram_client *cgi_service_nvram();
int32_t cgi_service_add_system_log(int32_t type, const char *ip, const char *user, const char *text,
				   const char *link);
/* 1 also when no core is attached. */
int32_t cgi_service_exit_requested();
void cgi_service_reboot(const char *caller, int32_t line, const char *reason);
std::shared_ptr<http_handler> cgi_service_http();
std::shared_ptr<rtsp_handler> cgi_service_rtsp();
int32_t cgi_service_multicast_play(int32_t stream, const char *ip, const char *user);
void cgi_service_multicast_stop(int32_t stream);
int32_t cgi_service_post_restart_http(int32_t delay_ms);
int32_t cgi_service_post_reload_accounts();
int32_t cgi_service_post_pause_services(int32_t wait);
int32_t cgi_service_post_network_restart(int32_t delay_ms);
void cgi_service_push_refresh();
void cgi_service_push_reload();
int32_t cgi_service_audio_level();
int32_t cgi_service_update_audio();
/* 0 with the shutter list in out; -1 without the image service. */
int32_t cgi_service_shutter_list(std::string *out);
/* The white-balance status text's length; -1 without the image service. */
int32_t cgi_service_awb_status_xml(char *buffer, int32_t size);

#endif
