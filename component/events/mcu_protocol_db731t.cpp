/*
 * Builds checksummed request frames for a board on a serial link, waits for the matching reply and
 * turns the reply bytes into input, output, mode, counter, IR and version values. The public calls
 * check their arguments, then go through send_command, which hands the frame to the instance's
 * request object and blocks until a reply or the deadline. Replies arrive on another path:
 * db731t_receive_data checks the incoming bytes and either offers the frame to the waiting request
 * or passes it to the report callback. Receiving must therefore continue on a different thread
 * while a request waits. The firmware text and the mode caches are shared between callers under
 * the mutex.
 */
#include "component/events/mcu_protocol_db731t.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common_functions/common_log.h"
#include "common_functions/serial_link.h"
#include "platform/platform.h"

namespace {

/* The resync gap on the platform clock, as the request waits are: a test
 * clock then moves both together. */
int64_t now_us() { return plat_mono_us(); }

// A one-byte length of at most 255 leaves at most 252 data bytes, so any reply's data fits.
constexpr size_t kReplyBuffer = 260;

/* A reply answers the request of its command (and, when given, its count). */
struct reply_want {
	int32_t cmd;
	uint8_t count; /* 0: any */
};

// Bytes 2 and 3 are the command, high byte first, and byte 1 is the length. The length counts
// itself, the two command bytes and the data, so a count of 5 means two data bytes.
bool answers(const void *w, std::span<const uint8_t> f)
{
	const auto *want = static_cast<const reply_want *>(w);
	return ((f[2] << 8) | f[3]) == want->cmd && (want->count == 0 || want->count == f[1]);
}

/* One answer within the deadline, never sent again. */
constexpr serial_request_policy kRequestPolicy = {.reply_us = DB731T_REPLY_DEADLINE_MS * 1000LL};

// Joins bytes as two-digit hex for the log, so 05 and 0C with the separator ", " give "05, 0C".
std::string hex_list(const uint8_t *bytes, size_t count, const char *sep)
{
	std::string out;
	char b[4];
	for (size_t i = 0; i < count; ++i) {
		if (i)
			out += sep;
		std::snprintf(b, sizeof b, "%02X", bytes[i]);
		out += b;
	}
	return out;
}

} // namespace

// One board connection. The handle is only passed back to the send callback and is not released
// here.
struct db731t_instance {
	bool closing = false;
	int32_t variant = 1;
	/* The firmware text and the mode caches are shared by the engine's
	 * input and output threads: kept under `mutex`. */
	char fw_version[32] = {};
	// Indexed by input number. A successful query stores a half byte, 0 to 15, in each entry.
	uint8_t di_mode[2] = {0xFF, 0};
	// Indexed by output number. A successful query reduces each entry to 0 or 1.
	uint8_t do_mode[2] = {0xFF, 0};
	std::mutex mutex;
	void *handle = nullptr;
	db731t_send_fn send = nullptr;
	db731t_report_fn report = nullptr;
	int64_t partial_since = 0; /* touched only by the receive thread */
	serial_requests requests{2};
};

namespace {

// Layout is start byte, length, command high and low, data, checksum. The checksum is the low byte
// of the sum of everything after the start byte: command 0x000C with data 0, 0 has length 5 and
// checksum 05 + 0C = 11 hex, seven bytes in all.
std::vector<uint8_t> build_frame(int32_t cmd, std::initializer_list<uint8_t> data)
{
	std::vector<uint8_t> f;
	f.reserve(data.size() + 5);
	f.push_back(DB731T_START_REQUEST);
	f.push_back(static_cast<uint8_t>(3 + data.size()));
	f.push_back(static_cast<uint8_t>(cmd >> 8));
	f.push_back(static_cast<uint8_t>(cmd));
	f.insert(f.end(), data);
	uint32_t sum = 0;
	for (size_t i = 1; i < f.size(); ++i)
		sum += f[i];
	f.push_back(static_cast<uint8_t>(sum));
	return f;
}

// Send hook for the request object, whose port argument is the instance. Logging five bytes needs
// no length check because build_frame yields at least five, even without data.
int32_t send_logged(void *port, const uint8_t *frame, int32_t length)
{
	auto *in = static_cast<db731t_instance *>(port);
	if (in->send(in->handle, frame, length) == 0)
		return 0;
	CAMD_LOG(CLOG_ERROR, "DB731T: Send data to interface fail, %02X, %02X, %02X, %02X, %02X", frame[0], frame[1],
		 frame[2], frame[3], frame[4]);
	return -1;
}

/* Sends one request and waits for its reply; on 0 `reply` holds the reply's
 * data bytes. */
int32_t send_command(db731t_instance *in, int32_t, const std::vector<uint8_t> &frame, int32_t expect_cmd,
		     uint8_t expect_n, uint8_t *reply)
{
	// Zeroed first, so bytes that a short reply does not carry read as 0.
	std::memset(reply, 0, kReplyBuffer);
	const reply_want want{expect_cmd, expect_n};
	uint8_t whole[kReplyBuffer + 5];
	size_t n = 0;
	const int32_t r = in->requests.transact(frame, send_logged, in, kRequestPolicy, answers, &want, whole, &n);
	// Five bytes of a frame are not data: start, length, two command bytes and checksum. Copying
	// from offset 4 makes reply[0] the first data byte, and callers index from there.
	if (r == 0 && n > 5)
		std::memcpy(reply, whole + 4, std::min(n - 5, kReplyBuffer));
	return r;
}

// The shown count is cut to the frame's size, so a caller may ask for more bytes than a short
// frame has.
void log_fail(const std::string &what, int32_t ret, const std::vector<uint8_t> &frame, size_t shown,
	      const char *sep = ", ")
{
	CAMD_LOG(CLOG_ERROR, "DB731T: %s, ret:%d, send:%s", what.c_str(), ret,
		 hex_list(frame.data(), std::min(shown, frame.size()), sep).c_str());
}

std::string fmt(const char *format, int32_t a, int32_t b = 0)
{
	char buf[96];
	std::snprintf(buf, sizeof buf, format, a, b);
	return buf;
}

/* A request with its reply: runs it and logs a failure. */
int32_t transact(db731t_instance *in, int32_t tag, const std::vector<uint8_t> &frame, uint8_t n,
		 uint8_t *reply, const std::string &fail, size_t shown = 7)
{
	// The reply must carry the request's own command, so the expected value is read back from the
	// frame instead of being passed separately.
	const int32_t cmd = (frame[2] << 8) | frame[3];
	int32_t ret = send_command(in, tag, frame, cmd, n, reply);
	if (ret != 0)
		log_fail(fail, ret, frame, shown);
	return ret;
}

int32_t query_do_mode(db731t_instance *in, int32_t tag)
{
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x000C, {0, 0}), 5, r, "get DO working mode fail");
	if (ret == 0) {
		std::lock_guard lk(in->mutex);
		// Both modes share the second data byte, output 0 in the low half and output 1 in the high
		// half: 0x10 gives modes 0 and 1.
		in->do_mode[0] = (r[1] & 0x0F) != 0;
		in->do_mode[1] = (r[1] & 0xF0) != 0;
	}
	return ret;
}

// Refreshes both cached input modes in one request; the input number is used only in the failure
// text.
int32_t query_di_mode(db731t_instance *in, int32_t tag, int32_t input)
{
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x000D, {0, 0}), 5, r,
			       fmt("get DO #%d working mode fail", input));
	if (ret == 0) {
		std::lock_guard lk(in->mutex);
		// Unlike the output modes, the half bytes are kept as they are: 0x21 means mode 1 for
		// input 0 and mode 2 for input 1.
		in->di_mode[0] = r[1] & 0x0F;
		in->di_mode[1] = r[1] >> 4;
	}
	return ret;
}

} // namespace

// Returns null unless handle and both callbacks are given and the variant is 1. The caller owns
// the result and ends it with db731t_free.
db731t_instance *db731t_create(void *handle, db731t_send_fn send, db731t_report_fn report,
			       int32_t variant)
{
	if (!handle || !send || !report || variant != 1)
		return nullptr;
	auto *in = new db731t_instance;
	in->handle = handle;
	in->send = send;
	in->report = report;
	in->variant = variant;
	return in;
}

// Accepts null. The object is deleted before returning, so no other thread may still be using the
// instance or start a call on it afterwards.
void db731t_free(db731t_instance *instance)
{
	if (!instance)
		return;
	{
		std::lock_guard lk(instance->mutex);
		instance->closing = true;
	}
	instance->requests.close();
	delete instance;
}

// Returns 0 while a frame is incomplete, 1 when one was accepted and -1 when the bytes are
// rejected. No bytes are kept between calls, so after 0 the caller must pass the frame again from
// its start byte, together with what has arrived since.
int32_t db731t_receive_data(db731t_instance *in, const uint8_t *data, int32_t count)
{
	if (!in || !data || count <= 0)
		return -1;
	const int64_t now = now_us();
	// A pause this long after the last incomplete call rejects the bytes even if they would now
	// complete the frame. Each incomplete call restarts the measurement, so it limits the gap
	// between calls, not the frame's total time.
	if (in->partial_since != 0 && now - in->partial_since >= DB731T_RESYNC_GAP_MS * 1000LL) {
		in->partial_since = 0;
		return -1;
	}
	if (data[0] != DB731T_START_REPLY) {
		in->partial_since = 0;
		return -1;
	}
	in->partial_since = now;
	// The single-byte case is tested first because data[1] does not exist yet. A frame takes
	// length + 2 bytes: with length 5, six bytes are still incomplete and seven are enough.
	if (count == 1 || count <= data[1] + 1) {
		/* Without command bytes there is no frame to wait for. */
		if (count >= 2 && data[1] < 3) {
			in->partial_since = 0;
			return -1;
		}
		return 0;
	}
	in->partial_since = 0;
	const int32_t n = data[1];
	if (n < 3)
		return -1;
	uint32_t sum = 0;
	// The sum covers the length byte up to the last data byte, leaving out the start byte and the
	// checksum, as build_frame does.
	for (int32_t i = 1; i <= n; ++i)
		sum += data[i];
	if (static_cast<uint8_t>(sum) != data[n + 1])
		return -1;
	const int32_t cmd = (data[2] << 8) | data[3];
	if (cmd == DB731T_CMD_REPORT) {
		// The report starts after the first data byte, so length 6 hands over two bytes from
		// data[5]. A report without bytes beyond that first one is accepted but not passed on.
		if (n > 4) {
			db731t_report rep{.length = n - 4, .data = data + 5};
			// Runs on the receiving thread, with data pointing into the caller's buffer. A request
			// made from this callback would hold up the thread that has to deliver its reply.
			in->report(1, &rep, 0);
		}
		return 1;
	}
	in->requests.offer_reply(std::span<const uint8_t>(data, static_cast<size_t>(n) + 2));
	return 1;
}

int32_t db731t_get_fw_version(db731t_instance *in, int32_t tag, char *text, int32_t size)
{
	if (!in || !text || size < 1)
		return -3;
	{
		std::lock_guard lk(in->mutex);
		// The version is asked for once; later calls copy the cached text. A failed request leaves
		// the cache empty, so the next call asks again.
		if (in->fw_version[0]) {
			std::snprintf(text, static_cast<size_t>(size), "%s", in->fw_version);
			return 0;
		}
	}
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x0000, {0, 0}), 6, r, "get FW version fail");
	if (ret != 0)
		return ret;
	std::lock_guard lk(in->mutex);
	std::snprintf(in->fw_version, sizeof in->fw_version, "%d.%d.%d", r[0], r[1], r[2]);
	std::snprintf(text, static_cast<size_t>(size), "%s", in->fw_version);
	return 0;
}

int32_t db731t_get_digital_input_status(db731t_instance *in, int32_t tag, uint8_t *status,
					int32_t length)
{
	if (!in || !status || length < 1)
		return -3;
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x000B, {0, 0}), 5, r, "get DI status fail");
	if (ret != 0)
		return ret;
	// The second data byte holds inputs 0 to 7 and the first holds 8 to 15: bytes 01, 04 set
	// status[2] and status[8]. Entries from 16 on are left untouched.
	for (int32_t i = 0; i < std::min(length, 16); ++i)
		status[i] = i < 8 ? (r[1] >> i) & 1 : (r[0] >> (i - 8)) & 1;
	return 0;
}

int32_t db731t_get_digital_output_status(db731t_instance *in, int32_t tag, uint8_t *status,
					 int32_t length)
{
	if (!in || !status || length < 1)
		return -3;
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x000A, {0}), 4, r, "get DO status fail", 6);
	if (ret != 0)
		return ret;
	for (int32_t i = 0; i < std::min(length, 8); ++i)
		status[i] = (r[0] >> i) & 1;
	return 0;
}

int32_t db731t_set_digital_output_status(db731t_instance *in, int32_t tag, const uint8_t *status,
					 int32_t length)
{
	if (!in || !status || length < 1)
		return -3;
	uint8_t bits = 0;
	int32_t s[8] = {};
	// Entry i becomes bit i, so 1, 0, 1 gives 0x05. All eight bits are sent, so outputs beyond the
	// given length go out as 0.
	for (int32_t i = 0; i < std::min(length, 8); ++i) {
		s[i] = status[i];
		if (status[i])
			bits |= static_cast<uint8_t>(1u << i);
	}
	auto frame = build_frame(0x800A, {0, bits});
	uint8_t r[kReplyBuffer];
	int32_t ret = send_command(in, tag, frame, 0x800A, 5, r);
	if (ret != 0)
		CAMD_LOG(CLOG_ERROR,
			 "DB731T: Set DO status fail, ret:%d, status: %d,%d,%d,%d - %d,%d,%d,%d, send:%s",
			 ret, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7],
			 hex_list(frame.data(), 7, ", ").c_str());
	return ret;
}

int32_t db731t_get_digital_output_mode(db731t_instance *in, int32_t tag, int32_t output,
				       int32_t *mode)
{
	if (!in || !mode || output < 0)
		return -3;
	if (output >= 2) {
		CAMD_LOG(CLOG_ERROR, "DB731T: set DO working mode fail, parameter invalid");
		return -3;
	}
	int32_t ret = query_do_mode(in, tag);
	if (ret != 0)
		return ret;
	std::lock_guard lk(in->mutex);
	*mode = in->do_mode[output];
	return 0;
}

int32_t db731t_set_digital_output_mode(db731t_instance *in, int32_t tag, int32_t output,
				       int32_t mode)
{
	if (!in || output < 0 || mode < 0 || mode > 1)
		return -3;
	if (output >= 2) {
		CAMD_LOG(CLOG_ERROR, "DB731T: set DO working mode fail, parameter invalid, pin_no:%d",
			 output);
		return -3;
	}
	// One byte carries both outputs' modes, so the current pair is read first to resend the other
	// output's mode unchanged. If this query fails, the cached pair is used.
	query_do_mode(in, tag);
	uint8_t prev, m;
	{
		std::lock_guard lk(in->mutex);
		prev = in->do_mode[output];
		in->do_mode[output] = static_cast<uint8_t>(mode);
		// Packs the pair the way query_do_mode unpacks it: output 1 on and output 0 off gives 16,
		// or 0x10.
		m = static_cast<uint8_t>((in->do_mode[1] != 0) * 16 + (in->do_mode[0] != 0));
	}
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x800C, {0, m}), 5, r, "set DO working mode fail");
	if (ret != 0) {
		std::lock_guard lk(in->mutex);
		// The cache was changed before the board agreed, so a failed request puts the earlier mode
		// back. The mutex is not held during the request, so other callers do not wait on it for
		// the reply.
		in->do_mode[output] = prev;
	}
	return ret;
}

int32_t db731t_set_pwm_duty(db731t_instance *in, int32_t tag, int32_t pwm, int32_t duty)
{
	if (!in || pwm < 0 || duty < 0 || duty > 100)
		return -3;
	if (pwm >= 2) {
		CAMD_LOG(CLOG_ERROR, "DB731T: set PWM duty fail, parameter invalid");
		return -3;
	}
	uint8_t r[kReplyBuffer];
	return transact(in, tag,
			build_frame(0x800C, {1, static_cast<uint8_t>(pwm), 0, 0, 0x7D, 0,
					     static_cast<uint8_t>(duty), 0, 0}),
			12, r, fmt("set PWM #%d duty fail", pwm));
}

int32_t db731t_get_digital_input_mode(db731t_instance *in, int32_t tag, int32_t input,
				      int32_t *mode)
{
	if (!in || !mode || input < 0)
		return -3;
	if (input >= 2) {
		CAMD_LOG(CLOG_ERROR, "DB731T: set DI working mode fail, parameter invalid");
		return -3;
	}
	int32_t ret = query_di_mode(in, tag, input);
	if (ret != 0)
		return ret;
	std::lock_guard lk(in->mutex);
	*mode = in->di_mode[input];
	return 0;
}

int32_t db731t_set_digital_input_mode(db731t_instance *in, int32_t tag, int32_t input,
				      int32_t mode)
{
	if (!in || input < 0 || mode < 0 || mode > 2)
		return -3;
	if (input >= 2) {
		CAMD_LOG(CLOG_ERROR, "DB731T: set DI working mode fail, parameter invalid");
		return -3;
	}
	// As with the outputs, the other input's mode shares the byte and must be known before one
	// half is changed.
	query_di_mode(in, tag, input);
	uint8_t prev, m;
	{
		std::lock_guard lk(in->mutex);
		prev = in->di_mode[input];
		in->di_mode[input] = static_cast<uint8_t>(mode);
		// Input 1 fills the high half and input 0 the low half: modes 2 and 1 give 2 * 16 + 1 =
		// 33, or 0x21.
		m = static_cast<uint8_t>(in->di_mode[1] * 16 + (in->di_mode[0] & 0x0F));
	}
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x800D, {0, m}), 5, r,
			       fmt("set digital input #%d working mode(%d) fail", input, mode));
	if (ret != 0) {
		std::lock_guard lk(in->mutex);
		in->di_mode[input] = prev;
	}
	return ret;
}

int32_t db731t_get_digital_input_counter(db731t_instance *in, int32_t tag, int32_t input,
					 int32_t *counter)
{
	if (!in || !counter || input < 0)
		return -3;
	if (input >= 3) {
		CAMD_LOG(CLOG_ERROR, "DB731T: get DI counter fail, parameter invalid");
		return -3;
	}
	*counter = -1;
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x000D, {2, static_cast<uint8_t>(input)}), 7, r,
			       fmt("Get digital input #%d counter fail", input));
	// The count is 16 bits, high byte first, after two other data bytes: 01, 2C reads as 300. On a
	// failed request the caller keeps the -1 set above.
	if (ret == 0)
		*counter = (r[2] << 8) | r[3];
	return ret;
}

int32_t db731t_clear_digital_input_counter(db731t_instance *in, int32_t tag, int32_t input)
{
	if (!in || input < 0)
		return -3;
	if (input >= 3) {
		CAMD_LOG(CLOG_ERROR, "DB731T: clear DI counter fail, parameter invalid");
		return -3;
	}
	uint8_t r[kReplyBuffer];
	return transact(in, tag, build_frame(0x800D, {3, static_cast<uint8_t>(input)}), 5, r,
			fmt("clear DI #%d counter fail", input));
}

int32_t db731t_get_digital_input_frequency(db731t_instance *in, int32_t tag, int32_t input,
					   int32_t *frequency)
{
	if (!in || !frequency || input < 0)
		return -3;
	if (input >= 3) {
		CAMD_LOG(CLOG_ERROR, "DB731T: get DI frequency fail, parameter invalid");
		return -3;
	}
	*frequency = -1;
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x000D, {1, static_cast<uint8_t>(input)}), 9, r,
			       fmt("get DI #%d frequency fail", input));
	// Four bytes, high byte first. Widening to uint32_t before shifting keeps a top byte of 0x80
	// or more from overflowing a signed int.
	if (ret == 0)
		*frequency = static_cast<int32_t>((uint32_t(r[2]) << 24) | (uint32_t(r[3]) << 16) |
						  (uint32_t(r[4]) << 8) | r[5]);
	return ret;
}

int32_t db731t_set_rs485_setting(db731t_instance *in, int32_t tag, int32_t baud, int32_t data_bits,
				 int32_t parity, int32_t stop_bits, int32_t parameter)
{
	if (!in)
		return -3;
	// Only these four rates have a code; any other is refused with -3 before anything is sent.
	uint8_t code;
	switch (baud) {
	case 2400: code = 0; break;
	case 4800: code = 1; break;
	case 9600: code = 2; break;
	case 19200: code = 3; break;
	default: return -3;
	}
	if ((data_bits != 7 && data_bits != 8) || parity < 0 || parity > 3 ||
	    (stop_bits != 1 && stop_bits != 2) || parameter < 0 || parameter > 255)
		return -3;
	uint8_t r[kReplyBuffer];
	/* The board's answer length is not fixed: any length of 0x800F is taken. */
	return transact(in, tag,
			build_frame(0x800F, {1, code, static_cast<uint8_t>(data_bits == 8), 0,
					     static_cast<uint8_t>(parity),
					     static_cast<uint8_t>(stop_bits == 2),
					     static_cast<uint8_t>(parameter)}),
			0, r, "set RS485 fail", 12);
}

// Stores the second data byte as it came; db731t_send_ir_data takes 0 as ready to send. On failure
// *status is not written.
int32_t db731t_get_send_ir_status(db731t_instance *in, int32_t tag, int32_t *status)
{
	if (!in || !status)
		return -3;
	uint8_t r[kReplyBuffer];
	int32_t ret = transact(in, tag, build_frame(0x000E, {0, 2}), 5, r, "get IR status fail");
	if (ret == 0)
		*status = r[1];
	return ret;
}

int32_t db731t_send_ir_data(db731t_instance *in, int32_t tag, int32_t sender, int32_t protocol,
			    uint32_t code, int32_t parameter)
{
	if (!in || sender < 0 || parameter < 0)
		return -3;
	if (protocol != 0) {
		CAMD_LOG(CLOG_ERROR, "DB731T: unsupport IR protocol, type:%d", protocol);
		return -3;
	}
	const uint8_t p = static_cast<uint8_t>(std::min(parameter, 255));
	// Polls up to five times, 100 ms apart, until the status reads 0; a failed query counts as not
	// ready. After the fifth poll the data is sent whatever the status was, so the waits between
	// polls add at most 400 ms.
	for (int attempt = 0; attempt < 5; ++attempt) {
		if (attempt)
			plat_sleep_us(100000);
		int32_t busy = -1;
		if (db731t_get_send_ir_status(in, tag, &busy) == 0 && busy == 0)
			break;
	}
	// The code goes out high byte first: 0x12345678 is sent as 12, 34, 56, 78, followed by the
	// parameter capped at 255.
	auto frame = build_frame(0x800E, {3, 1, static_cast<uint8_t>(code >> 24),
					  static_cast<uint8_t>(code >> 16),
					  static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), p});
	uint8_t r[kReplyBuffer];
	int32_t ret = send_command(in, tag, frame, 0x800E, 10, r);
	if (ret != 0)
		log_fail("Send IR data fail", ret, frame, 12, ",");
	return ret;
}
