/*
 * http_digest.cpp - credentials, nonces and the Digest verifier (see
 * http_digest.h).
 *
 * Sections: process key and clock; nonces; reading a value; remembered
 * nonces; verifier.
 */
#include "component/media/http_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common_functions/base64.h"
#include "common_functions/md5.h"
#include "platform/platform.h"

namespace {

/* ---- process key and clock ---- */

const unsigned char *process_key()
{
	// Shared by nonce_mac and auth_credential_key. call_once makes concurrent first callers wait
	// until the key is filled. A restarted process draws another key, so nonces it issued before
	// no longer pass nonce_time.
	static unsigned char key[32];
	static std::once_flag once;
	std::call_once(once, [] {
		if (RAND_bytes(key, sizeof key) == 1)
			return;
		/* Never a fixed key: the kernel's generator, or no process at all. */
		FILE *f = std::fopen("/dev/urandom", "rb");
		if (!f || std::fread(key, 1, sizeof key, f) != sizeof key)
			std::abort();
		std::fclose(f);
	});
	return key;
}

// Microseconds added to the clock; only digest_test_set_clock_offset changes it.
std::atomic<int64_t> g_offset_us{0};
// Issue time of the newest nonce, 0 when there is none. digest_make_nonce advances it by
// compare-and-swap, without a lock.
std::atomic<int64_t> g_last_issued{0};

// Issue times and ages must both come from this clock, or an age would be the difference of
// unrelated times.
int64_t clock_us()
{
	return plat_mono_us() + g_offset_us.load();
}

/* ---- nonces ---- */

void to_hex(const unsigned char *bytes, size_t n, char *out)
{
	// out needs 2 * n + 1 bytes. The high half of a byte comes first: 0x3f becomes "3f".
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < n; i++) {
		out[2 * i] = digits[bytes[i] >> 4];
		out[2 * i + 1] = digits[bytes[i] & 15];
	}
	out[2 * n] = '\0';
}

/* 32 digits of the MAC of the 16 time digits. */
void nonce_mac(const char *time_hex, char out[33])
{
	// Only the first 16 of the 32 MAC bytes are kept, which gives the 32 digits. The MAC covers
	// the characters and not the number, so time_hex must be in lower case, as digest_make_nonce
	// prints it.
	unsigned char mac[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	HMAC(EVP_sha256(), process_key(), 32, reinterpret_cast<const unsigned char *>(time_hex), 16, mac,
	     &length);
	to_hex(mac, 16, out);
}

bool is_hex(std::string_view text)
{
	for (char c : text)
		if (!std::isxdigit(static_cast<unsigned char>(c)))
			return false;
	// Empty text is refused here, so callers need no separate test for it.
	return !text.empty();
}

/* The issue time of a nonce of ours (-1 when it is not ours). */
int64_t nonce_time(const char *nonce)
{
	// The length is tested first because the copies below read fixed positions: digits 0 to 15 are
	// the time, 16 to 47 the MAC.
	if (!nonce || std::strlen(nonce) != DIGEST_NONCE_LENGTH || !is_hex(nonce))
		return -1;
	char time_hex[17];
	std::memcpy(time_hex, nonce, 16);
	time_hex[16] = '\0';
	for (char &c : time_hex)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	char expected[33], given[33];
	nonce_mac(time_hex, expected);
	for (int i = 0; i < 32; i++)
		given[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(nonce[16 + i])));
	given[32] = '\0';
	// The comparison takes the same time wherever the digits differ, so timing does not tell how
	// much of a guessed MAC was right.
	if (CRYPTO_memcmp(expected, given, 32) != 0)
		return -1;
	return static_cast<int64_t>(std::strtoull(time_hex, nullptr, 16));
}

/* ---- reading a value ---- */

bool is_token_char(char c)
{
	// Neither '=' nor ',' is a token character, so an item name ends at its '=' and an unquoted
	// value at the next comma.
	return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

void skip_blanks(std::string_view &s)
{
	while (!s.empty() && is_blank(s.front()))
		s.remove_prefix(1);
}

// Ties an item name to the member that holds it, so that parse_digest and auth_digest_item work
// from one table.
struct item_slot {
	const char *name;
	std::string auth_credentials::*field;
};

// An entry's index is its bit in auth_credentials::items: username is bit 0, response bit 7. Names
// must stay in lower case, since auth_digest_item compares them exactly.
const item_slot slots[] = {
	{"username", &auth_credentials::user},   {"realm", &auth_credentials::realm},
	{"nonce", &auth_credentials::nonce},     {"uri", &auth_credentials::uri},
	{"qop", &auth_credentials::qop},         {"nc", &auth_credentials::nc},
	{"cnonce", &auth_credentials::cnonce},   {"response", &auth_credentials::response},
	{"algorithm", &auth_credentials::algorithm},
};

/* Longest item value taken (longer: the value is refused). */
constexpr size_t k_item_max = 1024;

// Splits the decoded text at its first colon, so a password may contain colons: "a:b:c" gives user
// "a" and password "b:c".
int32_t parse_basic(std::string_view rest, auth_credentials *out)
{
	skip_blanks(rest);
	size_t n = 0;
	while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '+' ||
				   rest[n] == '/' || rest[n] == '-' || rest[n] == '_' || rest[n] == '.' ||
				   rest[n] == '~'))
		n++;
	while (n < rest.size() && rest[n] == '=')
		n++;
	std::string token(rest.substr(0, n));
	rest.remove_prefix(n);
	skip_blanks(rest);
	/* One token and nothing after it: a second scheme or item is refused. */
	if (token.empty() || !rest.empty() || token.size() > 1024)
		return AUTH_SCHEME_INVALID;
	uint8_t decoded[1025] = {};
	int32_t got = base64_decode(token.c_str(), decoded, 1024);
	// A failed or empty decode becomes an empty view, which has no colon and is therefore refused
	// below.
	std::string_view text(reinterpret_cast<char *>(decoded), got > 0 ? static_cast<size_t>(got) : 0);
	size_t colon = text.find(':');
	int32_t result = AUTH_SCHEME_INVALID;
	// An empty user name is refused, an empty password is not. A NUL is refused because the name
	// is later handed on as a C string, which would end there.
	if (colon != std::string_view::npos && colon > 0 && text.find('\0') == std::string_view::npos) {
		out->user.assign(text.substr(0, colon));
		out->password.assign(text.substr(colon + 1));
		result = AUTH_SCHEME_BASIC;
	}
	// The buffer holds the password in clear, so both outcomes pass through this wipe before
	// returning.
	OPENSSL_cleanse(decoded, sizeof decoded);
	return result;
}

// Reads comma-separated items until the text ends. One trailing comma is accepted, two in a row
// are not. A list without items still counts as Digest; digest_verify then refuses it for its
// empty user.
int32_t parse_digest(std::string_view rest, auth_credentials *out)
{
	bool first = true;
	for (;;) {
		skip_blanks(rest);
		if (!first) {
			if (rest.empty())
				break;
			if (rest.front() != ',')
				return AUTH_SCHEME_INVALID;
			rest.remove_prefix(1);
			skip_blanks(rest);
		}
		first = false;
		if (rest.empty())
			break;
		size_t n = 0;
		while (n < rest.size() && is_token_char(rest[n]))
			n++;
		if (n == 0)
			return AUTH_SCHEME_INVALID;
		std::string_view name = rest.substr(0, n);
		rest.remove_prefix(n);
		skip_blanks(rest);
		if (rest.empty() || rest.front() != '=')
			return AUTH_SCHEME_INVALID;
		rest.remove_prefix(1);
		skip_blanks(rest);
		std::string value;
		if (!rest.empty() && rest.front() == '"') {
			rest.remove_prefix(1);
			bool closed = false;
			while (!rest.empty()) {
				char c = rest.front();
				rest.remove_prefix(1);
				if (c == '"') {
					closed = true;
					break;
				}
				// A backslash makes the next character literal, so an escaped quote does not end
				// the value.
				if (c == '\\' && !rest.empty()) {
					c = rest.front();
					rest.remove_prefix(1);
				}
				value.push_back(c);
			}
			if (!closed)
				return AUTH_SCHEME_INVALID;
		} else {
			// An unquoted value stops at the first other character. For uri=/a it stays empty, and
			// the '/' then fails the comma test of the next round.
			while (!rest.empty() && is_token_char(rest.front())) {
				value.push_back(rest.front());
				rest.remove_prefix(1);
			}
		}
		if (value.size() > k_item_max || value.find('\0') != std::string::npos)
			return AUTH_SCHEME_INVALID;
		for (size_t i = 0; i < sizeof slots / sizeof slots[0]; i++) {
			// name is a view without a terminator, hence the bounded compare. The second test
			// demands equal length: "n" matches the start of "nonce", but the slot goes on with
			// 'o' and is passed over. A name that fits no slot is ignored.
			if (strncasecmp(slots[i].name, name.data(), name.size()) != 0 ||
			    slots[i].name[name.size()] != '\0')
				continue;
			// The bit records presence, so a repeat is refused even when the first value was
			// empty.
			if (out->items & (1u << i))
				return AUTH_SCHEME_INVALID; /* one value per item */
			out->items |= 1u << i;
			out->*(slots[i].field) = std::move(value);
			break;
		}
	}
	return AUTH_SCHEME_DIGEST;
}

/* ---- remembered nonces ---- */

struct used_nonce {
	// In microseconds of clock_us; decides which row make_room_locked drops.
	int64_t issued = 0;
	uint64_t highest = 0;   /* highest accepted count */
	uint64_t window = 0;    /* bit i: count highest - i accepted */
	uint64_t connection = 0;
	bool bound = false;     /* a count-less answer tied it to `connection` */
};

// lock guards both rows and floor. Rows are keyed by the nonce in lower case, as digest_verify
// prepares it.
struct nonce_table {
	std::mutex lock;
	std::unordered_map<std::string, used_nonce> rows;
	int64_t floor = 0; /* nonces issued before it were forgotten: stale */
};

nonce_table &table()
{
	static nonce_table t;
	return t;
}

/* Room for one more row; lock held. */
void make_room_locked(nonce_table &t, int64_t oldest_alive)
{
	// The sweep over the rows runs only when the table is full.
	if (t.rows.size() < DIGEST_NONCE_TABLE_SIZE)
		return;
	// Expired rows go first. They need not raise the floor, because under the same lifetime
	// digest_verify already turns such nonces away by age.
	for (auto it = t.rows.begin(); it != t.rows.end();)
		it = it->second.issued < oldest_alive ? t.rows.erase(it) : std::next(it);
	if (t.rows.size() < DIGEST_NONCE_TABLE_SIZE)
		return;
	auto oldest = t.rows.begin();
	for (auto it = t.rows.begin(); it != t.rows.end(); ++it)
		if (it->second.issued < oldest->second.issued)
			oldest = it;
	/* A forgotten nonce must not come back as unused. */
	if (oldest->second.issued + 1 > t.floor)
		t.floor = oldest->second.issued + 1;
	t.rows.erase(oldest);
}

/* DIGEST_OK when this use is new (and records it), else DIGEST_REPLAY or
 * DIGEST_STALE (forgotten). count 0: an answer without a count. */
int32_t record_use(const std::string &nonce, int64_t issued, uint64_t count, uint64_t connection,
		   int64_t lifetime_us)
{
	nonce_table &t = table();
	// Held from lookup to marking, so that two threads bringing the same count cannot both be
	// accepted.
	std::lock_guard guard(t.lock);
	if (issued < t.floor)
		return DIGEST_STALE;
	auto it = t.rows.find(nonce);
	if (it == t.rows.end()) {
		make_room_locked(t, clock_us() - lifetime_us);
		it = t.rows.emplace(nonce, used_nonce{}).first;
		it->second.issued = issued;
	}
	used_nonce &row = it->second;
	// Without a count, repeats cannot be told apart. The nonce therefore belongs to the first
	// connection that used it, which may go on using it; other connections get DIGEST_REPLAY.
	if (count == 0) {
		if (row.bound)
			return row.connection == connection ? DIGEST_OK : DIGEST_REPLAY;
		row.bound = true;
		row.connection = connection;
		return DIGEST_OK;
	}
	// Moves the window up to the new count. With highest 5 and window 11 (counts 5 and 4), count 8
	// shifts by 3 and gives 11001: counts 8, 5 and 4. A shift by 64 or more is undefined in C++,
	// so the window is cleared instead.
	if (count > row.highest) {
		uint64_t shift = count - row.highest;
		row.window = shift >= 64 ? 0 : row.window << shift;
		row.window |= 1;
		row.highest = count;
		return DIGEST_OK;
	}
	// A late count is accepted once if it is fewer than 64 behind. With highest 8 and window
	// 11001, count 6 tests bit 2, finds it clear and sets it; a second 6 is a replay. Older counts
	// have left the window and are refused.
	uint64_t back = row.highest - count;
	if (back >= 64 || (row.window >> back) & 1)
		return DIGEST_REPLAY;
	row.window |= uint64_t{1} << back;
	return DIGEST_OK;
}

} // namespace

auth_credentials::~auth_credentials()
{
	// Runs before the string members are destroyed, so the password is wiped before its memory is
	// released.
	OPENSSL_cleanse(password.data(), password.size());
}

// Reads the scheme word, then leaves the rest to parse_basic or parse_digest. A null value gives
// AUTH_SCHEME_NONE, while an empty string has no scheme word and gives AUTH_SCHEME_INVALID.
int32_t auth_parse(const char *value, auth_credentials *out)
{
	if (!out)
		return AUTH_SCHEME_INVALID;
	*out = auth_credentials{};
	if (!value) {
		out->scheme = AUTH_SCHEME_NONE;
		return out->scheme;
	}
	std::string_view rest(value);
	skip_blanks(rest);
	size_t n = 0;
	while (n < rest.size() && is_token_char(rest[n]))
		n++;
	std::string_view scheme = rest.substr(0, n);
	rest.remove_prefix(n);
	int32_t result = AUTH_SCHEME_INVALID;
	// A blank or the end must follow the scheme word, so "Basic,x" is refused.
	bool separated = rest.empty() || is_blank(rest.front());
	if (separated && scheme.size() == 5 && strncasecmp(scheme.data(), "Basic", 5) == 0)
		result = parse_basic(rest, out);
	else if (separated && scheme.size() == 6 && strncasecmp(scheme.data(), "Digest", 6) == 0)
		result = parse_digest(rest, out);
	// A parser may have filled some fields before it failed; callers must not see half an answer.
	if (result == AUTH_SCHEME_INVALID)
		*out = auth_credentials{};
	out->scheme = result;
	return result;
}

int32_t digest_make_nonce(char *out, int32_t size)
{
	if (!out || size <= DIGEST_NONCE_LENGTH)
		return -1;
	/* Strictly increasing, so that two clients never share a nonce (counts
	 * are tracked per nonce). */
	int64_t now = clock_us();
	// Takes the clock, or one past the last issue time when the clock has not moved on: with both
	// at 1000 the nonce gets 1001. A failed exchange reloads last, so the next round starts from
	// the other thread's value.
	int64_t last = g_last_issued.load();
	int64_t issued;
	do {
		issued = now > last ? now : last + 1;
	} while (!g_last_issued.compare_exchange_weak(last, issued));
	char time_hex[17];
	// The zero padding keeps the time at 16 digits, the fixed split nonce_time relies on.
	std::snprintf(time_hex, sizeof time_hex, "%016llx", static_cast<unsigned long long>(issued));
	char mac[33];
	nonce_mac(time_hex, mac);
	std::snprintf(out, static_cast<size_t>(size), "%s%s", time_hex, mac);
	return 0;
}

// Looks only at the MAC and the age. The table of used nonces is not consulted, so a nonce already
// used can still give 0.
int32_t digest_check_nonce(const char *nonce, int32_t lifetime)
{
	int64_t issued = nonce_time(nonce);
	if (issued < 0)
		return -1;
	int64_t age = clock_us() - issued;
	// Widened before multiplying, since 3600 seconds in microseconds no longer fit 32 bits. With a
	// lifetime of 60, an age of 59999999 passes and 60000000 does not. A nonce ahead of the clock
	// also counts as old.
	return age < 0 || age >= static_cast<int64_t>(lifetime) * 1000000 ? -2 : 0;
}

// The pointer leads into c and is good only while c lives. An item sent with an empty value gives
// a pointer to an empty string, an absent one nullptr.
const std::string *auth_digest_item(const auth_credentials &c, const char *name)
{
	if (c.scheme != AUTH_SCHEME_DIGEST || !name)
		return nullptr;
	for (size_t i = 0; i < sizeof slots / sizeof slots[0]; i++)
		if (std::strcmp(slots[i].name, name) == 0)
			return c.items & (1u << i) ? &(c.*(slots[i].field)) : nullptr;
	return nullptr;
}

std::string auth_credential_key(const auth_credentials &c)
{
	if (c.scheme != AUTH_SCHEME_BASIC && c.scheme != AUTH_SCHEME_DIGEST)
		return "";
	// A NUL goes before each part so that "ab" with "c" and "a" with "bc" give different keys; the
	// parsers refuse values containing a NUL. Because nc and response are included, a Digest
	// client's next count gives another key.
	std::string text = std::to_string(c.scheme);
	for (const std::string *part : {&c.user, &c.password, &c.realm, &c.nonce, &c.uri, &c.qop, &c.nc,
					&c.cnonce, &c.response}) {
		text.push_back('\0');
		text += *part;
	}
	unsigned char hash[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	/* Keyed, so that the key tells nothing about a password outside the process. */
	HMAC(EVP_sha256(), process_key(), 32, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
	     hash, &length);
	OPENSSL_cleanse(text.data(), text.size());
	char hex[2 * EVP_MAX_MD_SIZE + 1];
	to_hex(hash, length, hex);
	return hex;
}

void digest_md5_hex(const std::string &text, char out[33])
{
	md5_string_to_hex(text.c_str(), out);
}

// Form, nonce and response are checked before age and replay. Hence DIGEST_STALE and DIGEST_REPLAY
// are given only for a right answer, and a wrong one neither takes a table row nor uses up a
// count.
int32_t digest_verify(const auth_credentials &a, const digest_request &r, const char *password)
{
	if (a.scheme != AUTH_SCHEME_DIGEST || !r.method || !r.uri || !r.realm || !password ||
	    a.user.empty() || a.nonce.empty() || a.response.size() != 32 || !is_hex(a.response))
		return DIGEST_BAD;
	if (a.realm != r.realm || a.uri != r.uri)
		return DIGEST_BAD;
	// A missing algorithm is taken as MD5.
	if (!a.algorithm.empty() && strcasecmp(a.algorithm.c_str(), "MD5") != 0)
		return DIGEST_BAD;
	uint64_t count = 0;
	if (!a.qop.empty()) {
		if (a.qop != "auth" || a.cnonce.empty() || a.nc.size() != 8 || !is_hex(a.nc))
			return DIGEST_BAD;
		count = std::strtoull(a.nc.c_str(), nullptr, 16);
		// record_use takes 0 to mean an answer without a count, so a sent count of zero must not
		// get that far.
		if (count == 0)
			return DIGEST_BAD;
	} else if (r.require_qop) {
		return DIGEST_BAD;
	}
	int64_t issued = nonce_time(a.nonce.c_str());
	if (issued < 0)
		return DIGEST_BAD;

	char ha1[33], ha2[33], expected[33];
	std::string work = a.user + ":" + a.realm + ":" + password;
	digest_md5_hex(work, ha1);
	OPENSSL_cleanse(work.data(), work.size());
	digest_md5_hex(std::string(r.method) + ":" + a.uri, ha2);
	// The nonce is hashed exactly as sent, because the client hashed those characters; it is put
	// in lower case only later, for the table.
	if (a.qop.empty())
		work = std::string(ha1) + ":" + a.nonce + ":" + ha2;
	else
		work = std::string(ha1) + ":" + a.nonce + ":" + a.nc + ":" + a.cnonce + ":" + a.qop + ":" + ha2;
	digest_md5_hex(work, expected);
	OPENSSL_cleanse(work.data(), work.size());
	// ha1 stands in for the password when computing answers in this realm, so it is wiped like
	// one.
	OPENSSL_cleanse(ha1, sizeof ha1);
	char given[33];
	for (int i = 0; i < 32; i++)
		given[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(a.response[static_cast<size_t>(i)])));
	given[32] = '\0';
	if (CRYPTO_memcmp(expected, given, 32) != 0)
		return DIGEST_BAD;

	int64_t lifetime_us = static_cast<int64_t>(r.lifetime) * 1000000;
	int64_t age = clock_us() - issued;
	if (age < 0 || age >= lifetime_us)
		return DIGEST_STALE;
	// nonce_time accepts digits in either case. Without one spelling, the same nonce in upper case
	// would get its own row and its counts could be used again.
	std::string nonce = a.nonce;
	for (char &c : nonce)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return record_use(nonce, issued, count, r.connection, lifetime_us);
}

void digest_test_set_clock_offset(int64_t seconds)
{
	// Replaces the offset and does not add to it: two calls with 60 leave it at 60 seconds.
	g_offset_us.store(seconds * 1000000);
	/* Moving back must not leave the last issue time in the future. */
	g_last_issued.store(0);
}

void digest_test_reset()
{
	nonce_table &t = table();
	std::lock_guard guard(t.lock);
	t.rows.clear();
	// The floor goes too, or nonces issued before it would remain stale with the table empty.
	t.floor = 0;
}
