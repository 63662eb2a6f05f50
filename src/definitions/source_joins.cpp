#include "definitions/source_joins.h"

#include "common/regex.h"
#include "common/text.h"
#include "definitions/script_text.h"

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
    for (const auto& [marker, type] : kTypes)
        if (value.find(marker) != script_text::npos) return std::string(type);
    return "regular";
}

void read_source_joins(const std::vector<std::string>& source_blocks, Value& definition) {
    static constexpr std::string_view kJoin = "LEFT JOIN";
    Value& sources = definition["sources"];
    Value& joins = definition["joins"];
    Value& tables_joins = definition["tables_joins"];

    // A join reaches a source when it names the source's table text with no word character either side.
    std::vector<Regex> reaches;
    for (const auto& [number, source] : sources.items())
        reaches.emplace_back("(?<!\\w)" + Regex::escape(source.at("table").get<std::string>()) + "(?!\\w)");

    for (size_t n = 1; n <= source_blocks.size(); ++n) {
        const std::string key = num_key(static_cast<long long>(n));
        Value& source = sources.at(key);
        const std::string alias = source.at("table_name").get<std::string>();
        joins[key] = Value::object();
        tables_joins[alias] = Value::object();

        const std::string_view block = script_text::before(source_blocks[n - 1], "--olap_jinja");
        const size_t first = block.find(kJoin);
        if (first == script_text::npos) continue;
        const auto pieces = script_text::split_at(block.substr(first), kJoin);
        for (size_t p = 1; p < pieces.size(); ++p) {
            const std::string type = join_type(pieces[p]);
            const std::string_view text = rstrip(script_text::before(pieces[p], "--"));
            if (type == "part-source") {
                source["parts"].push_back(std::string(text));
                continue;
            }
            const std::string join_text = "LEFT JOIN " + std::string(text);
            for (size_t m = 1; m <= source_blocks.size(); ++m) {
                if (m == n || !reaches[m - 1].contains(text)) continue;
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
