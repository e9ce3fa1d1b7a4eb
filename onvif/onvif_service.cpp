/*
 * onvif_service.cpp - life cycle and the helpers the ONVIF handlers share.
 *
 * Sections: settings; life cycle; identity and features; addresses and
 * texts; scope slots; time zones; netmasks.
 */
#include "onvif/onvif_service.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "camd/day_night.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/recording_db/recording_db.h"
#include "nvramd/nvram_client.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_subscription.h"
#include "onvif/ws_discovery.h"

/* ================================ settings ================================ */

namespace {

// Fetches the client from the service context on each call instead of keeping a copy, so the
// context must hold it before a setting goes through the default store.
nvram_client *store() { return service_get_context()->nvram; }

int32_t nv_get(const char *key, char *buffer, int32_t size)
{
	return nvramc_get_data_by_key(store(), key, buffer, size, nullptr, nullptr);
}

// Stores the text with its terminating NUL, hence strlen + 1; value must not be null.
int32_t nv_set(const char *key, const char *value)
{
	return nvramc_set_data_by_key(store(), key, value, static_cast<int32_t>(strlen(value) + 1), nullptr);
}

int32_t nv_commit() { return nvramc_commit(store()); }

const onvif_store_ops k_nvram_store = {nv_get, nv_set, nv_commit};
// Only the pointer is kept, so a table given to onvif_test_set_store must outlive its use. Being
// atomic, it can be swapped while other threads load it.
std::atomic<const onvif_store_ops *> g_store{&k_nvram_store};

} // namespace


std::string onvif_setting(const char *key, int32_t size)
{
	// A size of 0 or less still gets one byte, so the store is never handed an empty buffer.
	std::string value(static_cast<size_t>(size > 0 ? size : 1), '\0');
	if (g_store.load()->get(key, value.data(), static_cast<int32_t>(value.size())) != 0)
		return "";
	// Cuts the buffer to the text before the first NUL. strnlen stops at the end of the buffer
	// even when no NUL was written.
	value.resize(strnlen(value.c_str(), value.size()));
	return value;
}

// An empty, unreadable or unparsable value answers -1, and so does a stored -1: a caller cannot
// tell them apart. The bounds given to the parser are those of int32_t, which the narrowing cast
// at the end relies on.
int32_t onvif_setting_int(const char *key)
{
	std::string v = onvif_setting(key, 64);
	int64_t n = 0;
	if (v.empty() || common_parse_int(v.c_str(), INT32_MIN, INT32_MAX, &n) != 0)
		return -1;
	return static_cast<int32_t>(n);
}

int32_t onvif_setting_set(const char *key, const char *value) { return g_store.load()->set(key, value); }
int32_t onvif_setting_commit() { return g_store.load()->commit(); }

/* ================================ life cycle ================================ */

namespace {

// Atomic because onvif_service_is_enabled and onvif_set_service_enabled use it without taking
// g_life_lock.
std::atomic<int32_t> g_enabled{0};
/* Start, restart and close come from the service core's threads and from
 * the encoder CGIs; one at a time. */
std::mutex g_life_lock;

/* The trigger types ONVIF handlers report (29, the recordings, is the
 * recorder's own). */
const int32_t k_onvif_triggers[] = {18, 19, 23, 25, 26, 28, 30};

// The caller holds g_life_lock. The flag drops before the subscriptions are freed, so requests are
// refused first and do not meet a half-closed service.
void close_locked()
{
	g_enabled = 0;
	subscribe_close();
	CAMD_LOG(CLOG_INFO, "onvif_service_close\n");
}

// The caller holds g_life_lock. The order matters: triggers, profile model, discovery mode, Hello,
// subscriptions, and the flag last.
void init_locked()
{
	// Each type is registered before TriggerH is called for it.
	for (int32_t type : k_onvif_triggers) {
		emtrigger_register(type, 0, 0);
		TriggerH(type, 0, 3, 0, 0, 0, "", 0, 0, 1);
	}
	/* The profile model follows the video settings just applied (its
	 * rebuild clears the scope slots too). */
	onvif_media_data_init();
	// The mode has to be loaded before the Hello, which goes out only when the device is
	// discoverable.
	onvif_discovery_load_mode();
	onvif_send_hello();
	subscribe_init();
	// Raised last, so that a request let in by the flag finds the profile model and the
	// subscriptions already set up.
	g_enabled = 1;
	CAMD_LOG(CLOG_INFO, "onvif_service_init\n");
}

} // namespace

void onvif_service_init()
{
	std::lock_guard guard(g_life_lock);
	init_locked();
}

void onvif_service_close()
{
	std::lock_guard guard(g_life_lock);
	close_locked();
}

// Holds the lock over both halves, so no other start or close can slip in between. It uses the
// _locked functions because std::mutex is not recursive: calling onvif_service_close from here
// would deadlock.
void onvif_service_restart()
{
	std::lock_guard guard(g_life_lock);
	close_locked();
	init_locked();
}

// Takes no lock, so a start or close running at the same time may overwrite the flag.
void onvif_set_service_enabled(int32_t flag) { g_enabled = flag; }
int32_t onvif_service_is_enabled() { return g_enabled.load(); }


const service_onvif_ops onvif_service_ops = {
	.init = onvif_service_init,
	.restart = onvif_service_restart,
	.close = onvif_service_close,
	.hello = onvif_hello_job,
	.set_enabled = onvif_set_service_enabled,
};

/* ================================ identity and features ================================ */

std::string onvif_mac_digits()
{
	// The separators are skipped by position and not checked. "01:23:45:67:89:AB" is read at 0, 3,
	// 6, 9, 12 and 15 and gives "0123456789AB"; a pair is taken only when both its characters
	// exist, and an unreadable setting gives "".
	std::string mac = onvif_setting("ethaddr", 128);
	std::string digits;
	/* Two digits a group at their fixed places of "xx:xx:xx:xx:xx:xx". */
	for (size_t at = 0; at + 1 < mac.size() && digits.size() < 12; at += 3)
		digits.append(mac, at, 2);
	return digits;
}

// The fixed part has 24 characters and the MAC digits 12, so the whole text needs a buffer of 37
// bytes with its NUL. A null buffer or a size of 0 does nothing.
void onvif_device_uuid(char *buffer, size_t size)
{
	if (!buffer || size == 0)
		return;
	memset(buffer, 0, size);
	snprintf(buffer, size, "00000000-0000-0000-0000-%s", onvif_mac_digits().c_str());
}

namespace {

// Marks a cache not filled yet. It cannot be -1, because that is what onvif_setting_int answers
// for an unreadable key.
constexpr int32_t k_unread = -5476;

// Reads the setting once and answers from the cache afterwards, so a later change of the setting
// is not seen until onvif_test_set_store resets the caches. Two threads may both find it unread
// and both read the store, which needs no lock since each stores its own complete result. With
// key2 the sum is cached: 0 and 1 give 1.
int32_t cached(std::atomic<int32_t> &cache, const char *key, const char *key2 = nullptr)
{
	int32_t v = cache.load();
	if (v != k_unread)
		return v;
	v = onvif_setting_int(key);
	if (key2)
		v += onvif_setting_int(key2);
	cache = v;
	return v;
}

std::atomic<int32_t> g_audio_out{k_unread}, g_audio_in{k_unread}, g_outputs{k_unread}, g_inputs{k_unread},
	g_ptz{k_unread}, g_sd{k_unread};

} // namespace

int32_t onvif_feature_audio_out() { return cached(g_audio_out, "FEATURE_AUDIO_OUT"); }
int32_t onvif_feature_audio_in() { return cached(g_audio_in, "FEATURE_AUDIO_IN"); }
int32_t onvif_feature_max_digital_output() { return cached(g_outputs, "FEATURE_MAX_DIGITAL_OUTPUT"); }
int32_t onvif_feature_max_digital_input() { return cached(g_inputs, "FEATURE_MAX_DIGITAL_INPUT"); }
int32_t onvif_feature_ptz() { return cached(g_ptz, "FEATURE_SYS_AUTO_FOCUS", "FEATURE_SYS_PTZ"); }
int32_t onvif_feature_sd_card() { return cached(g_sd, "FEATURE_SYS_SD_CARD"); }
// The card feature comes from the cache, but the mount is asked for on each call where the feature
// is present, so the answer follows a card being put in or taken out.
bool onvif_has_recording_storage() { return onvif_feature_sd_card() > 0 && recdb_mounted(); }

/* Another store holds other features: they are read again from it. */
void onvif_test_set_store(const onvif_store_ops *ops)
{
	// The store is swapped before the caches are cleared. The other way round, a reader coming in
	// between could fill a cache again from the old store.
	g_store = ops ? ops : &k_nvram_store;
	for (std::atomic<int32_t> *cache : {&g_audio_out, &g_audio_in, &g_outputs, &g_inputs, &g_ptz, &g_sd})
		cache->store(k_unread);
}

int32_t onvif_is_video_rotated() { return 0; }

// Adds up the values of the four enable settings, which is a count as long as each is 0 or 1. An
// unreadable one reads as "" and atoi makes it 0: "1", "1", "0" and "" give 2.
int32_t onvif_count_enabled_profiles()
{
	int32_t n = 0;
	for (int i = 0; i < 4; i++) {
		char key[64];
		snprintf(key, sizeof key, "sensor0.profile%d.enable", i);
		n += atoi(onvif_setting(key, 32).c_str());
	}
	return n;
}

int32_t onvif_is_day_mode() { return daynight_is_day_mode() ? 1 : 0; }

/* ================================ addresses and texts ================================ */

void onvif_get_ip_and_port(std::string *address, std::string *port)
{
	if (address) {
		char ip[64] = {};
		// With DHCP but no address on eth0 yet, the stored ip.address is used as well.
		if (onvif_setting("ip.mode", 32) == "dhcp" && get_ip_by_interface("eth0", ip) == 0)
			*address = ip;
		else
			*address = onvif_setting("ip.address", 64);
	}
	if (port)
		*port = onvif_setting("http.port", 32);
}

std::string onvif_make_http_url(const char *path)
{
	std::string address, port;
	onvif_get_ip_and_port(&address, &port);
	std::string url = "http://" + address;
	// An unreadable http.port arrives as "" and is left out like 80, so the URL never carries a
	// bare colon.
	if (!port.empty() && port != "80")
		url += ":" + port;
	// The slash is added here, so path comes without a leading one; a null path gives the root
	// URL.
	return url + "/" + (path ? path : "");
}

namespace {

std::string url_encoded(const char *key)
{
	std::string value = onvif_setting(key, 128);
	// Room for the worst case, where each byte becomes a percent sign and two digits, plus the
	// NUL: 10 characters need 31 bytes.
	std::string out(value.size() * 3 + 1, '\0');
	if (common_url_encode(value.c_str(), out.data(), static_cast<int32_t>(out.size())) < 0)
		return "";
	out.resize(strlen(out.c_str()));
	return out;
}

} // namespace

std::string onvif_scope_model_text() { return url_encoded("model.name"); }
std::string onvif_scope_device_name_text() { return url_encoded("device.name"); }

std::string onvif_utc_text(time_t seconds)
{
	struct tm t {};
	// gmtime_r fills the caller's struct, so threads do not share a result. Years count from 1900
	// and months from 0, hence the additions below: 0 seconds gives "1970-01-01T00:00:00Z".
	gmtime_r(&seconds, &t);
	char text[64];
	snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
		 t.tm_hour, t.tm_min, t.tm_sec);
	return text;
}

std::string onvif_random_hex(size_t digits)
{
	// One byte yields two digits, so a search token's 32 digits take 16 bytes. An odd count loses
	// its last digit: 33 also gives 32.
	std::string raw(digits / 2, '\0');
	common_random_bytes(raw.data(), raw.size());
	static const char hex[] = "0123456789abcdef";
	std::string text;
	// The bytes are taken as unsigned: with a signed char, a byte of 0x80 or more would make c >>
	// 4 a negative index.
	for (unsigned char c : raw) {
		text += hex[c >> 4];
		text += hex[c & 15];
	}
	return text;
}

time_t onvif_format_utc_times(int64_t seconds, std::string *now_text, std::string *later_text)
{
	// The clock is read once for both texts and the return value, so the two times differ by
	// exactly the given seconds even across a second's boundary.
	time_t now = time(nullptr);
	if (now_text)
		*now_text = onvif_utc_text(now);
	if (later_text)
		*later_text = onvif_utc_text(now + static_cast<time_t>(seconds));
	return now;
}

int32_t onvif_get_nvram_range(const char *key, int32_t *minimum, int32_t *maximum)
{
	std::string v = onvif_setting(key, 256);
	int lo = 0, hi = 0, def = 0;
	char end = 0;
	// The fourth conversion catches the closing bracket. "<0,100,50>" converts four items and
	// gives 0 and 100; "<0,100,50" converts three and is refused. On refusal the caller's bounds
	// stay untouched.
	if (sscanf(v.c_str(), "<%d,%d,%d%c", &lo, &hi, &def, &end) != 4 || end != '>')
		return 0;
	if (minimum)
		*minimum = lo;
	if (maximum)
		*maximum = hi;
	return 1;
}

/* ================================ scope slots ================================ */

namespace {
// Guards g_scopes. The slot functions take it themselves and it is not recursive, so none of them
// may call another while holding it.
std::mutex g_scope_lock;
std::string g_scopes[ONVIF_SCOPE_SLOTS];
} // namespace

std::string onvif_scope_slot(int32_t slot)
{
	std::lock_guard guard(g_scope_lock);
	return slot >= 0 && slot < ONVIF_SCOPE_SLOTS ? g_scopes[slot] : std::string();
}

void onvif_set_scope_slot(int32_t slot, const std::string &text)
{
	std::lock_guard guard(g_scope_lock);
	// A slot number out of range is ignored. Storing an empty text frees the slot, since empty
	// means unused.
	if (slot >= 0 && slot < ONVIF_SCOPE_SLOTS)
		g_scopes[slot] = text.substr(0, ONVIF_SCOPE_MAX);
}

void onvif_clear_scope_slots()
{
	std::lock_guard guard(g_scope_lock);
	for (std::string &s : g_scopes)
		s.clear();
}

void onvif_add_scope(const char *text)
{
	// Cut before comparing, because the slots hold cut texts: a 250-character scope added twice
	// matches its stored 199 characters and is kept once.
	const std::string item = std::string(text ? text : "").substr(0, ONVIF_SCOPE_MAX);
	std::lock_guard guard(g_scope_lock);
	// The search for a duplicate covers slot 0 too, while the placing below starts at 1. Both run
	// under one lock, so two threads cannot add the same scope twice.
	for (const std::string &slot : g_scopes)
		if (!slot.empty() && strcasecmp(slot.c_str(), item.c_str()) == 0)
			return;
	for (int32_t slot = 1; slot < ONVIF_SCOPE_SLOTS; slot++)
		if (g_scopes[slot].empty()) {
			g_scopes[slot] = item;
			return;
		}
}

bool onvif_remove_scope(const char *text)
{
	std::lock_guard guard(g_scope_lock);
	for (std::string &slot : g_scopes)
		if (!slot.empty() && text && strcasecmp(slot.c_str(), text) == 0) {
			// Leaves a gap that the next onvif_add_scope can fill, unless it is slot 0; the other
			// scopes do not move.
			slot.clear();
			return true;
		}
	return false;
}

std::string onvif_extra_scopes_text()
{
	std::lock_guard guard(g_scope_lock);
	std::string out;
	for (const std::string &s : g_scopes)
		if (!s.empty())
			out += s + " ";
	return out;
}

/* ================================ time zones ================================ */

const onvif_timezone_entry onvif_timezone_table[] = {
	{"1", "UTC-01:00", "Atlantic/Cape_Verde", "EGT+01"},
	{"1", "UTC-01:00", "Atlantic/Azores", "EGT+01"},
	{"2", "UTC-02:00", "America/Noronha", "GST+02"},
	{"3", "UTC-03:00", "America/Godthab", "BRT+03"},
	{"3", "UTC-03:00", "Canada/Newfoundland", "BRT+03"},
	{"3", "UTC-03:00", "America/Sao_Paulo", "BRT+03"},
	{"3", "UTC-03:00", "America/Argentina/Buenos_Aires", "BRT+03"},
	{"3", "UTC-03:00", "America/Montevideo", "BRT+03"},
	{"3:30", "UTC-03:30", "Canada/Newfoundland", "NST+03:30"},
	{"4", "UTC-04:00", "Canada/Atlantic", "AST+04"},
	{"4", "UTC-04:00", "America/Caracas", "AST+04"},
	{"4", "UTC-04:00", "America/Manaus", "AST+04"},
	{"4", "UTC-04:00", "America/Santiago", "AST+04"},
	{"5", "UTC-05:00", "US/East-Indiana", "EST+05"},
	{"5", "UTC-05:00", "US/Eastern", "EST+05"},
	{"5", "UTC-05:00", "America/Bogota", "EST+05"},
	{"6", "UTC-06:00", "Canada/Saskatchewan", "CST+06"},
	{"6", "UTC-06:00", "America/Mexico_City", "CST+06"},
	{"6", "UTC-06:00", "US/Central", "CST+06"},
	{"6", "UTC-06:00", "America/Managua", "CST+06"},
	{"7", "UTC-07:00", "US/Mountain", "MST+07"},
	{"7", "UTC-07:00", "America/Chihuahua", "MST+07"},
	{"7", "UTC-07:00", "US/Arizona", "MST+07"},
	{"8", "UTC-08:00", "America/Los_Angeles", "PST+08"},
	{"8", "UTC-08:00", "America/Tijuana", "PST+08"},
	{"9", "UTC-09:00", "US/Alaska", "AKST+09"},
	{"10", "UTC-10:00", "Pacific/Honolulu", "HST+10"},
	{"11", "UTC-11:00", "Pacific/Midway", "BST+11"},
	{"12", "UTC-12:00", "Etc/GMT+12", "IDLW+12"},
	{"0", "UTC-00:00", "Etc/Greenwich", "UTC+00"},
	{"0", "UTC-00:00", "Africa/Monrovia", "UTC+00"},
	{"0", "UTC+0:00", "Etc/Greenwich", "UTC+00"},
	{"-1", "UTC+01:00", "Africa/Casablanca", "CET-01"},
	{"-1", "UTC+01:00", "Europe/Amsterdam", "CET-01"},
	{"-1", "UTC+01:00", "Europe/Belgrade", "CET-01"},
	{"-1", "UTC+01:00", "Europe/Brussels", "CET-01"},
	{"-1", "UTC+01:00", "Europe/Sarajevo", "CET-01"},
	{"-1", "UTC+01:00", "Africa/Lagos", "CET-01"},
	{"-2", "UTC+02:00", "Asia/Amman", "CAT-02"},
	{"-2", "UTC+02:00", "Europe/Athens", "CAT-02"},
	{"-2", "UTC+02:00", "Asia/Beirut", "CAT-02"},
	{"-2", "UTC+02:00", "Africa/Cairo", "CAT-02"},
	{"-2", "UTC+02:00", "Africa/Harare", "CAT-02"},
	{"-2", "UTC+02:00", "Europe/Helsinki", "CAT-02"},
	{"-2", "UTC+02:00", "Asia/Jerusalem", "CAT-02"},
	{"-2", "UTC+02:00", "Africa/Windhoek", "CAT-02"},
	{"-3", "UTC+03:00", "Europe/Minsk", "EAT-03"},
	{"-3", "UTC+03:00", "Asia/Kuwait", "EAT-03"},
	{"-3", "UTC+03:00", "Europe/Moscow", "EAT-03"},
	{"-3", "UTC+03:00", "Africa/Nairobi", "EAT-03"},
	{"-3:30", "UTC+03:30", "Asia/Tehran", "IRST-03:30"},
	{"-4", "UTC+04:00", "Asia/Tehran", "SAMT-04"},
	{"-4", "UTC+04:00", "Asia/Tbilisi", "SAMT-04"},
	{"-4", "UTC+04:00", "Asia/Muscat", "SAMT-04"},
	{"-4", "UTC+04:00", "Asia/Baku", "SAMT-04"},
	{"-4", "UTC+04:00", "Asia/Yerevan", "SAMT-04"},
	{"-4:30", "UTC+04:30", "Asia/Kabul", "AST+04:30"},
	{"-5", "UTC+05:00", "Asia/Kabul", "YEKT-05"},
	{"-5", "UTC+05:00", "Asia/Yekaterinburg", "YEKT-05"},
	{"-5", "UTC+05:00", "Asia/Karachi", "YEKT-05"},
	{"-5:30", "UTC+05:30", "Asia/Calcutta", "BST-05:30"},
	{"-5:30", "UTC+06:00", "Asia/Colombo", "BST-05:30"},
	{"-5:45", "UTC+05:45", "Asia/Katmandu", "NepalStandardTime-5:45"},
	{"-6", "UTC+06:00", "Asia/Calcutta", "BST-06"},
	{"-6", "UTC+06:00", "Asia/Katmandu", "BST-06"},
	{"-6", "UTC+06:00", "Asia/Almaty", "BST-06"},
	{"-6", "UTC+06:00", "Asia/Dhaka", "BST-06"},
	{"-6:30", "UTC+06:30", "Asia/Rangoon", "MyanmarStandardTime-6:30"},
	{"-7", "UTC+07:00", "Asia/Bangkok", "THA-07"},
	{"-7", "UTC+07:00", "Asia/Krasnoyarsk", "THA-07"},
	{"-8", "UTC+08:00", "Asia/Hong_Kong", "CST-08"},
	{"-8", "UTC+08:00", "Asia/Kuala_Lumpur", "CST-08"},
	{"-8", "UTC+08:00", "Asia/Irkutsk", "CST-08"},
	{"-8", "UTC+08:00", "Australia/Perth", "CST-08"},
	{"-8", "UTC+08:00", "Asia/Taipei", "CST-08"},
	{"-9", "UTC+09:00", "Asia/Tokyo", "JST-09"},
	{"-9", "UTC+09:00", "Asia/Seoul", "JST-09"},
	{"-9", "UTC+09:00", "Asia/Yakutsk", "JST-09"},
	{"-9:30", "UTC+09:30", "Australia/Adelaide", "CST-09:30"},
	{"-9:30", "UTC+09:30", "Australia/Darwin", "CST-09:30"},
	{"-10", "UTC+10:00", "Australia/Adelaide", "EST-10"},
	{"-10", "UTC+10:00", "Australia/Darwin", "EST-10"},
	{"-10", "UTC+10:00", "Australia/Brisbane", "EST-10"},
	{"-10", "UTC+10:00", "Australia/Canberra", "EST-10"},
	{"-10", "UTC+10:00", "Australia/Hobart", "EST-10"},
	{"-10", "UTC+10:00", "Pacific/Guam", "EST-10"},
	{"-10", "UTC+10:00", "Asia/Vladivostok", "EST-10"},
	{"-11", "UTC+11:00", "Asia/Magadan", "SBT-11"},
	{"-12", "UTC+12:00", "Pacific/Auckland", "FJT-12"},
	{"-12", "UTC+12:00", "Pacific/Fiji", "FJT-12"},
	{"-13", "UTC+13:00", "Pacific/Tongatapu", "PHOT-13"},
	{nullptr, nullptr, nullptr, nullptr},
};
// Counts the closing nullptr row. Adding or removing a zone means changing this number; the
// closing row must stay, as lookup stops only there.
static_assert(sizeof onvif_timezone_table / sizeof onvif_timezone_table[0] == 92);

namespace {

/* The column's value of the first row whose other column equals key. */
const char *lookup(const char *key, const char *onvif_timezone_entry::*by, const char *onvif_timezone_entry::*give)
{
	if (!key)
		return nullptr;
	// The comparison is exact and case-sensitive, and the row order decides between duplicates:
	// "Asia/Calcutta" stands in two rows and gives "UTC+05:30", the earlier one. The text returned
	// belongs to the table and must not be freed.
	for (const onvif_timezone_entry *row = onvif_timezone_table; row->offset; row++)
		if (strcmp(row->*by, key) == 0)
			return row->*give;
	return nullptr;
}

std::mutex g_label_lock;
std::string g_label;

} // namespace

// The sign is the POSIX one and the spelling must be the table's: "-8" gives "Asia/Hong_Kong" and
// "8" gives "America/Los_Angeles", but "-08:00" gives nullptr.
const char *onvif_tz_olson_by_offset(const char *offset)
{
	return lookup(offset, &onvif_timezone_entry::offset, &onvif_timezone_entry::zone);
}
const char *onvif_tz_olson_by_label(const char *label)
{
	return lookup(label, &onvif_timezone_entry::label, &onvif_timezone_entry::zone);
}
// One POSIX text stands for several zones, and the first row wins: "EST+05" gives
// "US/East-Indiana".
const char *onvif_tz_olson_by_posix(const char *posix)
{
	return lookup(posix, &onvif_timezone_entry::posix, &onvif_timezone_entry::zone);
}
const char *onvif_tz_label_by_olson(const char *zone)
{
	return lookup(zone, &onvif_timezone_entry::zone, &onvif_timezone_entry::label);
}

std::string onvif_tz_extract_offset(const char *tz)
{
	std::string out;
	if (!tz)
		return out;
	int depth = 0;
	for (const char *p = tz; *p; p++) {
		if (*p == '<') {
			depth++;
		} else if (*p == '>') {
			// A stray closing bracket leaves the depth at 0, so the text after it still counts as
			// outside.
			depth = depth > 0 ? depth - 1 : 0;
		} else if (depth == 0 && strchr("+-0123456789:", *p)) {
			out += *p;
			continue;
		}
		// Characters before the run are passed over; once something is collected, the next other
		// character ends it. "CST-8CDT" gives "-8", and "<+08>-8" skips the bracketed digits and
		// gives "-8" too.
		if (!out.empty())
			break;
	}
	/* The run ends at the first character outside the set. */
	return out;
}

std::string onvif_posix_tz_of_offset(int32_t seconds_east)
{
	/* POSIX counts hours west of UTC: UTC+8 is "UTC-8". */
	const int32_t west = -seconds_east;
	const int32_t magnitude = west < 0 ? -west : west;
	// Only zones east of UTC get a sign. 19800 seconds east gives west = -19800, 5 hours and 30
	// minutes, so "UTC-5:30"; -10800 gives "UTC3".
	std::string text = std::string("UTC") + (west < 0 ? "-" : "") + std::to_string(magnitude / 3600);
	// Whole hours get no minutes part, and seconds beyond the last full minute are dropped.
	if (const int32_t minutes = magnitude % 3600 / 60) {
		char mm[8];
		snprintf(mm, sizeof mm, ":%02d", static_cast<int>(minutes));
		text += mm;
	}
	return text;
}

std::string onvif_timezone_label()
{
	std::lock_guard guard(g_label_lock);
	// Returned as a copy made under the lock, so a later change of the label does not touch the
	// caller's text.
	return g_label;
}

void onvif_set_timezone_label(const std::string &label)
{
	std::lock_guard guard(g_label_lock);
	g_label = label.substr(0, 127);
}

void onvif_update_timezone_label()
{
	std::string zone = onvif_setting("time.ntp_timezone", 256);
	// The lookup runs without g_label_lock, which the setter below takes itself. "Asia/Tokyo"
	// gives "UTC+09:00"; an unreadable setting is "", matches no row and gets the fallback.
	const char *label = onvif_tz_label_by_olson(zone.c_str());
	onvif_set_timezone_label(label ? label : "GMT 08:00");
}

/* ================================ netmasks ================================ */

int32_t onvif_netmask_to_prefix(const char *mask)
{
	if (!mask)
		return 0;
	for (int32_t prefix = 32; prefix >= 1; prefix--)
		if (onvif_prefix_to_netmask(prefix) == mask)
			return prefix;
	return 0;
}

std::string onvif_prefix_to_netmask(int32_t prefix)
{
	if (prefix < 0)
		prefix = 0;
	if (prefix > 32)
		prefix = 32;
	uint32_t bits = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
	char text[32];
	snprintf(text, sizeof text, "%u.%u.%u.%u", bits >> 24, (bits >> 16) & 0xFF, (bits >> 8) & 0xFF, bits & 0xFF);
	return text;
}

// Changes the text in place, so it must be writable; null is accepted. Only a to z are changed,
// whatever the locale.
void onvif_str_toupper(char *text)
{
	for (; text && *text; text++)
		if (*text >= 'a' && *text <= 'z')
			*text = static_cast<char>(*text - 'a' + 'A');
}
