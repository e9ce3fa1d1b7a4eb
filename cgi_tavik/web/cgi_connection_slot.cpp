/*
 * cgi_connection_slot.cpp - registry entries of long-running CGIs (see the
 * header).
 */
#include "cgi_tavik/web/cgi_connection_slot.h"

#include <mutex>

#include "cgi_tavik/cgi_service.h"
#include "component/media/connection_manager.h"
#include "component/media/protocol_http.h"
#include "component/media/tcp_server.h"

namespace {
// Keeps a long-running CGI listed in the HTTP server's connection registry while a
// cgi_connection_slot object lives. The constructor reads socket, address and account, then takes
// g_admission to check the limit and add the entry; the destructor takes it out again. Callers
// must test admitted(), because a null connection, no registry or a full type leaves entry_ null.
std::mutex g_admission;
}

cgi_connection_slot::cgi_connection_slot(connection_data *connection, int32_t type, bool check_limit)
	: http_(cgi_service_http())
{
	connection_manager *m = registry();
	if (!connection || !m)
		return;
	char ip[256] = "";
	char account[128] = "";
	socket_ = tcpserver_get_socket(connection);
	tcpserver_get_remote_ip(connection, ip, sizeof ip);
	tcpserver_get_account(connection, account, sizeof account);
	std::lock_guard<std::mutex> hold(g_admission);
	if (check_limit && !connection_manager_check_limit(m, type))
		return;
	entry_ = connection_manager_create_connection(type, socket_, ip, account);
	if (entry_)
		connection_manager_add(m, entry_);
}

cgi_connection_slot::~cgi_connection_slot()
{
	// Removal goes by socket, so an object that was not admitted must not ask for it.
	if (entry_)
		connection_manager_remove(registry(), socket_);
}

void cgi_connection_slot::add_sent(int64_t bytes)
{
	if (entry_ && bytes > 0)
		entry_->bytes_sent += bytes;
}

bool cgi_connection_slot::closing() const
{
	connection_manager *m = registry();
	return !m || connection_manager_is_closing(m);
}

connection_manager *cgi_connection_slot::registry() const { return http_ ? http_->connections : nullptr; }
