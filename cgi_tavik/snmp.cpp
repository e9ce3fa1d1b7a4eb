/*
 * snmp.cpp - SNMP agent configuration, agent life, video MIB, traps and the
 * `snmp` setter.
 */
#include "cgi_tavik/snmp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "cgi_tavik/netsvc_common.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "nvramd/nvram_client.h"

namespace {

const char *const snmp_keys[] = {
	"snmp.enable",
	"snmp.v12.ro.community",
	"snmp.v12.rw.community",
	"snmp.v3.name",
	"snmp.v3.password",
	"snmp.v3.privacy.password",
	"snmp.v3.ro.security.name",
	"snmp.v3.rw.security.name",
	"snmp.heartbeat.enable",
	"snmp.heartbeat.server",
	"snmp.heartbeat.dwell",
	SNMP_BUILTIN_COMMUNITY_KEY,
};
constexpr int snmp_key_count = 12;
constexpr int k_builtin = 11;

nvram_node_cache *g_nodes[snmp_key_count] = {};
std::atomic<int32_t> g_trap_flag{0};

bool is_secret(int i) { return i == 1 || i == 2 || i == 4 || i == 5 || i == k_builtin; }

/* Values that become tokens of the agent's configuration lines. */
bool is_config_value(int i) { return (i >= 1 && i <= 7) || i == k_builtin; }

/* The communities: an empty value clears one (the agent then answers it no
 * more). */
bool is_community(int i) { return i == 1 || i == 2 || i == k_builtin; }

std::string value(const char *key) { return netsvc_get(key, 99); }

bool ok(const std::string &v) { return netsvc_is_config_token(v.c_str()) == 1; }

std::string builtin_community() { return value(SNMP_BUILTIN_COMMUNITY_KEY); }

bool write_config()
{
	std::string text = snmp_config_text();
	unlink(SNMP_CONF_FILE);
	int fd = open(SNMP_CONF_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		printf("CreateSNMPFile fopen  == NULL\n");
		return false;
	}
	bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return done;
}

/* The agent runs in the foreground (-f) as our own child, so that a stop
 * waits for that very process. Looked for by name alone, an agent stopped
 * while it forked its daemon could be missed and keep the port from the
 * next one. */
std::mutex g_agent_lock;
pid_t g_agent = -1;

void stop_agent()
{
	std::lock_guard guard(g_agent_lock);
	netsvc_shell("killall -15 snmpd >/dev/null 2>&1");
	if (g_agent > 0)
		netsvc_end_child(g_agent, 10000);
	g_agent = -1;
	/* An agent we did not start (an earlier run's) is found by name: it
	 * is signalled again every second until it is gone, killed after
	 * 10 s. */
	for (int i = 1; i < 300 && snmp_agent_running(); i++) {
		if (i % 20 == 0)
			netsvc_shell(i < 200 ? "killall -15 snmpd >/dev/null 2>&1" : "killall -9 snmpd >/dev/null 2>&1");
		usleep(50 * 1000);
	}
}

void start_agent()
{
	const char *const argv[] = {SNMP_AGENT, "-f", "-C", "-c", SNMP_CONF_FILE, nullptr};
	std::lock_guard guard(g_agent_lock);
	if (g_agent > 0) /* still ours: ended on its own (its port taken) or not */
		netsvc_end_child(g_agent, 0);
	g_agent = netsvc_start_child(argv);
	if (g_agent < 0)
		return;
	/* For a few milliseconds after the spawn the new process has no
	 * command line yet and pidof passes it over: return once it shows
	 * (at most 2 s), so that a caller looking by name finds it. */
	for (int i = 0; i < 40 && !snmp_agent_running(); i++)
		usleep(50 * 1000);
}

void write_video_mib()
{
	common_mkdir_recursive(SNMP_MIB_DIR, 0755);
	FILE *f = fopen(SNMP_MIB_FILE, "w");
	if (!f) {
		printf("Can't create %s for snmptrap\n", SNMP_MIB_FILE);
		return;
	}
	fputs("ORBANEX-VIDEO-MIB DEFINITIONS ::= BEGIN\n"
	      "\n"
	      "IMPORTS\n"
	      "    MODULE-IDENTITY, OBJECT-IDENTITY, OBJECT-TYPE, Integer32, Unsigned32, enterprises\n"
	      "        FROM SNMPv2-SMI\n"
	      "    DisplayString\n"
	      "        FROM SNMPv2-TC;\n"
	      "\n"
	      "orbanex MODULE-IDENTITY\n"
	      "    LAST-UPDATED \"201412230000Z\"\n"
	      "    ORGANIZATION \"ORBANEX\"\n"
	      "    CONTACT-INFO \"\"\n"
	      "    DESCRIPTION \"The ORBANEX root MIB\"\n"
	      "    REVISION \"201412230000Z\"\n"
	      "    DESCRIPTION \"Initial version of this MIB module.\"\n"
	      "    ::= { enterprises 65530 }\n"
	      "\n"
	      "ipCameras OBJECT IDENTIFIER ::= { orbanex 1 }\n"
	      "videoNotifications OBJECT IDENTIFIER ::= { ipCameras 1 }\n"
	      "\n"
	      "eventName OBJECT-TYPE\n"
	      "    SYNTAX DisplayString\n"
	      "    MAX-ACCESS accessible-for-notify\n"
	      "    STATUS current\n"
	      "    DESCRIPTION \"event name\"\n"
	      "    ::= { videoNotifications 1 }\n"
	      "\n"
	      "heartBeat OBJECT-TYPE\n"
	      "    SYNTAX Unsigned32\n"
	      "    MAX-ACCESS accessible-for-notify\n"
	      "    STATUS current\n"
	      "    DESCRIPTION \"heartbeat\"\n"
	      "    ::= { videoNotifications 2 }\n"
	      "\n"
	      "END\n",
	      f);
	fclose(f);
}

} // namespace

std::string snmp_config_text()
{
	const std::string ro = value("snmp.v12.ro.community"), rw = value("snmp.v12.rw.community");
	const std::string name = value("snmp.v3.name"), pass = value("snmp.v3.password");
	const std::string priv = value("snmp.v3.privacy.password");
	const std::string ro_user = value("snmp.v3.ro.security.name"), rw_user = value("snmp.v3.rw.security.name");
	const std::string builtin = builtin_community();
	int a = 0, b = 0, c = 0;
	bool net_ok = sscanf(value("ip.address").c_str(), "%d.%d.%d", &a, &b, &c) == 3;
	char line[256];
	std::string t;
	t += "agentAddress udp:161\n";
	t += "view systemonly included .1.3.6.1.2.1.1\n";
	t += "view systemonly included .1.3.6.1.2.1.25.1\n";
	/* Every community answers only the camera's own /24, like the
	 * read-only one always did. */
	snprintf(line, sizeof line, "%d.%d.%d.0/24", a, b, c);
	const std::string lan = line;
	if (ok(ro) && net_ok)
		t += "rocommunity " + ro + " " + lan + "\n";
	if (ok(rw) && net_ok)
		t += "rwcommunity " + rw + " " + lan + "\n";
	if (ok(builtin) && net_ok)
		t += "rocommunity " + builtin + " " + lan + " -V systemonly\n";
	t += "sysLocation Unknown\n";
	t += "sysDescr ORBANEX\n";
	t += "sysContact Unknown\n";
	t += "sysServices 72\n";
	t += "proc mountd\nproc ntalkd 4\nproc sendmail 10 1\n";
	t += "disk / 10000\ndisk /var 5%\nincludeAllDisks 10%\n";
	t += "load 12 10 5\n";
	if (ok(builtin))
		t += "trapsink localhost " + builtin + "\n";
	t += "iquerySecName internalUser\ndefaultMonitors yes\nlinkUpDownNotifications yes\n";
	t += "extend test1 /bin/echo Hello, world!\n";
	t += "extend-sh test2 echo Hello, world! ; echo Hi there ; exit 35\n";
	t += "master agentx\nagentXSocket tcp:localhost:705\n";
	if (ok(name) && ok(pass) && ok(priv))
		t += "createuser " + name + " MD5 " + pass + " DES " + priv + "\n";
	if (ok(name))
		t += "authUser net " + name + " noauth\n";
	if (ok(ro_user))
		t += "rouser " + ro_user + "\n";
	if (ok(rw_user))
		t += "rwuser " + rw_user + "\n";
	return t;
}

int32_t snmp_agent_running() { return netsvc_shell("pidof snmpd >/dev/null") == 0 ? 1 : 0; }

void snmptrap_generate_video_mib()
{
	if (nvram_client *cl = netsvc_nvram(); cl && !g_nodes[0])
		for (int i = 0; i < snmp_key_count; i++)
			g_nodes[i] = nvramc_get_node_cache(cl, snmp_keys[i]);
	if (netsvc_get_int("snmp.enable") == 1) {
		g_trap_flag = 1;
		write_config();
		start_agent();
	}
	write_video_mib();
}

int32_t snmptrap_send_event_trap(const char *destination, const char *event_name)
{
	if (g_trap_flag != 1)
		return 0;
	const char *to = destination && *destination ? destination : "255.255.255.255";
	const char *name = event_name ? event_name : "";
	CAMD_LOG(CLOG_INFO, "Send SNMP trap to \"%s\", event name: %s\n", to, name);
	const std::string community = builtin_community();
	/* The notification and its variable are ORBANEX-VIDEO-MIB::eventName,
	 * given by number: the video MIB imports SNMPv2-SMI and SNMPv2-TC, and
	 * where those modules are not installed snmptrap cannot resolve the
	 * name and sends nothing. -Ln keeps its complaints about those
	 * imports out of our output. */
	const char *const argv[] = {SNMP_TRAP_PROGRAM, "-Ln", "-M", "+" SNMP_MIB_DIR, "-m", "+" SNMP_MIB_FILE,
				    "-v", "2c", "-c", community.c_str(), to, "",
				    SNMP_EVENT_NAME_OID, SNMP_EVENT_NAME_OID, "s", name,
				    nullptr};
	return netsvc_run(argv);
}

void snmp_apply(int32_t start_only)
{
	if (netsvc_get_int("snmp.enable") == 1) {
		g_trap_flag = 1;
		write_config();
		if (snmp_agent_running())
			stop_agent();
		start_agent();
	} else if (!start_only) {
		g_trap_flag = 0;
		stop_agent();
	}
}

void snmp_close()
{
	for (auto &n : g_nodes) {
		nvramc_free_node_cache(n);
		n = nullptr;
	}
}

int32_t snmp_apply_request(const netsvc_request *request, char *out, int32_t size)
{
	std::string values[snmp_key_count];
	bool present[snmp_key_count] = {};
	bool any = false;
	for (int i = 0; i < snmp_key_count; i++) {
		const char *v = netsvc_param(request, snmp_keys[i]);
		if (!v)
			continue;
		present[i] = any = true;
		netsvc_echo(out, size, snmp_keys[i], v);
		values[i] = v;
		if (values[i].size() > 30)
			values[i].resize(30);
		bool bad = ((i == 0 || i == 8) && !netsvc_is_bool_text(values[i].c_str())) ||
			   (is_config_value(i) && !values[i].empty() && !ok(values[i]));
		if (bad) {
			CAMD_LOG(CLOG_WARN, "network_set_snmp failed, %s=%s\n", snmp_keys[i], is_secret(i) ? "" : v);
			return -1;
		}
	}
	if (!any)
		return 0;
	bool changed = false;
	for (int i = 0; i < snmp_key_count; i++) {
		if (!present[i] || (values[i].empty() && !is_community(i)))
			continue;
		const char *shown = is_secret(i) ? "" : values[i].c_str();
		CAMD_LOG(CLOG_INFO, "network_set_snmp, nvram set: %s=%s\n", snmp_keys[i], shown);
		int32_t r = netsvc_set_if_changed(snmp_keys[i], values[i].c_str());
		if (r < 0) {
			CAMD_LOG(CLOG_ERROR, "network_set_snmp nvram set failed, %s=%s\n", snmp_keys[i], shown);
			return -1;
		}
		changed = changed || r == 1;
	}
	if (changed)
		netsvc_log_settings_change(request, "Update SNMP Settings");
	netsvc_commit();
	if (netsvc_get_int("snmp.enable") == 1) {
		g_trap_flag = 1;
		write_config();
		/* A running agent reads its configuration only at start. */
		if (changed && snmp_agent_running())
			stop_agent();
		if (!snmp_agent_running())
			start_agent();
	} else {
		g_trap_flag = 0;
		stop_agent();
	}
	return 0;
}
