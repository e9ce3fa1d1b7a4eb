/*
 * boardd.h - the simulated chip: what its device models implement, and the
 * request core the socket server (boardd_main.cpp) and the tests drive.
 *
 * All chip state is guarded by one lock, the chip lock. Device operations
 * run with it held; one that must wait (a read with nothing to read) waits
 * with board_wait, which releases the lock meanwhile. A model that changes
 * state others may wait for calls board_notify.
 *
 * Adding a device: one file in this folder defining a `const board_device`
 * with the operations it supports (nullptr: unsupported), one row in
 * registry.cpp, and its request codes and structs in a header in platform/
 * (see platform/platform.h).
 */
#ifndef BOARD_BOARDD_BOARDD_H
#define BOARD_BOARDD_BOARDD_H

#include "platform/plat_proto.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct board_device;

/* One open of a device; lives until the last connection bound to it goes. */
struct board_file {
	const board_device *dev;
	std::string path;   /* as opened, e.g. "/dev/i2c-2" */
	int flags;          /* open flags (O_NONBLOCK, ...) */
	uint64_t token;     /* the name clients attach and poll by */
	int holders;        /* connections bound to it */
	void *priv;         /* the model's per-open state */
};

/* The context of one device operation. */
struct board_call {
	board_file *file;
	std::unique_lock<std::mutex> &lock; /* the chip lock, held */
	int conn_fd;                        /* the client's connection, -1 without one */
};

/* Shared memory offered to a client's mmap: a memfd (still owned by the
 * model; the core sends a copy) and the offset to map it at. */
struct board_map {
	int fd;
	uint64_t offset;
};

/* ---- device models ----
 * Results are >= 0, or a negative errno value (-EINVAL). */
struct board_device {
	const char *name; /* for the journal */
	/* path is the one opened (a family row gets each member's own). */
	int (*open)(board_call &c, const char *path, int flags);
	void (*release)(board_file *f);
	/* arg holds the bytes the client sent, grown to the request's _IOC_SIZE;
	 * what it holds on return goes back unless the request is write-only.
	 * value is the argument of a request that takes a plain number. */
	long (*ioctl)(board_call &c, uint64_t request, uint64_t value, std::vector<uint8_t> &arg);
	long (*read)(board_call &c, std::span<uint8_t> buf);
	long (*write)(board_call &c, std::span<const uint8_t> buf);
	/* The poll events ready now; must not wait. nullptr: always ready. */
	short (*poll)(board_file *f, short events);
	int (*mmap)(board_call &c, uint64_t offset, uint64_t length, int prot, board_map *out);
};

/* Waits, releasing the chip lock meanwhile, until ready() holds (checked with
 * the lock held). timeout_ms < 0 waits without limit. Returns 0 when ready,
 * -ETIMEDOUT, or -EIO when boardd stops or the client hung up. */
int board_wait(board_call &c, int timeout_ms, const std::function<bool()> &ready);

/* Wakes every waiter to recheck its condition. Any thread, lock held or not. */
void board_notify();

/* The chip lock itself, for a model's own threads (the video encoders) that
 * change chip state outside any request. */
std::mutex &board_chip_lock();

/* True once boardd_stop ran (chip lock held): models start no new work. */
bool board_stopping();

/* ---- registry ---- */

struct board_device_row {
	const char *path;
	bool prefix; /* the path names a family: "/dev/i2c-" serves /dev/i2c-0, ... */
	const board_device *dev;
};

/* The model serving path, or nullptr. */
const board_device *board_device_find(std::string_view path);

/* ---- request core ---- */

/* The server's side of one client connection. */
struct board_conn {
	int fd = -1;                /* -1 when driven without a socket */
	board_file *file = nullptr; /* the open file this connection is bound to */
	bool warned = false;        /* a bad request was journaled already */
};

/* A reply: header, payload and at most one descriptor, owned by the reply
 * (the sender closes it after sending). */
struct board_reply {
	plat_reply hdr;
	std::vector<uint8_t> payload;
	int fd = -1;
};

/* Checks one request message. Returns 0 with *req and *payload set, or a
 * negative errno value with *why naming the fault. */
int boardd_decode(std::span<const uint8_t> msg, plat_req *req, std::span<const uint8_t> *payload,
		  const char **why);

/* Answers one request message of connection c; any bytes give a reply. */
void boardd_handle(board_conn &c, std::span<const uint8_t> msg, board_reply &reply);

/* Drops c's hold on its open file (released when it was the last). */
void boardd_disconnect(board_conn &c);

/* Stops the core: every wait returns -EIO from now on. */
void boardd_stop();

/* Journals every brightness written to tree/pwm-backlight.<n> (n < 16) from
 * a thread of its own. 0; -1 when none of those folders exists. */
int boardd_watch_pwm(const char *tree);

/* Lays out the sysfs GPIO tree in `tree` (export, unexport and gpio<N> with
 * direction, active_low, edge and value for every pin of the chip) and
 * journals from a thread of its own every export ("sysgpio export N"),
 * setting ("sysgpio N direction out") and value written ("sysgpio N value
 * 1"). 0; -1 when the tree cannot be made or watched. */
int boardd_sysfs_gpio(const char *tree);

#endif
