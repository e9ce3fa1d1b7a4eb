/*
 * share_options.cpp - reads a cifs option text the way the kernel does.
 */
#include "platform/share_options.h"

namespace {

// Builds and splits the option text of a cifs mount. The builder doubles each comma of a password
// and the parser folds each pair back, so a password with commas survives the round trip. Both
// return -1 for a null out; the parser may already have filled part of out when a repeated name
// makes it fail.
bool starts_with(std::string_view text, std::string_view head)
{
	return text.substr(0, head.size()) == head;
}

bool has_control(std::string_view text)
{
	// Unsigned, so bytes from 0x80 (UTF-8) do not turn negative and count as control characters.
	for (unsigned char c : text)
		if (c < 0x20 || c == 0x7f)
			return true;
	return false;
}

} // namespace

int plat_make_share_options(std::string_view account, std::string_view password, const char *extra,
			    std::string *out)
{
	if (!out || has_control(account) || has_control(password) || account.find(',') != std::string_view::npos)
		return -1;
	std::string text = "username=";
	text += account;
	text += ",password=";
	// A password of a,b is written as a,,b.
	for (char c : password) {
		text += c;
		if (c == ',')
			text += ',';
	}
	if (extra && extra[0]) {
		text += ',';
		text += extra;
	}
	*out = std::move(text);
	return 0;
}

int plat_parse_share_options(std::string_view text, plat_share_options *out)
{
	if (!out)
		return -1;
	*out = plat_share_options{};
	size_t at = 0;
	while (at <= text.size()) {
		std::string_view rest = text.substr(at);
		std::string option;
		size_t used = 0;
		if (starts_with(rest, "pass=") || starts_with(rest, "password=")) {
			/* Up to the first single comma; ",," is a comma of the value. */
			while (used < rest.size()) {
				if (rest[used] == ',') {
					if (used + 1 < rest.size() && rest[used + 1] == ',') {
						option += ',';
						used += 2;
						continue;
					}
					break;
				}
				option += rest[used++];
			}
		} else {
			size_t comma = rest.find(',');
			used = comma == std::string_view::npos ? rest.size() : comma;
			option.assign(rest.substr(0, used));
		}
		// Steps over the comma too. After the last option at is text.size() + 1, which ends the
		// loop before substr could throw.
		at += used + 1;
		if (option.empty())
			continue;
		size_t eq = option.find('=');
		std::string name = option.substr(0, eq);
		std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
		if (name == "username" || name == "user") {
			if (out->has_username)
				return -1;
			out->username = value;
			out->has_username = true;
		} else if (name == "password" || name == "pass") {
			if (out->has_password)
				return -1;
			out->password = value;
			out->has_password = true;
		} else {
			out->others.push_back(option);
		}
	}
	return 0;
}
