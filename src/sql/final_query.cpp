// The grouped queries joined into the final query by FULL JOIN on the levels they share and on min_on,
// wrapped with the cube's cte, then rewritten by the cube template.
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utils.h"
#include "jinja/jinja_context.h"
#include "sql/assembly.h"
#include "sql/sql_text.h"

#include <filesystem>

namespace qv::assembly {

std::string Assembly::finish() {
    std::string text = sql_text;
    std::vector<std::size_t> joined; // indexes of the source queries joined so far
    for (std::size_t i = 0; i < sql_dict.size(); ++i) {
        const SourceParts& p = sql_dict[i];
        if (p.sql_text_select.empty()) continue;
        const std::string& me = alias(sql_querys[i].lead);
        if (!joined.empty()) text += "\nFULL JOIN\n";
        text += p.sql_text;
        std::vector<std::string> on;
        for (const auto& [key, item] : p.sql_text_select) {
            if (hierarchy(key).object_type != ObjectType::Dimension) continue;
            const std::string& ln = level(key).level_name;
            // The earlier grouped queries that carry the level too.
            for (const std::size_t n : joined)
                if (sql_dict[n].sql_text_select.contains(key))
                    on.push_back(alias(sql_querys[n].lead) + "." + ln + " = " + me + "." + ln);
        }
        for (const std::size_t n : joined) on.push_back(alias(sql_querys[n].lead) + ".min_on = " + me + ".min_on");
        if (!on.empty()) text += "\nON " + join(on, " AND ");
        joined.push_back(i);
    }
    if (text.empty()) return text;

    const std::string final_text = cube.cte() + "\nSELECT DISTINCT * FROM (\n" + _shift(text, 1) + "\n) as table_final";
    context["sql"]["sql_text"] = final_text;

    if (request.settings.write_log) {
        const ContextNS view(context, "context", request.cube_name);
        const auto path = write_log("context", dump_context(view, std::nullopt, "full"), true, "str", request.user_name);
        logger().debug("===== CONTEXT =====\n{}\nfull context dump: {}\n", log_lines(view.str()),
                       path ? log_escape(std::filesystem::absolute(*path).string()) : std::string("None"));
    }

    const std::string& cube_template = cube.jinja();
    if (cube_template.empty()) return final_text;
    try {
        std::string rendered = render(cube_template, &final_text);
        if (request.settings.write_log)
            if (auto diff = format_jinja_diff("cube", cube_template, final_text, rendered))
                logger().debug("\n{}\n", log_lines(*diff));
        return rendered;
    } catch (const std::exception& e) {
        throw OlapError(std::string("Jinja template error for cube: ") + e.what());
    }
}

} // namespace qv::assembly
