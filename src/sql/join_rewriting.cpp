// Many-to-many and constantly joins: when the statement asks something of the joined source, the join
// reaches a SELECT DISTINCT subquery that carries only that (its selected level expressions, its
// conditions, and for many-to-many the columns its own joins need) instead of the whole table. The
// rewritten texts live in the call's join texts; the cube definition is never changed.
#include "common/regex.h"
#include "common/text.h"
#include "sql/assembly.h"
#include "sql/sql_text.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qv::assembly {

namespace {

struct SourceLevelParts {
    std::string select; //!< the selected level expressions of the source, joined by ", \n"
    std::string where;  //!< its conditions, joined by " AND "
};

//! The text between the first and the second "=" of a join (to the end when it has one): the right-hand
//! side of a join written "ON x = y".
std::string_view after_first_equals(std::string_view text) {
    const std::size_t first = text.find('=');
    if (first == std::string_view::npos)
        throw std::runtime_error(fmt::format("The join \"{}\" has no '=' condition and cannot be rewritten", text));
    const std::size_t second = text.find('=', first + 1);
    return text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

bool mentions(std::string_view operand, std::string_view alias) {
    return !alias.empty() && !_get_alias_columns(operand, alias).empty();
}

//! The operands of the ON condition that belong to the joined table (known by `alias`): of each
//! comparison the right operand when it names the table, else the left one when it does.
std::vector<std::pair<std::string_view, std::size_t>> joined_operands(const std::vector<JoinComparison>& cmps,
                                                                      std::string_view alias) {
    std::vector<std::pair<std::string_view, std::size_t>> out;
    for (const JoinComparison& c : cmps) {
        if (mentions(c.right, alias)) out.emplace_back(c.right, c.right_at);
        else if (mentions(c.left, alias)) out.emplace_back(c.left, c.left_at);
    }
    return out;
}

//! True when the join is the plain form "... ON x = <column of the joined table>": one comparison, by
//! "=", whose right side names the table (or nothing names it). Such a join is cut at its "=" as written.
bool plain_equality(const std::vector<JoinComparison>& cmps, std::string_view alias) {
    if (cmps.size() != 1 || cmps[0].op != "=") return cmps.empty();
    return mentions(cmps[0].right, alias) || !mentions(cmps[0].left, alias);
}

std::string replace_first(std::string_view text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at)) + std::string(to) + std::string(text.substr(at + from.size()));
}

//! References "<qualified>.<column>" turned into "<exposed>.<column>".
std::string requalify(std::string_view text, std::string_view qualified, std::string_view exposed) {
    const Regex reference("(?<!\\w)" + Regex::escape(qualified) + "\\.");
    return reference.replace(text, [&](const RegexMatch&) { return std::string(exposed) + "."; });
}

//! `join_column_new`: the name under which a constantly subquery selects a join column.
std::string constantly_column_name(std::string_view column, std::string_view table_short) {
    std::string name = replace_all(replace_all(column, "(", "_"), ")", "");
    if (!table_short.empty()) name = replace_all(name, std::string(table_short) + ".", "");
    return std::string(lstrip(name));
}

} // namespace

void Assembly::rewrite_joins() {
    auto level_parts = [this](int source) {
        SourceLevelParts p;
        for (const auto& [key, item] : parts.sql_text_select) {
            if (key == kChildren || level(key).source_number != source) continue;
            if (!p.select.empty()) p.select += ", \n";
            p.select += hierarchy_level(key).level_sql;
        }
        for (const auto& [key, condition] : parts.sql_text_where) {
            if (key == kChildren || level(key).source_number != source) continue;
            if (!p.where.empty()) p.where += " AND ";
            p.where += condition;
        }
        return p;
    };

    // Many-to-many: the joined source as the DISTINCT rows of its join keys, levels and foreign keys.
    for (const CubeSource& s : cube.sources()) {
        for (std::size_t i = 0; i < s.joins.size(); ++i) {
            const CubeJoin& cj = s.joins[i];
            std::string& text = join_texts[static_cast<std::size_t>(s.number) - 1][i];
            if (cj.type != JoinType::ManyToMany || text.find("SELECT DISTINCT") != std::string::npos) continue;
            const CubeSource& j = *cube.source(cj.target);
            const SourceLevelParts lp = level_parts(j.number);
            const std::string& m2m_alias = j.table_name;
            // A table written without an alias, qualified ("db.bridge"), is known by its last part.
            const std::string exposed = derived_table_alias(m2m_alias);

            std::vector<std::string> fk;
            for (std::size_t k = 0; k < j.joins.size(); ++k) {
                const CubeJoin& nj = j.joins[k];
                if (nj.type != JoinType::Regular || !contains(sources_used, nj.target)) continue;
                const std::string& nj_text = join_text(j.number, k);
                for (const std::string_view alias : {std::string_view(m2m_alias), std::string_view(exposed)}) {
                    for (const std::string& ref : _get_alias_columns(nj_text, alias))
                        if (!contains(fk, ref)) fk.push_back(ref);
                    if (exposed == m2m_alias) break;
                }
            }
            if (lp.select.empty() && lp.where.empty() && fk.empty()) continue;

            const auto cmps = join_comparisons(text);
            std::string keys;
            if (plain_equality(cmps, m2m_alias) && plain_equality(cmps, exposed)) {
                keys = after_first_equals(text);
            } else {
                std::vector<std::string> refs;
                for (const std::string_view alias : {std::string_view(m2m_alias), std::string_view(exposed)})
                    for (const auto& [operand, at] : joined_operands(cmps, alias))
                        for (const std::string& ref : _get_alias_columns(operand, alias))
                            if (!contains(refs, ref)) refs.push_back(ref);
                keys = refs.empty() ? std::string(after_first_equals(text)) : " " + join(refs, ", ");
            }

            std::string sub = "(SELECT DISTINCT \n" + keys;
            if (!lp.select.empty()) sub += ", " + lp.select;
            if (!fk.empty()) sub += ", " + join(fk, ", ");
            sub += "\nFROM " + j.table + "\n";
            for (std::size_t p = 0; p < j.parts.size(); ++p) sub += (p ? "\nLEFT JOIN " : "LEFT JOIN ") + j.parts[p];
            sub += "\n";
            if (!lp.where.empty()) sub += "\nWHERE" + lp.where;
            sub += ") as " + exposed;

            std::string rewritten = text;
            if (exposed != m2m_alias) {
                rewritten = requalify(rewritten, m2m_alias, exposed);
                for (std::string& nj_text : join_texts[static_cast<std::size_t>(j.number) - 1])
                    nj_text = requalify(nj_text, m2m_alias, exposed);
            }
            rewritten = replace_first(rewritten, "LEFT JOIN", "JOIN");
            text = replace_all(rewritten, j.table, sub);
        }
    }

    // Constantly: the joined source as the DISTINCT rows of its join columns and selected levels.
    for (const CubeSource& s : cube.sources()) {
        for (std::size_t i = 0; i < s.joins.size(); ++i) {
            const CubeJoin& cj = s.joins[i];
            std::string& text = join_texts[static_cast<std::size_t>(s.number) - 1][i];
            if (cj.type != JoinType::Constantly || text.find("SELECT DISTINCT") != std::string::npos) continue;
            const CubeSource& j = *cube.source(cj.target);
            const SourceLevelParts lp = level_parts(j.number);
            if (lp.select.empty() && lp.where.empty()) continue;
            const std::string& source_table = j.table;
            const std::size_t blank = source_table.find(' ');
            if (blank == std::string::npos)
                throw std::runtime_error(fmt::format(
                    "The constantly joined table \"{}\" has no alias; the join cannot be rewritten", source_table));
            const std::size_t blank2 = source_table.find(' ', blank + 1);
            const std::string table_short =
                source_table.substr(blank + 1, blank2 == std::string::npos ? std::string::npos : blank2 - blank - 1);

            // Each join column of the joined table with the name the subquery gives it, and where it stands.
            struct Column {
                std::string_view text;
                std::size_t at;
                std::string name;
            };
            std::vector<Column> columns;
            const auto cmps = join_comparisons(text);
            const bool plain = plain_equality(cmps, table_short);
            if (plain) {
                const std::string_view c = after_first_equals(text);
                columns.push_back({c, std::string_view::npos, constantly_column_name(c, table_short)});
            } else {
                for (const auto& [operand, at] : joined_operands(cmps, table_short))
                    columns.push_back({operand, at, constantly_column_name(operand, table_short)});
                if (columns.empty()) {
                    const std::string_view c = after_first_equals(text);
                    columns.push_back({c, std::string_view::npos, constantly_column_name(c, table_short)});
                }
            }

            std::string selected, grouped;
            for (const Column& c : columns) {
                if (!selected.empty()) selected += ", ";
                selected += std::string(c.text) + " as " + c.name;
                if (!grouped.empty()) grouped += ", ";
                grouped += strip(c.text);
            }
            std::string sub = "(SELECT DISTINCT \n" + selected;
            if (!lp.select.empty()) sub += ", " + lp.select;
            sub += "\nFROM " + source_table;
            if (!lp.where.empty()) sub += "\nWHERE " + lp.where;
            // The join columns are grouped too: every selected column is grouped or aggregated.
            if (!lp.select.empty()) sub += "\nGROUP BY " + grouped + ", " + lp.select;
            sub += ") as " + table_short;

            std::string rewritten;
            if (plain || columns.front().at == std::string_view::npos) {
                rewritten = replace_all(text, source_table, sub);
                const Column& c = columns.front();
                rewritten = replace_all(rewritten, "=" + std::string(c.text), "= " + table_short + "." + c.name);
            } else {
                // Operands replaced from the right, so that the offsets of the others stay.
                rewritten = text;
                for (auto it = columns.rbegin(); it != columns.rend(); ++it) {
                    const std::string_view lead = it->text.substr(0, it->text.size() - lstrip(it->text).size());
                    const std::string_view trail = it->text.substr(rstrip(it->text).size());
                    rewritten.replace(it->at, it->text.size(),
                                      std::string(lead) + table_short + "." + it->name + std::string(trail));
                }
                rewritten = replace_all(rewritten, source_table, sub);
            }
            text = replace_all(rewritten, "LEFT JOIN", "JOIN");
        }
    }
}

} // namespace qv::assembly
