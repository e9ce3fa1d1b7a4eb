/*
 * Gives read-only access to a parsed XML request through small handles. The document object owns
 * the pugixml tree, and a node holds just an untyped pointer into it, so handles and the text
 * pointers they return last only as long as that tree. Navigation goes through a filter that skips
 * text and CDATA nodes, and lookups by local name are built on it. An empty handle gives an empty
 * answer, so calls can be chained without checks between them.
 */
#include "onvif/soap_xml.h"

#include <pugixml.hpp>

#include <cstring>
#include <string>

namespace {

pugi::xml_node as_node(void *p) { return pugi::xml_node(static_cast<pugi::xml_node_struct *>(p)); }

std::string_view local_of(const char *name)
{
	std::string_view n(name);
	size_t colon = n.rfind(':');
	return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Returns n itself when it is already an element, and an empty node when the siblings run out.
pugi::xml_node next_element(pugi::xml_node n)
{
	while (n && n.type() != pugi::node_element)
		n = n.next_sibling();
	return n;
}

} // namespace

const char *soap_node::name() const { return node_ ? as_node(node_).name() : ""; }

std::string_view soap_node::local_name() const { return local_of(name()); }

const char *soap_node::text() const { return node_ ? as_node(node_).text().get() : ""; }

const char *soap_node::attribute(const char *attr) const
{
	if (!node_)
		return nullptr;
	pugi::xml_attribute a = as_node(node_).attribute(attr);
	return a ? a.value() : nullptr;
}

bool soap_node::attribute_at(int n, const char **attr, const char **value) const
{
	if (!node_ || n < 0)
		return false;
	// The walk ends on the n-th attribute or on an empty one past the last; in that case the
	// outputs are left untouched.
	pugi::xml_attribute a = as_node(node_).first_attribute();
	for (; a && n > 0; n--)
		a = a.next_attribute();
	if (!a)
		return false;
	*attr = a.name();
	*value = a.value();
	return true;
}

const char *soap_node::namespace_uri() const
{
	if (!node_)
		return "";
	std::string_view n(name());
	size_t colon = n.find(':');
	std::string attr = colon == std::string_view::npos ? std::string("xmlns")
							   : "xmlns:" + std::string(n.substr(0, colon));
	// The nearest declaration wins, so an inner one hides an outer one. The walk ends at the
	// document node, which is not an element.
	for (pugi::xml_node e = as_node(node_); e && e.type() == pugi::node_element; e = e.parent())
		if (pugi::xml_attribute a = e.attribute(attr.c_str()))
			return a.value();
	return "";
}

soap_node soap_node::first_child() const
{
	if (!node_)
		return {};
	return soap_node(next_element(as_node(node_).first_child()).internal_object());
}

soap_node soap_node::next_sibling() const
{
	if (!node_)
		return {};
	return soap_node(next_element(as_node(node_).next_sibling()).internal_object());
}

soap_node soap_node::child(std::string_view local) const
{
	for (soap_node c = first_child(); c; c = c.next_sibling())
		if (c.local_name() == local)
			return c;
	return {};
}

soap_node soap_node::next_same() const
{
	std::string_view local = local_name();
	for (soap_node s = next_sibling(); s; s = s.next_sibling())
		if (s.local_name() == local)
			return s;
	return {};
}

// Matches against the name as written, prefix included, and a later match replaces an earlier one.
const char *soap_node::child_text_containing(std::string_view part) const
{
	const char *found = "";
	for (soap_node c = first_child(); c; c = c.next_sibling())
		if (std::string_view(c.name()).find(part) != std::string_view::npos)
			found = c.text();
	return found;
}

struct soap_document::impl {
	pugi::xml_document doc;
};

soap_document::soap_document() : impl_(std::make_unique<impl>()) {}
soap_document::~soap_document() = default;

// A further parse replaces the tree, so nodes taken from the earlier one must not be used after
// it.
bool soap_document::parse(const char *text, size_t size)
{
	/* Elements, attributes, text and CDATA with entities decoded; no
	 * declarations, DOCTYPE or processing instructions kept. */
	unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
			   pugi::parse_eol;
	pugi::xml_parse_result r = impl_->doc.load_buffer(text, size, options, pugi::encoding_utf8);
	return r.status == pugi::status_ok && impl_->doc.document_element();
}

soap_node soap_document::root() const
{
	return soap_node(impl_->doc.document_element().internal_object());
}

// An existing child without text gives "", which lets a caller tell it from an absent child.
const char *get_xml_sub_child(const soap_node &element, const char *name, int flags)
{
	(void)flags;
	soap_node c = name ? element.child(name) : soap_node();
	return c ? c.text() : nullptr;
}
