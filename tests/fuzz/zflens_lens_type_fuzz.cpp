// A lens type value of the model defaults, as any text: the parse names a
// lens of the table or none, and the numbers are -1 or what the text gave.
#include "camd/zf_lens.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	const zflens_lens_type t = zflens_lens_type_parse(text);
	if (t.lens_id < 0 || t.lens_id > 12 || (t.known != (t.lens_id > 0)))
		abort();
	const bool has_params = text.find(',') != std::string_view::npos;
	if (!has_params && (t.number1 != -1 || t.number2 != -1))
		abort();
	if (t.number1 == -1 && t.number2 != -1 && text.find('-') == std::string_view::npos)
		abort();
	/* The in-place form only shortens the text. */
	std::string copy(text.substr(0, text.find('\0')));
	const size_t before = copy.size();
	zflens_lens_type again = zflens_lens_type_parse(copy);
	if (again.lens_id != zflens_lens_type_parse(std::string_view(copy)).lens_id || copy.size() != before)
		abort();
	return 0;
}
