// The sources of a statement grouped into source queries: every used measure source leads one, joining
// the used sources it reaches within four joins; dimension sources lead one only for what no measure
// source query holds; a source query that serves nothing, or that another covers, is dropped.
#include "sql/assembly.h"

#include <set>

namespace qv::assembly {

void Assembly::build_source_query(int lead, SourceType pass, const std::vector<int>& used_now) {
    const CubeSource& s = *cube.source(lead);
    SourceQuery q;
    q.lead = lead;
    q.sources.push_back(lead);
    q.table_name = s.table_name;
    q.source_type = pass;
    sources_used_in_measure.push_back(lead);
    std::string& text = q.sql_query_text;
    text = "FROM " + s.table + "\n";
    for (std::size_t p = 0; p < s.parts.size(); ++p) text += (p ? "\nLEFT JOIN " : "LEFT JOIN ") + s.parts[p];
    text += "\n";

    auto add = [&](int source, const std::string* join) {
        sources_used_in_measure.push_back(source);
        q.sources.push_back(source);
        if (join) text += *join + "\n";
    };
    auto bridge = [&](int source, const std::string& join) {
        if (!q.covers(source)) add(source, &join);
    };
    auto is_used = [&](int source) { return contains(used_now, source); };
    auto joins_of = [&](int source) -> const std::vector<CubeJoin>& { return cube.source(source)->joins; };

    const auto& joins1 = joins_of(lead);
    for (std::size_t i1 = 0; i1 < joins1.size(); ++i1) {
        const int j1 = joins1[i1].target;
        const std::string& t1 = join_text(lead, i1);
        if (is_used(j1)) add(j1, joins1[i1].type == JoinType::OneTable ? nullptr : &t1);
        const auto& joins2 = joins_of(j1);
        for (std::size_t i2 = 0; i2 < joins2.size(); ++i2) {
            const int j2 = joins2[i2].target;
            const std::string& t2 = join_text(j1, i2);
            if (is_used(j2)) {
                bridge(j1, t1);
                add(j2, &t2);
            }
            const auto& joins3 = joins_of(j2);
            for (std::size_t i3 = 0; i3 < joins3.size(); ++i3) {
                const int j3 = joins3[i3].target;
                const std::string& t3 = join_text(j2, i3);
                if (is_used(j3)) {
                    bridge(j1, t1);
                    bridge(j2, t2);
                    add(j3, &t3);
                }
                const auto& joins4 = joins_of(j3);
                for (std::size_t i4 = 0; i4 < joins4.size(); ++i4) {
                    const int j4 = joins4[i4].target;
                    if (!is_used(j4)) continue;
                    bridge(j1, t1);
                    bridge(j2, t2);
                    bridge(j3, t3);
                    add(j4, &join_text(j3, i4));
                }
            }
        }
    }
    for (const int source : q.sources)
        if (is_used(source)) {
            sql_querys.push_back(std::move(q));
            return;
        }
}

void Assembly::group_sources() {
    sql_querys.clear();
    for (const SourceType pass : {SourceType::Measure, SourceType::Dimension}) {
        std::vector<int> used_now = sources_used;
        if (pass == SourceType::Dimension) {
            // Only what no measure source query holds.
            used_now.clear();
            for (const int s : sources_used)
                if (!contains(sources_used_in_measure, s) && !contains(used_now, s)) used_now.push_back(s);
        }
        for (const CubeSource& s : cube.sources())
            if (s.type == pass && (s.type == SourceType::Dimension || contains(used_now, s.number)))
                build_source_query(s.number, pass, used_now);
    }

    // A dimension source query whose sources another source query holds too is dropped. Of two with the
    // same sources the earlier one stays, so that their levels are still served.
    const std::vector<SourceQuery> snapshot = sql_querys;
    std::vector<std::set<int>> sets;
    sets.reserve(snapshot.size());
    for (const SourceQuery& q : snapshot) sets.emplace_back(q.sources.begin(), q.sources.end());
    std::vector<bool> drop(snapshot.size(), false);
    for (std::size_t a = 0; a < snapshot.size(); ++a) {
        if (snapshot[a].source_type != SourceType::Dimension) continue;
        for (std::size_t b = 0; b < snapshot.size() && !drop[a]; ++b) {
            if (b == a) continue;
            if (!std::includes(sets[b].begin(), sets[b].end(), sets[a].begin(), sets[a].end())) continue;
            const bool equal = sets[a].size() == sets[b].size();
            if (!equal || snapshot[b].source_type == SourceType::Measure || b < a) drop[a] = true;
        }
    }
    sql_querys.clear();
    for (std::size_t a = 0; a < snapshot.size(); ++a)
        if (!drop[a]) sql_querys.push_back(snapshot[a]);
}

} // namespace qv::assembly
