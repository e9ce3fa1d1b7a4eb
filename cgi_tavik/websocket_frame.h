/*
 * websocket_frame.h - RFC 6455 framing without I/O: the accept value of the
 * handshake, the header of a frame this side sends (never masked, FIN
 * always set), and a reader that takes received bytes as they come and
 * gives back whole messages.
 *
 * The reader takes a client's frames: it joins a frame split across reads,
 * keeps the bytes of a second frame for the next call, unmasks the
 * payloads (an unmasked frame is refused), joins fragmented data
 * messages and hands control frames (ping, pong, close) out between their
 * fragments. A payload or message longer than the reader's limit, a
 * fragment without a message to continue, a data frame inside a message, a
 * fragmented or over-long control frame, a 64-bit length with its top bit
 * set and an unknown opcode are refused: the connection must then end,
 * with the close code the reader names.
 */
#ifndef CGI_TAVIK_WEBSOCKET_FRAME_H
#define CGI_TAVIK_WEBSOCKET_FRAME_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum websocket_opcode : uint8_t {
	WEBSOCKET_CONTINUATION = 0,
	WEBSOCKET_TEXT = 1,
	WEBSOCKET_BINARY = 2,
	WEBSOCKET_CLOSE = 8,
	WEBSOCKET_PING = 9,
	WEBSOCKET_PONG = 10,
};

/* Close codes of a refused stream. */
#define WEBSOCKET_CLOSE_PROTOCOL 1002 /* a frame the protocol does not allow */
#define WEBSOCKET_CLOSE_TOO_BIG 1009  /* a payload or message past the limit */

/* The longest payload (and message) a reader takes by default. */
#define WEBSOCKET_MAX_PAYLOAD 4096

/* The Sec-WebSocket-Accept value of a Sec-WebSocket-Key; empty for none. */
std::string websocket_make_accept_key(const char *key);

/* The header of an unmasked final frame of opcode with length payload
 * bytes: 2, 4 or 10 bytes (7-bit, 16-bit and 64-bit length forms). */
std::vector<uint8_t> websocket_frame_header(uint8_t opcode, uint64_t length);
/* A close frame this side sends: without a body for code 0, else with the
 * two-byte status code. */
std::vector<uint8_t> websocket_close_frame(uint16_t code);

/* One message or control frame. */
struct websocket_message {
	uint8_t opcode = 0;           /* text, binary (of the whole message), close, ping or pong */
	std::vector<uint8_t> payload;
};

class websocket_reader {
public:
	explicit websocket_reader(size_t max_payload = WEBSOCKET_MAX_PAYLOAD) : max_(max_payload) {}

	/* Adds received bytes. */
	void feed(std::span<const uint8_t> bytes);
	/* 1 with the next message in *out, 0 when more bytes are needed, -1
	 * when the stream is refused (every later call gives -1 too). */
	int32_t next(websocket_message *out);
	/* Bytes held that no message has taken yet. */
	size_t pending() const { return buffer_.size() - start_; }
	/* After a refusal, the status code the close should carry; else 0. */
	uint16_t close_code() const { return close_code_; }

private:
	size_t max_;
	std::vector<uint8_t> buffer_;
	size_t start_ = 0;
	bool failed_ = false;
	bool in_message_ = false;
	uint8_t message_opcode_ = 0;
	std::vector<uint8_t> message_;
	uint16_t close_code_ = 0;
	int32_t refuse(uint16_t code);
};

#endif
