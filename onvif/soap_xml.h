/*
 * soap_xml.h - the element operations the ONVIF code reads requests with,
 * over pugixml (nothing else includes it). A document is parsed once and
 * owns every node handed out; a node is a small handle, empty when not
 * found, and every operation on an empty node gives an empty answer.
 *
 * Names are compared by their local part (the text after the last ':'), so
 * a child is found with or without its prefix. Texts come with entities
 * decoded. No DTD, no external entity: nothing outside the body is read.
 */
#ifndef ONVIF_SOAP_XML_H
#define ONVIF_SOAP_XML_H

#include <cstddef>
#include <memory>
#include <string_view>

class soap_node {
public:
	soap_node() = default;
	explicit operator bool() const { return node_ != nullptr; }

	/* The element's name as written (with its prefix), "" for none. */
	const char *name() const;
	/* The name without its prefix. */
	std::string_view local_name() const;
	/* The element's own text (its first text or CDATA child), "" for none. */
	const char *text() const;
	/* The value of the attribute of that exact name, nullptr when absent. */
	const char *attribute(const char *attr) const;
	/* The n-th attribute's name and value (0 first): false past the last. */
	bool attribute_at(int n, const char **attr, const char **value) const;

	/* The namespace URI of the element's prefix (or of its default
	 * namespace), from the nearest declaration; "" when none. */
	const char *namespace_uri() const;

	/* First child element, next sibling element. */
	soap_node first_child() const;
	soap_node next_sibling() const;
	/* First child element whose local name is local. */
	soap_node child(std::string_view local) const;
	/* Next sibling element with the same local name. */
	soap_node next_same() const;
	/* Text of the last child element whose name contains part ("" for none). */
	const char *child_text_containing(std::string_view part) const;

private:
	friend class soap_document;
	explicit soap_node(void *node) : node_(node) {}
	void *node_ = nullptr;
};

class soap_document {
public:
	soap_document();
	~soap_document();
	soap_document(const soap_document &) = delete;
	soap_document &operator=(const soap_document &) = delete;

	/* Parses size bytes of text (a copy is kept): false when it is no
	 * well-formed document. */
	bool parse(const char *text, size_t size);
	/* The root element (the Envelope), empty before a good parse. */
	soap_node root() const;

private:
	struct impl;
	std::unique_ptr<impl> impl_;
};

/* The text of element's first child named name (its prefix aside), nullptr
 * when there is none; flags is 0. */
const char *get_xml_sub_child(const soap_node &element, const char *name, int flags);

#endif
