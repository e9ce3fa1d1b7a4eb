/* Statistics records of any content and length: the AE monitor's tile
 * summary and per-record work, and the AWB tile copy. The input is read as
 * it stands and also laid into a record of the full size, so the grid
 * counts are the input's. */
#include "component/events/aaa_stats.h"
#include "component/events/ae_monitor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
void no_exposure(ae_exposure *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool ready = [] {
		const ae_monitor_ops ops{.read_exposure = no_exposure, .set_ae_speed = nullptr};
		return ae_monitor_init(-1, &ops) == 0;
	}();
	(void)ready;
	const auto len = static_cast<int32_t>(std::min<size_t>(size, AAA_STATS_RECORD_SIZE));
	/* The raw input in a buffer of its own size, so reads past it show. */
	std::vector<uint8_t> raw(data, data + len);
	ae_tile_summary s{};
	ae_monitor_tile_summary(raw.data(), len, &s);
	ae_monitor_analysis(0, 5, raw.data(), len, 0, nullptr, nullptr);

	std::vector<uint8_t> record(AAA_STATS_RECORD_SIZE);
	std::memcpy(record.data(), data, static_cast<size_t>(len));
	ae_monitor_tile_summary(record.data(), AAA_STATS_RECORD_SIZE, &s);
	ae_monitor_analysis(0, 5, record.data(), AAA_STATS_RECORD_SIZE, 0, nullptr, nullptr);
	const int32_t out_size = size > 0 ? data[0] * 64 : 0;
	std::vector<uint8_t> out(static_cast<size_t>(out_size));
	aaa_stats_copy_tiles(record.data(), AAA_STATS_RECORD_SIZE, out.empty() ? nullptr : out.data(), out_size);
	aaa_stats_copy_tiles(raw.data(), len, out.empty() ? nullptr : out.data(), out_size);
	return 0;
}
