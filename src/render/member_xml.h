#pragma once
// The Member elements of an MDDataSet reply's MembersLookup: one member of the measures or of a dimension
// hierarchy, with its unique name, caption, level and, as its kind needs, display flags and parent. Keys
// stand in unique names with every "]" doubled, as MDX writes bracketed names; captions show them as they are.
//
// Members come with their stored key tuple: the level values as the prepared result holds them, the empty
// text for a rolled-up level and "  empty" for an empty value. The client is shown "All" and the empty text
// in their places.
#include "common/value.h"
#include "definitions/cube_model.h"

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::render {

//! A rolled-up level (the engine's "[All]").
inline constexpr std::string_view kRolledUp = "";
//! An empty or missing level value.
inline constexpr std::string_view kEmptyValue = "  empty";

//! The caption of a stored level value: "All" for a rolled-up level, the empty text for an empty value.
std::string_view displayed_key(std::string_view stored);

//! The names of one hierarchy that its members repeat, escaped once.
struct HierarchyNames {
    explicit HierarchyNames(const CubeHierarchy& hierarchy);

    const CubeHierarchy* hierarchy;
    std::string unique_name;             //!< "[dimension].[H]"
    std::string first_level;             //!< ".[" + first level key + "]"
    std::vector<std::string> level_names; //!< "[dimension].[H].[L]" per level, top first
};

class MemberWriter {
public:
    //! `filter_drilldown` is the statement's map of drilled-down members (level key -> key tuples as the client
    //! names them). `calculated_members`: the statement names Excel calculated members (XL_PT...), so a key
    //! holding "XL_PT" is one of them; otherwise such a key is an ordinary member.
    MemberWriter(const Value& filter_drilldown, bool calculated_members);

    //! Appends the member of the measure `measure_key` ("F" + ordinal + "_" + level key).
    void measure(std::string& out, std::string_view measure_key) const;

    //! Appends the member of `hierarchy` whose stored key tuple, top level first, is `keys` (at least one key).
    //! A tuple whose top level is rolled up is the hierarchy's All member.
    void member(std::string& out, const HierarchyNames& names, std::span<const std::string_view> keys) const;

private:
    bool drilled(std::string_view level_key, std::span<const std::string_view> keys) const;
    static std::string drilled_key(std::string_view level_key, std::span<const std::string_view> displayed);

    bool calculated_members_;
    std::unordered_set<std::string> drilled_;
};

} // namespace qv::render
