// The pure parts of the web CGIs above the service core: WebSocket framing
// (handshake value, the header forms, the reader's joining, keeping and
// refusing), the checks of the event rule values, the service numbers, the
// eventstream record and audio texts, and the device summary's feature
// word from the feature keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi_tavik/web/cgi_event.h"
#include "cgi_tavik/web/cgi_legacy.h"
#include "cgi_tavik/web/cgi_notify.h"
#include "cgi_tavik/web/cgi_web.h"
#include "cgi_tavik/web/cgi_websocket.h"
#include "cgi_tavik/websocket_frame.h"
#include "cgi_test_util.h"

namespace {

// Takes ints so that entries such as 0x80 | 126 or 'W' can stand in a brace list without casts;
// the value kept is the low eight bits of each.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
	std::vector<uint8_t> v;
	for (int b : list)
		v.push_back(static_cast<uint8_t>(b));
	return v;
}

// Builds one frame the way a client sends it. The library's own header builder supplies the length
// form, then the first byte, the mask bit, the key and the payload are added by hand, so a test
// can produce frames the builder would not.
std::vector<uint8_t> frame(uint8_t first, const std::string &payload, bool masked)
{
	std::vector<uint8_t> f = websocket_frame_header(first & 0x0f, payload.size());
	// The builder marks its frames as final (text gives 0x81). Overwriting the byte lets a caller
	// clear that bit, as 0x01 does for an unfinished text, or use an unknown opcode such as 0x83.
	f[0] = first;
	const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
	if (masked) {
		// The mask flag shares the second byte with the 7-bit length, so it is OR-ed in. The key
		// follows any extended length bytes, which at this point are the end of the vector.
		f[1] |= 0x80;
		f.insert(f.end(), key, key + 4);
	}
	// Byte i is XORed with key byte i mod 4; XOR with 0 leaves an unmasked payload as it is.
	for (size_t i = 0; i < payload.size(); i++)
		f.push_back(static_cast<uint8_t>(payload[i] ^ (masked ? key[i & 3] : 0)));
	return f;
}

std::string text_of(const websocket_message &m) { return std::string(m.payload.begin(), m.payload.end()); }

TEST(WebSocketFrame, AcceptValueOfTheRfcExample)
{
	EXPECT_EQ(websocket_make_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
	// An empty or null key gives an empty value instead of a hash of the fixed suffix alone, so a
	// caller can tell that there was no key.
	EXPECT_EQ(websocket_make_accept_key(""), "");
	EXPECT_EQ(websocket_make_accept_key(nullptr), "");
}

TEST(WebSocketFrame, HeaderLengthForms)
{
	// Up to 125 the length sits in the second byte. 126 there announces two big-endian bytes
	// (65534 is 0xff 0xfe) and 127 announces eight, first needed at 65536.
	struct {
		uint64_t length;
		std::vector<uint8_t> header;
	} cases[] = {
		{0, bytes({0x81, 0x00})},
		{125, bytes({0x81, 125})},
		{126, bytes({0x81, 126, 0x00, 126})},
		{65534, bytes({0x81, 126, 0xff, 0xfe})},
		{65535, bytes({0x81, 126, 0xff, 0xff})}, /* the shortest form that holds it */
		{65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
	};
	for (const auto &c : cases)
		EXPECT_EQ(websocket_frame_header(WEBSOCKET_TEXT, c.length), c.header) << c.length;
	EXPECT_EQ(websocket_frame_header(WEBSOCKET_CLOSE, 0), bytes({0x88, 0x00}));
	// Code 0 means a close frame with no payload. Any other code travels as two big-endian bytes,
	// so 1002 becomes 0x03 0xea.
	EXPECT_EQ(websocket_close_frame(0), bytes({0x88, 0x00}));
	EXPECT_EQ(websocket_close_frame(WEBSOCKET_CLOSE_PROTOCOL), bytes({0x88, 0x02, 0x03, 0xea}));
}

TEST(WebSocketFrame, ReaderJoinsSplitFramesAndKeepsTheNext)
{
	// 300 bytes need the 16-bit length form, so the cuts also fall inside the extended length, the
	// key and the payload of a longer frame. The stream is 23 + 308 = 331 bytes, which gives 332
	// cut positions, both ends included.
	std::string big(300, 'b');
	std::vector<uint8_t> stream = frame(0x81, "force.image.night", true);
	std::vector<uint8_t> second = frame(0x82, big, true);
	stream.insert(stream.end(), second.begin(), second.end());
	// Every split point of the two frames gives the same two messages.
	for (size_t cut = 0; cut <= stream.size(); cut++) {
		websocket_reader r;
		std::vector<std::string> got;
		websocket_message m;
		// At cut 0 this feeds an empty span, and the reader must simply ask for more.
		r.feed(std::span<const uint8_t>(stream.data(), cut));
		// Draining between the two feeds makes the reader keep a partial frame across calls to
		// next(), not just across calls to feed().
		while (r.next(&m) == 1)
			got.push_back(text_of(m));
		r.feed(std::span<const uint8_t>(stream.data() + cut, stream.size() - cut));
		// Holds the result that ended the loop: 0 means more bytes are needed, -1 would mean the
		// stream was refused. Without it a refusal after two good messages would go unnoticed.
		int32_t last;
		while ((last = r.next(&m)) == 1)
			got.push_back(text_of(m));
		ASSERT_EQ(last, 0) << cut;
		ASSERT_EQ(got, (std::vector<std::string>{"force.image.night", big})) << cut;
		// Nothing may be left buffered once both frames are consumed, or it would be read as the
		// start of the next one.
		EXPECT_EQ(r.pending(), 0u);
	}
}

TEST(WebSocketFrame, ReaderFragmentsAndControlFrames)
{
	std::vector<uint8_t> s;
	// 0x01 opens a text without ending it, 0x00 continues it and 0x80 ends it; the whole ping 0x89
	// lies in between.
	for (auto f : {frame(0x01, "ab", true), frame(0x89, "p", true), frame(0x00, "cd", true), frame(0x80, "e", true)})
		s.insert(s.end(), f.begin(), f.end());
	websocket_reader r;
	r.feed(s);
	websocket_message m;
	// The ping comes out first because it is complete while the text is still open. It must not
	// disturb the parts already gathered: the text later arrives as "ab" + "cd" + "e" under the
	// opcode of its first frame.
	ASSERT_EQ(r.next(&m), 1);
	EXPECT_EQ(m.opcode, WEBSOCKET_PING);
	EXPECT_EQ(text_of(m), "p");
	ASSERT_EQ(r.next(&m), 1);
	EXPECT_EQ(m.opcode, WEBSOCKET_TEXT);
	EXPECT_EQ(text_of(m), "abcde");
	EXPECT_EQ(r.next(&m), 0);
}

TEST(WebSocketFrame, ReaderRefusals)
{
	constexpr uint16_t protocol = WEBSOCKET_CLOSE_PROTOCOL, too_big = WEBSOCKET_CLOSE_TOO_BIG;
	// The first three streams hold only a header, without key or payload, so the refusal has to
	// come from the announced length (0x1388 is 5000) and not wait for the data. The code tells a
	// size refusal from a broken protocol rule.
	struct {
		const char *what;
		std::vector<uint8_t> stream;
		uint16_t code;
	} cases[] = {
		{"5000-byte payload announced", bytes({0x82, 0x80 | 126, 0x13, 0x88}), too_big},
		{"64-bit length past the limit", bytes({0x82, 0x80 | 127, 0, 0, 0, 1, 0, 0, 0, 0}), too_big},
		{"64-bit length with the top bit", bytes({0x82, 0x80 | 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), protocol},
		{"continuation without a message", frame(0x80, "x", true), protocol},
		{"text inside a fragmented message", [] {
			 // A new text may not begin before the open one has had its final continuation.
			 auto s = frame(0x01, "a", true);
			 auto t = frame(0x81, "b", true);
			 s.insert(s.end(), t.begin(), t.end());
			 return s;
		 }(), protocol},
		{"fragmented ping", frame(0x09, "x", true), protocol},
		{"long ping", frame(0x89, std::string(126, 'x'), true), protocol},
		{"unknown opcode", frame(0x83, "x", true), protocol},
		{"message past the limit in fragments", [] {
			 // 3000 + 2000 bytes add up to the same 5000 refused above for a single frame, so
			 // splitting a message does not get round the limit.
			 auto s = frame(0x02, std::string(3000, 'a'), true);
			 auto t = frame(0x80, std::string(2000, 'a'), true);
			 s.insert(s.end(), t.begin(), t.end());
			 return s;
		 }(), too_big},
		{"unmasked text", frame(0x81, "force.image.night", false), protocol},
		{"unmasked ping", frame(0x89, "p", false), protocol},
		{"unmasked fragment after a masked one", [] {
			 // Masking is checked on each frame, so a masked opening does not excuse its
			 // continuation.
			 auto s = frame(0x01, "a", true);
			 auto t = frame(0x80, "b", false);
			 s.insert(s.end(), t.begin(), t.end());
			 return s;
		 }(), protocol},
	};
	for (const auto &c : cases) {
		websocket_reader r;
		r.feed(c.stream);
		websocket_message m;
		EXPECT_EQ(r.next(&m), -1) << c.what;
		EXPECT_EQ(r.close_code(), c.code) << c.what;
		// A well-formed frame after the refusal must not be delivered, since frame borders in the
		// stream can no longer be relied on.
		r.feed(frame(0x81, "later", true));
		EXPECT_EQ(r.next(&m), -1) << c.what << ": a refusal is final";
	}
	// The constructor argument sets the message limit; 256 bytes are one past it.
	websocket_reader small(255);
	small.feed(frame(0x81, std::string(256, 'x'), true));
	websocket_message m;
	EXPECT_EQ(small.next(&m), -1) << "past the caller's limit";
}

TEST(EventValues, Triggers)
{
	// The items are slash-separated. With 3 as the fifth number the & in the text is stored as
	// %26, with 2 it stays. The stored list ends in a comma, which is not doubled if the input
	// already has one, and an empty value stays empty. One bad item refuses the whole list, as the
	// good digital_in before "a b" shows.
	struct {
		const char *value;
		bool valid;
		const char *stored;
	} cases[] = {
		{"ir/1/0/0/3/x&y", true, "ir/1/0/0/3/x%26y,"},
		{"ir/1/0/0/2/x&y", true, "ir/1/0/0/2/x&y,"},
		{"digital_in/0/0/0/1/1,ir/1/0/0/3/a b", false, ""},
		{"digital_in/0/0/0/1/1,", true, "digital_in/0/0/0/1/1,"},
		{"", true, ""},
		{"nosuchtrigger/0/0/0/1/1", false, ""},
		{"ir/-1/0/0/1/1", false, ""},
		{"ir/0/0/10/1/1", false, ""},
		{"ir/0/0/9/4/1", false, ""},
		{"ir/0/0/9", false, ""},
		{"ir/0/0/0/1/1,ir/0/0/0/1/1,ir/0/0/0/1/1,ir/0/0/0/1/1", false, ""},
	};
	for (const auto &c : cases) {
		std::string stored;
		EXPECT_EQ(cgi_event_trigger_valid(c.value, &stored), c.valid) << c.value;
		// The stored text is compared for accepted values only; what a refused one leaves there is
		// not laid down.
		if (c.valid) {
			EXPECT_EQ(stored, c.stored) << c.value;
		}
	}
}

TEST(EventValues, SchedulesAndTimes)
{
	// Three slash-separated parts are needed. In the first list 7 passes and 8 does not, while -1,
	// x and an empty entry are let through. The last part may reach 86400, the seconds of a day,
	// but not 86401; the middle one is accepted even at 99999.
	struct {
		const char *value;
		bool valid;
	} schedules[] = {
		{"0,7/0/86400", true},  {"x,7/0/86400", true},  {"0,8/0/0", false},
		{"0,-1/99999/0", true}, {"0,/5/5", true},       {"0,1/0/86401", false},
		{"0,1/0", false},       {"0,1,2,3,4,5,6,7,8,9,10,11,12", false},
	};
	for (const auto &c : schedules)
		EXPECT_EQ(cgi_event_schedule_valid(c.value), c.valid) << c.value;
	// Either empty or five comma-separated numbers; a 2 in the first place, a negative number or a
	// letter is refused.
	struct {
		const char *value;
		bool valid;
	} times[] = {
		{"", true}, {"1,0,0,0,0", true}, {"2,0,0,0,0", false}, {"1,0,0,0", false}, {"1,0,0,0,-1", false},
		{"1,0,0,0,x", false},
	};
	for (const auto &c : times)
		EXPECT_EQ(cgi_event_time_valid(c.value), c.valid) << c.value;
}

TEST(ServiceValues, NumbersInAutomaticBase)
{
	// The prefix picks the base: 0x50, 80 and octal 0120 are all 80, and "08" fails because 8 is
	// no octal digit. A leading blank passes, a trailing one does not. "00" and "-0" are refused
	// although "0" is accepted.
	struct {
		const char *text;
		int64_t value; /* -1: refused */
	} cases[] = {
		{"0x50", 80}, {"80", 80}, {"0", 0},   {"0120", 80},    {"0x", -1},   {"-0", -1},
		{"1e30", -1}, {"08", -1}, {"", -1},   {"65536", -1},   {" 80", 80},  {"80 ", -1},
		{"00", -1},   {"abc", -1}, {"99999999999999999999", -1},
	};
	for (const auto &c : cases) {
		int64_t v = -1;
		int32_t r = service_parse_number(c.text, 0, 65535, &v);
		// A refusal is mapped to -1, which lies outside the range 0 to 65535, so one column can
		// hold both outcomes.
		EXPECT_EQ(r == 0 ? v : -1, c.value) << "'" << c.text << "'";
	}
}

/* Share and FTP values that can never work are refused when set, with
 * nothing stored. */
TEST(ServiceValues, ShareAndFtpValuesThatCannotWork)
{
	using setter = int32_t (*)(connection_data *, parser_data *, const char *, const char *, int32_t, char *,
				   int32_t);
	// 37 + 4 characters make 41.
	const std::string server41 = std::string(37, 'f') + ".com";
	struct {
		const char *what;
		setter run;
		std::vector<std::pair<std::string, std::string>> params;
	} cases[] = {
		{"comma in the share account", service_set_samba_param, {{"samba.account", "user,uid=0"}}},
		{"line break in the share password", service_set_samba_param, {{"samba.password", "pw\nx"}}},
		{"tab in the share server", service_set_samba_param, {{"samba.server", "//192.0.2.1\tx"}}},
		{"escape in the share directory", service_set_samba_param, {{"samba.directory", "rec\x1b"}}},
		{"good share server, bad account", service_set_samba_param,
		 {{"samba.server", "//192.0.2.1/rec"}, {"samba.account", "a,b"}}},
		{"FTP server of 41 characters", service_set_ftp, {{"ftp.name0", "n"}, {"ftp.server0", server41}}},
		{"line break in an FTP account", service_set_ftp, {{"ftp.account1", "user\r\nDELE x"}}},
		{"DEL in an FTP directory", service_set_ftp, {{"ftp.directory2", "up\x7f"}}},
		{"control in an FTP password", service_set_ftp, {{"ftp.password0", std::string("p\x01w")}}},
	};
	// In the row with a good server and a bad account the valid value must not be stored either,
	// so every parameter has to be checked before the first one is written.
	for (const auto &c : cases) {
		cgi_test::install_fakes();
		auto req = cgi_test::get_request(c.params);
		char out[CGIH_OUTPUT_SIZE] = "";
		EXPECT_EQ(c.run(nullptr, req.get(), "192.0.2.1", "/service", 0, out, sizeof out), -1) << c.what;
		// The streamed text is evaluated only when the expectation fails, so front() is not called
		// on an empty list.
		EXPECT_TRUE(cgi_test::g_store.sets.empty()) << c.what << ": stored " << cgi_test::g_store.sets.front();
		cgi_test::remove_fakes();
	}
}

TEST(WebSocketEventStream, RecordHeaderAndAudioText)
{
	uint8_t h[24];
	// Bytes 4 and 5 hold the record length in little-endian order, header included: 1000 + 24 =
	// 1024, or 0x00 0x04.
	websocket_video_record_header(h, 1000, 1 /* H.264 */, 2 /* not a key frame */);
	EXPECT_EQ(std::vector<uint8_t>(h, h + 24),
		  bytes({'W', 'W', 0, 0, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 3, 0, 0, 0}));
	// Byte 20 is 1 for a key frame and 3 otherwise; byte 22 tells the codec, 0 for H.264, 4 for
	// H.265 and 2 for MJPEG.
	websocket_video_record_header(h, 0, 2 /* H.265 */, 1);
	EXPECT_EQ(h[20], 1);
	EXPECT_EQ(h[22], 4);
	// Passed as not a key frame, yet byte 20 is 1: each MJPEG picture stands alone.
	websocket_video_record_header(h, 0, 3 /* MJPEG */, 2);
	EXPECT_EQ(h[20], 1);
	EXPECT_EQ(h[22], 2);
	// Each byte becomes two lowercase hex digits with the leading zero kept. The length argument
	// decides how many are written, so the AAC call sends just "00".
	const uint8_t audio[] = {0x00, 0xab, 0xff};
	EXPECT_EQ(websocket_audio_message(6, audio, 3), "wsservercmd?audio_0_type=G711&audio_0_data=00abff");
	EXPECT_EQ(websocket_audio_message(7, audio, 1), "wsservercmd?audio_0_type=AAC&audio_0_data=00");
}

TEST(LegacySummary, FeatureWord)
{
	cgi_test::install_fakes();
	// With all keys at "0", the words below show the bits that do not depend on a feature being
	// present.
	for (const char *key : {"FEATURE_MAX_DIGITAL_INPUT", "FEATURE_MAX_DIGITAL_OUTPUT", "FEATURE_SYS_IR_REV",
				"FEATURE_SYS_TV_OUT", "FEATURE_SYS_SD_CARD", "FEATURE_AUDIO_IN", "FEATURE_AUDIO_MIC_IN",
				"FEATURE_AUDIO_LINE_IN", "FEATURE_AUDIO_OUT", "FEATURE_SYS_IRLED", "FEATURE_SYS_PTZ"})
		cgi_test::g_store.add(12, key, "0");
	const uint32_t always = 1u << 31;
	EXPECT_EQ(cgi_legacy_sys_feature(0), always | 1u << 12 | 1u << 16 | 1u << 18 | 1u << 20);
	EXPECT_EQ(cgi_legacy_sys_feature(1), always | 1u << 5 | 1u << 7 | 1u << 12 | 1u << 16 | 1u << 18 | 1u << 21);
	cgi_test::g_store.add(12, "FEATURE_SYS_PTZ", "1");
	cgi_test::g_store.add(12, "FEATURE_MAX_DIGITAL_INPUT", "6");
	cgi_test::g_store.add(12, "FEATURE_AUDIO_OUT", "1");
	cgi_test::g_store.add(12, "FEATURE_SYS_IRLED", "2");
	// Against the word before, bits 0, 11, 22 and 26 appear and bit 21 goes away, so a key can
	// clear a bit as well as set one.
	EXPECT_EQ(cgi_legacy_sys_feature(1), always | 1u << 0 | 1u << 5 | 1u << 7 | 1u << 11 | 1u << 12 | 1u << 16 |
						     1u << 18 | 1u << 22 | 1u << 26);
	cgi_test::remove_fakes();
}

} // namespace

namespace {

using cgi_test::captured_connection;
using cgi_test::get_request;
using cgi_test::split_reply;

// Only fixed texts and converted numbers reach the shell.
TEST(LegacyCgis, DevelopCommands)
{
	// Sizes and loops are converted to numbers first: 150 comes out as 101, and "50; reboot" as 50
	// with the rest dropped. "4;id" matches no command, so it is only echoed.
	struct {
		std::vector<std::pair<std::string, std::string>> params;
		std::vector<std::string> commands;
		std::string body;
	} cases[] = {
		{{{"memtester", "1"}, {"size", "150"}, {"loop", "0"}}, {"/usr/local/bin/ck_memtester.sh 0 101 &"}, ""},
		{{{"memtester", "1"}, {"size", "50; reboot"}, {"loop", "7"}}, {"/usr/local/bin/ck_memtester.sh 50 7 &"}, ""},
		{{{"clean", "1"}}, {"rm -rf /usr/local/bin/memtest_log"}, ""},
		{{{"bpc", "2"}},
		 {"chmod a+x /usr/local/bin/bpc_sdk30_2.sh", "/usr/local/bin/bpc_sdk30_2.sh"},
		 "bpc=2\r\n"},
		{{{"bpc", "4;id"}}, {}, "bpc=4;id\r\n"},
	};
	for (const auto &c : cases) {
		cgi_test::install_fakes();
		captured_connection conn;
		auto r = get_request(c.params);
		EXPECT_EQ(cgih_develop(&conn.conn, r.get(), "192.0.2.1", "/develop", 0, 1), -1);
		// An exact comparison for each row, which relies on install_fakes() starting with an empty
		// command list.
		EXPECT_EQ(cgi_test::g_commands, c.commands) << c.params[0].first;
		auto reply = split_reply(conn.reply());
		EXPECT_EQ(reply.status, 200);
		// The reply ends with the last command run, so for bpc=2 the script path follows the echo
		// but the chmod line does not.
		std::string last = c.commands.empty() ? "" : c.commands.back();
		EXPECT_EQ(reply.body, c.body + last) << c.params[0].first;
	}
	cgi_test::remove_fakes();
}

TEST(LegacyCgis, SetclockNeedsBothValidHalves)
{
	// 2024/02/29 is a real leap day, so the rows that use it fail because of their time alone.
	for (const auto &params : std::vector<std::vector<std::pair<std::string, std::string>>>{
		     {{"Time", "12:30:00"}},
		     {{"Date", "2024/02/29"}},
		     {{"Time", "12:30:00"}, {"Date", "1999/12/31"}},
		     {{"Time", "24:00:00"}, {"Date", "2024/02/29"}},
		     {{"Time", "12:30"}, {"Date", "2024/02/29"}},
		     {{"Time", "12:30:00x"}, {"Date", "2024/02/29"}},
	     }) {
		cgi_test::install_fakes();
		cgi_test::g_store.add(2, "time.ntp_sync", "1");
		captured_connection conn;
		auto r = get_request(params);
		cgih_setclock(&conn.conn, r.get(), "192.0.2.1", "/setclock", 0, 1);
		// An unchanged flag and an empty command list show that half a setting, or one valid half
		// beside a bad one, has no effect.
		EXPECT_EQ(cgi_test::g_store.value("time.ntp_sync"), "1") << params[0].second;
		EXPECT_TRUE(cgi_test::g_commands.empty());
		// The parameters are echoed in request order even though the values were refused.
		std::string expected;
		for (const auto &[k, v] : params)
			expected += k + "=" + v + "\r\n";
		EXPECT_EQ(split_reply(conn.reply()).body, expected);
	}
	cgi_test::remove_fakes();
}

TEST(LegacyCgis, IeconfigPermissions)
{
	struct {
		const char *type;
		const char *before; /* both flags */
		const char *ie, *rtsp;
	} cases[] = {
		{"IeAllow", "0", "1", "0"},    {"RtspAllow", "0", "0", "1"}, {"IeProhibit", "1", "0", "1"},
		{"RtspProhibit", "1", "1", "0"}, {"Other", "1", "1", "1"},
	};
	// Both flags start equal, so a row shows that only the named one moves: IeAllow turns 0/0 into
	// 1/0. An unknown type changes neither and is still echoed.
	for (const auto &c : cases) {
		cgi_test::install_fakes();
		cgi_test::g_store.add(12, "factory.allow.ie", c.before);
		cgi_test::g_store.add(12, "factory.allow.rtsp", c.before);
		captured_connection conn;
		auto r = get_request({{"type", c.type}});
		cgih_ieconfig(&conn.conn, r.get(), "192.0.2.1", "/ieconfig", 0, 1);
		EXPECT_EQ(cgi_test::g_store.value("factory.allow.ie"), c.ie) << c.type;
		EXPECT_EQ(cgi_test::g_store.value("factory.allow.rtsp"), c.rtsp) << c.type;
		EXPECT_EQ(split_reply(conn.reply()).body, std::string("type=") + c.type + "\r\n");
	}
	cgi_test::remove_fakes();
}

/* The CGIs that repeat a parameter answer in plain text, so markup in it is
 * never live in the administrator's browser. /factorydefault and
 * /develop?default remove the host's own /etc/localtime, so the board suite
 * (web_cgis_board_test.sh) checks theirs. */
TEST(LegacyCgis, EchoedParametersAreNeverHtml)
{
	const std::string markup = "<script>alert(1)</script>";
	struct row {
		const char *name;
		int32_t (*handler)(CGI_HANDLER_ARGS);
		const char *param;
	} rows[] = {
		{"setclock", cgih_setclock, "Time"},
		{"ieconfig", cgih_ieconfig, "type"},
		{"develop bpc", cgih_develop, "bpc"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		cgi_test::install_fakes();
		captured_connection conn;
		auto req = get_request({{r.param, markup}});
		r.handler(&conn.conn, req.get(), "192.0.2.1", "/x", 0, 1);
		auto reply = split_reply(conn.reply());
		EXPECT_EQ(reply.status, 200);
		EXPECT_NE(reply.header.find("Content-type: text/plain; charset=UTF-8"), std::string::npos)
			<< reply.header;
		// A search and not an equality, because the rest of the body differs between handlers; the
		// markup must come back unescaped.
		EXPECT_NE(reply.body.find(markup), std::string::npos) << reply.body;
	}
	cgi_test::remove_fakes();
}

/* cgi_web's rows join both name lists once handed in, with their levels,
 * beside the registry's own; taken out, they are gone again. */
TEST(WebCgiRows, JoinTheNameListsWhenHandedIn)
{
	cgi_test::install_fakes();
	captured_connection conn;
	auto r = get_request({});
	// The rows are handed in before cgi_register_full(), which builds the lists from what it finds
	// at that time.
	cgi_add_rows(&cgi_web_rows);
	cgi_add_rows(&cgi_web_rows); /* counted once */
	cgi_register_full();
	const std::pair<const char *, int32_t> levels[] = {
		{"/network", 3},	{"/server", 0},	    {"/setsencodeinfo", 1}, {"/getsencodeinfo", 3},
		{"/mdmotion", 3},	{"/getalarmmotion", 1}, {"/factory", 1},	    {"/image", 3},
	};
	for (const auto &[path, level] : levels)
		EXPECT_EQ(http_cgi_get_level(path), level) << path;

	// The limited list replaces the full one, so the old names are cleared first.
	cgi_unregister_all();
	cgi_register_limited();
	EXPECT_EQ(http_cgi_get_level("/system"), 1);
	EXPECT_EQ(http_cgi_get_level("/server"), 0);
	// 404 means the name is not in the list, while the 403 below means it is there but may not be
	// run.
	EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", "/control", 0, 1), 404);
	/* No account yet: the device actions are nobody's to run. */
	for (const char *path : {"/reboot", "/clearlog", "/factorydefault", "/ieconfig"})
		EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", path, 0, 1), 403) << path;
	// None of the refused calls may have saved a setting.
	EXPECT_EQ(cgi_test::g_store.commits, 0);

	cgi_unregister_all();
	// One removal has to undo both additions above; otherwise the rows would return with the next
	// registration.
	cgi_remove_rows(&cgi_web_rows);
	cgi_register_full();
	EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", "/control", 0, 1), 404);
	cgi_unregister_all();
	cgi_test::remove_fakes();
}

} // namespace
