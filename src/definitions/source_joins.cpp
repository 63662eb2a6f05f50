/*
 * Turns the LEFT JOINs written in each source block into links between sources. Each join is cut
 * out of its block, typed by its relationship annotation, and then either kept with its own source
 * as a part or tested against the table text of the other sources. A link is filed twice, by
 * source number in `joins` and by table alias in `tables_joins`, so the two must be changed
 * together. The sources have to be filled in beforehand, in block order.
 */
#include "definitions/source_joins.h"

#include "common/text.h"
#include "definitions/script_text.h"
#include "definitions/whole_words.h"

#include <utility>

namespace qv {

std::string join_type(std::string_view piece) {
    static constexpr std::string_view kAnnotation = "--RELATIONSHIP";
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"MANY-TO-MANY", "many-to-many"},
        {"ONE-TABLE", "one-table"},
        {"CONSTANTLY", "constantly"},
        {"PART-SOURCE", "part-source"},
    };
    // The annotation's value is read from the upper-cased text itself (no cutting of the original here).
    const std::string upper = to_upper(piece);
    const size_t at = upper.find(kAnnotation);
    if (at == script_text::npos) return "regular";
    const std::string_view value = script_text::before(std::string_view(upper).substr(at + kAnnotation.size()), kAnnotation);
    // The first marker in the order of kTypes wins, wherever it stands in the value; an unknown or
    // missing one means "regular".
    for (const auto& [marker, type] : kTypes)
        if (value.find(marker) != script_text::npos) return std::string(type);
    return "regular";
}

namespace {

// The character that ends just before byte `at` of `s` (a byte that starts none counts as no word character).
char32_t char_before(std::string_view s, size_t at) {
    // `at` must be above 0, or this wraps around; names_table tests for the start of the text
    // first. The loop then steps back over continuation bytes, taking in four bytes at most.
    size_t begin = at - 1;
    while (begin > 0 && at - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    const std::u32string c = utf8_decode(s.substr(begin, at - begin));
    return c.size() == 1 ? c[0] : U'\uFFFD';
}

char32_t char_at(std::string_view s, size_t at) {
    size_t len = 1;
    while (at + len < s.size() && len < 4 && (static_cast<unsigned char>(s[at + len]) & 0xC0) == 0x80) ++len;
    const std::u32string c = utf8_decode(s.substr(at, len));
    return c.empty() ? U'\uFFFD' : c[0];
}

} // namespace

// With the table "sales", "dbo.sales s" matches, since "." and the space are no word characters,
// but "sales_old s" does not, because "_" is one.
bool names_table(std::string_view join_text, std::string_view table) {
    if (table.empty()) return false;
    for (size_t at = join_text.find(table); at != std::string_view::npos; at = join_text.find(table, at + 1)) {
        const size_t end = at + table.size();
        if ((at == 0 || !is_word_char(char_before(join_text, at))) &&
            (end == join_text.size() || !is_word_char(char_at(join_text, end))))
            return true;
    }
    return false;
}

void read_source_joins(const std::vector<std::string>& source_blocks, Value& definition) {
    static constexpr std::string_view kJoin = "LEFT JOIN";
    Value& sources = definition["sources"];
    Value& joins = definition["joins"];
    Value& tables_joins = definition["tables_joins"];

    std::vector<std::string> tables;
    for (const auto& [number, source] : sources.items()) tables.push_back(source.at("table").get<std::string>());

    for (size_t n = 1; n <= source_blocks.size(); ++n) {
        const std::string key = num_key(static_cast<long long>(n));
        Value& source = sources.at(key);
        const std::string alias = source.at("table_name").get<std::string>();
        // Set before the early `continue`, so that a source without joins still has its empty
        // entry in both maps.
        joins[key] = Value::object();
        tables_joins[alias] = Value::object();

        const std::string_view block = script_text::before(source_blocks[n - 1], "--olap_jinja");
        const size_t first = block.find(kJoin);
        if (first == script_text::npos) continue;
        // The cut text starts with the marker itself, so pieces[0] is empty and the joins start at
        // 1.
        const auto pieces = script_text::split_at(block.substr(first), kJoin);
        for (size_t p = 1; p < pieces.size(); ++p) {
            // The type is read from the whole piece, because the annotation starts with "--" and
            // the next line cuts it off.
            const std::string type = join_type(pieces[p]);
            const std::string_view text = rstrip(script_text::before(pieces[p], "--"));
            if (type == "part-source") {
                source["parts"].push_back(std::string(text));
                continue;
            }
            const std::string join_text = "LEFT JOIN " + std::string(text);
            // One join may name the tables of several sources and then links this source to each
            // of them.
            for (size_t m = 1; m <= source_blocks.size(); ++m) {
                if (m == n || !names_table(text, tables[m - 1])) continue;
                const std::string other = num_key(static_cast<long long>(m));
                Value info = Value::object();
                info["text"] = join_text;
                info["type"] = type;
                joins[key][other] = info;
                tables_joins[alias][sources.at(other).at("table_name").get<std::string>()] = info;
            }
        }
    }
}

} // namespace qv
