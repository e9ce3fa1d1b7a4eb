/*
 * netsvc_cgi.cpp - the network-service controllers' entries of the network
 * CGI: each fills a netsvc_request from the HTTP request and runs the
 * controller's setter; plus the "ddns.status" GET.
 */
#include <cstring>

#include "cgi_tavik/bonjour.h"
#include "cgi_tavik/ddns.h"
#include "cgi_tavik/http_setting.h"
#include "cgi_tavik/https.h"
#include "cgi_tavik/ip_filter.h"
#include "cgi_tavik/netsvc_common.h"
#include "cgi_tavik/snmp.h"
#include "cgi_tavik/upnp.h"
#include "component/media/protocol_http.h"

namespace {

// Adapts parsed HTTP requests to the transport-neutral netsvc_request that the service controllers
// read. Each setter generated below builds a view on its own stack, wraps it together with the
// connection in a request, and hands that to one controller; the controller's parameter reads and
// sends come back through the two callbacks here. The status handler at the end bypasses this path
// and answers on the connection directly.
struct http_view {
	parser_data *request;
	const char *session;
};

const char *get_from_http(const netsvc_request *r, const char *key)
{
	auto *v = static_cast<const http_view *>(r->context);
	return http_get_param(v->request, key, v->session);
}

int32_t send_to_http(const netsvc_request *r, const void *data, int32_t length)
{
	return http_send(static_cast<connection_data *>(r->connection), data, length);
}

/* The view of one request: valid while view and the request live. */
netsvc_request make_request(connection_data *connection, parser_data *request, const char *client_ip,
			    http_view *view)
{
	netsvc_request r;
	// A null request counts as a GET and gets no parameter callback, so netsvc_param answers
	// nullptr for every key.
	r.is_post = request && request->method == HTTP_METHOD_POST;
	*view = {request, r.is_post ? HTTP_SESSION_POST : HTTP_SESSION_GET};
	r.get_param = request ? get_from_http : nullptr;
	r.context = view;
	r.client_ip = client_ip ? client_ip : "";
	r.user = connection ? http_get_login_user(connection) : "";
	r.connection = connection;
	r.send = connection ? send_to_http : nullptr;
	if (request) {
		r.content_type = http_get_param(request, "Content-Type", HTTP_SESSION_HEADER);
		const char *length = http_get_param(request, "Content-Length", HTTP_SESSION_HEADER);
		// A missing header and one that does not start with a number both give 0.
		r.content_length = length ? atoll(length) : 0;
	}
	return r;
}

} // namespace

// The view lives only until the setter returns, so a controller must not keep the request or its
// context for later work. The path and keep-alive arguments are ignored.
#define NETSVC_SETTER(name, apply)                                                                      \
	int32_t name(connection_data *connection, parser_data *request, const char *client_ip, const char *, \
		     int32_t, char *out, int32_t size)                                                      \
	{                                                                                                   \
		http_view view{};                                                                           \
		netsvc_request r = make_request(connection, request, client_ip, &view);                    \
		return apply(&r, out, size);                                                                \
	}

NETSVC_SETTER(network_set_https, https_apply_request)
NETSVC_SETTER(network_set_ddns, ddns_apply_request)
NETSVC_SETTER(network_set_http, http_setting_apply_request)
NETSVC_SETTER(network_set_upnp, upnp_apply_request)
NETSVC_SETTER(network_set_bonjour, bonjour_apply_request)
NETSVC_SETTER(network_set_snmp, snmp_apply_request)
NETSVC_SETTER(network_set_ipfilter, ipfilter_apply_request)

int32_t cgih_is_get_ddns_status(connection_data *connection, parser_data *request, const char *, const char *,
				int32_t keep_alive)
{
	// Three results: -1 without a request or a "get" parameter, 1 when "get" names something else,
	// 0 once the status was handled.
	if (!request)
		return -1;
	const char *session = request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
	const char *get = http_get_param(request, "get", session);
	if (!get)
		return -1;
	if (strcmp(get, "ddns.status") != 0)
		return 1;
	// Runs ahead of the header, so the file is read for sending only after this call has returned.
	ddns_update();
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0,
					      nullptr, nullptr);
	// The file follows only a header that was built and sent; a failure of either send still
	// returns 0, as the request was this handler's.
	if (n > 0 && http_send(connection, header, n) == 0)
		http_send_file(connection, DDNS_STATUS_FILE, 0, 0);
	return 0;
}
