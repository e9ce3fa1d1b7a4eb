// INI files read at start-up (model defaults, stream settings) and the
// stores filled from requests: any bytes must parse without a fault, and
// what was stored must follow the line rules and be found again.
#include "common_functions/ini_parser.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
	if (!ok)
		__builtin_trap();
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

void exercise_session(ini_parser *p, const char *session)
{
	const char *key = nullptr, *value = nullptr;
	int32_t count = 0;
	for (; inip_get_key_value_by_index(p, session, count, &key, &value) == 0; count++) {
		size_t klen = std::strlen(key);
		check(klen >= 2 && !is_blank(key[0]) && !is_blank(key[klen - 1]));
		check(std::strchr(key, '=') == nullptr && std::strchr(key, '\n') == nullptr);
		check(inip_get_value(p, session, key, nullptr) != nullptr); // some node of that key
		inip_get_long_value(p, session, key, 0);
	}
	int32_t walked = 0;
	inip_foreach_key(p, session, &walked,
			 [](const char *, const char *, const char *, void *user) { ++*static_cast<int32_t *>(user); });
	check(walked == count);

	// Replace and append through the store operations as requests do.
	if (count > 0) {
		inip_get_key_value_by_index(p, session, count - 1, &key, &value);
		std::string k = key, longer = std::string(value) + std::string(40, 'v');
		check(inip_set_value(p, session, k.c_str(), longer.c_str(), 0) == 0);
		check(inip_add_value(p, session, k.c_str(), "x", 0) == 0);
		check(inip_get_key_value_by_index(p, session, count, &key, &value) == 0);
		check(std::strcmp(value, "x") == 0);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int fd = memfd_create("ini_parser_fuzz", 0);
	if (fd < 0)
		return 0;
	for (size_t done = 0; done < size;) {
		ssize_t n = write(fd, data + done, size - done);
		if (n <= 0)
			break;
		done += size_t(n);
	}
	char path[64];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

	ini_parser *p = inip_init(path);
	close(fd);
	if (!p)
		return 0;
	for (const char *session : {"", "common", "web_log_1", "shutter_range_info", "s"})
		exercise_session(p, session);
	inip_clear(p);
	inip_free(p);
	return 0;
}
