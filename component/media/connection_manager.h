/*
 * connection_manager.h - bookkeeping for a server's long-running clients.
 *
 * Streams, two-way audio, I/O, WebSocket and event-push channels outlive a
 * single request, so the server needs one place that knows about them: to
 * refuse newcomers beyond a limit, to print a status line for each, and to
 * give every event-push client its own queue of pending notifications.
 *
 * Life of an entry, driven by the code that serves the connection: ask
 * whether the limit allows one more; make the entry from the socket, peer
 * address and account and add it; bump bytes_sent as data goes out; remove
 * it by socket at the end. Streaming loops check
 * connection_manager_is_closing so that they stop with the server.
 *
 * Lock order: registry mutex (the list) before an entry's mutex (its
 * notification queue), never the other way round.
 */
#ifndef COMPONENT_CONNECTION_MANAGER_H
#define COMPONENT_CONNECTION_MANAGER_H

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

/* Connection types. */
#define CONNECTION_TYPE_STREAM 0    /* RTSP play, multicast sender, HTTP stream CGIs */
#define CONNECTION_TYPE_AUDIO_IN 2  /* two-way audio */
#define CONNECTION_TYPE_IO 4
#define CONNECTION_TYPE_WEBSOCKET 5
#define CONNECTION_TYPE_EVENT_PUSH 6
/* Streams of the whole process. */
#define CONNECTION_STREAM_MAX 10
/* Entries of one type (1, 4..7) per registry. */
#define CONNECTION_TYPE_MAX 10

/* One queued event notification. */
struct connection_notification {
	int32_t type;  /* the event's type number */
	char data[32];
	int64_t date;  /* seconds */
};

/* One registered connection. */
struct connection_entry {
	int32_t type = 0;
	int32_t socket = 0;           /* the key of removal and draining */
	int64_t start_time = 0;       /* monotonic µs */
	std::atomic<int64_t> bytes_sent{0}; /* added to by the owner */
	char ip[256] = {};
	char account[128] = {};
	std::mutex queue_lock;
	std::list<connection_notification> notifications;
	int32_t alive = 0;
};

/* One registry. */
struct connection_manager {
	std::atomic<int32_t> closing{0};
	std::list<connection_entry *> entries; /* in order of addition */
	std::mutex lock;
};

/* ---- life ---- */

/* A new empty registry; logs "connection init". Never none. */
connection_manager *connection_manager_init();
/* Sets the closing flag. */
void connection_manager_stop(connection_manager *manager);
/* Sets the closing flag, waits until every entry was removed by its owner,
 * then frees the registry. None is ignored. */
void connection_manager_close(connection_manager *manager);
/* The closing flag; 0 without registry. */
int32_t connection_manager_is_closing(connection_manager *manager);

/* ---- admission ---- */

/* 1 when an entry of type may be added, 0 when its limit is reached (with a
 * message). Streams: at most 10 in the whole process. */
int32_t connection_manager_check_limit(connection_manager *manager, int32_t type);
/* A new entry (in no registry yet); none when socket <= 0 or, for a stream,
 * when the process already has 10 (the stream count is taken here). */
connection_entry *connection_manager_create_connection(int32_t type, int32_t socket,
						       const char *ip, const char *account);
/* Appends the entry; nothing when either is none. */
void connection_manager_add(connection_manager *manager, connection_entry *entry);
/* Removes and frees every entry with this socket (a stream gives its count
 * back). */
void connection_manager_remove(connection_manager *manager, int32_t socket);

/* ---- status and events ---- */

/* Appends "ip:%s,account:%s,bps:%f,type:%d\r\n" per entry to the text in
 * buffer, within size. */
void connection_manager_get_status(connection_manager *manager, char *buffer, int32_t size);
/* Queues a copy of the notification for every live event-push entry. */
void connection_manager_notify(connection_manager *manager,
			       const connection_notification *notification);
/* Drains the notifications of the entry with socket, appending
 * "type:%d,date:%ld,data:%s\r\n" for each to buffer (when given, within
 * size): the number drained; 0 without registry. */
int32_t connection_manager_pop_notifications(connection_manager *manager, int32_t socket,
					     char *buffer, int32_t size);

/* The process-wide number of stream entries (tests). */
int32_t connection_manager_stream_count();

/* ---- worker holds ----
 * A request that keeps its web worker for long (a WebSocket channel, a
 * /getyuv stream, a PullMessages wait) first takes a hold. Holds are capped
 * by kind, by account, by client address and in total, the total well
 * below the web server's workers, so that held workers never starve the
 * other requests (an administrator's above all) of a worker. */

/* Kinds of holds, and each kind's cap. */
#define CONNECTION_HOLD_CHANNEL 0 /* WebSocket channels */
#define CONNECTION_HOLD_FRAMES 1  /* raw-frame streams (/getyuv), a frame each */
#define CONNECTION_HOLD_WAIT 2    /* event waits (PullMessages) */
#define CONNECTION_HOLD_KINDS 3
#define CONNECTION_HOLD_CHANNEL_MAX 12
#define CONNECTION_HOLD_FRAMES_MAX 4
#define CONNECTION_HOLD_WAIT_MAX 8
/* Holds of one account, of one client address, and of all together. */
#define CONNECTION_HOLD_PER_ACCOUNT 8
#define CONNECTION_HOLD_PER_ADDRESS 8
#define CONNECTION_HOLD_TOTAL 20

/* Takes a hold of kind for account and address ("" or none: counted under
 * ""): 1 taken, 0 refused by a cap (logged), -1 for an unknown kind. Any
 * thread. Give every taken hold back with connection_hold_give. */
int32_t connection_hold_take(int32_t kind, const char *account, const char *address);
/* Gives back a hold that connection_hold_take took with the same values. */
void connection_hold_give(int32_t kind, const char *account, const char *address);
/* Holds of kind taken now (-1: of every kind). */
int32_t connection_hold_count(int32_t kind);

/* A hold for the life of the object; admitted() tells whether it was had. */
class connection_hold {
public:
	connection_hold(int32_t kind, const char *account, const char *address);
	~connection_hold();
	connection_hold(const connection_hold &) = delete;
	connection_hold &operator=(const connection_hold &) = delete;
	bool admitted() const { return taken_; }

private:
	int32_t kind_;
	std::string account_, address_;
	bool taken_ = false;
};

#endif
