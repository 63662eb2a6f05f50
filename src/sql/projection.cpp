// The items of the statement spread over the source queries that carry them, the collapse check, and the
// outer select list of the final query with the calculated fields.
#include "common/errors.h"
#include "common/log.h"
#include "common/regex.h"
#include "common/text.h"
#include "sql/assembly.h"
#include "sql/dialect.h"
#include "sql/sql_text.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace qv::assembly {

namespace {

//! The column name of a select item: the text after its last " as ".
std::string column_of(std::string_view item) {
    const std::size_t at = item.rfind(" as ");
    return std::string(at == std::string_view::npos ? item : item.substr(at + 4));
}

//! A text being rewritten by successive replacements, where no replacement reads into the text an earlier
//! one put in: a measure named "F", "0" or "_" never matches inside the column name "F000_X" that replaced
//! another measure.
class Substitution {
public:
    using Span = std::pair<std::size_t, std::size_t>; //!< [start, end) in the current text
    //! The next match in a text at or after a byte offset, or none.
    using Find = std::function<std::optional<Span>(const std::string&, std::size_t)>;

    explicit Substitution(std::string text) : text_(std::move(text)) {}

    //! The matches of `find`, left to right, that touch no replacement made before.
    std::vector<Span> matches(const Find& find) const {
        std::vector<Span> hits;
        for (std::size_t from = 0; from <= text_.size();) {
            const auto m = find(text_, from);
            if (!m) break;
            if (m->second == m->first || overlaps_inserted(*m)) {
                from = m->first + 1;
                continue;
            }
            hits.push_back(*m);
            from = m->second;
        }
        return hits;
    }
    //! Replaces `hits` (from `matches`) by `with`.
    void replace(const std::vector<Span>& hits, std::string_view with) {
        for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
            const auto [start, end] = *it;
            text_.replace(start, end - start, with);
            for (Span& span : inserted_)
                if (span.first >= end) {
                    span.first = span.first - (end - start) + with.size();
                    span.second = span.second - (end - start) + with.size();
                }
            inserted_.emplace_back(start, start + with.size());
        }
    }
    const std::string& text() const { return text_; }

private:
    bool overlaps_inserted(const Span& m) const {
        for (const auto& [a, b] : inserted_)
            if (m.first < b && a < m.second) return true;
        return false;
    }
    std::string text_;
    std::vector<Span> inserted_;
};

//! Bytes of words: ASCII letters, digits, "_" and every byte of a character outside ASCII.
bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

//! The whole word around [start, end) of `text`.
std::string_view word_around(std::string_view text, std::size_t start, std::size_t end) {
    while (start > 0 && word_byte(text[start - 1])) --start;
    while (end < text.size() && word_byte(text[end])) ++end;
    return text.substr(start, end - start);
}

//! The quoted parts ('...' and "...") of an expression that upper-casing changes.
std::vector<std::string> changed_literals(std::string_view sql) {
    static const Regex quoted(R"('(?:[^']|'')*'|"[^"]*")");
    std::vector<std::string> out;
    for (const RegexMatch& m : quoted.find_all(sql))
        if (to_upper(m.group(0)) != m.group(0)) out.emplace_back(m.group(0));
    return out;
}

} // namespace

std::string Assembly::calculated_field_sql(const std::string& key) {
    const std::string& raw_sql = hierarchy_level(key).level_sql;
    static const std::vector<std::string> no_measures;
    const CubeLevel& field = level(key);
    const auto& measures = field.calculated_field_measures ? *field.calculated_field_measures : no_measures;

    if (raw_sql.find("{{") != std::string::npos || raw_sql.find("{%") != std::string::npos) {
        std::string rendered;
        try {
            rendered = render(raw_sql, nullptr);
        } catch (const std::exception& e) {
            throw OlapError("Jinja template error for calculated field '" + key + "': " + e.what());
        }
        // Measure names as whole words, in any letter case.
        Substitution sub(std::move(rendered));
        for (const std::string& m : measures) {
            const Regex name("(?<!\\w)" + Regex::escape(hierarchy_level(m).level_name) + "(?!\\w)",
                             RegexFlags{.caseless = true});
            const auto hits = sub.matches([&](const std::string& text, std::size_t from) {
                const auto found = name.search(text, from);
                return found ? std::optional<Substitution::Span>({found->start(), found->end()}) : std::nullopt;
            });
            sub.replace(hits, strip(column_of(parts.sql_text_select.at(m))));
        }
        return sub.text();
    }

    // Without template markers the whole expression is upper-cased and the measure names replaced as plain
    // text, also inside longer words. Cube scripts rely on that, so it stays; the log shows the author where
    // it changed a quoted text or a longer word.
    Substitution sub(to_upper(raw_sql));
    std::vector<std::string> notes;
    for (const std::string& literal : changed_literals(raw_sql))
        notes.push_back(fmt::format("the quoted text {} became {}", literal, to_upper(literal)));
    for (const std::string& m : measures) {
        const std::string& name = hierarchy_level(m).level_name;
        if (name.empty()) continue;
        const auto hits = sub.matches([&](const std::string& text, std::size_t from) {
            const std::size_t at = text.find(name, from);
            return at == std::string::npos ? std::nullopt : std::optional<Substitution::Span>({at, at + name.size()});
        });
        for (const auto& [start, end] : hits) {
            const std::string_view word = word_around(sub.text(), start, end);
            if (word.size() != name.size())
                notes.push_back(fmt::format("the measure name {} was replaced inside the word {}", name, word));
        }
        sub.replace(hits, column_of(parts.sql_text_select.at(m)));
    }
    if (!notes.empty())
        logger().warn("Cube {}, calculated field '{}': written without template markers, its expression is "
                      "upper-cased and its measure names are replaced as plain text; here {}. Writing it as a "
                      "template ({{{{ }}}} or {{% %}}) keeps the letter case and replaces whole words only.",
                      log_escape(request.cube_name), log_escape(key), log_escape(join(notes, "; ")));
    return sub.text();
}

std::optional<std::string> Assembly::project() {
    const OrderedMap<std::string>& select = parts.sql_text_select;

    sql_dict.clear();
    for (const SourceQuery& q : sql_querys) {
        SourceParts& p = sql_dict.emplace_back();
        p.table_name = q.table_name;
    }
    for (const auto& [key, item] : select) {
        if (key == kChildren) continue;
        const CubeLevel& l = level(key);
        if (l.object_type != ObjectType::Measure) continue;
        for (std::size_t i = 0; i < sql_querys.size(); ++i)
            if (sql_querys[i].covers(l.source_number)) sql_dict[i].there_measure = true;
    }
    auto covered_by_measure_query = [&](const std::string& key) {
        const std::optional<int> source = level(key).source_number;
        for (std::size_t i = 0; i < sql_querys.size(); ++i)
            if (sql_dict[i].there_measure && sql_querys[i].covers(source)) return true;
        return false;
    };
    items_wo_measure.clear();
    for (const OrderedMap<std::string>* map : {&select, &std::as_const(parts.sql_text_where)})
        for (const auto& [key, item] : *map)
            if (key == kChildren || !covered_by_measure_query(key)) items_wo_measure.insert(key);
    //! Whether source query `i` carries the item `key`.
    auto carries = [&](std::size_t i, const std::string& key) {
        return sql_querys[i].covers(level(key).source_number) &&
               (sql_dict[i].there_measure || items_wo_measure.contains(key));
    };

    // A level whose expression depends on a collapsed level needs that level's source beside its own.
    for (const auto& [child_item, parent_source] : parts.collaps_dependencies) {
        const std::optional<int> child_source = level(child_item).source_number;
        for (std::size_t i = 0; i < sql_querys.size(); ++i) {
            const bool emits = sql_querys[i].covers(child_source) &&
                               (sql_dict[i].there_measure || items_wo_measure.contains(child_item));
            if (emits && !sql_querys[i].covers(parent_source))
                return "collaps_not_support|" + hierarchy_level(child_item).level_name;
        }
    }

    check_access_filters();

    // The outer select list.
    outer_proj.clear();
    std::vector<std::string> items;
    std::optional<std::size_t> children_at;
    for (const auto& [key, item] : select) {
        if (key == kChildren) {
            children_at = items.size();
            items.push_back(item);
            continue;
        }
        const CubeHierarchy& h = hierarchy(key);
        const HierarchyLevel& hl = hierarchy_level(key);
        std::string ref;
        std::vector<std::string> proj_sources;
        if (h.source_number)
            for (std::size_t i = 0; i < sql_querys.size(); ++i) {
                if (!sql_querys[i].covers(h.source_number) ||
                    !(sql_dict[i].there_measure || items_wo_measure.contains(key)))
                    continue;
                sql_dict[i].sql_text_select.set(key, item);
                const std::string& a = alias(sql_querys[i].lead);
                const std::string piece =
                    a + "." + (h.object_type == ObjectType::Measure ? column_of(item) : hl.level_name);
                proj_sources.push_back(a);
                ref = ref.empty() ? piece : request.dialect.if_null(ref, piece);
            }
        std::optional<std::string> source;
        if (proj_sources.size() == 1) source = proj_sources.front();
        std::string column;
        switch (h.object_type) {
        case ObjectType::Measure:
            if (contains(measures_for_calculated_field, key)) continue; // feeds calculated fields only
            column = column_of(item);
            break;
        case ObjectType::CalculatedField:
            ref = calculated_field_sql(key);
            column = column_of(item);
            source.reset();
            break;
        case ObjectType::Dimension: column = hl.level_name; break;
        }
        items.push_back("   " + ref + " as " + column);
        outer_proj.push_back({key, column, ref, source});
    }
    // Excel's member search reads min_on; with several grouped queries it is the first that is not null.
    if (children_at) {
        std::string min_on;
        std::size_t joined = 0;
        for (std::size_t i = 0; i < sql_querys.size(); ++i) {
            if (sql_dict[i].sql_text_select.empty()) continue;
            const std::string piece = alias(sql_querys[i].lead) + ".min_on";
            min_on = joined++ ? request.dialect.if_null(min_on, piece) : piece;
        }
        if (joined > 1) items[*children_at] = "   " + min_on + " as " + std::string(kChildren);
    }

    Value& sql = context["sql"];
    for (const OuterColumn& c : outer_proj) {
        const CubeLevel& l = level(c.key);
        Value entry = {{"column", c.column},
                       {"ref", c.ref},
                       {"expr", c.ref + " as " + c.column},
                       {"source", c.source ? Value(*c.source) : Value()}};
        sql[l.object_type == ObjectType::Dimension ? "dimensions" : "measures"][l.level_name] = std::move(entry);
    }

    sql_text.clear();
    if (!items.empty()) sql_text = "SELECT \n" + _reindent(join(items, ", \n"), 1) + "\nFROM\n";

    for (const auto& [key, condition] : parts.sql_text_where) {
        if (key == kChildren) continue;
        for (std::size_t i = 0; i < sql_querys.size(); ++i)
            if (carries(i, key) && sql_querys[i].sql_query_text.find(condition) == std::string::npos)
                sql_dict[i].sql_text_where.set(key, condition);
    }
    for (const auto& [key, group] : parts.sql_text_group) {
        if (key == kChildren) continue;
        for (std::size_t i = 0; i < sql_querys.size(); ++i)
            if (carries(i, key)) sql_dict[i].sql_text_group.set(key, group);
    }
    return std::nullopt;
}

void Assembly::check_access_filters() const {
    // Every grouped query that aggregates measures must be restricted by each of the user's access
    // filters. One that cannot reach the filtered level would aggregate rows the user may not see.
    for (const AccessFilter& f : cube.access_filters()) {
        const CubeLevel* l = cube.level(f.level_key);
        const std::optional<int> source = l ? l->source_number : std::nullopt;
        const bool applied = parts.sql_text_where.contains(f.level_key);
        for (std::size_t i = 0; i < sql_querys.size(); ++i) {
            if (!sql_dict[i].there_measure || (applied && sql_querys[i].covers(source))) continue;
            throw OlapError(fmt::format(
                "This query cannot be answered for your role: the measures of '{}' cannot be restricted by "
                "your access filter on '{}', because no join of the cube leads from that source to it.",
                sql_querys[i].table_name, l ? l->level_name : f.level_key));
        }
    }
}

} // namespace qv::assembly
