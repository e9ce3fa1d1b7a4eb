// boardd's request core fed by one hostile client, without a socket.
// The input is a series of messages, each a 2-byte little-endian length and
// that many bytes; a length with its top bit set goes over a second
// connection. A token of 1 (in a request's value or a poll entry) stands for
// the token of the last file opened, so attach and poll reach real files.
#include "board/boardd/boardd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* A stopped core ends every wait at once: no input may hang the run.
	 * The journal goes nowhere: this runs on the host, not in a board. */
	static const bool ready = (setenv("BOARD_JOURNAL", "/dev/null", 1), boardd_stop(), true);
	(void)ready;

	board_conn conns[2];
	board_reply rep;
	uint64_t last_token = 0;
	while (size >= 2) {
		size_t n = data[0] | data[1] << 8;
		board_conn &c = conns[(n & 0x8000) ? 1 : 0];
		n = std::min<size_t>(n & 0x7fff, size - 2);
		std::vector<uint8_t> msg(data + 2, data + 2 + n);
		data += 2 + n;
		size -= 2 + n;

		if (msg.size() >= sizeof(plat_req)) {
			plat_req r;
			memcpy(&r, msg.data(), sizeof(r));
			if (r.value == 1) {
				r.value = last_token;
				memcpy(msg.data(), &r, sizeof(r));
			}
			for (size_t off = sizeof(r); off + sizeof(plat_poll_entry) <= msg.size();
			     off += sizeof(plat_poll_entry)) {
				uint64_t t;
				memcpy(&t, msg.data() + off, sizeof(t));
				if (t == 1 && r.op == PLAT_OP_POLL)
					memcpy(msg.data() + off, &last_token, sizeof(t));
			}
		}
		boardd_handle(c, msg, rep);
		if (rep.fd >= 0)
			close(rep.fd);
		if (rep.hdr.op == PLAT_OP_OPEN && rep.hdr.result == 0)
			last_token = rep.hdr.value;
	}
	boardd_disconnect(conns[0]);
	boardd_disconnect(conns[1]);
	return 0;
}
