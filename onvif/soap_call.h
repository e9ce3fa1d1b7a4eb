/*
 * soap_call.h - the one shape of an ONVIF action handler: a call context
 * (the connection, the parsed request, its action element, the caller's
 * level and the reply being written) and the growable reply writer the
 * handler writes the SOAP Body's inner text into.
 *
 * The writer never cuts: the entry sends whatever the handler wrote,
 * however long. Markup this program writes itself goes in with raw();
 * any value that came from a request, a setting or the system goes in
 * with element() or text(), which escape it.
 */
#ifndef ONVIF_SOAP_CALL_H
#define ONVIF_SOAP_CALL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "onvif/soap_xml.h"

struct connection_data;
struct parser_data;

/* ---- the reply writer ---- */

class soap_reply_writer {
public:
	/* Markup written by this program, as it is. */
	soap_reply_writer &raw(std::string_view markup);
	/* A value from outside the program, escaped. */
	soap_reply_writer &text(std::string_view value);
	/* "<tag>value</tag>" (tag with its prefix), the value escaped. */
	soap_reply_writer &element(std::string_view tag, std::string_view value);
	/* "<tag>" and "</tag>", for an element whose inner text follows. */
	soap_reply_writer &open(std::string_view tag);
	soap_reply_writer &close(std::string_view tag);
	/* printf-style markup (the arguments are the program's own texts and
	 * numbers, never a value from outside unless escaped first). */
	soap_reply_writer &format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

	const std::string &str() const { return out_; }
	bool empty() const { return out_.empty(); }
	size_t size() const { return out_.size(); }
	void clear() { out_.clear(); }

private:
	std::string out_;
};

/* ---- the call context ---- */

struct soap_call {
	connection_data *connection = nullptr; /* nullptr in unit tests */
	parser_data *request = nullptr;
	const soap_document *doc = nullptr;
	soap_node action;  /* the Body's first child element */
	int32_t level = 0; /* onvif_level the caller was admitted with */
	soap_reply_writer reply;
};

/* Every action handler: SOAP_OK or another soap_result with the answer in
 * call.reply, or an onvif_fault (the reply is then not sent). */
using soap_action_handler = int32_t (*)(soap_call &call);

/* ---- helpers handlers share ---- */

/* Appends markup to the reply: SOAP_OK. */
int32_t soap_answer(soap_call &call, std::string_view markup);
/* "<tag>inner</tag>" of inner markup (not escaped). */
std::string soap_wrap(std::string_view tag, std::string_view inner);
/* "<tag>value</tag>" with value escaped. */
std::string soap_element(std::string_view tag, std::string_view value);

#endif
