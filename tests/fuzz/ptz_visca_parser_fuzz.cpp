/* The zoom module reply parser: random bytes, fed one at a time as the
 * receive thread does, while requirements wait in each state (sent,
 * acknowledged, settled); the parser never reads outside the frame and the
 * next command still gets an outcome. */
#include "component/ptzfc/ptzf_protocol_visca.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int32_t> g_writes{0};

/* Called with the requirement already pending: lets the feeding start. */
int32_t sink_write(uart_handle *, const void *, int32_t)
{
	g_writes++;
	return 0;
}

void feed(visca_data *d, const uint8_t *b, int32_t n)
{
	uint8_t scratch[312];
	for (int32_t i = 1; i <= n; i++)
		visca_check_received_data(d, b, i, scratch);
}
void on_completed(uint64_t, int32_t, uint32_t, uint32_t, void *) {}

int dummy;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	/* First byte: module index and whether a frame is in flight while the
	 * rest is parsed. */
	const int32_t index = data[0] % 10;
	visca_data *d = visca_create(index, reinterpret_cast<uart_handle *>(&dummy), sink_write, on_completed);
	if (!d)
		abort();
	std::thread sender;
	std::atomic<bool> finished{false};
	g_writes = 0;
	if (data[0] & 0x80) {
		sender = std::thread([d, &finished] {
			const uint8_t f[] = {0x81, 0x09, 0x04, 0x47, 0xFF};
			visca_reply rep{};
			int32_t r = visca_send_frame(d, f, 5, 1, 50, 7, 1, &rep);
			if (r == 0 && rep.length != 7)
				abort();
			finished = true;
		});
		while (g_writes.load() == 0)
			std::this_thread::yield();
	}
	uint8_t frame[512], scratch[312];
	int32_t fill = 0;
	for (size_t i = 1; i < size; i++) {
		if (fill >= static_cast<int32_t>(sizeof frame))
			fill = 0;
		frame[fill++] = data[i];
		int32_t r = visca_check_received_data(d, frame, fill, scratch);
		if (r < -1 || r > 1)
			abort();
		if (r != 0)
			fill = 0;
	}
	/* Settle whatever the bytes left open so the sender returns. */
	const uint8_t settle[] = {0x90, 0x41, 0xFF, 0x90, 0x42, 0xFF, 0x90, 0x51, 0xFF,
				  0x90, 0x52, 0xFF, 0x90, 0x50, 0, 0, 0, 0, 0xFF};
	while (sender.joinable() && !finished.load()) {
		for (int32_t at : {0, 3, 6, 9, 12})
			feed(d, settle + at, at == 12 ? 7 : 3);
		std::this_thread::yield();
	}
	if (sender.joinable())
		sender.join();
	visca_destroy(d);
	return 0;
}
