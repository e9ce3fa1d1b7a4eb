// Timing of the digital-I/O engine's output thread: a flash of 300 ms on and
// 700 ms off for 5 s on a fake output, and how far each edge lands from its
// due time (goal: within 20 ms), and when the output is back at rest.
#include "component/events/eventm_digital_io.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"

namespace {

// Taken by record, which the engine calls, and by the benchmark when it clears or reads the list.
std::mutex g_lock;
std::vector<std::pair<int64_t, int32_t>> g_edges; /* time, status */

// Stands in for the hardware call. Only changes of status are kept, so on, on, off gives two
// entries; after a clear the first reported status is stored whatever it is.
int32_t record(emdio_io_param *p, void *)
{
	std::lock_guard lk(g_lock);
	if (p->reading.status != EMDIO_NO_CHANGE && (g_edges.empty() || g_edges.back().second != p->reading.status))
		g_edges.push_back({common_get_monotonic_us(), p->reading.status});
	return 0;
}

void BM_FlashEdges(benchmark::State &state)
{
	g_log_threshold = 0;
	char dir[] = "/tmp/emdio_bench.XXXXXX";
	if (!mkdtemp(dir)) {
		state.SkipWithError("mkdtemp");
		return;
	}
	const std::string path = std::string(dir) + "/hw.conf";
	FILE *f = fopen(path.c_str(), "w");
	fputs("[common]\nout = gpio-1,1,0\n", f);
	fclose(f);
	emdio_catalogue_entry e{};
	snprintf(e.name, sizeof e.name, "out");
	e.trigger_type = EMDIO_DO;
	emtrigger_init(nullptr);
	emdio_init(path.c_str(), "model", &e, 1, 32, 0, nullptr);
	emdio_hw_default row{.hw_type = IO_TYPE_GPIO, .debounce = 0, .poll_ms = 0, .get_status_call = nullptr,
			     .set_status_call = record, .set_mode_call = nullptr, .user = nullptr,
			     .io_final_action_call = nullptr};
	emdio_set_hw_default(&row, 1);
	emdio_run();
	emdio_set_io_output_status(EMDIO_DO, 0, 0, 0, 1);
	double worst_ms = 0, rest_ms = 0;
	for (auto _ : state) {
		{
			// The inner block drops the lock before the flash starts, because record needs it for
			// every edge. Clearing also discards edges left by the set-up.
			std::lock_guard lk(g_lock);
			g_edges.clear();
		}
		emdio_output_operation op{};
		op.io_op_type = IO_ACTION_FLASH;
		op.flash_on = 300;
		op.flash_off = 700;
		op.duration = 5000;
		// Taken before the request, so the engine's reaction time counts in the error of the first
		// edge.
		const int64_t t0 = common_get_monotonic_us();
		// The edges are read as soon as this returns, so only those recorded by then enter the
		// figures.
		emdio_set_io_output_operation_info(EMDIO_DO, 0, op, 1);
		std::lock_guard lk(g_lock);
		for (size_t i = 0; i < g_edges.size(); i++) {
			// Even entries are taken as on and odd ones as off, in a 1000 ms period: entry 3 is
			// due at 1 * 1000000 + 300000 us, or 1.3 s. Changing flash_on or flash_off means
			// changing this too.
			const int64_t due = int64_t(i / 2) * 1000000 + (i % 2 ? 300000 : 0);
			worst_ms = std::max(worst_ms, std::abs(double(g_edges[i].first - t0 - due)) / 1000.0);
		}
		if (!g_edges.empty())
			rest_ms = double(g_edges.back().first - t0) / 1000.0;
	}
	state.counters["worst_edge_error_ms"] = worst_ms;
	state.counters["last_edge_ms"] = rest_ms;
	emdio_close();
	emtrigger_close();
	unlink(path.c_str());
	rmdir(dir);
}
// One pass holds a whole 5 s flash, so a single iteration is enough.
BENCHMARK(BM_FlashEdges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
