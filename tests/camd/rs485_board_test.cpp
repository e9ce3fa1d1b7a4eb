// The RS-485 lens frame on a model 300 board without camd: the I/O engine
// comes up from the model's hardware configuration, the port opens on the
// UART its "rs485" point names, and each frame reaches the board's RS-485
// sink after the transmitter-enable pin went high; the pin goes low again
// after every frame.
#include "camd/zf_lens.h"
#include "component/events/smart_event.h"
#include "nvramd/nvram_client.h"
#include "tests/common_functions/bus_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char *enable_pin = "gpio 42 set"; /* rs485_control_out of model 300 */

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

/* The bytes the sink received since the mark, in order (a frame may come
 * in more than one read), and the line index of the first of them. */
std::string received(const std::vector<std::string> &lines, size_t *first)
{
	std::string bytes;
	for (size_t i = 0; i < lines.size(); i++) {
		const size_t at = lines[i].find(" rs485 rx ");
		if (at == std::string::npos)
			continue;
		if (bytes.empty())
			*first = i;
		else
			bytes += ' ';
		bytes += lines[i].substr(at + 10);
	}
	return bytes;
}

/* Index of the first line from `from` on that holds `text`, or -1. */
long find_line(const std::vector<std::string> &lines, const std::string &text, size_t from = 0)
{
	for (size_t i = from; i < lines.size(); i++)
		if (lines[i].find(text) != std::string::npos)
			return static_cast<long>(i);
	return -1;
}

struct frame_case {
	const char *name;
	int32_t address, two_way, move3, move2, move1, speed2, speed1, speed3, stop;
	int32_t result;
	const char *bytes;
};

TEST(Rs485Board, FramesReachTheSinkWithTheTransmitterEnabled)
{
	nvram_client *client = nvramc_open();
	ASSERT_NE(client, nullptr);
	ASSERT_EQ(sevent_init(client, "hw_model_300.conf", nullptr, nullptr, nullptr), 0);
	ASSERT_EQ(rs485_port_open(client), 0);

	const frame_case cases[] = {
		{"first move +1 at speed 5", 1, 0, 0, 0, 1, 0, 5, 0, 0, 0, "e0 00 00 41 05 00 46"},
		{"third move -1 at speed 0x20", 1, 0, -1, 0, 0, 0, 0, 0x20, 0, 0, "e0 00 00 90 00 20 b0"},
		{"stop form, address 3", 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, "e0 02 00 00 00 ff 01"},
		{"nothing to encode: sent, -1", 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, "e0 00 00 00 00 00 00"},
	};
	for (const frame_case &c : cases) {
		SCOPED_TRACE(c.name);
		const size_t mark = journal_mark();
		EXPECT_EQ(rs485_lens_frame_send(c.address, 0, c.two_way, c.move3, c.move2, c.move1, c.speed2, c.speed1,
						c.speed3, c.stop),
			  c.result);
		/* The sink journals when it reads: wait for the whole frame. */
		std::vector<std::string> lines;
		std::string bytes;
		size_t first = 0;
		for (int i = 0; i < 1200; i++) {
			lines = lines_of(journal_since(mark));
			bytes = received(lines, &first);
			if (bytes.size() >= 20 && find_line(lines, std::string(enable_pin) + " 0") >= 0)
				break;
			std::this_thread::sleep_for(100ms);
		}
		EXPECT_EQ(bytes, c.bytes);
		/* The pin went high before the frame was written and low after. */
		const long high = find_line(lines, std::string(enable_pin) + " 1");
		ASSERT_GE(high, 0) << journal_since(mark);
		EXPECT_LT(static_cast<size_t>(high), first) << "frame before the transmitter was enabled";
		EXPECT_GT(find_line(lines, std::string(enable_pin) + " 0", static_cast<size_t>(high)), high);
	}

	rs485_port_close();
	EXPECT_EQ(rs485_lens_frame_send(1, 0, 0, 0, 0, 1, 0, 5, 0, 0), -1) << "closed port";
	sevent_close();
	nvramc_close(client);
}

} // namespace
