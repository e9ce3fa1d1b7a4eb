/* The pelco-p receiver's framer and decoding (see remote_receiver_fuzz.h). */
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "tests/fuzz/remote_receiver_fuzz.h"

// Feeds every input to one receiver, created on the first call and kept for later ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static tavikpelcop_data *object = tavikPELCOP_create(nullptr, remote_fuzz::write_ok, remote_fuzz::record, 1, -1);
	static ptzfc_protocol_ops ops = [] {
		ptzfc_protocol_ops o{};
		tavikPELCOP_fill_ops(object, &o);
		return o;
	}();
	// A parse result of 1 with other than 8 bytes gathered aborts.
	return remote_fuzz::run(object, ops, data, size, 8);
}
