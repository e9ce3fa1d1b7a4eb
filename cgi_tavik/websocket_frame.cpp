/*
 * websocket_frame.cpp - RFC 6455 framing (see the header).
 */
#include "cgi_tavik/websocket_frame.h"

#include <cstring>

#include "common_functions/base64.h"
#include "common_functions/sha1.h"

// Joins the client's key with the fixed handshake GUID, hashes the text with SHA-1 and gives the
// digest in base64. The 20 digest bytes make 28 characters, which fit the 64-byte buffer. A
// failing hash or encoding step gives an empty string.
std::string websocket_make_accept_key(const char *key)
{
	static const char k_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
	if (!key || !*key)
		return {};
	// The GUID takes 36 characters, so the key is cut at 219 and the joined text never passes 255.
	std::string text(key, strnlen(key, 255 - (sizeof k_guid - 1)));
	text += k_guid;
	sha1_context sha;
	sha1_init(&sha);
	sha1_update(&sha, text.data(), static_cast<uint32_t>(text.size()));
	uint8_t digest[20];
	char accept[64];
	if (!sha1_final(&sha) || sha1_to_bytes(&sha, digest) != 0 ||
	    base64_encode(digest, sizeof digest, accept, sizeof accept) != 0)
		return {};
	return accept;
}

std::vector<uint8_t> websocket_close_frame(uint16_t code)
{
	if (code == 0)
		return {0x88, 0x00};
	// The code goes out high byte first: 1002 is 0x03EA, so the body is 03 EA.
	return {0x88, 0x02, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

std::vector<uint8_t> websocket_frame_header(uint8_t opcode, uint64_t length)
{
	std::vector<uint8_t> h{static_cast<uint8_t>(0x80 | (opcode & 0x0f))};
	// 126 and 127 in the length byte announce a longer form, so the one-byte form ends at 125. A
	// length of 200 becomes 126, 0, 200.
	if (length <= 125) {
		h.push_back(static_cast<uint8_t>(length));
	} else if (length <= 65535) {
		h.push_back(126);
		h.push_back(static_cast<uint8_t>(length >> 8));
		h.push_back(static_cast<uint8_t>(length));
	} else {
		h.push_back(127);
		for (int shift = 56; shift >= 0; shift -= 8)
			h.push_back(static_cast<uint8_t>(length >> shift));
	}
	return h;
}

void websocket_reader::feed(std::span<const uint8_t> bytes)
{
	if (failed_)
		return;
	/* Drop what was taken before growing the buffer. */
	if (start_ > 0 && start_ == buffer_.size()) {
		buffer_.clear();
		start_ = 0;
	} else if (start_ > 4096) {
		// Erasing shifts the unread bytes down, so a partly read buffer is compacted only once
		// more than 4096 taken bytes lie in front.
		buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
		start_ = 0;
	}
	buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

int32_t websocket_reader::refuse(uint16_t code)
{
	failed_ = true;
	close_code_ = code;
	buffer_.clear();
	start_ = 0;
	message_.clear();
	return -1;
}

int32_t websocket_reader::next(websocket_message *out)
{
	if (failed_ || !out)
		return -1;
	for (;;) {
		const uint8_t *p = buffer_.data() + start_;
		const size_t avail = buffer_.size() - start_;
		// Nothing is consumed until a whole frame is held: a return of 0 leaves start_ alone and
		// the next call parses the same header again.
		if (avail < 2)
			return 0;
		const bool fin = p[0] & 0x80;
		const uint8_t opcode = p[0] & 0x0f;
		const bool masked = p[1] & 0x80;
		uint64_t length = p[1] & 0x7f;
		size_t at = 2;
		if (length == 126) {
			if (avail < 4)
				return 0;
			length = static_cast<uint64_t>(p[2]) << 8 | p[3];
			at = 4;
		} else if (length == 127) {
			if (avail < 10)
				return 0;
			length = 0;
			for (size_t k = 2; k < 10; k++)
				length = length << 8 | p[k];
			at = 10;
			if (length >> 63)
				return refuse(WEBSOCKET_CLOSE_PROTOCOL);
		}
		const bool control = opcode & 0x08;
		if (control ? (!fin || length > 125 || (opcode != WEBSOCKET_CLOSE && opcode != WEBSOCKET_PING &&
								 opcode != WEBSOCKET_PONG))
			    : opcode > WEBSOCKET_BINARY)
			return refuse(WEBSOCKET_CLOSE_PROTOCOL);
		/* Every frame a client sends is masked. */
		if (!masked)
			return refuse(WEBSOCKET_CLOSE_PROTOCOL);
		// Tested on the announced length, before waiting for the payload, so an over-long frame is
		// refused without being collected first.
		if (length > max_)
			return refuse(WEBSOCKET_CLOSE_TOO_BIG);
		if (!control) {
			if (opcode == WEBSOCKET_CONTINUATION ? !in_message_ : in_message_)
				return refuse(WEBSOCKET_CLOSE_PROTOCOL);
			if (message_.size() + length > max_)
				return refuse(WEBSOCKET_CLOSE_TOO_BIG);
		}
		const size_t key_at = at;
		at += 4;
		if (avail < at + length)
			return 0;
		const uint8_t *payload = p + at;
		std::vector<uint8_t> bytes(payload, payload + length);
		for (size_t k = 0; k < bytes.size(); k++)
			bytes[k] ^= p[key_at + (k & 3)];
		start_ += at + length;
		// A control frame leaves message_ and in_message_ untouched, so a ping between two
		// fragments does not disturb the message being joined.
		if (control) {
			out->opcode = opcode;
			out->payload = std::move(bytes);
			return 1;
		}
		// Continuations carry opcode 0, so the type of the first fragment is kept for the joined
		// message.
		if (opcode != WEBSOCKET_CONTINUATION)
			message_opcode_ = opcode;
		message_.insert(message_.end(), bytes.begin(), bytes.end());
		in_message_ = !fin;
		if (fin) {
			out->opcode = message_opcode_;
			out->payload = std::move(message_);
			message_.clear();
			return 1;
		}
	}
}
