/* The stored patrol path reader and writer: any text fills exactly 300
 * nodes, no node after the first unused one keeps a position, what the
 * writer makes of them fits the stored text's room, and reading and
 * writing that text again gives the same text. */
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_patrol_mode.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size >= PTZF_PATROL_TEXT_MAX)
		return 0;
	std::string text(reinterpret_cast<const char *>(data), size);
	std::vector<ptzfc_patrol_node> nodes(PTZF_PATROL_NODES);
	ptzfc_load_patrol_text(text.c_str(), nodes.data());
	bool ended = false;
	for (const ptzfc_patrol_node &n : nodes) {
		bool used = n.v[0] >= 0 && (n.v[2] || n.v[3] || n.v[4] || n.v[5]);
		if (ended && used)
			abort();
		ended = ended || !used;
	}
	const std::string written = ptzfc_patrol_format(nodes.data());
	if (written.size() >= PTZF_PATROL_TEXT_MAX)
		abort();
	std::vector<ptzfc_patrol_node> again(PTZF_PATROL_NODES);
	ptzfc_load_patrol_text(written.c_str(), again.data());
	if (ptzfc_patrol_format(again.data()) != written)
		abort();
	return 0;
}
