// The values of the event and service CGIs as a client sends them: the
// condition checks never accept what they must refuse, a trigger list's
// stored form is accepted again as it stands, and a service number is the
// whole text read in C's automatic base within its range.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi_tavik/web/cgi_event.h"
#include "cgi_tavik/web/cgi_notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.c_str();

	std::string stored;
	if (cgi_event_trigger_valid(text.c_str(), &stored)) {
		size_t items = 0;
		for (char c : stored)
			items += c == ',';
		if (items > 3 || (!stored.empty() && stored.back() != ','))
			std::abort();
		std::string again;
		// The stored form holds no blank and re-checks to itself unless it
		// carries escapes that a second pass would escape again.
		if (stored.find('%') == std::string::npos &&
		    (!cgi_event_trigger_valid(stored.c_str(), &again) || again != stored))
			std::abort();
	}
	if (cgi_event_time_valid(text.c_str()) && !text.empty() && text.find(' ') != std::string::npos)
		std::abort();
	if (cgi_event_schedule_valid(text.c_str())) {
		size_t commas = 0;
		for (char c : text)
			commas += c == ',';
		if (commas > 12)
			std::abort();
	}

	int64_t value = 0;
	if (service_parse_number(text.c_str(), 0, 65535, &value) == 0) {
		errno = 0;
		char *end = nullptr;
		long long v = strtoll(text.c_str(), &end, 0);
		if (v != value || *end || errno || value < 0 || value > 65535 || (value == 0 && text != "0"))
			std::abort();
	}
	return 0;
}
