/* The stored patrol path reader: any text fills exactly 300 nodes, and no
 * node after the first unused one keeps a position. */
#include "component/ptzfc/ptzf_center.h"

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
	return 0;
}
