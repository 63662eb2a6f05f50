/*
 * Turns one member unique name into the XML text of a single row, or into nothing when the name
 * can match no member. A name passes two gates: its dimension part is checked first, then
 * get_member_info resolves it against the cube definition and the result must be the All member or
 * carry a key. The elements are then appended in a fixed order to a text builder, with one branch
 * for the All member and one for keyed members.
 */
#include "mdx/member_rowset.h"

#include "common/text.h"
#include "common/xml_escape.h"
#include "mdx/member_names.h"

#include <fmt/format.h>

namespace qv::mdx {

namespace {

class RowText {
public:
    // Writes `value` as it comes, so callers escape names first; padding an empty string to width
    // 28 makes the indent.
    void add(std::string_view element, std::string_view value) {
        fmt::format_to(std::back_inserter(text_), "\n{:28}<{}>{}</{}>", "", element, value, element);
    }
    void add(std::string_view element, long value) { add(element, std::to_string(value)); }
    std::string finish() && { return std::move(text_) + "\n" + std::string(28, ' '); }

private:
    std::string text_;
};

// Whether the name's dimension part is [dimension], the one dimension whose members a name can give. A name
// with no dimension part is left to get_member_info, which refuses it.
bool in_the_dimension(std::string_view member_unique_name) {
    // A key may itself hold ",[", but a cut there does no harm: only the piece before the first
    // "]." is compared.
    const std::string_view name = member_unique_name.substr(0, member_unique_name.find(",["));
    const auto pieces = split(name, "].");
    return pieces.size() < 2 || strip_chars(pieces[0], "[]") == "dimension";
}

} // namespace

std::optional<std::string> member_rowset_row(const Value& cube_definition, std::string_view catalog,
                                             std::string_view cube_name,
                                             std::string_view member_unique_name) {
    // Must come before get_member_info, which would look up "Amount" of [Measures].[Amount] as a
    // hierarchy and throw if there is none.
    if (!in_the_dimension(member_unique_name)) return std::nullopt;
    const MemberInfo info = get_member_info(cube_definition, member_unique_name);
    // The All member has an empty tuple too, so its flag is tested first.
    if (!info.all_member && info.member_tuple.empty()) return std::nullopt; // a hierarchy or level
    const std::string h = escaping_xml(info.hierarchy_name);
    const std::string hierarchy_unique_name = "[dimension].[" + h + "]";
    RowText row;
    row.add("CATALOG_NAME", escaping_xml(catalog));
    row.add("CUBE_NAME", escaping_xml(cube_name));
    row.add("DIMENSION_UNIQUE_NAME", "[dimension]");
    row.add("HIERARCHY_UNIQUE_NAME", hierarchy_unique_name);
    if (info.all_member) {
        row.add("LEVEL_UNIQUE_NAME", hierarchy_unique_name + ".[(All)]");
        row.add("LEVEL_NUMBER", 0);
        row.add("MEMBER_ORDINAL", 0);
        row.add("MEMBER_NAME", "All");
        row.add("MEMBER_UNIQUE_NAME", escaping_xml(member_unique_name));
        row.add("MEMBER_TYPE", 2);
        row.add("MEMBER_CAPTION", "All");
        row.add("CHILDREN_CARDINALITY", 17);
        row.add("PARENT_COUNT", 0);
        row.add("MEMBER_KEY", 0);
    } else {
        const Value& many_levels = get_or_none(
            get_or_none(get_or_none(cube_definition, "cube_objects"), info.hierarchy_name), "many_levels");
        const bool many = truthy(many_levels);
        const std::string m = escaping_xml(info.member_name);
        row.add("LEVEL_UNIQUE_NAME", escaping_xml(info.level_unique_name));
        // With two keys, as in [dimension].[Calendar].[Year].&[2024].&[5], the level number and
        // parent count are 2, the parent level is 1 and the parent's name ends at .&[2024].
        row.add("LEVEL_NUMBER", info.level_number);
        row.add("MEMBER_ORDINAL", many ? 1 : 0);
        row.add("MEMBER_NAME", m);
        row.add("MEMBER_UNIQUE_NAME", escaping_xml(member_unique_name));
        row.add("MEMBER_TYPE", 1);
        row.add("MEMBER_CAPTION", m);
        row.add("CHILDREN_CARDINALITY", many ? 2 : 0);
        row.add("PARENT_LEVEL", info.parent_level.value_or(0));
        row.add("PARENT_UNIQUE_NAME", escaping_xml(info.parent_unique_name.value_or("")));
        row.add("PARENT_COUNT", info.parent_count);
        row.add("MEMBER_KEY", m);
    }
    row.add("IS_PLACEHOLDERMEMBER", "false");
    row.add("IS_DATAMEMBER", "false");
    return std::move(row).finish();
}

} // namespace qv::mdx
