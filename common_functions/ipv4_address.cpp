/*
 * Checks typed IPv4 text under two rules that share inet_pton: one then refuses the two extreme
 * values, the other first demands four plain digit groups.
 */
#include "common_functions/ipv4_address.h"

#include <arpa/inet.h>

#include <string_view>

bool ipv4_four_numbers(std::string_view text)
{
	int parts = 0, digits = 0;
	for (char c : text) {
		if (c >= '0' && c <= '9') {
			if (++digits > 3)
				return false;
		} else if (c == '.' && digits > 0 && parts < 3) {
			parts++;
			digits = 0;
		} else {
			return false;
		}
	}
	// A trailing dot resets digits to 0, so "1.2.3." fails here.
	return parts == 3 && digits > 0;
}

int32_t network_check_ipv4(const char *text)
{
	if (!text)
		return -1;
	in_addr a{};
	if (inet_pton(AF_INET, text, &a) != 1)
		return -2;
	if (a.s_addr == 0)
		return -3;
	if (a.s_addr == 0xffffffffu)
		return -4;
	return 0;
}

int32_t onvif_is_ipv4_address(const char *text)
{
	in_addr a{};
	return text && ipv4_four_numbers(text) && inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}
