#pragma once
// The request body as the front end reads it: normalised into one pretty-printed text (every later step,
// the dumps and the recorder see that text), and that text read into a tree of nested maps.
#include "common/value.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

//! Deepest element nesting a request may have; Excel's requests nest about ten deep.
inline constexpr size_t kMaxRequestDepth = 256;
//! The normalised text may grow to this many times the body plus the slack below, no further.
inline constexpr size_t kNormalisedGrowth = 4;
inline constexpr size_t kNormalisedSlack = 1 << 20;

//! The body is not a request we can read: not UTF-8, not well-formed XML, carrying a document type
//! declaration (refused, so no entity is ever expanded), nested deeper than kMaxRequestDepth or growing
//! past its bound when normalised. The HTTP layer answers it with status 500.
struct RequestXmlError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! A required element is missing from the request; the text is the element's name in single quotes.
struct RequestLookupError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! Parses `body` and writes it out again: first line `<?xml version="1.0" ?>`, LF line ends, one tab per
//! depth, a text-only element on one line, an element without children as `<x/>`, attributes in their
//! order with & < > " escaped, and white space between elements kept on lines of their own.
std::string pretty_print_request(std::string_view body);

//! Reads a request text into nested maps: an element is an entry of its parent keyed by its name as
//! written (prefix included); attributes are "@name" entries; a text-only element is its stripped text; an
//! element with neither text nor attributes is none; a name that repeats under one parent is a list; text
//! beside children or attributes is the entry "#text".
Value parse_request_tree(std::string_view xml);

//! The entry `key` of map `node`, or nullptr when `node` is no map or has no such entry. A key is matched as
//! written first; otherwise by its local name (after the prefix), so "soap:Body" also finds "SOAP-ENV:Body".
const Value* find_element(const Value& node, std::string_view key);
//! Like find_element, but a missing entry throws RequestLookupError "'key'".
const Value& require_element(const Value& node, std::string_view key);

} // namespace qv
