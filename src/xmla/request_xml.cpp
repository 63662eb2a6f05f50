#include "xmla/request_xml.h"

#include "common/ordered_map.h"
#include "common/text.h"

#include <pugixml.hpp>

#include <iterator>
#include <vector>

namespace qv {

namespace {

constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                                 pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_comments |
                                 pugi::parse_pi | pugi::parse_doctype |
                                 pugi::parse_fragment; // keeps text outside the root, to refuse it

bool is_text(const pugi::xml_node& n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

bool all_blank(std::string_view s) {
    for (const char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

//! Refuses a document whose elements nest deeper than kMaxRequestDepth. The walk is iterative; once it
//! passed, the printer and the tree builder may recurse.
void check_depth(const pugi::xml_document& doc) {
    size_t depth = 1; // of `n`; the root element is at 1
    pugi::xml_node n = doc.first_child();
    while (n) {
        if (const pugi::xml_node child = n.first_child()) {
            if (++depth > kMaxRequestDepth && child.type() == pugi::node_element)
                throw RequestXmlError("request nests elements deeper than " +
                                      std::to_string(kMaxRequestDepth) + " levels");
            n = child;
            continue;
        }
        while (n.parent() != doc && !n.next_sibling()) {
            n = n.parent();
            --depth;
        }
        n = n.next_sibling();
    }
}

//! Loads `text` and refuses what a strict XML reader refuses or what we never accept: a document type
//! declaration, no root or several roots, text outside the root.
void load(pugi::xml_document& doc, std::string_view text) {
    const pugi::xml_parse_result res =
        doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
    if (!res)
        throw RequestXmlError("request is not well-formed XML: " + std::string(res.description()) +
                              " at offset " + std::to_string(res.offset));
    int roots = 0;
    for (const auto& n : doc.children()) {
        if (n.type() == pugi::node_doctype)
            throw RequestXmlError("request carries a document type declaration");
        if (n.type() == pugi::node_element)
            ++roots;
        if (is_text(n) && !all_blank(n.value()))
            throw RequestXmlError("request has text outside its root element");
    }
    if (roots != 1)
        throw RequestXmlError("request must hold exactly one root element");
    check_depth(doc);
}

// One child as the printer sees it: an element, comment or processing instruction, or a run of adjacent
// text and CDATA nodes merged into one text.
struct Child {
    pugi::xml_node node;
    bool text = false;
    std::string data;
};

std::vector<Child> children_of(const pugi::xml_node& parent) {
    std::vector<Child> out;
    for (const auto& n : parent.children()) {
        if (is_text(n)) {
            if (out.empty() || !out.back().text)
                out.push_back(Child{n, true, {}});
            out.back().data += n.value();
        } else if (n.type() == pugi::node_element || n.type() == pugi::node_comment ||
                   n.type() == pugi::node_pi) {
            out.push_back(Child{n, false, {}});
        }
    }
    return out;
}

void escape_into(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

void write_node(std::string& out, const Child& c, const std::string& indent, size_t limit) {
    // Indentation grows the text by its depth for every line: bounded, so a deep body full of small
    // elements cannot make the text many times larger than the body.
    if (out.size() > limit)
        throw RequestXmlError("request grows past " + std::to_string(limit) + " bytes when normalised");
    if (c.text) {
        out += indent;
        escape_into(out, c.data);
        out += '\n';
        return;
    }
    const pugi::xml_node& n = c.node;
    if (n.type() == pugi::node_comment) {
        out += indent + "<!--" + n.value() + "-->\n";
        return;
    }
    if (n.type() == pugi::node_pi) {
        out += indent + "<?" + n.name() + " " + n.value() + "?>\n";
        return;
    }
    out += indent + "<" + n.name();
    for (const auto& a : n.attributes()) {
        out += ' ';
        out += a.name();
        out += "=\"";
        escape_into(out, a.value());
        out += '"';
    }
    const std::vector<Child> kids = children_of(n);
    if (kids.empty()) {
        out += "/>\n";
        return;
    }
    out += '>';
    if (kids.size() == 1 && kids.front().text) {
        escape_into(out, kids.front().data);
    } else {
        out += '\n';
        const std::string deeper = indent + "\t";
        for (const auto& k : kids)
            write_node(out, k, deeper, limit);
        out += indent;
    }
    out += "</";
    out += n.name();
    out += ">\n";
}

// An element's entry; a name that repeats under one parent makes the entry a list.
void add_element(OrderedMap<Value>& entries, std::string_view name, Value v) {
    Value* slot = entries.find(name);
    if (!slot) {
        entries.set(name, std::move(v));
        return;
    }
    if (!slot->is_array()) {
        Value list = Value::array();
        list.push_back(std::move(*slot));
        *slot = std::move(list);
    }
    slot->push_back(std::move(v));
}

// Entries are gathered in a map with hashed lookups and handed over at once: the record map finds a key by
// a linear search, so inserting one by one would cost every entry the entries before it.
Value to_tree(const pugi::xml_node& n) {
    OrderedMap<Value> entries;
    for (const auto& a : n.attributes())
        entries.set("@" + std::string(a.name()), a.value());
    std::string text;
    for (const auto& c : n.children()) {
        if (is_text(c))
            text += c.value();
        else if (c.type() == pugi::node_element)
            add_element(entries, c.name(), to_tree(c));
    }
    const std::string stripped(strip(text));
    if (entries.empty())
        return stripped.empty() ? Value() : Value(stripped);
    if (!stripped.empty())
        entries.set("#text", stripped);
    Value map = Value::object();
    map.get_ref<Value::object_t&>() =
        Value::object_t(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    return map;
}

std::string_view local_name(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

} // namespace

std::string pretty_print_request(std::string_view body) {
    if (!utf8_valid(body))
        throw RequestXmlError("request body is not valid UTF-8");
    pugi::xml_document doc;
    load(doc, body);
    std::string out = "<?xml version=\"1.0\" ?>\n";
    const size_t limit = kNormalisedGrowth * body.size() + kNormalisedSlack;
    for (const auto& c : children_of(doc))
        if (!c.text)
            write_node(out, c, "", limit);
    // A character reference past the last code point, or to a surrogate, decodes to bytes that are no UTF-8.
    if (!utf8_valid(out))
        throw RequestXmlError("request body refers to a character that Unicode does not have");
    return out;
}

Value parse_request_tree(std::string_view xml) {
    pugi::xml_document doc;
    load(doc, xml);
    Value tree = Value::object();
    const pugi::xml_node root = doc.document_element();
    tree[root.name()] = to_tree(root);
    return tree;
}

const Value* find_element(const Value& node, std::string_view key) {
    if (!node.is_object())
        return nullptr;
    if (const auto it = node.find(std::string(key)); it != node.end())
        return &*it;
    const std::string_view local = local_name(key);
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string& k = it.key();
        if (k.empty() || k[0] == '@' || k[0] == '#')
            continue;
        if (local_name(k) == local)
            return &*it;
    }
    return nullptr;
}

const Value& require_element(const Value& node, std::string_view key) {
    if (const Value* v = find_element(node, key))
        return *v;
    throw RequestLookupError("'" + std::string(key) + "'");
}

} // namespace qv
