// The configuration daemon's file reader (defaults, stored files, imports and
// the INI model defaults). Every entry of a settings file whose value the
// store would keep must read back the same after being written out.
#include "board/confd/confd_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	std::vector<confd_entry> ini;
	confd_parse(text, CONFD_SYNTAX_INI, ini);

	std::vector<confd_entry> entries;
	confd_parse(text, CONFD_SYNTAX_SETTINGS, entries);
	std::string written;
	std::vector<const confd_entry *> kept;
	for (const auto &e : entries) {
		if (e.key.empty() || e.key.find_first_of("=\n") != std::string::npos)
			std::abort();
		if (e.value.find_first_of("\r\n") != std::string::npos)
			continue; /* refused by the store, never written */
		written += confd_format_line(e.key, e.value);
		kept.push_back(&e);
	}
	std::vector<confd_entry> again;
	if (confd_parse(written, CONFD_SYNTAX_SETTINGS, again) != 0 || again.size() != kept.size())
		std::abort();
	for (size_t i = 0; i < kept.size(); i++)
		if (again[i].key != kept[i]->key || again[i].value != kept[i]->value)
			std::abort();
	return 0;
}
