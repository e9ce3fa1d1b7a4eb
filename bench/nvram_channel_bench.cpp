// Requests per second through the configuration channel: value gets by 1, 4
// and 16 client threads of one process against the running confd. Needs the
// board's daemon, so run it inside a board:
//   board/run --no-camd -- build/bin/nvram_channel_bench
#include "nvramd/nvram_client.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

nvram_client *g_client;

void channel_get(benchmark::State &state)
{
	char buf[64];
	int64_t failed = 0;
	for (auto _ : state) {
		if (nvramc_get_data_by_key(g_client, "rtsp.url0", buf, sizeof buf, nullptr, nullptr) != 0)
			failed++;
	}
	state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(channel_get)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void channel_set(benchmark::State &state)
{
	for (auto _ : state)
		nvramc_set_data_by_key(g_client, "boot_time", "x", 2, nullptr);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(channel_set)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	g_client = nvramc_open();
	if (!g_client) {
		std::fprintf(stderr, "nvram_channel_bench: no configuration daemon (run it inside a board)\n");
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	nvramc_close(g_client);
	return 0;
}
