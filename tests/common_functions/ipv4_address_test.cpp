// The two faces' IPv4 rules side by side: where they agree and where the
// web pages' rule refuses what ONVIF's takes.
#include <gtest/gtest.h>

#include "common_functions/ipv4_address.h"

namespace {

struct ipv4_case {
	const char *text;
	int32_t web;   /* network_check_ipv4 */
	int32_t onvif; /* onvif_is_ipv4_address */
};

TEST(Ipv4Address, BothRulesSideBySide)
{
	const ipv4_case cases[] = {
		// typical
		{"192.0.2.10", 0, 1},
		{"10.1.1.255", 0, 1},
		// where they differ: no usable own address, yet a valid quad
		{"0.0.0.0", -3, 1},
		{"255.255.255.255", -4, 1},
		// refused by both
		{"256.1.1.1", -2, 0},
		{"1.2.3", -2, 0},
		{"1.2.3.4.5", -2, 0},
		{" 1.2.3.4", -2, 0},
		{"1.2.3.4 ", -2, 0},
		{"01.2.3.4", -2, 0},
		{"0001.2.3.4", -2, 0},
		{"1..2.3", -2, 0},
		{"::1", -2, 0},
		{"", -2, 0},
	};
	for (const ipv4_case &c : cases) {
		EXPECT_EQ(network_check_ipv4(c.text), c.web) << '"' << c.text << '"';
		EXPECT_EQ(onvif_is_ipv4_address(c.text), c.onvif) << '"' << c.text << '"';
	}
	EXPECT_EQ(network_check_ipv4(nullptr), -1);
	EXPECT_EQ(onvif_is_ipv4_address(nullptr), 0);
}

} // namespace
