/*
 * cgi_connection_slot.h - a long-running CGI's entry in the HTTP server's
 * connection registry, held for the life of the object: admitted by the
 * registry's limit for its type, removed on every way out.
 *
 * The limit check and the addition happen under one lock of this module,
 * so two requests that arrive together cannot both take the last place
 * (one two-way audio source at a time).
 */
#ifndef CGI_TAVIK_CGI_CONNECTION_SLOT_H
#define CGI_TAVIK_CGI_CONNECTION_SLOT_H

#include <cstdint>
#include <memory>

struct connection_data;
struct connection_entry;
struct connection_manager;
struct http_handler;

class cgi_connection_slot {
public:
	/* Admits the connection as an entry of type; check_limit 0 skips the
	 * limit. admitted() tells whether it got in. */
	cgi_connection_slot(connection_data *connection, int32_t type, bool check_limit);
	~cgi_connection_slot();
	cgi_connection_slot(const cgi_connection_slot &) = delete;
	cgi_connection_slot &operator=(const cgi_connection_slot &) = delete;

	bool admitted() const { return entry_ != nullptr; }
	/* Counts bytes sent to the client. */
	void add_sent(int64_t bytes);
	/* 1 while the registry closes (or without one). */
	bool closing() const;
	/* The server's registry (none without a server). */
	connection_manager *registry() const;

private:
	std::shared_ptr<http_handler> http_;
	connection_entry *entry_ = nullptr;
	int32_t socket_ = 0;
};

#endif
