/*
 * cgi_control_io.cpp - the control CGI's event-side setters (see the header).
 *
 * Sections: helpers; counters; inputs and outputs; metadata; timers and IR;
 * alarms (one row table per alarm, checked whole before storing); network,
 * motion switch, GPIO.
 */
#include "cgi_tavik/web/cgi_control_io.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/analysis_motion.h"
#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "camd/service_event_action.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/image/hal_osd.h"
#include "component/events/metadata.h"
#include "component/media/protocol_http.h"
#include "component/events/smart_event.h"
#include "component/events/timer.h"

namespace {

/* ================================ helpers ================================ */

constexpr int32_t k_trigger_digital_in = 1, k_trigger_virtual_in = 2, k_trigger_counter = 3;
constexpr int32_t k_io_digital_out = 200, k_io_ir_sender = 208;

// The format must hold exactly one %d: "counter.add%d" with 3 gives "counter.add3". A name longer
// than 63 characters would be cut.
std::string indexed(const char *format, int32_t i)
{
	char key[64];
	snprintf(key, sizeof key, format, i);
	return key;
}

void echo_int(char *output, int32_t size, const char *key, int64_t value)
{
	cgih_append_line(output, size, key, std::to_string(value).c_str());
}

// Decides whether a change is worth a log row. A missing key counts as different, and so does
// stored text that is not plain digits: "+1" differs from 1 although both read as the same number.
bool stored_differs(const char *key, int64_t value)
{
	char old[64] = "";
	return cgih_store_get(key, old, sizeof old) != 0 || control_to_int(old) != value || !control_is_digits(old);
}

// Sets one key without committing it, so a caller can store several keys and then commit once.
bool store(const char *key, const char *value)
{
	if (cgih_store_set(key, value) == 0)
		return true;
	CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key, value);
	return false;
}

/* Whole-text integer in [lo, hi] (a sign allowed, nothing after it). */
bool number_in(const char *text, int64_t lo, int64_t hi)
{
	int64_t v;
	return control_whole_int(text, &v) && v >= lo && v <= hi;
}

/* A parameter that must be a 32-bit number: the whole text, or refused. */
bool int_param(const char *text, int32_t *out)
{
	int64_t v;
	if (!control_whole_int(text, &v) || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

/* ================================ alarms ================================ */

enum class check { flag, digits, text };

// The meaning of lo and hi depends on kind: for digits they are the inclusive range, for text hi
// is the greatest length and lo is not read, and for a flag neither is read.
struct alarm_row {
	const char *name;     /* parameter of the current pages */
	const char *old_name; /* of the older form page, or none */
	const char *key;      /* configuration key */
	check kind;
	int32_t lo, hi;
};

// A flag must be exactly "0" or "1", so "01" is refused. Digits need both tests, because
// number_in() alone would let "+5" through; leading zeros pass, and the text is stored as it was
// sent.
bool row_value_ok(const alarm_row &row, const char *value)
{
	switch (row.kind) {
	case check::flag:
		return std::strcmp(value, "0") == 0 || std::strcmp(value, "1") == 0;
	case check::digits:
		return control_is_digits(value) && number_in(value, row.lo, row.hi);
	case check::text:
		/* A longer list is refused whole: cutting it would store other
		 * blocks than the ones sent. */
		return std::strlen(value) <= static_cast<size_t>(row.hi);
	}
	return false;
}

/* Checks the rows' parameters (each echoed first), then stores them.
 * *switched_on: the row 0 flag was set to 1 by this request. -1 at the
 * first refused value (nothing stored) or failed store; else 0, *stored
 * telling whether anything was. */
int32_t run_alarm_rows(const alarm_row *rows, size_t count, bool old_page, parser_data *request, char *output,
		       int32_t size, bool *stored, bool *switched_on, void (*on_flag)(int32_t))
{
	// Holds pointers to the request's own values, not copies, so the request has to outlive the
	// storing loop. Collecting here first is what lets a bad value in the last row leave the store
	// untouched.
	std::vector<std::pair<const char *, const char *>> accepted;
	*stored = *switched_on = false;
	for (size_t r = 0; r < count; r++) {
		const alarm_row &row = rows[r];
		// On the older page a row is looked up by its old name but still stored under key:
		// TD_TIMER=5 ends up as alarm.tampering_dec_time=5. A row without an old name cannot be
		// set from that page.
		const char *name = old_page && row.old_name ? row.old_name : row.name;
		if (old_page && !row.old_name)
			continue;
		const char *value = cgih_get_param(request, name);
		if (!value)
			continue;
		cgih_append_line(output, size, name, value);
		if (!row_value_ok(row, value)) {
			CAMD_LOG(CLOG_ERROR, "Invalid number %s=%s\n", name,
				 value);
			return -1;
		}
		// Row 0 of each table has to be the switch row, since no other row sets *switched_on or
		// calls on_flag.
		if (row.kind == check::flag && r == 0) {
			*switched_on = value[0] == '1';
			if (on_flag)
				on_flag(value[0] - '0');
		}
		accepted.emplace_back(row.key, value);
	}
	/* The older page's own switch row is echoed, never stored. */
	for (const auto &[key, value] : accepted)
		if (!store(key, value))
			return -1;
	*stored = !accepted.empty();
	// One commit covers all rows of the request, and a request that carried none of them writes
	// nothing.
	if (*stored)
		cgih_store_commit();
	return 0;
}

/* The parameter, echoed when present. */
const char *echoed_param(parser_data *request, const char *name, char *output, int32_t size)
{
	const char *value = cgih_get_param(request, name);
	if (value)
		cgih_append_line(output, size, name, value);
	return value;
}

// The match is exact and a null path counts as the current page.
bool old_page(const char *path) { return path && std::strcmp(path, "/apply.cgi") == 0; }

void refresh_motion_osd(int32_t on) { hal_osd_refresh_osd_item(3, on); }

// Also read by control_motion_value_valid(), so a range changed here changes what the older motion
// form in cgi_control_status.cpp accepts for its switch and sensitivity.
constexpr alarm_row k_motion_rows[] = {
	{"alarm.motion", nullptr, "alarm.motion", check::flag, 0, 1},
	{"alarm.motion_sensitivity", nullptr, "alarm.motion_sensitivity", check::digits, 0, 99},
	{"alarm.motion_dwell_time", nullptr, "alarm.motion_dwell_time", check::digits, 1, 10},
	{"alarm.motion.block", nullptr, "alarm.motion.block", check::text, 0, 1023},
};

// The sensitivity row has no old name, so a request from the older page leaves the stored
// sensitivity as it is.
constexpr alarm_row k_tampering_rows[] = {
	{"alarm.tampering", "TD_FLAG", "alarm.tampering", check::flag, 0, 1},
	{"alarm.tampering_dec_time", "TD_TIMER", "alarm.tampering_dec_time", check::digits, 0, 60},
	{"alarm.tampering_dwell_time", "TD_DWELL", "alarm.tampering_dwell_time", check::digits, 0, 60},
	{"alarm.tampering_sensitivity", nullptr, "alarm.tampering_sensitivity", check::digits, 0, 100},
};

constexpr alarm_row k_audio_rows[] = {
	{"alarm.audio", "AD_FLAG", "alarm.audio", check::flag, 0, 1},
	{"alarm.audio.trigger_level", "AD_THRE", "alarm.audio.trigger_level", check::digits, 1, 99},
	{"alarm.audio.sensitivity", "AD_SEN", "alarm.audio.sensitivity", check::digits, 1, 99},
};

// Guard shared by the setters of this file: each one echoes into output, so they stop before
// reading parameters when there is no room to write. setter is the name shown in the log.
bool no_output(const char *output, int32_t size, const char *setter)
{
	if (output && size > 0)
		return false;
	CAMD_LOG(CLOG_ERROR, "%s failed! parser_data or pout_buf or buf_len is 0.\n", setter);
	return true;
}

} // namespace

/* ================================ shared ================================ */

int32_t control_is_digits(const char *text)
{
	if (!text || !*text)
		return 0;
	for (const char *p = text; *p; p++)
		if (*p < '0' || *p > '9')
			return 0;
	return 1;
}

int64_t control_to_int(const char *text) { return text ? strtoll(text, nullptr, 10) : 0; }

int32_t control_whole_int(const char *text, int64_t *out)
{
	// strtoll skips leading white space, so " 5" has to be refused before the call.
	if (!text || !*text || std::isspace(static_cast<unsigned char>(*text)))
		return 0;
	char *end = nullptr;
	// strtoll sets errno on overflow but does not clear it on success, so a value left from an
	// earlier call would refuse a good number. The check of *end below turns away "12x", and also
	// a lone "-", where end stays at the start of the text.
	errno = 0;
	const long long v = strtoll(text, &end, 10);
	if (*end || errno)
		return 0;
	*out = v;
	return 1;
}

int32_t control_motion_value_valid(const char *key, const char *value)
{
	// A null key or value matches no row and ends in the 0 below.
	for (const alarm_row &row : k_motion_rows)
		if (key && value && std::strcmp(row.key, key) == 0)
			return row_value_ok(row, value) ? 1 : 0;
	return 0;
}

int32_t control_store_int(const char *key)
{
	char value[64] = "";
	return cgih_store_get(key, value, sizeof value) == 0 ? static_cast<int32_t>(control_to_int(value)) : 0;
}

// The message is cut at 255 characters. The format takes printf arguments, so text from a request
// belongs in an argument and not in the format itself.
void control_log(connection_data *connection, const char *format, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, format);
	vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	service_add_system_log(1, http_get_client_ip(connection), http_get_login_user(connection), text, "");
}

/* ================================ counters ================================ */

int32_t control_set_counter(connection_data *connection, parser_data *request, const char *, const char *, int32_t,
			    char *output, int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	// The feature count sets which indexes are looked at: with 4 counters, counter.add0 to
	// counter.add3 are read and counter.add4 is neither applied nor echoed.
	const int32_t counters = control_store_int("FEATURE_MAX_VIRTUAL_COUNTER");
	int32_t n;
	for (int32_t i = 0; i < counters; i++) {
		const std::string add_key = indexed("counter.add%d", i), set_key = indexed("counter.value%d", i);
		// When a request holds both names for one index, the add is taken and the set is not
		// looked at.
		if (const char *add = cgih_get_param(request, add_key.c_str())) {
			if (!int_param(add, &n)) {
				cgih_append_line(output, size, add_key.c_str(), add);
				return -1;
			}
			// Adding 0 triggers nothing and is passed over without echo or log row.
			if (n == 0)
				continue;
			// Adding and setting differ in the argument that carries n: the sixth here, the fifth
			// in the call below. Swapping them would turn an addition into an assignment.
			TriggerH(k_trigger_counter, i, TRIGGER_KIND_VALUE, 0, 0, n, nullptr, 0, 0, 0);
			cgih_append_line(output, size, add_key.c_str(), add);
			control_log(connection, "Add Virtual Counter #%d by %d", i, n);
		} else if (const char *value = cgih_get_param(request, set_key.c_str())) {
			cgih_append_line(output, size, set_key.c_str(), value);
			if (!int_param(value, &n))
				return -1;
			TriggerH(k_trigger_counter, i, TRIGGER_KIND_VALUE, 0, n, 0, nullptr, 0, 0, 0);
			control_log(connection, "Set Virtual Counter #%d value %s", i, value);
		}
	}
	bool refused = false;
	const int32_t inputs = control_store_int("FEATURE_MAX_DIGITAL_INPUT");
	for (int32_t i = 0; i < inputs; i++) {
		const std::string key = indexed("alarm.counter%d", i);
		const char *value = cgih_get_param(request, key.c_str());
		if (!value)
			continue;
		// Only an input in working mode 2 can be reset. The first one in another mode sets
		// refused, after which the remaining counters are echoed but not reset, and the setter
		// answers -1.
		if (!refused && emdio_get_working_mode(EMDIO_INPUT, k_trigger_digital_in, i) == 2) {
			emdio_set_io_input_operation_info(k_trigger_digital_in, i, 0, 1);
			control_log(connection, "Reset Digital Counter #%d", i);
		} else {
			refused = true;
		}
		cgih_append_line(output, size, key.c_str(), value);
	}
	return refused ? -1 : 0;
}

/* ================================ inputs and outputs ================================ */

namespace {

// An output in working mode 1 knows just active and inactive, so a value of 5 becomes
// IO_ACTION_ACTIVE; in other modes the 5 itself is passed on. index counts from 0, also for
// outputs addressed as relays.
void drive_output(connection_data *connection, int32_t index, int32_t value)
{
	emdio_output_operation op{};
	if (emdio_get_working_mode(EMDIO_OUTPUT, k_io_digital_out, index) == 1) {
		op.io_op_type = value ? IO_ACTION_ACTIVE : IO_ACTION_INACTIVE;
	} else {
		op.io_op_type = IO_ACTION_SET_VALUE;
		op.value = value;
	}
	service_set_io_output_operation(k_io_digital_out, static_cast<uint16_t>(index), &op, 0);
	control_log(connection, "Set #%d Digital Output Status(%d)", index, value);
}

} // namespace

int32_t control_set_io_param(connection_data *connection, parser_data *request, const char *, const char *, int32_t,
			     char *output, int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	// Virtual inputs come first, then outputs, then input modes. Each value takes effect as it is
	// read, so a bad number later in the request does not undo what was already triggered or
	// driven.
	const int32_t virtual_inputs = control_store_int("FEATURE_MAX_VIRTUAL_INPUT");
	for (int32_t i = 0; i < virtual_inputs; i++) {
		const std::string key = indexed("virtual.input%d", i);
		if (const char *value = cgih_get_param(request, key.c_str())) {
			int32_t n;
			if (!int_param(value, &n)) {
				cgih_append_line(output, size, key.c_str(), value);
				return -1;
			}
			TriggerH(k_trigger_virtual_in, i, TRIGGER_KIND_ONOFF, n, 0, 0, nullptr, 0, 0, 0);
			echo_int(output, size, key.c_str(), n);
			control_log(connection, "Set #%d Virtual Input Value(%d)", i, n);
		}
	}
	const int32_t outputs = control_store_int("FEATURE_MAX_DIGITAL_OUTPUT");
	// Both names reach the same outputs: alarm.output0 and relay1 drive index 0. The relay names
	// are handled in the second pass, so when both are sent the relay value is applied last.
	for (const char *format : {"alarm.output%d", "relay%d"}) {
		const int32_t first = format[0] == 'r' ? 1 : 0; /* relays count from 1 */
		for (int32_t i = 0; i < outputs; i++) {
			const std::string key = indexed(format, i + first);
			if (const char *value = cgih_get_param(request, key.c_str())) {
				int32_t n;
				if (!int_param(value, &n)) {
					cgih_append_line(output, size, key.c_str(), value);
					return -1;
				}
				drive_output(connection, i, n);
				echo_int(output, size, key.c_str(), n);
			}
		}
	}
	// From the first refused mode on, parameters are still echoed but no longer applied. That way
	// the reply shows everything the request sent, while the answer is -1.
	bool rejected = false;
	const int32_t inputs = control_store_int("FEATURE_MAX_DIGITAL_INPUT");
	for (int32_t i = 0; i < inputs; i++) {
		const std::string mode_key = indexed("alarm.mode%d", i);
		if (const char *value = cgih_get_param(request, mode_key.c_str())) {
			cgih_append_line(output, size, mode_key.c_str(), value);
			if (!rejected && !number_in(value, 0, 1)) {
				rejected = true;
			} else if (!rejected) {
				const int64_t n = control_to_int(value);
				// Has to be asked before the store below, which would make old and new equal and
				// lose the log row.
				const bool changed = stored_differs(mode_key.c_str(), n);
				// Stores the number rather than the text sent, so "+1" or "01" is kept as "1".
				if (!store(mode_key.c_str(), std::to_string(n).c_str()))
					return -1;
				if (changed)
					control_log(connection, "Set #%d Alarm mode(%d)", i, static_cast<int32_t>(n));
			}
		}
		// ALARM_FLAG_NO carries no index and is found again for each input: with two inputs,
		// ALARM_FLAG_NO=2 sets mode 2 on both. For one input the names are taken in this order, so
		// ALARM_FLAG_NO_0 overrides the other two for input 0.
		for (const std::string &key :
		     {indexed("alarm.input%d", i), std::string("ALARM_FLAG_NO"), indexed("ALARM_FLAG_NO_%d", i)}) {
			const char *value = cgih_get_param(request, key.c_str());
			if (!value)
				continue;
			cgih_append_line(output, size, key.c_str(), value);
			if (rejected)
				continue;
			if (!number_in(value, 0, 3)) {
				rejected = true;
				continue;
			}
			const int32_t n = static_cast<int32_t>(control_to_int(value));
			const bool changed = stored_differs(key.c_str(), n);
			sevent_set_digital_input_working_mode(i, n);
			if (changed)
				control_log(connection, "Set #%d Digital Input mode(%d)", i, n);
		}
	}
	return rejected ? -1 : 0;
}

/* ================================ metadata ================================ */

int32_t control_set_meta_data(connection_data *, parser_data *request, const char *, const char *, int32_t,
			      char *output, int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	// hi is read only for the number keys, which accept 0 to hi. Text keys are stored without a
	// check here.
	static constexpr struct {
		const char *format;
		bool number;
		int32_t hi;
	} k_keys[] = {
		{"meta.meta%d", true, 1},     {"meta.name%d", false, 0},		{"meta.type%d", true, 1},
		{"meta.server%d", false, 0}, {"meta.server_port%d", true, 65535}, {"meta.account%d", false, 0},
		{"meta.password%d", false, 0}, {"meta.url%d", false, 0},		{"meta.parser%d", false, 0},
	};
	bool rejected = false;
	const int32_t sources = control_store_int("FEATURE_MAX_META");
	for (int32_t i = 0; i < sources; i++) {
		// Counts per source, so a source is reloaded once after all its keys and not after each
		// one. Keys stored before a refused value stay stored, and their source is still reloaded.
		bool stored = false;
		for (const auto &k : k_keys) {
			const std::string key = indexed(k.format, i);
			const char *value = cgih_get_param(request, key.c_str());
			if (!value)
				continue;
			/* A password is stored, never shown. */
			if (std::strncmp(k.format, "meta.password", 13) != 0)
				cgih_append_line(output, size, key.c_str(), value);
			if (rejected)
				continue;
			if (k.number && !number_in(value, 0, k.hi)) {
				rejected = true;
				continue;
			}
			if (!store(key.c_str(), value))
				return -1;
			stored = true;
		}
		if (stored)
			matadata_reload(i);
	}
	return rejected ? -1 : 0;
}

/* ================================ timers and IR ================================ */

int32_t control_set_timer(connection_data *, parser_data *request, const char *, const char *, int32_t, char *output,
			  int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	bool rejected = false;
	const int32_t timers = control_store_int("FEATURE_MAX_TIMER");
	for (int32_t i = 0; i < timers; i++) {
		const std::string key = indexed("timer.countdown%d", i);
		const char *value = cgih_get_param(request, key.c_str());
		if (!value)
			continue;
		cgih_append_line(output, size, key.c_str(), value);
		if (rejected)
			continue;
		int64_t ms;
		// Kept in 64 bits, so a countdown above the 32-bit range is accepted. Negative values are
		// refused, and 0 is passed on like any other.
		if (!control_whole_int(value, &ms) || ms < 0) {
			rejected = true;
			continue;
		}
		timer_set_countdown(i, ms);
	}
	return rejected ? -1 : 0;
}

int32_t control_set_ir_sender(connection_data *, parser_data *request, const char *, const char *, int32_t,
			      char *output, int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	const char *value = echoed_param(request, "ir.send", output, size);
	if (!value)
		return 0;
	// Comes after the test for a missing parameter, so a request without ir.send succeeds even
	// where the sender hardware is absent.
	if (emdio_get_hw_type(EMDIO_OUTPUT, k_io_ir_sender, 0) < 0)
		return -1;
	int32_t n;
	if (!int_param(value, &n))
		return -1;
	emdio_output_operation op{};
	op.io_op_type = IO_ACTION_SET_VALUE;
	op.value = n;
	return emdio_set_io_output_operation_info(k_io_ir_sender, 0, op, 1) == 0 ? 0 : -1;
}

/* ================================ alarms ================================ */

namespace {

/* What follows a stored alarm change: on tells whether the request
 * switched the alarm on. */
void restart_motion(bool on)
{
	analysis_motion_service_stop();
	analysis_motion_update();
	if (on)
		analysis_motion_service_start();
}

void restart_tampering(bool on)
{
	ipvcenter_restart_tampering(on ? 1 : 0);
}

// Takes the flag only to fit alarm_kind::restart; the sound alarm updates its settings in the same
// way whether it was switched on or off.
void restart_audio(bool) { analysis_update_setting(1); }

/* One alarm setter: its rows, what a valid switch does at once, and what
 * a stored change restarts. */
struct alarm_kind {
	// on_flag may be null, but restart is called without a test and must be set.
	const alarm_row *rows;
	size_t count;
	void (*on_flag)(int32_t);
	void (*restart)(bool on);
};

// std::size ties each count to its table, so adding a row needs no change here.
constexpr alarm_kind k_motion = {k_motion_rows, std::size(k_motion_rows), refresh_motion_osd, restart_motion};
constexpr alarm_kind k_tampering = {k_tampering_rows, std::size(k_tampering_rows), nullptr, restart_tampering};
constexpr alarm_kind k_audio = {k_audio_rows, std::size(k_audio_rows), nullptr, restart_audio};

// Common path of the three alarm setters: check and store the rows, then restart the service
// concerned. A request with none of the alarm's parameters answers 0 and restarts nothing, which
// lets the setters run on requests meant for others.
int32_t run_alarm(const alarm_kind &kind, bool old, parser_data *request, char *output, int32_t size,
		  const char *setter)
{
	if (no_output(output, size, setter))
		return -1;
	bool stored = false, on = false;
	if (run_alarm_rows(kind.rows, kind.count, old, request, output, size, &stored, &on, kind.on_flag) != 0)
		return -1;
	if (stored)
		kind.restart(on);
	return 0;
}

} // namespace

int32_t control_set_alarm_motion(connection_data *, parser_data *request, const char *, const char *, int32_t,
				 char *output, int32_t size)
{
	// The rows have no old names, so the older page is never assumed here; the older motion form
	// has its own setter, control_set_alarm_motion_compatible().
	return run_alarm(k_motion, false, request, output, size, __func__);
}

int32_t control_set_alarm_tampering(connection_data *, parser_data *request, const char *, const char *path, int32_t,
				    char *output, int32_t size)
{
	// The echo below runs before run_alarm() has checked the buffer, which is why it tests output
	// and size itself.
	const bool old = old_page(path);
	/* The older page names its switch TD_FLAG; a current-name switch it
	 * sends is shown but not taken. */
	if (old && output && size > 0)
		if (const char *value = cgih_get_param(request, "alarm.tampering"))
			cgih_append_line(output, size, "alarm.tampering", value);
	return run_alarm(k_tampering, old, request, output, size, __func__);
}

int32_t control_set_alarm_audio(connection_data *, parser_data *request, const char *, const char *path, int32_t,
				char *output, int32_t size)
{
	return run_alarm(k_audio, old_page(path), request, output, size, __func__);
}

/* ================================ network, motion switch, GPIO ================================ */

int32_t control_set_alarm_network(connection_data *, parser_data *request, const char *, const char *, int32_t,
				  char *output, int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	const char *value = echoed_param(request, "alarm.network", output, size);
	if (!value)
		return 0;
	// Compared as text, so "1 " and "01" are refused along with other numbers.
	if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) {
		CAMD_LOG(CLOG_ERROR, "control_set_alarm_network failed, Invalid number %s=%s\n", "alarm.network", value);
		return -1;
	}
	if (!store("alarm.network", value))
		return -1;
	cgih_store_commit();
	return 0;
}

int32_t control_set_montion_state(connection_data *, parser_data *request, const char *, const char *, int32_t,
				  char *output, int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	const char *value = echoed_param(request, "motion.enable", output, size);
	if (!value)
		return 0;
	// Acts on the running service and stores nothing, so alarm.motion keeps its value. Text other
	// than "0" or "1" is echoed and otherwise ignored.
	if (std::strcmp(value, "0") == 0)
		analysis_motion_service_stop();
	else if (std::strcmp(value, "1") == 0)
		analysis_motion_service_start();
	return 0;
}

int32_t control_get_alarm_gpio(connection_data *, parser_data *request, const char *, const char *, int32_t,
			       char *output, int32_t size)
{
	if (no_output(output, size, __func__))
		return -1;
	const char *value = cgih_get_param(request, "alarm.gpio");
	// control_to_int() reads null as 0, so the conversion may come before the null test.
	const int64_t pin = control_to_int(value);
	if (!value || pin <= 0 || pin > INT32_MAX)
		return 0;
	// The echo carries the level read, not the pin asked for: alarm.gpio=12 is answered with
	// alarm.gpio=1 when the level is 1.
	echo_int(output, size, "alarm.gpio", ipvcenter_gpio_level(static_cast<int32_t>(pin)));
	return 1;
}
