// HTTP settings, UPnP and Bonjour on a board (no camd): the description is
// fetched from the LAN through a plain web server serving /www (standing in
// for the daemon's HTTP server) and checked by xmllint; the responders are
// the board's stand-ins, which journal their start and stop.
#include "cgi_tavik/bonjour.h"
#include "cgi_tavik/ddns.h"
#include "cgi_tavik/http_setting.h"
#include "cgi_tavik/upnp.h"
#include "tests/cgi_tavik/netsvc_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace netsvc_test;

namespace {

// Each search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa". Journal checks use this to tell a further start from an earlier one.
size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
		n++;
	return n;
}

class upnp : public board_suite {
protected:
	static void SetUpTestSuite()
	{
		// The base suite comes first because it opens the nvram client that store() and stored()
		// go through.
		board_suite::SetUpTestSuite();
		// The server stays on port 80 whatever http.port says, so the fetches below name no port.
		// Its output goes to a file, which keeps it from holding the standard output that sh()
		// reads.
		sh("mkdir -p /www && (setsid /usr/bin/python3 -m http.server 80 --bind 0.0.0.0 --directory /www "
		   ">/tmp/www.log 2>&1 &)");
		// Asking from the LAN shows both that the server listens and that the clients' side
		// reaches it, before a test relies on either.
		ASSERT_TRUE(wait_for([] { return lan("curl -s -o /dev/null -w '%{http_code}' http://192.0.2.10/") == "200"; }));
	}
	static void TearDownTestSuite()
	{
		// Both services are closed while the nvram client and the pool still exist; the base
		// teardown then ends those.
		upnp_close();
		bonjour_close();
		board_suite::TearDownTestSuite();
	}
};

TEST_F(upnp, DescriptionIsWellFormedAndEscaped)
{
	// The name holds all five characters XML reserves, so each must come out as an entity in
	// friendlyName.
	store("device.name", "Cam <\"lobby\"> & 'door'");
	// The colons are dropped wherever the description uses the address: 02:11:22:33:44:55 becomes
	// 021122334455.
	store("ethaddr", "02:11:22:33:44:55");
	store("http.port", "8080");
	store("WEB_LOGO", "1");
	std::string reply;
	ASSERT_EQ(apply(upnp_apply_request, {{"upnp.enable", "1"}}, &reply), 0);
	EXPECT_EQ(reply, "upnp.enable=1\r\n");
	int st = -1;
	// lan() quotes the command, so $? is expanded by the inner shell and is xmllint's status. A
	// parser message would stand before it, so exactly "0" means well-formed and no complaint.
	std::string lint = lan("curl -sf http://192.0.2.10/" UPNP_DESCRIPTION_NAME " | xmllint --noout - 2>&1; echo $?");
	EXPECT_EQ(lint, "0\n");
	std::string desc = lan("curl -sf http://192.0.2.10/" UPNP_DESCRIPTION_NAME, &st);
	EXPECT_NE(desc.find("<friendlyName>TAVIK Cam &lt;&quot;lobby&quot;&gt; &amp; &apos;door&apos;-021122334455"
			    "</friendlyName>"),
		  std::string::npos) << desc;
	for (const char *line : {"    <serialNumber>021122334455</serialNumber>\n",
				 "    <UDN>uuid:Upnp-HDIPCam-1_0-021122334455</UDN>\n", "    <UPC>021122334455</UPC>\n",
				 "    <presentationURL>http://192.0.2.10:8080/</presentationURL>\n",
				 "        <SCPDURL>/tvpictureSCPD.xml</SCPDURL>\n"})
		EXPECT_NE(desc.find(line), std::string::npos) << line;
	// Port 80 is left out of the address.
	store("http.port", "80");
	store("WEB_LOGO", "0");
	// store() alone leaves the served file as it was; this call rewrites it from the settings
	// without going through a request.
	ASSERT_EQ(upnp_write_device_description(UPNP_DESCRIPTION_NAME), 0);
	desc = file_text("/www/" UPNP_DESCRIPTION_NAME);
	EXPECT_NE(desc.find("    <presentationURL>http://192.0.2.10/</presentationURL>\n"), std::string::npos);
	EXPECT_NE(desc.find("    <manufacturer></manufacturer>\n"), std::string::npos);
	EXPECT_EQ(sh("xmllint --noout /www/" UPNP_DESCRIPTION_NAME " 2>&1; echo $?"), "0\n");
	// A name that climbs out of the directory is refused.
	EXPECT_EQ(upnp_write_device_description("../etc/passwd"), -1);
	// Settings outlast a test, so the next one gets a plain name again.
	store("device.name", "IPCAM");
}

TEST_F(upnp, ResponderFollowsTheSetting)
{
	// Earlier tests of the suite may have journalled starts of their own, so the counts below are
	// relative to this one.
	const size_t before = count_of(journal(), " upnp start");
	// Each apply rewrites the description and restarts the one responder
	// (each waits until the responder has said it runs).
	ASSERT_EQ(apply(upnp_apply_request, {{"upnp.enable", "1"}}), 0);
	EXPECT_TRUE(wait_for([&] { return count_of(journal(), " upnp start") == before + 1; }));
	// With the file gone, finding it after the second apply proves that an unchanged setting still
	// rewrites it.
	sh("rm -f /www/" UPNP_DESCRIPTION_NAME);
	ASSERT_EQ(apply(upnp_apply_request, {{"upnp.enable", "1"}}), 0);
	EXPECT_TRUE(wait_for([&] { return count_of(journal(), " upnp start") == before + 2; }));
	EXPECT_EQ(access("/www/" UPNP_DESCRIPTION_NAME, F_OK), 0);
	// Exactly one process id means the restart ended the old responder as well as starting a new
	// one.
	EXPECT_TRUE(wait_for([] { return sh("pidof -x tavik_upnp | wc -w") == "1\n"; })) << sh("ps -ef");
	EXPECT_EQ(apply(upnp_apply_request, {{"upnp.enable", "2"}}), -1);
	EXPECT_EQ(stored("upnp.enable"), "1");
	ASSERT_EQ(apply(upnp_apply_request, {{"upnp.enable", "0"}}), 0);
	EXPECT_NE(access("/www/" UPNP_DESCRIPTION_NAME, F_OK), 0);
	// running() pastes its argument after "pidof ", so the -x option, which makes pidof match
	// scripts too, can travel with the name.
	EXPECT_TRUE(wait_for([] { return !running("-x tavik_upnp"); }));
	EXPECT_TRUE(wait_for([&] { return count_of(journal(), " upnp stop") >= 2; })) << journal();
	// A request without the parameter is no error.
	EXPECT_EQ(apply(upnp_apply_request, {}), 0);
}

TEST_F(upnp, BonjourServiceFile)
{
	store("ethaddr", "02:11:22:33:44:55");
	store("http.port", "8080");
	ASSERT_EQ(apply(bonjour_apply_request, {{"bonjour.enable", "1"}}), 0);
	// The file has three lines: the service name ending in the last three bytes of ethaddr
	// (33:44:55 gives 334455), the service type and the web port.
	EXPECT_EQ(file_text(BONJOUR_CONF_FILE), "Bonjour IPCam Device-334455\n_http._tcp.\n8080\n");
	EXPECT_TRUE(wait_for([] { return journal().find("mdns start") != std::string::npos; }));
	EXPECT_NE(journal().find("service Bonjour IPCam Device-334455|_http._tcp.|8080|"), std::string::npos);
	EXPECT_TRUE(wait_for([] { return running("-x mDNSResponderPosix"); }));
	EXPECT_EQ(apply(bonjour_apply_request, {{"bonjour.enable", "yes"}}), -1);
	ASSERT_EQ(apply(bonjour_apply_request, {{"bonjour.enable", "0"}}), 0);
	EXPECT_TRUE(wait_for([] { return !running("-x mDNSResponderPosix"); }));
	EXPECT_TRUE(wait_for([] { return journal().find("mdns stop") != std::string::npos; }));
	// HttpSettings expects to find port 80 stored when it begins.
	store("http.port", "80");
}

TEST_F(upnp, HttpSettings)
{
	std::string reply;
	// 79 and 65001 lie just outside the accepted 80 to 65000. A refused port is still echoed with
	// result 0, so only the stored value shows the refusal.
	for (const char *p : {"79", "65001", "x"}) {
		ASSERT_EQ(apply(http_setting_apply_request, {{"http.port", p}}, &reply), 0);
		EXPECT_EQ(reply, std::string("http.port=") + p + "\r\n");
		EXPECT_EQ(stored("http.port"), "80") << p;
	}
	ASSERT_EQ(apply(http_setting_apply_request, {{"http.port", "65000"}}, &reply), 0);
	EXPECT_EQ(stored("http.port"), "65000");
	EXPECT_EQ(reply.find("time="), std::string::npos) << "a port change alone restarts nothing";
	ASSERT_EQ(apply(http_setting_apply_request, {{"http.port", "80"}}), 0);

	// Forcing HTTPS while the proxy does not run fails and stores nothing,
	// but the bypass flag earlier in the request has rewritten the feature
	// file already.
	store("WEB_LOGO", "3");
	// camd runs with umask 0: the file gets 0644 whatever it had, from
	// both writers.
	const mode_t mask = umask(0);
	// The file exists with wider rights beforehand, so 0644 afterwards shows that the writer sets
	// the mode itself; a mode given to open() counts only when a file is created.
	chmod(DDNS_SYSTEM_INFO_FILE, 0666);
	// A missing file gives -1, which can't equal 0644.
	auto mode_of = [](const char *path) {
		struct stat st{};
		return stat(path, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
	};
	EXPECT_EQ(apply(http_setting_apply_request, {{"http.bypass_login", "1"}, {"http.forcehttps", "1"}}), -1);
	EXPECT_EQ(mode_of(DDNS_SYSTEM_INFO_FILE), 0644);
	EXPECT_EQ(stored("http.bypass_login"), "0");
	EXPECT_EQ(stored("http.forcehttps"), "0");
	EXPECT_EQ(file_text(DDNS_SYSTEM_INFO_FILE), "http.bypass_login=1\nlogo=3");

	// Unlike a port change alone, these flags add a time line to the reply. http.onvif=0 is
	// echoed, yet the stored value still reads 1.
	ASSERT_EQ(apply(http_setting_apply_request, {{"http.bypass_login", "0"}, {"http.onvif", "0"}}, &reply), 0);
	EXPECT_EQ(reply, "http.bypass_login=0\r\nhttp.onvif=0\r\ntime=10\r\n");
	EXPECT_EQ(stored("http.onvif"), "1");

	// Now the other writer has to create the file, with no umask to narrow its mode.
	unlink(DDNS_SYSTEM_INFO_FILE);
	system_info_file_write();
	EXPECT_EQ(mode_of(DDNS_SYSTEM_INFO_FILE), 0644);
	umask(mask);
	std::string info = file_text(DDNS_SYSTEM_INFO_FILE);
	// rfind() from position 0 can match only at the very start, so this is a prefix check.
	EXPECT_EQ(info.rfind("http.bypass_login=0\nlogo=3\nFEATURE_SYS_PTZ=", 0), 0u) << info;
	EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 9);
}

} // namespace
