/*
 * Forwards service calls from the CGI code through function pointers in one attached table, so
 * this code names no implementation. A call loads the table, picks its slot and runs it. A missing
 * table and an empty slot are treated alike: the wrapper gives a fixed fallback or does nothing.
 * The atomic table pointer is the only shared state, and calls made before it is attached get the
 * fallbacks.
 */
#include "cgi_tavik/cgi_service.h"

#include <atomic>

namespace {

std::atomic<const cgi_service_ops *> g_ops{nullptr};

/* The slot of the attached table, or nullptr. */
template <typename F>
F slot(F cgi_service_ops::*member)
{
	// One load serves both the test and the member read, so a detach in between cannot turn a
	// checked pointer into null.
	const cgi_service_ops *ops = g_ops.load();
	return ops ? ops->*member : nullptr;
}

} // namespace

// Only the pointer is kept, so the table must outlive the calls made through it.
void cgi_service_attach(const cgi_service_ops *ops) { g_ops = ops; }

nvram_client *cgi_service_nvram()
{
	auto f = slot(&cgi_service_ops::nvram);
	return f ? f() : nullptr;
}

int32_t cgi_service_add_system_log(int32_t type, const char *ip, const char *user, const char *text,
				   const char *link)
{
	auto f = slot(&cgi_service_ops::add_system_log);
	return f ? f(type, ip, user, text, link) : -1;
}

int32_t cgi_service_exit_requested()
{
	auto f = slot(&cgi_service_ops::exit_requested);
	// Without a slot the answer is 1, as if an exit had been requested; the other int32_t calls
	// fall back to a negative value.
	return f ? f() : 1;
}

void cgi_service_reboot(const char *caller, int32_t line, const char *reason)
{
	if (auto f = slot(&cgi_service_ops::reboot))
		f(caller, line, reason);
}

std::shared_ptr<http_handler> cgi_service_http()
{
	auto f = slot(&cgi_service_ops::http);
	return f ? f() : nullptr;
}

std::shared_ptr<rtsp_handler> cgi_service_rtsp()
{
	auto f = slot(&cgi_service_ops::rtsp);
	return f ? f() : nullptr;
}

int32_t cgi_service_multicast_play(int32_t stream, const char *ip, const char *user)
{
	auto f = slot(&cgi_service_ops::multicast_play);
	return f ? f(stream, ip, user) : -1;
}

void cgi_service_multicast_stop(int32_t stream)
{
	if (auto f = slot(&cgi_service_ops::multicast_stop))
		f(stream);
}

int32_t cgi_service_post_restart_http(int32_t delay_ms)
{
	auto f = slot(&cgi_service_ops::post_restart_http);
	return f ? f(delay_ms) : -1;
}

int32_t cgi_service_post_reload_accounts()
{
	auto f = slot(&cgi_service_ops::post_reload_accounts);
	return f ? f() : -1;
}

int32_t cgi_service_post_pause_services(int32_t wait)
{
	auto f = slot(&cgi_service_ops::post_pause_services);
	return f ? f(wait) : -1;
}

int32_t cgi_service_post_network_restart(int32_t delay_ms)
{
	auto f = slot(&cgi_service_ops::post_network_restart);
	return f ? f(delay_ms) : -1;
}

void cgi_service_push_refresh()
{
	if (auto f = slot(&cgi_service_ops::push_refresh))
		f();
}

void cgi_service_push_reload()
{
	if (auto f = slot(&cgi_service_ops::push_reload))
		f();
}

int32_t cgi_service_audio_level()
{
	auto f = slot(&cgi_service_ops::audio_level);
	return f ? f() : -99;
}

int32_t cgi_service_update_audio()
{
	auto f = slot(&cgi_service_ops::update_audio);
	return f ? f() : -1;
}

int32_t cgi_service_awb_status_xml(char *buffer, int32_t size)
{
	auto f = slot(&cgi_service_ops::awb_status_xml);
	return f && buffer && size > 0 ? f(buffer, size) : -1;
}

int32_t cgi_service_shutter_list(std::string *out)
{
	auto f = slot(&cgi_service_ops::shutter_list);
	if (!f || !out)
		return -1;
	*out = f();
	return 0;
}
