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
    std::vector<std::string> select; //!< the selected level expressions of the source
    std::string where;               //!< its conditions, joined by " AND "
};

//! The items of `items` whose text is not among the texts of `taken` (blanks around them aside): a
//! DISTINCT subquery selects each column once, so that the join can name it.
std::vector<std::string> not_among(const std::vector<std::string>& items, const std::vector<std::string>& taken) {
    std::vector<std::string> out;
    for (const std::string& item : items) {
        bool found = false;
        for (const std::string& t : taken) found = found || strip(t) == strip(item);
        if (!found) out.push_back(item);
    }
    return out;
}

//! The text between the first and the second "=" of a join (to the end when it has one): the right-hand
//! side of a join written "ON x = y".
std::string_view after_first_equals(std::string_view text) {
    const std::size_t first = text.find('=');
    if (first == std::string_view::npos)
        throw std::runtime_error(fmt::format("The join \"{}\" has no '=' condition and cannot be rewritten", text));
    const std::size_t second = text.find('=', first + 1);
    return text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

//! How a join and the levels name a joined table: as the cube script writes it (its alias, else its table
//! name, possibly qualified) and, for a qualified name, by its last part, the name the engines expose.
struct TableName {
    std::string written, exposed;

    //! The distinct references "name.column" to the table in `text`, in order of first appearance.
    std::vector<std::string> columns(std::string_view text) const {
        std::vector<std::string> out = _get_alias_columns(text, written);
        if (exposed == written) return out;
        // The last part alone: "zones.x", but not the tail of "db.zones.x".
        const Regex reference("(?<![\\w.])" + Regex::escape(exposed) + "\\.\\w+");
        for (const RegexMatch& m : reference.find_all(text))
            if (!contains(out, m.group(0))) out.emplace_back(m.group(0));
        return out;
    }
    bool mentioned_in(std::string_view text) const { return !written.empty() && !columns(text).empty(); }
};

//! The operands of the ON condition that belong to the joined table: of each comparison the right
//! operand when it names the table, else the left one when it does.
std::vector<std::pair<std::string_view, std::size_t>> joined_operands(const std::vector<JoinComparison>& cmps,
                                                                      const TableName& table) {
    std::vector<std::pair<std::string_view, std::size_t>> out;
    for (const JoinComparison& c : cmps) {
        if (table.mentioned_in(c.right)) out.emplace_back(c.right, c.right_at);
        else if (table.mentioned_in(c.left)) out.emplace_back(c.left, c.left_at);
    }
    return out;
}

//! True when the join is the plain form "... ON x = <column of the joined table>": one comparison, by
//! "=", whose right side names the table (or nothing names it). Such a join is cut at its "=" as written.
bool plain_equality(const std::vector<JoinComparison>& cmps, const TableName& table) {
    if (cmps.size() != 1 || cmps[0].op != "=") return cmps.empty();
    return table.mentioned_in(cmps[0].right) || !table.mentioned_in(cmps[0].left);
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
            p.select.push_back(hierarchy_level(key).level_sql);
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
            // A table written without an alias, qualified ("db.bridge"), is known by its last part.
            const TableName table{j.table_name, derived_table_alias(j.table_name)};

            std::vector<std::string> fk;
            for (std::size_t k = 0; k < j.joins.size(); ++k) {
                const CubeJoin& nj = j.joins[k];
                if (nj.type != JoinType::Regular || !contains(sources_used, nj.target)) continue;
                for (const std::string& ref : table.columns(join_text(j.number, k)))
                    if (!contains(fk, ref)) fk.push_back(ref);
            }
            if (lp.select.empty() && lp.where.empty() && fk.empty()) continue;

            const auto cmps = join_comparisons(text);
            std::string keys;
            if (plain_equality(cmps, table)) {
                keys = after_first_equals(text);
            } else {
                std::vector<std::string> refs;
                for (const auto& [operand, at] : joined_operands(cmps, table))
                    for (const std::string& ref : table.columns(operand))
                        if (!contains(refs, ref)) refs.push_back(ref);
                keys = refs.empty() ? std::string(after_first_equals(text)) : " " + join(refs, ", ");
            }

            std::vector<std::string> taken = split(keys, ",");
            const std::vector<std::string> selected = not_among(lp.select, taken);
            taken.insert(taken.end(), selected.begin(), selected.end());
            const std::vector<std::string> foreign = not_among(fk, taken);
            std::string sub = "(SELECT DISTINCT \n" + keys;
            if (!selected.empty()) sub += ", " + join(selected, ", \n");
            if (!foreign.empty()) sub += ", " + join(foreign, ", ");
            sub += "\nFROM " + j.table + "\n";
            for (std::size_t p = 0; p < j.parts.size(); ++p) sub += (p ? "\nLEFT JOIN " : "LEFT JOIN ") + j.parts[p];
            sub += "\n";
            if (!lp.where.empty()) sub += "\nWHERE" + lp.where;
            sub += ") as " + table.exposed;

            std::string rewritten = text;
            if (table.exposed != table.written) {
                rewritten = requalify(rewritten, table.written, table.exposed);
                for (std::string& nj_text : join_texts[static_cast<std::size_t>(j.number) - 1])
                    nj_text = requalify(nj_text, table.written, table.exposed);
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
            const TableName table{table_short, table_short};
            const auto cmps = join_comparisons(text);
            const bool plain = plain_equality(cmps, table);
            if (plain) {
                const std::string_view c = after_first_equals(text);
                columns.push_back({c, std::string_view::npos, constantly_column_name(c, table_short)});
            } else {
                for (const auto& [operand, at] : joined_operands(cmps, table))
                    columns.push_back({operand, at, constantly_column_name(strip(operand), table_short)});
                if (columns.empty()) {
                    const std::string_view c = after_first_equals(text);
                    columns.push_back({c, std::string_view::npos, constantly_column_name(c, table_short)});
                }
            }

            std::string selected, grouped;
            std::vector<std::string_view> seen;
            for (const Column& c : columns) {
                if (contains(seen, strip(c.text))) continue; // one column for an operand written twice
                seen.push_back(strip(c.text));
                if (!selected.empty()) selected += ", ";
                selected += std::string(c.at == std::string_view::npos ? c.text : strip(c.text)) + " as " + c.name;
                if (!grouped.empty()) grouped += ", ";
                grouped += strip(c.text);
            }
            std::vector<std::string> taken;
            for (const std::string_view c : seen) taken.emplace_back(c);
            const std::string levels = join(not_among(lp.select, taken), ", \n");
            std::string sub = "(SELECT DISTINCT \n" + selected;
            if (!levels.empty()) sub += ", " + levels;
            sub += "\nFROM " + source_table;
            if (!lp.where.empty()) sub += "\nWHERE " + lp.where;
            // The join columns are grouped too: every selected column is grouped or aggregated.
            if (!levels.empty()) sub += "\nGROUP BY " + grouped + ", " + levels;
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
