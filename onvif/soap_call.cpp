/*
 * soap_call.cpp - the growable reply writer and the helpers handlers share.
 */
#include "onvif/soap_call.h"

#include <cstdarg>
#include <cstdio>

#include "onvif/soap_reply.h"

soap_reply_writer &soap_reply_writer::raw(std::string_view markup)
{
	out_.append(markup);
	return *this;
}

soap_reply_writer &soap_reply_writer::text(std::string_view value)
{
	out_ += soap_xml_escape(value);
	return *this;
}

soap_reply_writer &soap_reply_writer::element(std::string_view tag, std::string_view value)
{
	return open(tag).text(value).close(tag);
}

soap_reply_writer &soap_reply_writer::open(std::string_view tag)
{
	out_.append("<").append(tag).append(">");
	return *this;
}

soap_reply_writer &soap_reply_writer::close(std::string_view tag)
{
	out_.append("</").append(tag).append(">");
	return *this;
}

soap_reply_writer &soap_reply_writer::format(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	va_list again;
	va_copy(again, args);
	// The first pass writes nothing and only returns the length needed; it uses up args, so the
	// second pass needs the copy made above. A result of zero or less leaves the reply as it was.
	int n = vsnprintf(nullptr, 0, fmt, args);
	va_end(args);
	if (n > 0) {
		size_t at = out_.size();
		// One byte more than the text, because vsnprintf also writes a terminating NUL; the second
		// resize drops it again, so the next append joins on directly.
		out_.resize(at + static_cast<size_t>(n) + 1);
		vsnprintf(out_.data() + at, static_cast<size_t>(n) + 1, fmt, again);
		out_.resize(at + static_cast<size_t>(n));
	}
	va_end(again);
	return *this;
}

int32_t soap_answer(soap_call &call, std::string_view markup)
{
	call.reply.raw(markup);
	return SOAP_OK;
}

std::string soap_wrap(std::string_view tag, std::string_view inner)
{
	std::string s;
	// 5 counts the characters around the two names: <, >, </ and >. Tag tt:X around abc takes 3 +
	// 8 + 5 = 16.
	s.reserve(inner.size() + 2 * tag.size() + 5);
	s.append("<").append(tag).append(">").append(inner).append("</").append(tag).append(">");
	return s;
}

std::string soap_element(std::string_view tag, std::string_view value)
{
	return soap_wrap(tag, soap_xml_escape(value));
}
