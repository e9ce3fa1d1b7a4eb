/*
 * share_options.h - the option text of a network-share (cifs) mount as the
 * kernel reads it: options split at commas, "key=value" at the first '=',
 * and inside a password value a doubled comma stands for one comma.
 */
#ifndef PLATFORM_SHARE_OPTIONS_H
#define PLATFORM_SHARE_OPTIONS_H

#include <string>
#include <string_view>
#include <vector>

struct plat_share_options {
	std::string username;
	std::string password;
	bool has_username = false;
	bool has_password = false;
	std::vector<std::string> others; /* every other option, as written */
};

/* Builds "username=ACCOUNT,password=PASSWORD" (then ",extra" when extra
 * is given) with the password's commas doubled. -1 when a value cannot be
 * carried as given: a comma in the account (the kernel has no escape for
 * it) or a control character in either. */
int plat_make_share_options(std::string_view account, std::string_view password, const char *extra,
			    std::string *out);

/* Splits text into out. 0; -1 when an option name repeats (username or
 * password given twice). */
int plat_parse_share_options(std::string_view text, plat_share_options *out);

#endif
