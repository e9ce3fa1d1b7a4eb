// A plug-in package's manifest (uploaded by the user) as the install check,
// the status scan and the manifests reply read it. Checks: no crash or
// out-of-bounds access; an accepted manifest gives an installed name that is
// a plain file name without blanks, a status-file name without line breaks
// or '=', and folders, control script and icon without a ".." component and
// inside the plug-in folder; the manifests reply keeps every byte of the
// text in order.
#include "cgi_tavik/vpkg.h"
#include "common_functions/common_log.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool has_dotdot(std::string_view v)
{
	size_t start = 0;
	while (start <= v.size()) {
		size_t end = v.find('/', start);
		if (end == std::string_view::npos)
			end = v.size();
		if (v.substr(start, end - start) == "..")
			return true;
		start = end + 1;
	}
	return false;
}

bool names_a_folder(std::string_view v) { return v.find_first_not_of('/') != std::string_view::npos; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = [] {
		g_log_threshold = -2; /* the refusals' log lines would only slow the run */
		return true;
	}();
	(void)quiet;
	const char *text = reinterpret_cast<const char *>(data);
	vpkg_manifest m;
	if (vpkg_manifest_parse(text, size, &m) == 1) {
		if (vpkg_manifest_check(&m, 1) == 1) {
			const std::string &n = m.installed_name;
			if (!vpkg_name_is_plain(n.c_str()) || n.find_first_of(" \t") != std::string::npos ||
			    n.size() > VPKG_NAME_SIZE - 2 || m.name.find_first_of("\r\n=") != std::string::npos)
				std::abort();
			if (m.root.empty() || m.root[0] != '/' || has_dotdot(m.root) || !names_a_folder(m.root))
				std::abort();
			if (!m.root_data.empty() && (has_dotdot(m.root_data) || !names_a_folder(m.root_data)))
				std::abort();
			if (has_dotdot(m.shell) || !names_a_folder(m.shell))
				std::abort();
		}
		if (vpkg_manifest_check(&m, 2) == 1) {
			if (m.icon.size() < 2 || m.icon[0] != '/' || has_dotdot(m.icon) ||
			    m.icon.find_first_of(" \t", 1) != std::string::npos)
				std::abort();
		}
	}
	int32_t wan_port = size > 0 ? (data[0] % 2 ? -1 : data[0] * 131) : -1;
	std::string out;
	vpkg_manifest_add_wan_port(text, size, wan_port, &out);
	// Every input byte is still there, in order.
	size_t j = 0;
	for (size_t i = 0; i < out.size() && j < size; i++)
		if (out[i] == text[j])
			j++;
	if (j != size)
		std::abort();
	return 0;
}
