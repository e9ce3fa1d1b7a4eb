/* The PTZ privacy-mask form over a fake parameter store, against a centre
 * with a fake in-module mask handler: any parameters leave the mask table
 * in its room and the reply within its buffer and terminated. */
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_privacy.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Lives for the whole process: a value stored while handling one input is still there for the
// next, so a result can depend on the inputs before it.
std::map<std::string, std::string> g_values;
std::mutex g_lock;

int32_t ok_enable(void *, uint64_t, int32_t, int32_t, int32_t) { return 0; }
int32_t ok_all(void *, uint64_t, int32_t) { return 0; }
int32_t ok_colour(void *, uint64_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t ok_pt(void *, uint64_t, int32_t, int32_t, int32_t) { return 0; }
int32_t ok_size(void *, uint64_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t ok_pos(void *, uint64_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t position(void *, uint64_t, void *out)
{
	auto *p = static_cast<ptzfc_position *>(out);
	p->pan = 1000, p->tilt = 200, p->pan_status = p->tilt_status = 0;
	return 0;
}
int quiet(const char *) { return 0; }

ptzfc_center *centre_once()
{
	// The initialiser of a function-local static runs once, so all inputs share one centre and its
	// mask table. The store and the system hooks go in before ptzfc_init, and the handler
	// operations are replaced after it.
	static ptzfc_center *c = [] {
		ptzfc_store s;
		s.get = [](const char *key) -> std::optional<std::string> {
			std::lock_guard l(g_lock);
			auto it = g_values.find(key);
			// A key never stored gives nullopt, which differs from a key stored with an empty
			// text.
			return it == g_values.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.set = [](const char *key, const char *value) {
			std::lock_guard l(g_lock);
			g_values[key] = value;
			return 0;
		};
		s.commit = [] { return 0; };
		s.model_default = [](const char *key) -> std::optional<std::string> {
			if (!strcmp(key, "PTZF_PAN_MODULE") || !strcmp(key, "PTZF_TILT_MODULE"))
				return std::string("Tavik_PT_VHN1857");
			if (!strcmp(key, "PTZF_ZOOM_MODULE"))
				return std::string("Tavik_R8146_30X_2M");
			return std::nullopt;
		};
		s.reboot = [](const char *, int32_t, const char *) {};
		s.port_prefix = "/nonexistent/ttyS";
		s.mount_marker = "/nonexistent/marker";
		ptzfc_set_store(std::move(s));
		ptzfc_set_system_function(quiet);
		ptzf_privacy_test_set_system(quiet);
		ptzf_privacy_test_set_buffer_size(1920, 1080);
		ptzfc_init();
		ptzfc_center *k = g_ptzf_global_data.load();
		ptzfc_protocol_ops &o = k->pan_handler->ops;
		// Cleared first, so an operation not assigned below stays null instead of keeping what
		// ptzfc_init left there.
		o = {};
		o.get_pan_tilt_position = position;
		o.set_privacy_mask_enable = ok_enable;
		o.set_privacy_mask_all_disable = ok_all;
		o.set_privacy_mask_color = ok_colour;
		o.update_pan_tilt_pos_for_privacy_mask = ok_pt;
		o.set_privacy_mask_width_height = ok_size;
		o.set_privacy_mask_pos_info = ok_pos;
		o.cancel_privacy_mask_edit_mode = ok_all;
		k->zoom_handler->ops = {};
		k->owner_ptzf_position = k->owner_zoom_focus_position = nullptr;
		k->owner_pan_tilt_position = k->pan_handler;
		k->initialised = 1;
		return k;
	}();
	return c;
}

const char *param(void *source, const char *name)
{
	auto *m = static_cast<std::map<std::string, std::string> *>(source);
	auto it = m->find(name);
	// The pointer is into the map's own string, so the form map must stay unchanged while the
	// reply is built. An absent name gives null, an empty value gives "".
	return it == m->end() ? nullptr : it->second.c_str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ptzfc_center *c = centre_once();
	/* The input is "name=value" pairs joined by '&'; its first byte sizes
	 * the reply buffer. */
	if (size < 1)
		return 0;
	// 0 to 255, so even the largest room leaves two bytes of the 257-byte reply unused.
	const int32_t room = data[0];
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	std::map<std::string, std::string> form;
	size_t at = 0;
	// With "a=1&b&a=2=3", "b" is dropped for lack of '=', and the later "a" wins with the value
	// "2=3", as only the first '=' splits. An `at` equal to the size is still valid for substr and
	// yields one last empty pair.
	while (at <= text.size()) {
		size_t end = text.find('&', at);
		if (end == std::string::npos)
			end = text.size();
		std::string pair = text.substr(at, end - at);
		const size_t eq = pair.find('=');
		if (eq != std::string::npos)
			form[pair.substr(0, eq)] = pair.substr(eq + 1);
		at = end + 1;
	}
	char reply[257];
	// The filler makes a missing terminator visible: with room 4 and "abcd" written, strnlen
	// returns 4 and the check below aborts. The zero in front lets a reply left unwritten pass.
	memset(reply, 'x', sizeof reply);
	reply[0] = '\0';
	ptzfc_privacy_mask_form(param, &form, reply, room);
	if (room > 0 && strnlen(reply, static_cast<size_t>(room)) >= static_cast<size_t>(room))
		abort();
	for (int32_t i = 0; i < PTZF_MASK_ROOM; i++)
		if (c->masks[i].set != 0 && c->masks[i].set != 1)
			abort();
	// -1 is accepted as well as an index below mask_max.
	if (c->mask_edit_index < -1 || c->mask_edit_index >= c->mask_max)
		abort();
	return 0;
}
