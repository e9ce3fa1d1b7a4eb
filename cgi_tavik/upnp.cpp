/*
 * upnp.cpp - UPnP device description and responder control.
 */
#include "cgi_tavik/upnp.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cgi_tavik/bonjour.h"
#include "cgi_tavik/netsvc_common.h"
#include "common_functions/common_log.h"
#include "nvramd/nvram_client.h"
#include "common_functions/common_function.h"

namespace {

// Null until upnp_init fetches it, and null again after upnp_close, so a later upnp_init can fetch
// a new one. The functions below read the setting through netsvc_get_int, not through this handle.
nvram_node_cache *g_upnp_enable = nullptr;

/* Text for an XML element's content. */
std::string xml_escape(const char *text)
{
	// Null text gives an empty string. The input is walked once and output is never read back, so
	// an inserted "&" is not escaped again: "A&B" becomes "A&amp;B".
	std::string s;
	for (const char *p = text ? text : ""; *p; p++) {
		switch (*p) {
		case '&': s += "&amp;"; break;
		case '<': s += "&lt;"; break;
		case '>': s += "&gt;"; break;
		case '"': s += "&quot;"; break;
		case '\'': s += "&apos;"; break;
		default:
			/* Control characters other than tab are not allowed in XML 1.0. */
			if (static_cast<unsigned char>(*p) >= 0x20 || *p == '\t')
				s += *p;
		}
	}
	return s;
}

std::string device_address()
{
	// With "pppoe" the ppp0 address counts from 7 characters up, the length of the shortest dotted
	// IPv4 address; a shorter or failed answer falls through to the configured ip.address. "dhcp"
	// has no such fallback and gives empty text when the lookup fails.
	std::string mode = netsvc_get("ip.mode");
	char ip[64] = "";
	if (mode == "dhcp") {
		if (get_ip_by_interface("eth0", ip) != 0)
			ip[0] = 0;
		return ip;
	}
	if (mode == "pppoe" && get_ip_by_interface("ppp0", ip) == 0 && strlen(ip) > 6)
		return ip;
	return netsvc_get("ip.address");
}

void stop_responder() { netsvc_shell("killall -9 tavik_upnp >/dev/null 2>&1"); }

} // namespace

std::string upnp_description_text(int32_t web_logo, const char *device_name, const char *mac12,
				   const char *address, int32_t http_port)
{
	// The three texts are escaped here, once, and pasted unchanged below. A new text value needs
	// the same treatment before it goes into x.
	const std::string name = xml_escape(device_name), mac = xml_escape(mac12), addr = xml_escape(address);
	std::string x;
	x += "<?xml version=\"1.0\"?>\n";
	x += "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n";
	x += "  <specVersion>\n    <major>1</major>\n    <minor>0</minor>\n  </specVersion>\n";
	x += "  <device>\n    <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>\n";
	if (web_logo == 1) {
		x += "    <friendlyName>TAVIK " + name + "-" + mac + "</friendlyName>\n";
		x += "    <manufacturer>TAVIK</manufacturer>\n";
		x += "    <manufacturerURL>" + xml_escape(UPNP_MAKER_URL) + "</manufacturerURL>\n";
	} else {
		x += "    <friendlyName>" + name + "-" + mac + "</friendlyName>\n";
		x += "    <manufacturer></manufacturer>\n";
		x += "    <manufacturerURL></manufacturerURL>\n";
	}
	x += "    <modelDescription>H.264 HD IP Camera</modelDescription>\n";
	x += "    <modelName>" + name + "-" + mac + "</modelName>\n";
	x += "    <modelNumber>" + mac + "</modelNumber>\n";
	x += web_logo == 1 ? "    <modelURL>" + xml_escape(UPNP_MAKER_URL) + "</modelURL>\n" : "    <modelURL></modelURL>\n";
	x += "    <serialNumber>" + mac + "</serialNumber>\n";
	x += "    <UDN>uuid:Upnp-HDIPCam-1_0-" + mac + "</UDN>\n";
	x += "    <UPC>" + mac + "</UPC>\n";
	x += "    <serviceList>\n";
	// Both services differ by name alone: "tvcontrol" gives /upnp/control/tvcontrol1,
	// /upnp/event/tvcontrol1 and /tvcontrolSCPD.xml.
	for (const char *svc : {"tvcontrol", "tvpicture"}) {
		const std::string s = svc;
		x += "      <service>\n";
		x += "        <serviceType>urn:schemas-upnp-org:service:" + s + ":1</serviceType>\n";
		x += "        <serviceId>urn:upnp-org:serviceId:" + s + "1</serviceId>\n";
		x += "        <controlURL>/upnp/control/" + s + "1</controlURL>\n";
		x += "        <eventSubURL>/upnp/event/" + s + "1</eventSubURL>\n";
		x += "        <SCPDURL>/" + s + "SCPD.xml</SCPDURL>\n";
		x += "      </service>\n";
	}
	x += "    </serviceList>\n";
	// Port 80 is the default of http and is left out of the URL; 8080 would add ":8080" after the
	// address.
	if (http_port == 80)
		x += "    <presentationURL>http://" + addr + "/</presentationURL>\n";
	else
		x += "    <presentationURL>http://" + addr + ":" + std::to_string(http_port) + "/</presentationURL>\n";
	x += "</device>\n</root>\n";
	if (x.size() > 10240 - 1)
		x.resize(10240 - 1);
	return x;
}

int32_t upnp_write_device_description(const char *file_name)
{
	if (!file_name || !*file_name || strchr(file_name, '/') || strcmp(file_name, "..") == 0)
		return -1;
	if (netsvc_get_int("upnp.enable") != 1)
		return -1;
	std::string device_name = netsvc_get("device.name", 255);
	char mac12[20];
	netsvc_mac12(netsvc_get("ethaddr", 19).c_str(), mac12, sizeof mac12);
	int32_t web_logo = netsvc_get_int("WEB_LOGO");
	std::string path = std::string("/www/") + file_name;
	// O_EXCL makes open fail when the name exists, so the old description has to go first. It also
	// means the text goes into a newly made file, not through a link left under that name.
	unlink(path.c_str());
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0) {
		printf("\nFail to create xml file.");
		return -1;
	}
	std::string text = upnp_description_text(web_logo, device_name.c_str(), mac12, device_address().c_str(),
						 netsvc_get_int("http.port"));
	// A short write counts as failure. The cast keeps the comparison signed, so an error result of
	// -1 cannot match.
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	sync();
	return ok ? 0 : -1;
}

void SetUpnpService()
{
	if (netsvc_get_int("upnp.enable") == 1) {
		CAMD_LOG(CLOG_INFO, "UPNP Enable.......\n");
		// The old responder is killed before the description is replaced, so the one started below
		// finds the new text from its first read.
		stop_responder();
		printf("Create UPNP XML file:%s\n", UPNP_DESCRIPTION_NAME);
		upnp_write_device_description(UPNP_DESCRIPTION_NAME);
		const char *const argv[] = {UPNP_RESPONDER, nullptr};
		netsvc_start(argv);
		printf("..................................enter renew tavik_upnp...\n");
	} else {
		CAMD_LOG(CLOG_INFO, "UPNP Disable.......\n");
		unlink("/www/" UPNP_DESCRIPTION_NAME);
		usleep(200 * 1000);
		stop_responder();
		printf("..................................drop tavik_upnp info...\n");
	}
}

void upnp_init()
{
	// The handle is fetched once. The service is applied even when no nvram client is available.
	if (nvram_client *c = netsvc_nvram(); c && !g_upnp_enable)
		g_upnp_enable = nvramc_get_node_cache(c, "upnp.enable");
	SetUpnpService();
}

void upnp_close()
{
	nvramc_free_node_cache(g_upnp_enable);
	g_upnp_enable = nullptr;
}

int32_t upnp_apply_request(const netsvc_request *request, char *out, int32_t size)
{
	const char *v = netsvc_param(request, "upnp.enable");
	if (!v)
		return 0;
	// The value is echoed before it is checked, so the reply also shows a refused one.
	netsvc_echo(out, size, "upnp.enable", v);
	if (!netsvc_is_bool_text(v)) {
		CAMD_LOG(CLOG_WARN, "network_set_upnp failed, %s=%s\n", "upnp.enable", v);
		return -1;
	}
	CAMD_LOG(CLOG_INFO, "network_set_upnp, nvram set: %s=%s\n", "upnp.enable", v);
	// 1 means the stored value changed, and just that case is logged. Commit and SetUpnpService
	// follow for an unchanged value too, so sending "1" again restarts the responder.
	int32_t r = netsvc_set_if_changed("upnp.enable", v);
	if (r < 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_upnp nvram set failed, %s=%s\n", "upnp.enable", v);
		return -1;
	}
	if (r == 1)
		netsvc_log_settings_change(request, "Update UPnP Settings");
	netsvc_commit();
	SetUpnpService();
	return 0;
}
