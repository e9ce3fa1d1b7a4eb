// SNMP agent control on a board (no camd): the real Net-SNMP agent runs on
// the board and Net-SNMP's clients ask it from the LAN.
#include "cgi_tavik/netsvc_common.h"
#include "cgi_tavik/snmp.h"
#include "tests/cgi_tavik/netsvc_test_util.h"

#include <csignal>
#include <sys/stat.h>

using namespace netsvc_test;

namespace {

int32_t snmp_set(std::map<std::string, std::string> p) { return apply(snmp_apply_request, std::move(p)); }

bool agent_up() { return running("snmpd"); }

std::string snmpget(const std::string &args)
{
	return lan("snmpget -On -t 1 -r 2 " + args + " 2>&1");
}

const char *const sys_descr = ".1.3.6.1.2.1.1.1.0";

class snmp : public board_suite {
protected:
	static void TearDownTestSuite()
	{
		snmp_close();
		board_suite::TearDownTestSuite();
	}
};

TEST_F(snmp, AgentAnswersFromTheSettingsAndStops)
{
	std::string reply;
	ASSERT_EQ(apply(snmp_apply_request,
			{{"snmp.enable", "1"},
			 {"snmp.v12.ro.community", "lanread"},
			 {"snmp.v12.rw.community", "lanwrite"},
			 {"snmp.v3.name", "camuser"},
			 {"snmp.v3.password", "authpass123"},
			 {"snmp.v3.privacy.password", "privpass123"},
			 {"snmp.v3.ro.security.name", "camuser"}},
			&reply),
		  0);
	EXPECT_NE(reply.find("snmp.enable=1\r\n"), std::string::npos);
	ASSERT_TRUE(wait_for([] { return snmpget("-v2c -c lanread 192.0.2.10 .1.3.6.1.2.1.1.1.0").find("ORBANEX") !=
					 std::string::npos; }));
	EXPECT_EQ(snmpget(std::string("-v2c -c lanread 192.0.2.10 ") + sys_descr),
		  ".1.3.6.1.2.1.1.1.0 = STRING: \"ORBANEX\"\n");
	// The built-in community sees the system view only.
	EXPECT_NE(snmpget(std::string("-v2c -c vortan 192.0.2.10 ") + sys_descr).find("ORBANEX"), std::string::npos);
	EXPECT_NE(snmpget("-v2c -c vortan 192.0.2.10 .1.3.6.1.2.1.2.1.0").find("No Such Object"), std::string::npos);
	// The LAN's own community sees beyond it.
	EXPECT_NE(snmpget("-v2c -c lanread 192.0.2.10 .1.3.6.1.2.1.2.1.0").find("INTEGER"), std::string::npos);
	// The version-3 user of the settings.
	EXPECT_NE(snmpget(std::string("-v3 -l authNoPriv -u camuser -a MD5 -A authpass123 192.0.2.10 ") + sys_descr)
			  .find("ORBANEX"),
		  std::string::npos);
	EXPECT_EQ(snmpget(std::string("-v3 -l authNoPriv -u camuser -a MD5 -A wrongpass123 192.0.2.10 ") + sys_descr)
			  .find("ORBANEX"),
		  std::string::npos);
	// Nobody else gets in.
	EXPECT_EQ(snmpget(std::string("-v2c -c public 192.0.2.10 ") + sys_descr).find("ORBANEX"), std::string::npos);

	// The configuration holds the secrets: root's only, outside /www.
	struct stat s {};
	ASSERT_EQ(stat(SNMP_CONF_FILE, &s), 0);
	EXPECT_EQ(s.st_mode & 0777, 0600u);
	std::string conf = file_text(SNMP_CONF_FILE);
	EXPECT_NE(conf.find("rocommunity lanread 192.0.2.0/24\n"), std::string::npos) << conf;
	// Every community answers the camera's own network only.
	EXPECT_NE(conf.find("rwcommunity lanwrite 192.0.2.0/24\n"), std::string::npos) << conf;
	EXPECT_NE(conf.find("rocommunity vortan 192.0.2.0/24 -V systemonly\n"), std::string::npos) << conf;
	EXPECT_NE(conf.find("createuser camuser MD5 authpass123 DES privpass123\n"), std::string::npos);

	// A changed community takes effect at once (the agent is restarted).
	ASSERT_EQ(snmp_set({{"snmp.v12.ro.community", "newread"}}), 0);
	EXPECT_TRUE(wait_for([] { return snmpget("-v2c -c newread 192.0.2.10 .1.3.6.1.2.1.1.1.0").find("ORBANEX") !=
					std::string::npos; }));
	EXPECT_EQ(snmpget(std::string("-v2c -c lanread 192.0.2.10 ") + sys_descr).find("ORBANEX"), std::string::npos);
	// So does the built-in one, which is a setting the web may change.
	ASSERT_EQ(snmp_set({{SNMP_BUILTIN_COMMUNITY_KEY, "sysview"}}), 0);
	EXPECT_EQ(stored(SNMP_BUILTIN_COMMUNITY_KEY), "sysview");
	EXPECT_TRUE(wait_for([] { return snmpget("-v2c -c sysview 192.0.2.10 .1.3.6.1.2.1.1.1.0").find("ORBANEX") !=
					std::string::npos; }));
	// ...or clear: then it answers no more, nor does a cleared rw community.
	ASSERT_EQ(snmp_set({{SNMP_BUILTIN_COMMUNITY_KEY, ""}, {"snmp.v12.rw.community", ""}}), 0);
	EXPECT_EQ(stored(SNMP_BUILTIN_COMMUNITY_KEY), "");
	EXPECT_EQ(stored("snmp.v12.rw.community"), "");
	conf = file_text(SNMP_CONF_FILE);
	EXPECT_EQ(conf.find("sysview"), std::string::npos) << conf;
	EXPECT_EQ(conf.find("rwcommunity"), std::string::npos) << conf;
	EXPECT_TRUE(wait_for([] { return snmpget("-v2c -c sysview 192.0.2.10 .1.3.6.1.2.1.1.1.0").find("ORBANEX") ==
					std::string::npos; }));

	// Disabled: the agent is gone.
	ASSERT_EQ(snmp_set({{"snmp.enable", "0"}}), 0);
	EXPECT_TRUE(wait_for([] { return !agent_up(); }));
	EXPECT_NE(snmpget(std::string("-v2c -c newread 192.0.2.10 ") + sys_descr).find("Timeout"), std::string::npos);
	// No trap is sent while disabled.
	EXPECT_EQ(snmptrap_send_event_trap("192.0.2.1", "motion"), 0);
}

TEST_F(snmp, NoValueAddsALineToTheConfiguration)
{
	ASSERT_EQ(snmp_set({{"snmp.enable", "0"}, {"snmp.v12.ro.community", "safe1"}}), 0);
	const char *const hostile[] = {
		"x\nextend evil /bin/touch /tmp/pwned",
		"x\rextend evil /bin/touch /tmp/pwned",
		"two words",
		"x#comment",
		"tab\there",
	};
	for (const char *key : {"snmp.v12.ro.community", "snmp.v12.rw.community", "snmp.v3.name", "snmp.v3.password",
				"snmp.v3.privacy.password", "snmp.v3.ro.security.name", "snmp.v3.rw.security.name",
				SNMP_BUILTIN_COMMUNITY_KEY}) {
		for (const char *v : hostile) {
			SCOPED_TRACE(std::string(key) + "=" + v);
			EXPECT_EQ(snmp_set({{"snmp.enable", "1"}, {key, v}}), -1);
		}
	}
	EXPECT_EQ(stored("snmp.enable"), "0");
	EXPECT_EQ(stored("snmp.v12.ro.community"), "safe1");
	// A stored value that got in some other way is left out of the file.
	store("snmp.v12.rw.community", "bad#value");
	store("snmp.v3.name", "user one");
	snmp_apply(1);
	std::string conf = snmp_config_text();
	EXPECT_EQ(conf.find("bad#value"), std::string::npos);
	EXPECT_EQ(conf.find("user one"), std::string::npos);
	EXPECT_EQ(conf.find("evil"), std::string::npos);
	EXPECT_NE(access("/tmp/pwned", F_OK), 0);

	// Enable flags and cut values.
	EXPECT_EQ(snmp_set({{"snmp.enable", "yes"}}), -1);
	EXPECT_EQ(snmp_set({{"snmp.heartbeat.enable", "2"}}), -1);
	ASSERT_EQ(snmp_set({{"snmp.v3.name", std::string(40, 'n')}}), 0);
	EXPECT_EQ(stored("snmp.v3.name"), std::string(30, 'n'));
	EXPECT_EQ(snmp_set({}), 0);
}

/* Traps as a receiver on the LAN sees them: Net-SNMP's snmptrapd loads no
 * MIB, so every OID shows by number; one line per trap: transport, security
 * (version and community), then the variables. */
class trap_receiver {
public:
	trap_receiver()
	{
		unlink(log);
		lan(std::string("SNMP_PERSISTENT_DIR=/tmp/snmptrapd.state snmptrapd -C --disableAuthorization=yes -On "
				"-m '' -M /nonexistent -Lf ") +
		    log + " -F '%b|%P|%V|%v\\n' -p /tmp/snmptrapd.pid udp:162 >/dev/null 2>&1");
	}
	~trap_receiver() { lan("kill $(cat /tmp/snmptrapd.pid) 2>/dev/null"); }
	bool ready() const
	{
		return wait_for([] { return file_text(log).find("NET-SNMP version") != std::string::npos; }, 120);
	}
	/* The line of the trap whose text holds `marker`, or "". */
	std::string trap_with(const std::string &marker, int seconds = 120) const
	{
		std::string line;
		wait_for(
			[&] {
				std::istringstream in(file_text(log));
				while (std::getline(in, line))
					if (line.find(marker) != std::string::npos)
						return true;
				line.clear();
				return false;
			},
			seconds);
		return line;
	}

private:
	static constexpr const char *log = "/tmp/snmptrapd.log";
};

TEST_F(snmp, TrapsCarryTheEventNameToTheReceiver)
{
	trap_receiver receiver;
	ASSERT_TRUE(receiver.ready());
	store(SNMP_BUILTIN_COMMUNITY_KEY, "vortan");
	store("snmp.enable", "0");
	snmptrap_generate_video_mib(); /* the MIB file the trap program is given */
	ASSERT_EQ(snmp_set({{"snmp.enable", "1"}}), 0);

	// The event name reaches the receiver literally: no shell sees it.
	const std::string name = "motion \"zone 1\"; $(touch /tmp/trap-injected)";
	EXPECT_EQ(snmptrap_send_event_trap("192.0.2.1", name.c_str()), 0);
	std::string line = receiver.trap_with("touch /tmp/trap-injected");
	ASSERT_FALSE(line.empty()) << file_text("/tmp/snmptrapd.log");
	EXPECT_EQ(line.rfind("UDP: [192.0.2.10]:", 0), 0u) << line;
	EXPECT_NE(line.find("|TRAP2, SNMP v2c, community vortan|"), std::string::npos) << line;
	// sysUpTime filled in by snmptrap, snmpTrapOID the video MIB's eventName
	// ({ enterprises 65530 1 1 1 }), and one string variable, eventName,
	// the last of the line.
	EXPECT_NE(line.find("|.1.3.6.1.2.1.1.3.0 = Timeticks: "), std::string::npos) << line;
	EXPECT_TRUE(line.ends_with("|.1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.65530.1.1.1|"
				   ".1.3.6.1.4.1.65530.1.1.1 = STRING: \"motion \\\"zone 1\\\"; "
				   "$(touch /tmp/trap-injected)\""))
		<< line;
	EXPECT_NE(access("/tmp/trap-injected", F_OK), 0);

	// Disabled: nothing is sent.
	ASSERT_EQ(snmp_set({{"snmp.enable", "0"}}), 0);
	EXPECT_EQ(snmptrap_send_event_trap("192.0.2.1", "after-disable"), 0);
	EXPECT_EQ(receiver.trap_with("after-disable", 3), "");
}

TEST_F(snmp, StopRightAfterStartLeavesNoAgent)
{
	// A stop that comes while the agent is still starting (forking its
	// daemon) ends it all the same: the next agent needs the port. The
	// stops reach the start at moments 0..39 ms into it.
	for (int round = 0; round < 40; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(snmp_set({{"snmp.enable", "1"}}), 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(round));
		ASSERT_EQ(snmp_set({{"snmp.enable", "0"}}), 0);
		ASSERT_FALSE(agent_up());
	}
}

/* The stop's own part: a child that ignores SIGTERM is killed after the
 * grace, one that obeys is reaped, and a process that is not ours is left
 * alone. */
TEST(netsvc_child, EndsWhatItStartedOnly)
{
	const char *const stubborn[] = {"/bin/sh", "-c", "trap '' TERM; exec sleep 600", nullptr};
	const char *const obedient[] = {"/bin/sleep", "600", nullptr};
	for (const char *const *argv : {stubborn, obedient}) {
		SCOPED_TRACE(argv[0]);
		pid_t pid = netsvc_start_child(argv);
		ASSERT_GT(pid, 0);
		if (argv == stubborn) { /* its SIGTERM ignored (bit 15 of SigIgn) */
			ASSERT_TRUE(wait_for([pid] {
				std::string status = file_text("/proc/" + std::to_string(pid) + "/status");
				size_t at = status.find("SigIgn:\t");
				return at != std::string::npos &&
				       (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1)));
			}));
		}
		EXPECT_EQ(netsvc_end_child(pid, 300), 0);
		EXPECT_EQ(kill(pid, 0), -1) << "still there";
	}
	/* A grandchild, not ours. */
	pid_t other = std::stoi(sh("sleep 600 >/dev/null 2>&1 & echo $!"));
	EXPECT_EQ(netsvc_end_child(other, 0), -1);
	EXPECT_EQ(kill(other, 0), 0) << "signalled";
	kill(other, SIGKILL);
}

TEST_F(snmp, StartUpHookWritesTheMibAndStartsAnEnabledAgent)
{
	store("snmp.enable", "1");
	store("snmp.v12.ro.community", "bootread");
	snmptrap_generate_video_mib();
	EXPECT_TRUE(wait_for([] { return snmpget("-v2c -c bootread 192.0.2.10 .1.3.6.1.2.1.1.1.0").find("ORBANEX") !=
					std::string::npos; }));
	std::string mib = file_text(SNMP_MIB_FILE);
	EXPECT_EQ(mib.rfind("ORBANEX-VIDEO-MIB DEFINITIONS ::= BEGIN\n", 0), 0u);
	EXPECT_NE(mib.find("::= { enterprises 65530 }"), std::string::npos);
	EXPECT_NE(mib.find("eventName OBJECT-TYPE"), std::string::npos);
	snmp_apply(0);
	EXPECT_TRUE(agent_up());
	store("snmp.enable", "0");
	snmp_apply(0);
	EXPECT_TRUE(wait_for([] { return !agent_up(); }));
}

} // namespace
