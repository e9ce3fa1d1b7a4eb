/*
 * bonjour.cpp - mDNS responder control.
 */
#include "cgi_tavik/bonjour.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "cgi_tavik/netsvc_common.h"
#include "common_functions/common_log.h"
#include "nvramd/nvram_client.h"

namespace {

// Set on the first bonjour_init that has an nvram client and kept until bonjour_close, so calling
// init again does not fetch a second node.
nvram_node_cache *g_bonjour_enable = nullptr;

void stop_responder() { netsvc_shell("killall -9 mDNSResponderPosix >/dev/null 2>&1"); }

} // namespace

// Copies only hexadecimal digits and always ends the text, stopping at 19 digits or size - 1,
// whichever is less. "00:11:22:33:44:55" becomes "001122334455"; a null ethaddr gives an empty
// string.
void netsvc_mac12(const char *ethaddr, char *mac12, int32_t size)
{
	if (!mac12 || size <= 0)
		return;
	int32_t n = 0;
	for (const char *p = ethaddr ? ethaddr : ""; *p && n < 19 && n < size - 1; p++)
		if (isxdigit(static_cast<unsigned char>(*p)))
			mac12[n++] = *p;
	mac12[n] = 0;
}

void SetBonjourService()
{
	int32_t enable = netsvc_get_int("bonjour.enable");
	int32_t port = netsvc_get_int("http.port");
	char mac12[20];
	netsvc_mac12(netsvc_get("ethaddr", 19).c_str(), mac12, sizeof mac12);
	// Stopping comes before the enable test, so switching Bonjour off also ends a running
	// responder, and a new one never starts beside the old.
	stop_responder();
	if (enable != 1)
		return;
	FILE *f = fopen(BONJOUR_CONF_FILE, "w");
	if (!f) {
		printf("mDNSResponderPosix fopen == NULL\n");
		return;
	}
	size_t len = strlen(mac12);
	// The device name ends in the last six digits: "001122334455" gives "334455". A shorter text
	// is used whole, which keeps the pointer inside mac12.
	fprintf(f, "Bonjour IPCam Device-%s\n_http._tcp.\n%d\n", mac12 + (len > 6 ? len - 6 : 0), port);
	fclose(f);
	const char *const argv[] = {BONJOUR_RESPONDER, "-f", BONJOUR_CONF_FILE, nullptr};
	netsvc_start(argv);
}

void bonjour_init()
{
	if (nvram_client *c = netsvc_nvram(); c && !g_bonjour_enable)
		g_bonjour_enable = nvramc_get_node_cache(c, "bonjour.enable");
	SetBonjourService();
}

void bonjour_close()
{
	nvramc_free_node_cache(g_bonjour_enable);
	g_bonjour_enable = nullptr;
}

int32_t bonjour_apply_request(const netsvc_request *request, char *out, int32_t size)
{
	const char *v = netsvc_param(request, "bonjour.enable");
	if (!v)
		return 0;
	netsvc_echo(out, size, "bonjour.enable", v);
	if (!netsvc_is_bool_text(v)) {
		CAMD_LOG(CLOG_WARN, "network_set_bonjour failed, %s=%s\n", "bonjour.enable", v);
		return -1;
	}
	CAMD_LOG(CLOG_INFO, "network_set_bonjour, nvram set: %s=%s\n", "bonjour.enable", v);
	// Only a result of 1 is logged as a settings change; any result that is not negative still
	// commits and restarts the responder.
	int32_t r = netsvc_set_if_changed("bonjour.enable", v);
	if (r < 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_bonjour nvram set failed, %s=%s\n", "bonjour.enable", v);
		return -1;
	}
	if (r == 1)
		netsvc_log_settings_change(request, "Update Bonjour Settings");
	netsvc_commit();
	SetBonjourService();
	return 0;
}
