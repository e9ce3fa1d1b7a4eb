/*
 * http_setting.cpp - the `http` setter.
 */
#include "cgi_tavik/http_setting.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/ddns.h"
#include "cgi_tavik/https.h"
#include "cgi_tavik/netsvc_common.h"
#include "common_functions/common_log.h"

// Works in two passes: each parameter is checked and gathered in accepted first, and settings are
// written only after that. A refused bypass flag or forced HTTPS therefore returns -1 before any
// setting is stored. A port outside 80 to 65000 is echoed but not gathered, and the remaining
// parameters are still handled.
int32_t http_setting_apply_request(const netsvc_request *request, char *out, int32_t size)
{
	std::vector<std::pair<const char *, std::string>> accepted;
	bool restart = false;

	if (const char *v = netsvc_param(request, "http.port")) {
		netsvc_echo(out, size, "http.port", v);
		if (netsvc_is_number_in(v, 80, 65000)) {
			CAMD_LOG(CLOG_FORCE, "cgi_http: set https.port=%d\n", atoi(v));
			netsvc_log_settings_change(request, "Update HTTP Port");
			// The number is printed afresh from its parsed value, so the stored text carries no
			// leading zeros.
			accepted.emplace_back("http.port", std::to_string(atoi(v)));
		}
	}
	if (const char *v = netsvc_param(request, "http.bypass_login")) {
		netsvc_echo(out, size, "http.bypass_login", v);
		/* The feature file is public and read by the pages: only a flag
		 * goes into it, never the caller's text. */
		if (!netsvc_is_bool_text(v)) {
			CAMD_LOG(CLOG_WARN, "cgi_http: http.bypass_login=%s refused\n", v);
			return -1;
		}
		/* The pages read the flag from the feature file at once. */
		if (FILE *f = system_info_file_open()) {
			fprintf(f, "http.bypass_login=%s\nlogo=%s", v, netsvc_get("WEB_LOGO", 7).c_str());
			fclose(f);
		}
		netsvc_log_settings_change(request, "Update HTTP Bypass Logon");
		accepted.emplace_back("http.bypass_login", v);
		restart = true;
	}
	if (const char *v = netsvc_param(request, "http.onvif"))
		netsvc_echo(out, size, "http.onvif", v);
	if (const char *v = netsvc_param(request, "http.forcehttps")) {
		netsvc_echo(out, size, "http.forcehttps", v);
		if (netsvc_is_bool_text(v)) {
			// Only switching on needs the live proxy, since browsers would otherwise be forced
			// onto a service that does not answer; "0" passes without this check.
			if (strcmp(v, "1") == 0 && network_check_https_is_running(1) != 1) {
				CAMD_LOG(CLOG_WARN, "set http.forcehttps=1 failed, please enable https service\n");
				return -1;
			}
			netsvc_log_settings_change(request, "Update HTTP Force Https");
			accepted.emplace_back("http.forcehttps", v);
			restart = true;
		}
	}
	for (const auto &[key, value] : accepted) {
		// A failed write returns before the commit and the restart; pairs earlier in the list have
		// already been handed over by then.
		if (netsvc_set_if_changed(key, value.c_str()) < 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key, value.c_str());
			return -1;
		}
	}
	if (!accepted.empty())
		netsvc_commit();
	if (restart) {
		char line[16];
		snprintf(line, sizeof line, "%d", HTTP_SETTING_RESTART_WAIT);
		netsvc_echo(out, size, "time", line);
		cgi_service_post_restart_http(3000);
	}
	return 0;
}
