// A settings store of a test's own: a map read and written through the
// store tables of the ONVIF library and the LAN search; commits are
// counted.
#ifndef TESTS_ONVIF_MAP_STORE_H
#define TESTS_ONVIF_MAP_STORE_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace map_store {

inline std::map<std::string, std::string> values;
inline int commits = 0;

inline int32_t get(const char *key, char *buffer, int32_t size)
{
	auto it = values.find(key);
	if (it == values.end())
		return -1;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.c_str());
	return 0;
}
inline int32_t set(const char *key, const char *value)
{
	values[key] = value;
	return 0;
}
inline int32_t commit()
{
	commits++;
	return 0;
}

} // namespace map_store

#endif
