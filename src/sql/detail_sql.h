#pragma once
// The pieces of a detail query (the rows behind a cell): the per-row form of a measure expression and the
// LEFT JOIN path from the fact source to the sources the query reads.
#include "definitions/cube_model.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv {

//! The per-row form of the measure expression `sql`. Every call of an aggregate (sum, avg, min, max, count,
//! countIf/count_if, sumIf, avgIf, minIf, maxIf, uniq, uniqExact; any letter case) outside quotes is
//! replaced, wherever it stands: sum, avg, min and max by their argument (a leading DISTINCT dropped),
//! count, uniq and uniqExact by 1 (a detail row counts once), countIf(c) by CASE WHEN c THEN 1 ELSE 0 END
//! and sumIf(x, c) and its kin by CASE WHEN c THEN x END. A call that is the whole expression gives its bare
//! form (sum(s.qty) is s.qty); a call inside a larger expression gives it in parentheses (sum(a)/sum(b) is
//! (a)/(b)). An expression without aggregate calls is returned unchanged. None when a call has no per-row
//! form: an empty or "*" argument of sum, avg, min or max, the wrong number of arguments, unbalanced
//! parentheses or quotes.
std::optional<std::string> detail_expression(std::string_view sql);

//! The LEFT JOIN clauses of a detail query over `fact_source`, one per line, in the order of a depth-first
//! walk of the cube's joins from the fact source: a join is taken when a source of `needed` lies beyond it
//! (on a path that does not come back through the join's own two sources), and the walk goes on through
//! the source it reaches before the next join of the same source; every source is entered once. Empty
//! when no join is needed. Part-source joins are not among the cube's joins and never appear; every join
//! is written as its text, whatever its relationship. `joined`, when given, receives the sources the
//! written joins reach.
std::string collect_drillthrough_joins(const CubeModel& cube, int fact_source, const std::set<int>& needed,
                                       std::set<int>* joined = nullptr);

} // namespace qv
