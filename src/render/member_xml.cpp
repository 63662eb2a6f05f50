#include "render/member_xml.h"

#include "common/mdx_names.h"
#include "common/xml_escape.h"

#include <charconv>
#include <vector>

namespace qv::render {

namespace {

// Line breaks with their indentation.
constexpr std::string_view k16 = "\n                ";
constexpr std::string_view k20 = "\n                    ";
constexpr std::string_view k24 = "\n                        ";

void escaped(std::string& out, std::string_view text) { append_escaped_xml(out, text); }

//! Appends a key as a unique name holds it between its brackets: escaped, every "]" doubled, so that the
//! statements that name the member read the key back whole.
void bracketed_key(std::string& out, std::string_view key) {
    if (key.find(']') == std::string_view::npos)
        escaped(out, key);
    else
        escaped(out, bracket_quoted(key));
}

//! Appends "[dimension].[" + H + "]", H escaped.
void hierarchy_name(std::string& out, std::string_view hierarchy) {
    out += "[dimension].[";
    escaped(out, hierarchy);
    out += ']';
}

void element(std::string& out, std::string_view line, std::string_view name, std::string_view text) {
    out += line;
    out += '<';
    out += name;
    out += '>';
    out += text;
    out += "</";
    out += name;
    out += '>';
}

bool is_calculated_member_key(std::string_view key) { return key.find("XL_PT") != std::string_view::npos; }

} // namespace

std::string_view displayed_key(std::string_view stored) {
    if (stored == kRolledUp)
        return "All";
    if (stored == kEmptyValue)
        return "";
    return stored;
}

MemberWriter::MemberWriter(const Value& filter_drilldown, bool calculated_members)
    : calculated_members_(calculated_members) {
    if (!filter_drilldown.is_object())
        return;
    for (auto it = filter_drilldown.begin(); it != filter_drilldown.end(); ++it) {
        if (!it.value().is_array())
            continue;
        for (const Value& tuple : it.value()) {
            std::vector<std::string_view> keys;
            if (tuple.is_string())
                keys.push_back(tuple.get_ref<const std::string&>());
            else if (tuple.is_array())
                for (const Value& k : tuple)
                    if (k.is_string())
                        keys.push_back(k.get_ref<const std::string&>());
            drilled_.insert(drilled_key(it.key(), keys));
        }
    }
}

std::string MemberWriter::drilled_key(std::string_view level_key, std::span<const std::string_view> displayed) {
    // Length-prefixed parts, so that no key text can pass for another tuple.
    std::string key;
    auto part = [&](std::string_view s) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, s.size());
        key.append(buf, res.ptr);
        key += ':';
        key += s;
    };
    part(level_key);
    for (const auto k : displayed)
        part(k);
    return key;
}

bool MemberWriter::drilled(std::string_view level_key, std::span<const std::string_view> keys) const {
    if (drilled_.empty())
        return false;
    std::vector<std::string_view> displayed;
    displayed.reserve(keys.size());
    for (const auto k : keys)
        displayed.push_back(displayed_key(k));
    return drilled_.count(drilled_key(level_key, displayed)) != 0;
}

void MemberWriter::measure(std::string& out, std::string_view measure_key) const {
    const size_t cut = measure_key.find('_');
    const std::string_view name = cut == std::string_view::npos ? measure_key : measure_key.substr(cut + 1);
    std::string m;
    escaped(m, name);
    out += k16;
    out += "<Member Hierarchy=\"[Measures]\">                                    "; // 36 blanks follow the tag
    out += k20;
    out += "<UName>[Measures].[";
    out += m;
    out += "]</UName>";
    element(out, k20, "Caption", m);
    element(out, k20, "LName", "[Measures].[MeasuresLevel]");
    element(out, k20, "LNum", "0");
    element(out, k20, "HIERARCHY_UNIQUE_NAME", "[Measures]");
    out += k16;
    out += "</Member>";
    out += k16;
}

void MemberWriter::member(std::string& out, const HierarchyNames& names,
                          std::span<const std::string_view> keys) const {
    const CubeHierarchy& hierarchy = *names.hierarchy;
    const std::string& h = names.unique_name;
    auto open = [&](std::string_view line) {
        out += line;
        out += "<Member Hierarchy=\"";
        out += h;
        out += "\">";
    };
    // "<name>" + h + suffix + "</name>"
    auto named = [&](std::string_view line, std::string_view name, std::string_view suffix) {
        out += line;
        out += '<';
        out += name;
        out += '>';
        out += h;
        out += suffix;
        out += "</";
        out += name;
        out += '>';
    };
    auto key = [&](std::string_view stored) { escaped(out, displayed_key(stored)); };
    auto name_key = [&](std::string_view stored) { bracketed_key(out, displayed_key(stored)); };

    if (keys.front() == kRolledUp) {
        // The All member.
        open(k16);
        named(k20, "UName", ".[All]");
        element(out, k20, "Caption", "All");
        named(k20, "LName", ".[(All)]");
        element(out, k20, "LNum", "0");
        out += k20;
        if (hierarchy.many_levels)
            out += "<DisplayInfo>66536</DisplayInfo>";
        element(out, k20, "HIERARCHY_UNIQUE_NAME", h);
        out += k16;
        out += "</Member>";
        out += k16;
        return;
    }
    if (calculated_members_ && is_calculated_member_key(keys.front())) {
        // An Excel calculated member, placed under the All member.
        open(k16);
        out += k20;
        out += "<UName>";
        out += h;
        out += ".[";
        name_key(keys.front());
        out += "]</UName>";
        out += k20;
        out += "<Caption>";
        key(keys.front());
        out += "</Caption>";
        named(k20, "LName", ".[(All)]");
        element(out, k20, "LNum", "1");
        named(k20, "PARENT_UNIQUE_NAME", ".[All]");
        element(out, k20, "HIERARCHY_UNIQUE_NAME", h);
        out += k16;
        out += "</Member>";
        out += k16;
        return;
    }
    if (!hierarchy.many_levels) {
        open(k20);
        out += k24;
        out += "<UName>";
        out += h;
        out += ".&amp;[";
        name_key(keys.front());
        out += "]</UName>";
        out += k24;
        out += "<Caption>";
        key(keys.front());
        out += "</Caption>";
        out += k24;
        out += "<LName>";
        out += h;
        out += ".[";
        escaped(out, hierarchy.name);
        out += "]</LName>";
        element(out, k24, "LNum", "1");
        named(k24, "PARENT_UNIQUE_NAME", ".[All]");
        element(out, k24, "HIERARCHY_UNIQUE_NAME", h);
        out += k20;
        out += "</Member>";
        out += k20;
        return;
    }

    // A member of a hierarchy of several levels: the first level named in front, then one key part per level.
    const size_t n = keys.size();
    const size_t known = std::min(n, names.level_names.size());
    auto key_parts = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            out += ".&amp;[";
            name_key(keys[i]);
            out += ']';
        }
    };
    open(k20);
    out += k24;
    out += "<UName>";
    out += h;
    out += names.first_level;
    key_parts(n);
    out += "</UName>";
    out += k24;
    out += "<Caption>";
    key(keys.back());
    out += "</Caption>";
    out += k24;
    out += "<LName>";
    if (known)
        out += names.level_names[known - 1];
    else
        out += h + ".[]";
    out += "</LName>";
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    element(out, k24, "LNum", std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
    const std::string_view own_level = known ? std::string_view(hierarchy.hierarchy_levels[known - 1]) : "";
    element(out, k24, "DisplayInfo", drilled(own_level, keys) ? "66536" : "132072");
    out += k24;
    out += "<PARENT_UNIQUE_NAME>";
    out += h;
    if (n == 1) {
        out += ".[All]";
    } else {
        out += names.first_level;
        key_parts(n - 1);
    }
    out += "</PARENT_UNIQUE_NAME>";
    element(out, k24, "HIERARCHY_UNIQUE_NAME", h);
    out += k20;
    out += "</Member>";
    out += k20;
}

HierarchyNames::HierarchyNames(const CubeHierarchy& hierarchy_)
    : hierarchy(&hierarchy_) {
    hierarchy_name(unique_name, hierarchy_.name);
    first_level = ".[";
    if (!hierarchy_.hierarchy_levels.empty())
        escaped(first_level, hierarchy_.hierarchy_levels.front());
    first_level += ']';
    for (const auto& level : hierarchy_.hierarchy_levels) {
        std::string name = unique_name + ".[";
        escaped(name, level);
        name += ']';
        level_names.push_back(std::move(name));
    }
}

} // namespace qv::render
