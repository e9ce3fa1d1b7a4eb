/*
 * plat_proto.h - the wire protocol between the board's device-access client
 * (platform/platform_board.cpp) and boardd, the simulated chip.
 *
 * Transport: a SOCK_SEQPACKET UNIX socket, so one message is one request or
 * one reply and boundaries survive. A client sends one request and reads one
 * reply on a connection before it sends the next. Each device opened by a
 * client has its own connection (the descriptor the caller holds); further
 * connections may attach to the same open file so that several threads can
 * block in it at once. The open file is released when its last connection
 * closes, as a kernel file is released when its last descriptor closes.
 *
 * A message is a fixed header followed by `len` payload bytes. All fields
 * are host byte order (both ends run on the same machine).
 */
#ifndef PLATFORM_PLAT_PROTO_H
#define PLATFORM_PLAT_PROTO_H

#include <cstdint>

/* Where boardd listens; $BOARDD_SOCKET overrides it (tests outside a board). */
#define PLAT_BOARDD_SOCKET "/run/board/boardd.sock"
#define PLAT_BOARDD_SOCKET_ENV "BOARDD_SOCKET"

/* First word of every request and reply. */
#define PLAT_REQ_MAGIC 0x51445242u   /* "BRDQ" */
#define PLAT_REPLY_MAGIC 0x50445242u /* "BRDP" */

/* Largest payload of one message; longer reads and writes come back short. */
#define PLAT_MAX_PAYLOAD 65536u
/* Most descriptors in one poll request. */
#define PLAT_MAX_POLL 64u

/* Request operations. */
enum plat_op : uint16_t {
	PLAT_OP_OPEN = 1,   /* payload: path (no NUL); arg_int: open flags. Reply value: token */
	PLAT_OP_ATTACH = 2, /* value: token of an open file; binds this connection to it */
	PLAT_OP_IOCTL = 3,  /* request; value: the argument when it is a plain number; payload: data in */
	PLAT_OP_READ = 4,   /* value: byte count. Reply payload: the bytes read */
	PLAT_OP_WRITE = 5,  /* payload: the bytes to write */
	PLAT_OP_POLL = 6,   /* payload: plat_poll_entry[]; arg_int: timeout in ms (<0: none) */
	PLAT_OP_MMAP = 7,   /* value: offset; length; arg_int: prot. Reply: fd + value: its offset */
};

/* Request header. */
struct plat_req {
	uint32_t magic;   /* PLAT_REQ_MAGIC */
	uint16_t op;      /* enum plat_op */
	uint16_t flags;   /* 0 */
	int32_t arg_int;  /* open flags, poll timeout or mmap prot */
	uint32_t len;     /* payload bytes that follow */
	uint64_t request; /* ioctl request code */
	uint64_t value;   /* token, count, offset or ioctl number argument */
	uint64_t length;  /* mmap length */
};
static_assert(sizeof(plat_req) == 40, "plat_req is a wire format");

/* Reply header. A reply to PLAT_OP_MMAP carries one descriptor (SCM_RIGHTS):
 * a memfd the client maps at `value` and closes. */
struct plat_reply {
	uint32_t magic;  /* PLAT_REPLY_MAGIC */
	uint16_t op;     /* op of the request answered */
	uint16_t flags;  /* PLAT_REPLY_FD when a descriptor is attached */
	int64_t result;  /* >= 0, or -1 with `error` */
	int32_t error;   /* errno when result is -1 */
	uint32_t len;    /* payload bytes that follow */
	uint64_t value;  /* token or mmap offset */
};
static_assert(sizeof(plat_reply) == 32, "plat_reply is a wire format");

#define PLAT_REPLY_FD 0x1u

/* One descriptor of a poll request; the reply payload is one int16 revents
 * per entry, in the same order. */
struct plat_poll_entry {
	uint64_t token;
	int16_t events;
	uint16_t pad[3];
};
static_assert(sizeof(plat_poll_entry) == 16, "plat_poll_entry is a wire format");

#endif
