/*
 * snmp.h - SNMP agent control: writes the configuration of the outside
 * Net-SNMP agent from the snmp.* settings, starts and stops it, writes the
 * camera's video MIB, sends event traps with snmptrap, and offers the `snmp`
 * setter of the network CGI.
 *
 * The agent's configuration holds communities and passwords: it lies
 * outside /www, readable by its owner only. No value that holds a control
 * character, a blank or '#' is written into it (each such line is left
 * out), so a setting can never add a line of its own.
 */
#ifndef CGI_TAVIK_SNMP_H
#define CGI_TAVIK_SNMP_H

#include <cstdint>
#include <string>

struct netsvc_request;
struct connection_data;
struct parser_data;

#define SNMP_CONF_FILE "/etc/ipcam/snmpd.conf"
#define SNMP_AGENT "/usr/sbin/snmpd"
#define SNMP_TRAP_PROGRAM "/bin/snmptrap"
#define SNMP_MIB_DIR "/share/snmp/mibs"
#define SNMP_MIB_FILE "/share/snmp/mibs/orbanex_video.mib"
/* ORBANEX-VIDEO-MIB::eventName: { enterprises 65530 } . ipCameras(1) .
 * videoNotifications(1) . eventName(1); the trap's notification and its one
 * variable. */
#define SNMP_EVENT_NAME_OID ".1.3.6.1.4.1.65530.1.1.1"
/* The setting holding the built-in read-only community (view "systemonly",
 * trap sink, traps). */
#define SNMP_BUILTIN_COMMUNITY_KEY "snmp.builtin.community"

/* Start-up: node caches; with `snmp.enable` 1 writes the configuration and
 * starts the agent; writes the video MIB. */
void snmptrap_generate_video_mib();
/* Sends one SNMPv2c trap carrying event_name to destination (none or empty:
 * 255.255.255.255) when the agent is enabled: snmptrap's status, or 0. */
int32_t snmptrap_send_event_trap(const char *destination, const char *event_name);
/* start_only 1: configure and start when enabled; 0: the same, and stop the
 * agent when disabled. */
void snmp_apply(int32_t start_only);
/* Frees the node caches. */
void snmp_close();

/* The `snmp` setter on a request view: 0, or -1 (nothing stored). */
int32_t snmp_apply_request(const netsvc_request *request, char *out, int32_t size);
int32_t network_set_snmp(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *out, int32_t size);

/* The agent configuration text for the current settings (exposed for tests). */
std::string snmp_config_text();
/* 1 while an agent process runs. */
int32_t snmp_agent_running();

#endif
