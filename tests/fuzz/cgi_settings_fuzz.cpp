// The settings CGIs on requests from the LAN: the input's first byte picks
// the CGI ("system" or "network") and the caller's level, the rest is the
// query string (key=value pairs, URL-encoded). The configuration store is in
// memory, init scripts are recorded, the clock and the time-zone files are
// the test's own, so nothing reaches this machine. Also feeds the text to
// the key-list parser and the value checks directly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cgi_tavik/cgi_network.h"
#include "cgi_tavik/cgi_system.h"
#include "component/media/protocol_http.h"
#include "platform/platform.h"
#include "tests/cgi_tavik/cgi_test_util.h"

using namespace cgi_test;

namespace {

int fake_set_time(const struct timespec *) { return 0; }

/* Keys that would act on this process's logging or flood a log database
 * for as long as the number says: not what this target looks at. */
const char *const k_skipped[] = {"log.testing", "device.debug_file", "device.debug_level"};

void setup_once()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	install_fakes();
	static plat_ops ops = *plat_test_set_ops(nullptr);
	ops.set_time_of_day = fake_set_time;
	plat_test_set_ops(&ops);
	static std::string dir = std::filesystem::temp_directory_path() / ("cgi_settings_fuzz_" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	system_test_set_paths(nullptr, nullptr, (dir + "/localtime").c_str(), (dir + "/TZ").c_str());
	atexit([] { std::filesystem::remove_all(dir); });
}

/* A store holding the keys the CGIs know (values reset every run). */
void fill_store()
{
	g_store.keys.clear();
	g_store.fail_get.clear();
	g_store.fail_set.clear();
	for (const char *k : {"ip.mode", "ip.address", "ip.submask", "ip.gateway", "ip.dns", "ip.qos", "ipv6.enable",
			      "ipv6.address", "ipv6.perfixlen", "ipv6.gateway", "ipv6.primarydns", "rtsp.port",
			      "rtsp.url0", "rtsp.url1", "rtsp.multicast.ip0", "rtsp.multicast.ttl0",
			      "rtsp.multicast.enable0", "push", "push.time", "device.password.security", "http.port"})
		g_store.add(CGIH_FILE_NETWORK, k, "0");
	g_store.add(5, "pppoe.password", "");
	for (const char *k : {"device.name", "device.telnet", "time.ntp_sync", "time.ntp_server", "time.ntp_timezone",
			      "time.manual", "time.holiday", "time.holiday0", "time.holiday_start0", "time.holiday_end0",
			      "time.holiday_name0", "user.account0", "user.group0", "user.account1", "user.group1",
			      "osd.time", "osd.time.startx", "ethaddr", "MODEL_TYPE", "boot_time"})
		g_store.add(CGIH_FILE_SYSTEM, k, "1");
	g_store.add(3, "user.password0", "x");
	g_store.add(3, "user.password1", "x");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return 0;
	setup_once();
	fill_store();
	g_commands.clear();
	uint8_t pick = data[0];
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	text = text.substr(0, strnlen(text.c_str(), text.size()));

	/* Key lists and value checks straight. */
	char out[CGIH_KEY_LIST_TEXT_SIZE];
	out[0] = 0;
	int32_t r = cgih_parser_parameter(text.c_str(), out, sizeof out, CGIH_FILE_NETWORK);
	if ((r != 0 && r != -1) || strlen(out) >= sizeof out)
		abort();
	if (strstr(out, "pppoe.password=") && r == 0)
		abort(); /* a key of the password file is never served */
	int64_t s = 0;
	system_parse_log_time(text.c_str(), &s);
	system_parse_manual_time(text.c_str(), &s);
	system_is_valid_timezone(text.c_str());
	if (network_check_ipv4(text.c_str()) == 0 && is_valid_ip_address_num(text.c_str()) != 1)
		abort();

	/* A whole request. */
	test_request req(pick & 1 ? HTTP_METHOD_POST : HTTP_METHOD_GET, {});
	std::vector<char> form(text.begin(), text.end());
	form.push_back(0);
	http_parse_form(form.data(), pick & 1 ? HTTP_SESSION_POST : HTTP_SESSION_GET, req.get()->store);
	for (const char *k : k_skipped)
		if (cgih_get_param(req.get(), k))
			return 0;
	captured_connection c;
	int32_t level = 1 + (pick >> 1) % 3;
	if (pick & 8)
		cgih_network(&c.conn, req.get(), "192.0.2.1", "/network", 0, level);
	else
		cgih_system(&c.conn, req.get(), "192.0.2.1", (pick & 16) ? "/apply.cgi" : "/system", 0, level);
	std::string reply = c.reply();
	/* A user never changes a network value. */
	if ((pick & 8) && level == 3 && g_store.commits && !g_store.sets.empty())
		abort();
	g_store.commits = 0;
	g_store.sets.clear();
	return 0;
}
