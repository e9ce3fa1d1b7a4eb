// A push server's reply of any shape: the JSON parse with descrambling of
// every member, the descrambler on its own into a small buffer, and the
// apps' login blob. Nothing may write past its buffer; what the scrambler
// makes the descrambler must give back.
#include "camd/device_push.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::string key = push_key("Tvk8pUsh2qLm5Rn7Xc3Wd9Ye");
	std::string text(reinterpret_cast<const char *>(data), size);

	std::map<std::string, std::string> members;
	push_parse_reply(text, key, &members);

	std::vector<uint8_t> small(128);
	int32_t n = push_decrypt(text.c_str(), static_cast<int32_t>(strlen(text.c_str())), small.data(),
				 static_cast<int32_t>(small.size()), key.c_str());
	if (n > 128 || n < -1)
		abort();

	static const uint8_t aes_key[32] = {1, 2, 3};
	static const uint8_t aes_iv[16] = {4, 5, 6};
	std::string account, password;
	if (push_read_app_login(text.c_str(), aes_key, aes_iv, &account, &password) == 0 &&
	    (account.size() > 127 || password.size() > 127))
		abort();

	std::vector<char> scrambled(size * 4 / 3 + 8);
	if (push_encrypt(data, static_cast<int32_t>(size), scrambled.data(), static_cast<int32_t>(scrambled.size()),
			 key.c_str()) < 0)
		abort();
	std::vector<uint8_t> back(size + 1);
	int32_t m = push_decrypt(scrambled.data(), static_cast<int32_t>(strlen(scrambled.data())), back.data(),
				 static_cast<int32_t>(back.size()), key.c_str());
	if (m != static_cast<int32_t>(size) || (size > 0 && memcmp(back.data(), data, size) != 0))
		abort();
	return 0;
}
