/*
 * tcp_server.h - common TCP plumbing under the HTTP and RTSP servers.
 *
 * A single thread per server ("tcps_listen") accepts new sockets and watches
 * every connection that waits for bytes; a connection holds a worker of the
 * fixed pool only while it has bytes to work on. A worker gathers either
 * one line, a known byte count or a body (whatever the protocol wants next)
 * and passes it to on_data; when the peer has nothing more to give yet, the
 * connection goes back to the listen thread's watch and the worker is free
 * for another client. So slow or silent clients cost a descriptor each and
 * no thread, however many addresses they come from; only work in on_data
 * (a protocol reading by itself, a stream being sent) keeps a worker.
 *
 * Diagnostics are printed to standard output, prefixed "function[line], ".
 */
#ifndef COMPONENT_TCP_SERVER_H
#define COMPONENT_TCP_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct thread_pool;
struct tcpserver;
struct connection_data;

/* Owner protocols of a server. */
#define TCPSERVER_OWNER_HTTP 0
#define TCPSERVER_OWNER_RTSP 1
#define TCPSERVER_OWNER_NONE 2 /* as created */

/* Bytes gathered for the protocol per connection. */
#define TCPSERVER_RECV_BUF_SIZE 4096
/* Most bytes one gathered read adds. */
#define TCPSERVER_READ_CHUNK 1024
/* Seconds of silence that end a connection waiting for bytes. */
#define TCPSERVER_IDLE_LIMIT 10

/* Seconds a request may take from its first byte to the end of its head and
 * body (bytes that trickle in slowly do not extend it)... */
#define TCPSERVER_REQUEST_DEADLINE 10
/* ...plus one second for every this many body bytes received: the slowest
 * average rate at which a large body (an upload) is still taken. */
#define TCPSERVER_BODY_MIN_RATE 8192
/* Body bytes that all connections of the process may hold gathered at once
 * (TCPSERVER_READ_BODY); a body that would pass it closes its connection. */
#define TCPSERVER_BODY_BUDGET (16 * 1024 * 1024)

/* Client connections the whole process may hold open (every server, taken
 * over ones too): this share of the descriptor limit (RLIMIT_NOFILE), so
 * clients can never use up the descriptors the rest of the camera needs.
 * At the cap the oldest connection that has not authenticated is closed
 * for the newcomer; with none such the newcomer is refused. */
#define TCPSERVER_CONNECTION_SHARE 4 /* cap = limit / 4 */
#define TCPSERVER_CONNECTIONS_MIN 8
#define TCPSERVER_CONNECTIONS_MAX 1024

/* Read modes that on_data asks for. */
#define TCPSERVER_READ_COUNTED 0
#define TCPSERVER_READ_LINE 1
/* `wanted` bytes into the connection's body (tcpserver_take_body), off the
 * receive buffer: on_data is called again with the buffer as it was. */
#define TCPSERVER_READ_BODY 2

/* Results of on_data. */
#define TCPSERVER_DATA_KEEP 0     /* keep the buffer and read more */
#define TCPSERVER_DATA_CONSUMED 1 /* empty the buffer and read more */
#define TCPSERVER_DATA_TAKEN 2    /* the protocol owns the connection now */
/* any other value: close the connection */

/* Called once on the connection's worker before the first on_data; fills
 * *user (the protocol's per-connection record). Result not used. */
typedef int32_t (*tcpserver_connect_callback)(connection_data *connection, const char *remote_ip,
					      void **user);
/* Runs exactly once at the end of a connection; frees whatever *user owns. */
typedef int32_t (*tcpserver_close_callback)(connection_data *connection, const char *remote_ip,
					    void **user);
/* Called with the gathered bytes (recv_buf, recv_len) and the user slot's
 * value. Sets *read_mode (TCPSERVER_READ_*) and *wanted for the next read and
 * returns one of TCPSERVER_DATA_* or any other value to close. */
typedef int32_t (*tcpserver_data_callback)(connection_data *connection, const char *remote_ip,
					   char *recv_buf, int32_t recv_len, void *user,
					   int32_t *read_mode, int32_t *wanted);

/* One server. Made by tcpserver_init6 / tcpserver_init, freed by
 * tcpserver_free. The owner may set owner_protocol after creation; the other
 * fields belong to the framework. */
struct tcpserver {
	int32_t owner_protocol = TCPSERVER_OWNER_NONE;
	int32_t ipv6 = 0;
	thread_pool *pool = nullptr;
	int32_t listen_socket = -1;
	int32_t port = 0;
	int32_t worker_count = 0;
	std::atomic<int32_t> stop{0}; /* 1 once tcpserver_free has begun */
	tcpserver_data_callback on_data = nullptr;
	tcpserver_connect_callback on_connect = nullptr;
	tcpserver_close_callback on_close = nullptr;
	void *user_data = nullptr; /* each connection's user slot starts with it */
	/* Most connections one client address may hold open at once (0: no
	 * cap); further ones are closed on accept, so that one address cannot
	 * take every place under the connection cap. Set by the owner after
	 * creation. */
	std::atomic<int32_t> max_per_address{0};
	/* 1: a loopback listener for the local TLS proxy, whose connections
	 * open with a header naming the client (proxy_header.h); that address
	 * replaces the proxy's before the address cap and on_connect. */
	int32_t proxy_header = 0;
	std::mutex lock;
	std::condition_variable cond;
	std::thread accept_thread;
	/* Connections waiting for bytes, watched by the accept thread (under
	 * lock), and the eventfd that tells it a connection was added. */
	std::vector<connection_data *> waiting;
	int32_t wake_fd = -1;
};

/* One accepted connection. Used by the one worker that runs it at a time
 * (or by the accept thread while it waits for bytes), except `closing`
 * (any thread of the same protocol may set it to end the connection) and the
 * send / send-file / read operations (any thread while it lives; concurrent
 * sends must be serialised by the protocol). */
struct connection_data {
	std::atomic<int32_t> closing{0};
	int32_t open_mark = 0;
	int32_t socket = 0;     /* 0 once closed */
	/* Numeric; IPv4-mapped shown as a dotted quad. On a proxy listener the
	 * client the proxy names, once its header is read. */
	char remote_ip[40] = {};
	char recv_buf[TCPSERVER_RECV_BUF_SIZE + 1] = {}; /* always NUL-terminated */
	int32_t recv_len = 0;
	char account[128] = {}; /* user that authenticated on this connection */
	void *user = nullptr;    /* filled by on_connect, passed to every callback */
	uint64_t serial = 0;     /* unique per accepted connection of the process */
	bool counted = false;    /* holds one of its address's slots until freed */
	bool listed = false;     /* in the process's table of open connections */
	/* 1 once a login succeeded on it (tcpserver_set_authenticated): such
	 * connections are the last the connection cap closes. */
	std::atomic<int32_t> authenticated{0};
	/* Protocol-owned record (the RTSP server's per-connection state); freed
	 * with the connection: by session_free when set, else by free(). */
	void *session = nullptr;
	void (*session_free)(void *session) = nullptr;
	tcpserver *server = nullptr;
	/* The framework's read under way, kept here while the connection
	 * waits off a worker. */
	bool connected = false;   /* on_connect has run */
	int32_t read_mode = 0;    /* TCPSERVER_READ_* asked for by on_data */
	int32_t wanted = 0;
	char gathered[TCPSERVER_READ_CHUNK] = {}; /* a line or count not yet complete */
	int32_t gathered_len = 0;
	int64_t last_byte_ms = 0;     /* monotonic ms of the last byte (or of accept) */
	int64_t request_start_ms = -1; /* first byte of the request under way, -1: none */
	int64_t request_body_bytes = 0; /* body bytes of it received so far */
	std::string body;         /* TCPSERVER_READ_BODY bytes */
	bool body_ready = false;  /* body holds all that was wanted */
};

/* ---- create / destroy ---- */

/* A running IPv6 server (IPv4 clients arrive as mapped addresses) on `port`
 * (> 0) with `worker_count` (>= 0) workers and as many task cells; listens on
 * any address when any_address is 1, else on "::ffff:127.0.0.1". on_data is
 * required; on_connect and on_close may be none. None on failure (printed). */
tcpserver *tcpserver_init6(int32_t port, int32_t worker_count, int32_t any_address,
			   tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
			   tcpserver_data_callback on_data);
/* What a protocol server fixes about its listener before the first client
 * can arrive. */
struct tcpserver_owner {
	void *user_data = nullptr;
	int32_t protocol = TCPSERVER_OWNER_NONE;
	int32_t max_per_address = 0;
	int32_t proxy_header = 0; /* see tcpserver.proxy_header */
};
/* tcpserver_init6 with the owner's fields set before the accept thread
 * starts (setting them afterwards races with the first connection). */
tcpserver *tcpserver_init6_owned(int32_t port, int32_t worker_count, int32_t any_address,
				 tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
				 tcpserver_data_callback on_data, const tcpserver_owner &owner);
/* The IPv4 form (INADDR_ANY or "127.0.0.1"). */
tcpserver *tcpserver_init(int32_t port, int32_t worker_count, int32_t any_address,
			  tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
			  tcpserver_data_callback on_data);
/* Sets the stop flag (every send/read on its connections fails from now on),
 * waits for every connection task to end, closes the listener, joins the
 * accept thread and frees the server. None is ignored. Not from a worker.
 * Connections a protocol took over and still holds are shut down and
 * detached from the server (their on_close no longer runs); the protocol
 * must still free them with tcpserver_connection_free. */
void tcpserver_free(tcpserver *server);
/* Closes the connection (once: shutdown, close, on_close, session record),
 * gives back its address slot and its place under the connection cap, and
 * frees the record. For protocols that took a connection over (on_data
 * result 2): a taken connection keeps both until freed. None is ignored. */
void tcpserver_connection_free(connection_data *connection);

/* ---- I/O on a connection ---- */

/* 0 when every byte was sent; -1 on a bad argument, a stopping server, a
 * socket error or a peer that stopped reading for 3 seconds. */
int32_t tcpserver_send_by_connection(connection_data *connection, const void *data, int32_t length);
/* Sends `length` bytes of the file from `offset` (length <= 0: to the end)
 * with sendfile. 0 when sent (also when the file shrank meanwhile: the loop
 * ends at its end), -1 when it cannot be opened or a transfer fails. */
int32_t tcpserver_sendfile_by_connection(connection_data *connection, const char *path,
					 int64_t offset, int64_t length);
/* The same from an open file (left open). */
int32_t tcpserver_sendfd_by_connection(connection_data *connection, int fd, int64_t offset, int64_t length);
/* Fills buffer from the peer; timeout_seconds applies to each chunk, and
 * read_fully keeps going until size bytes have arrived. Not bounded by a
 * request's deadline (a stream a protocol carries on; see
 * tcpserver_read_request). Returns the count
 * received, 0 if the peer stayed quiet, or -1 when the connection is no
 * longer usable (bad arguments, socket error, server stopping, peer gone). */
int32_t tcpserver_read_by_connection(connection_data *connection, void *buffer, int32_t size,
				     int32_t timeout_seconds, int32_t read_fully);

/* Reads from the peer for a request under way (a body a protocol reads by
 * itself): like tcpserver_read_by_connection without read_fully, but no
 * wait passes the request's deadline (TCPSERVER_REQUEST_DEADLINE from its
 * first byte, extended by the body bytes at TCPSERVER_BODY_MIN_RATE), and
 * -1 once it has passed. */
int32_t tcpserver_read_request(connection_data *connection, void *buffer, int32_t size,
			       int32_t timeout_seconds);
/* Moves the body gathered by TCPSERVER_READ_BODY into *out: true when a
 * whole one was there. */
bool tcpserver_take_body(connection_data *connection, std::string *out);

/* ---- queries ---- */

/* The connection's descriptor, or -1 if it has no valid one. */
int32_t tcpserver_get_socket(connection_data *connection);
/* Copies remote_ip (cut to size): 1, or -1 when none or empty. */
int32_t tcpserver_get_remote_ip(connection_data *connection, char *buffer, int32_t size);
/* Copies account (cut to size): 1, or -1 when none or empty. */
int32_t tcpserver_get_account(connection_data *connection, char *buffer, int32_t size);
/* Sets the socket's type-of-service byte to dscp * 4: 1, or -1. */
int32_t tcpserver_set_qos(connection_data *connection, int32_t dscp);
/* Marks the connection as logged in (see TCPSERVER_CONNECTION_SHARE). Any
 * thread that may use the connection. None is ignored. */
void tcpserver_set_authenticated(connection_data *connection);
/* The cap on open client connections from the current descriptor limit. */
int32_t tcpserver_connection_cap(void);
/* Client connections open in the process now (accepted, not yet freed). */
int32_t tcpserver_open_connections(void);

#endif
