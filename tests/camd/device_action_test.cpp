// The text work of the notification actions and the push service: filled
// URL templates, FTP upload URLs, the mail message, the field scrambler,
// server replies and the apps' login blobs.
#include "camd/device_action.h"
#include "camd/device_push.h"
#include "component/events/net_curl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds fixed inputs to the text builders and parsers and compares the results with literal
// strings or with values worked out separately through OpenSSL. Times come from a hand-filled tm,
// so no expected stamp depends on the clock or the time zone. A URL template goes through the
// placeholder filler first and then into the URL builder. In the push tests a key derived from a
// seed scrambles text, which is then read back directly or inside a JSON reply. The tests share no
// state, so they can run in any order.
tm at(int year, int mon, int day, int h, int m, int s)
{
	tm t{};
	// tm counts years from 1900 and months from 0, so 2024-01 is stored as 124 and 0.
	t.tm_year = year - 1900;
	t.tm_mon = mon - 1;
	t.tm_mday = day;
	t.tm_hour = h;
	t.tm_min = m;
	t.tm_sec = s;
	return t;
}

TEST(DeviceAction, PlaceholdersAndHttpUrl)
{
	// January and minute 5 tell %MM% from %mm%: side by side they must give "0105".
	const tm t = at(2024, 1, 31, 23, 5, 9);
	EXPECT_EQ(device_action_fill_placeholders("%YYYY%-%MM%-%DD% %hh%:%mm%:%ss% %mac_addr% %MM%%mm%", t,
						  "02:00:c0:00:02:0a"),
		  "2024-01-31 23:05:09 02:00:c0:00:02:0a 0105");
	// A value that looks like a placeholder is not filled again.
	EXPECT_EQ(device_action_fill_placeholders("%mac_addr%", t, "%YYYY%"), "%YYYY%");
	// With or without its leading slash, the path must end up behind exactly one slash.
	for (const char *tmpl : {"/alarm?d=%YYYY%%MM%%DD%", "alarm?d=%YYYY%%MM%%DD%"})
		EXPECT_EQ(device_action_post_url("192.0.2.1", 8080, device_action_fill_placeholders(tmpl, t, "")),
			  "http://192.0.2.1:8080/alarm?d=20240131");
	// A line break in the path or the host gives an empty URL, since it could otherwise start a
	// new header line in the request.
	EXPECT_EQ(device_action_post_url("192.0.2.1", 80, "a\r\nX-Injected: 1"), "");
	EXPECT_EQ(device_action_post_url("host\n", 80, "a"), "");
}

TEST(DeviceAction, FtpUrl)
{
	const tm t = at(2024, 1, 31, 23, 59, 59);
	// A null mkd marks a row that must be refused with an empty URL; its directory result is not
	// checked.
	struct {
		const char *directory, *prefix, *postfix, *url, *mkd;
	} cases[] = {
		{"/cam", "front", "", "ftp://srv:21/cam/front20240131_235959_0042.jpg", "/cam/"},
		{"/cam/", "front", "", "ftp://srv:21/cam/front20240131_235959_0042.jpg", "/cam/"},
		{"", "", "_b", "ftp://srv:21/20240131_235959_0042_b.jpg", "/"},
		{"/my dir/a#b", "p?x", "%", "ftp://srv:21/my%20dir/a%23b/p%3Fx20240131_235959_0042%25.jpg", "/my dir/a#b/"},
		{"/in\r\nDELE x", "", "", "", nullptr},
		{"/in", "a\n", "", "", nullptr},
		{"/in", "", "\r", "", nullptr},
	};
	for (const auto &c : cases) {
		std::string mkd;
		// Only the URL is percent-encoded. The directory handed back through mkd keeps its raw
		// characters and ends in a slash. The number 42 is padded to "_0042".
		EXPECT_EQ(device_action_ftp_url("srv", "21", c.directory, c.prefix, c.postfix, t, 42, "jpg", &mkd), c.url)
			<< c.directory;
		if (c.mkd) {
			EXPECT_EQ(mkd, c.mkd);
		}
	}
}

TEST(DeviceAction, MailMessage)
{
	std::vector<uint8_t> jpeg(55);
	for (size_t i = 0; i < jpeg.size(); i++)
		jpeg[i] = static_cast<uint8_t>(i * 7);
	const char text[] = "Event:E\r\n";
	net_curl_mail_request m{};
	m.text = text;
	// sizeof counts the terminating NUL: 9 characters and the NUL make 10.
	m.length = sizeof text;
	m.receiver[0] = "a@example.org";
	// The empty receiver sits between two filled ones, so the builder has to skip it and go on,
	// not stop there.
	m.receiver[1] = "";
	m.receiver[2] = "c@example.org";
	m.from = "cam@example.org";
	m.subject = "Event:E";
	m.extension = ".jpg";
	m.attachment_name = "20240131235959.jpg";
	m.attachment = jpeg.data();
	m.attachment_size = 55;
	const std::string msg = net_curl_build_mail(m);
	for (const char *line : {"\r\nFrom:<cam@example.org>\r\n", "\r\nTo:<a@example.org>\r\nTo:<c@example.org>\r\nSubject:Event:E\r\n",
				 "Content-Type: multipart/mixed; boundary=\"__MESSAGE__ID__54yg6f6h6y456345\"\r\n\r\n",
				 "Content-Type: image/jpeg; name=20240131235959.jpg\r\n",
				 "Content-Disposition: attachment; filename=\"20240131235959.jpg\"\r\n\r\n"})
		EXPECT_NE(msg.find(line), std::string::npos) << line;
	EXPECT_EQ(msg.find("To:<>"), std::string::npos);
	// The text part carries the text with its NUL.
	EXPECT_NE(msg.find(std::string("Event:E\r\n\0", 10)), std::string::npos);
	// 55 bytes: one line of 72 characters (54 bytes) and one of 4.
	size_t b64 = msg.find("filename=\"20240131235959.jpg\"\r\n\r\n") + 33;
	// The 33 added above is the length of the searched text, so b64 stands on the first Base64
	// character.
	size_t eol1 = msg.find("\r\n", b64);
	size_t eol2 = msg.find("\r\n", eol1 + 2);
	EXPECT_EQ(eol1 - b64, 72u);
	EXPECT_EQ(eol2 - eol1 - 2, 4u);
	// 41 is the length of the closing text: 4 for the line breaks, 2 dashes, the 31-character
	// boundary, 2 dashes and 2 for the last line break.
	EXPECT_EQ(msg.substr(msg.size() - 41), "\r\n\r\n--__MESSAGE__ID__54yg6f6h6y456345--\r\n");

	m.attachment = nullptr;
	m.attachment_size = 0;
	EXPECT_EQ(net_curl_build_mail(m).find("Content-Transfer-Encoding: base64"), std::string::npos);
}

TEST(DevicePush, Scrambler)
{
	const std::string key = push_key("Tvk8pUsh2qLm5Rn7Xc3Wd9Ye");
	ASSERT_EQ(key.size(), 32u);
	char out[64];
	EXPECT_EQ(push_encrypt(reinterpret_cast<const uint8_t *>(""), 0, out, sizeof out, key.c_str()), 0);
	EXPECT_STREQ(out, "");
	ASSERT_GT(push_encrypt(reinterpret_cast<const uint8_t *>("pns"), 3, out, sizeof out, key.c_str()), 0);
	// Byte i moves up by key character i: "p" + key[0] and so on, modulo 256.
	uint8_t raw[3] = {static_cast<uint8_t>('p' + key[0]), static_cast<uint8_t>('n' + key[1]),
			  static_cast<uint8_t>('s' + key[2])};
	uint8_t back[8] = {};
	// An empty key is refused rather than treated as no scrambling.
	ASSERT_EQ(push_decrypt(out, static_cast<int32_t>(strlen(out)), back, sizeof back, ""), -1);
	ASSERT_EQ(push_decrypt(out, static_cast<int32_t>(strlen(out)), back, sizeof back, key.c_str()), 3);
	EXPECT_EQ(memcmp(back, "pns", 3), 0);
	char expected[16];
	EVP_EncodeBlock(reinterpret_cast<unsigned char *>(expected), raw, 3);
	EXPECT_STREQ(out, expected);
	// Too small an output, text that is not Base64, a short output buffer.
	EXPECT_EQ(push_encrypt(reinterpret_cast<const uint8_t *>("pns"), 3, out, 4, key.c_str()), -1);
	EXPECT_EQ(push_decrypt("ab$c", 4, back, sizeof back, key.c_str()), -1);
	// The 12 characters hold 8 bytes, but a buffer of 2 gets the first 2 and no error.
	EXPECT_EQ(push_decrypt("QUJDREVGR0g=", 12, back, 2, key.c_str()), 2);
}

TEST(DevicePush, Replies)
{
	const std::string key = push_key("seed");
	auto s = [&](const char *text) {
		char out[128];
		push_encrypt(reinterpret_cast<const uint8_t *>(text), static_cast<int32_t>(strlen(text)), out, sizeof out,
			     key.c_str());
		return std::string(out);
	};
	std::map<std::string, std::string> m;
	// Only the outer JSON decides the result. An unknown name, a value that is not a string and
	// one that is not Base64 are each left out, and the call still returns 0.
	ASSERT_EQ(push_parse_reply("{\"err\":\"" + s("0") + "\",\"task\":\"" + s("1") + "\",\"zz\":\"" + s("x") +
					   "\",\"msg\":5,\"cno\":\"%%\"}",
				   key, &m),
		  0);
	EXPECT_EQ(m, (std::map<std::string, std::string>{{"err", "0"}, {"task", "1"}}));
	for (const char *bad : {"", "not json", "[1,2]", "\"text\"", "{\"err\":"}) {
		m.clear();
		EXPECT_EQ(push_parse_reply(bad, key, &m), -1) << bad;
	}
}

TEST(DevicePush, AppLoginBlob)
{
	uint8_t key[32], iv[16];
	for (int i = 0; i < 32; i++)
		key[i] = static_cast<uint8_t>(i * 3 + 1);
	for (int i = 0; i < 16; i++)
		iv[i] = static_cast<uint8_t>(200 - i);
	auto blob = [&](std::string clear) {
		// CBC without padding takes whole 16-byte blocks: the 12 bytes of "admin secret" grow to
		// 16 with four \x02 bytes, which must not show up in the password read back.
		clear.resize((clear.size() + 15) / 16 * 16, '\x02');
		std::vector<uint8_t> enc(clear.size() + 16);
		int n = 0, f = 0;
		EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
		EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
		// With padding left on, OpenSSL would add another whole block to input that already fills
		// its blocks.
		EVP_CIPHER_CTX_set_padding(c, 0);
		EVP_EncryptUpdate(c, enc.data(), &n, reinterpret_cast<const uint8_t *>(clear.data()),
				  static_cast<int>(clear.size()));
		EVP_EncryptFinal_ex(c, enc.data() + n, &f);
		EVP_CIPHER_CTX_free(c);
		// Base64 turns 16 bytes into 24 characters and a NUL; the 36 bytes reserved here hold
		// them.
		std::vector<char> b64((n + f) * 2 + 4);
		EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), enc.data(), n + f);
		return std::string(b64.data());
	};
	std::string account, password;
	// The first space parts the account from the password.
	ASSERT_EQ(push_read_app_login(blob("admin secret").c_str(), key, iv, &account, &password), 0);
	EXPECT_EQ(account, "admin");
	EXPECT_EQ(password, "secret");
	EXPECT_EQ(push_read_app_login("not*base64", key, iv, &account, &password), -1);
	EXPECT_EQ(push_read_app_login("QUJD", key, iv, &account, &password), -1); // shorter than a block
}

} // namespace
