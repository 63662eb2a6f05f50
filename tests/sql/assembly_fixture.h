#pragma once
// A small cube for the SQL assembly tests, in the tables of one schema: sales with a regular join to
// stores, a constantly join to a calendar that holds every day twice, and a many-to-many join through a
// bridge to customers; a second measure source (budget) that joins stores too.
#include "common/value.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "sql/dialect.h"
#include "sql/query_parts.h"
#include "sql/sql_assembly.h"

#include <string>
#include <vector>

namespace qv::testing {

//! The cube script over the tables of `schema`; `extra` goes in front of the first source (calculated
//! fields, a cube template) and `roles` at the end.
inline std::string fixture_script(const std::string& schema, const std::string& extra = "",
                                  const std::string& roles = "") {
    std::string s = extra + R"(
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS amount --translation=`Amount`
, sum(s.qty) AS qty --translation=`Qty`
, count(*) AS sales_count --translation=`Sales count`
FROM @.sales s
LEFT JOIN @.stores st ON st.store_id = s.store_id
LEFT JOIN @.calendar d ON d.day = s.day --relationship=`constantly`
LEFT JOIN @.bridge b ON s.account_id = b.account_id --relationship=`many-to-many`

--olap_source Stores
SELECT
--olap_dimensions
  st.region AS region --hierarchy=`Store` --translation=`Region`
, st.city AS city --hierarchy=`Store` --translation=`City`
FROM @.stores st

--olap_source Calendar
SELECT
--olap_dimensions
  d.month AS month --translation=`Month`
FROM @.calendar d

--olap_source Bridge
SELECT
--olap_dimensions
  b.account_id AS account --translation=`Account`
FROM @.bridge b
LEFT JOIN @.customers c ON b.customer_id = c.id

--olap_source Customers
SELECT
--olap_dimensions
  c.segment AS segment --translation=`Segment`
FROM @.customers c

--olap_source Budget
SELECT
--olap_measures
  sum(bu.plan) AS plan --translation=`Plan`
FROM @.budget bu
LEFT JOIN @.stores st ON st.store_id = bu.store_id
)" + roles;
    std::string out;
    for (char c : s) {
        if (c == '@') out += schema;
        else out += c;
    }
    return out;
}

//! The tables and rows of the fixture in `schema` (PostgreSQL).
inline std::string fixture_tables(const std::string& schema) {
    std::string s = R"(
CREATE TABLE @.stores (store_id int, region text, city text);
INSERT INTO @.stores VALUES (1, 'North', 'Oslo'), (2, 'North', 'Bergen'), (3, 'South', 'Rome');
CREATE TABLE @.calendar (day date, month text, kind text);
INSERT INTO @.calendar SELECT d::date, to_char(d, 'YYYY-MM'), k
  FROM generate_series(DATE '2024-01-01', DATE '2024-03-31', INTERVAL '1 day') d, (VALUES ('work'), ('plan')) k(k);
CREATE TABLE @.customers (id int, name text, segment text);
INSERT INTO @.customers VALUES (1, 'Ann', 'Retail'), (2, 'Bob', 'Retail'), (3, 'Cid', 'Corporate');
CREATE TABLE @.bridge (account_id int, customer_id int, since date);
INSERT INTO @.bridge VALUES (10, 1, '2024-01-01'), (10, 3, '2024-01-01'), (20, 2, '2024-01-01'),
  (30, 1, '2024-01-01'), (30, 3, '2024-03-01'), (30, 3, '2024-03-01');
CREATE TABLE @.sales (sale_id int, day date, store_id int, account_id int, amount numeric(10, 2), qty int);
INSERT INTO @.sales VALUES
  (1, '2024-01-05', 1, 10, 100.00, 1), (2, '2024-01-20', 2, 20, 250.50, 2), (3, '2024-02-02', 3, 30, 75.25, 3),
  (4, '2024-02-15', 1, 20, 10.00, 4), (5, '2024-03-01', 3, 10, 500.00, 5), (6, '2024-03-09', 2, 30, 42.00, 6);
CREATE TABLE @.budget (store_id int, plan numeric(10, 2));
INSERT INTO @.budget VALUES (1, 1000), (2, 2000), (4, 4000);
)";
    std::string out;
    for (char c : s) {
        if (c == '@') out += schema;
        else out += c;
    }
    return out;
}

inline CubeModel load_cube(const std::string& script, const std::string& user = "alice",
                           const Value& groups = Value::array()) {
    return CubeModel(DB_METHODS().get_cube_definition(script, user, groups));
}

//! The query parts of a statement, written the way statement translation writes them.
class PartsBuilder {
public:
    PartsBuilder(const CubeModel& cube, const SqlDialect& dialect, bool convert = true)
        : cube_(cube), dialect_(dialect), convert_(convert) {}

    //! A level on the rows (`rows` true) or the columns; its select and group items.
    PartsBuilder& level(const std::string& key, bool rows = true) {
        const CubeLevel& l = *cube_.level(key);
        p_.sql_text_select.set(key, expression(l.level_sql) + " as " + l.level_name + "_GR");
        p_.sql_text_group.set(key, l.level_name + "_GR");
        (rows ? rows_ : columns_).push_back(key);
        return *this;
    }
    PartsBuilder& measure(const std::string& key) {
        const CubeLevel& l = *cube_.level(key);
        p_.sql_text_select.set(key, "   " + l.level_sql + " as " +
                                        fmt_ordinal(measures_++) + "_" + l.level_name);
        return *this;
    }
    //! A filter: the level's expression among `values`.
    PartsBuilder& filter(const std::string& key, const std::vector<std::string>& values) {
        const CubeLevel& l = *cube_.level(key);
        std::string cond;
        Value tuples = Value::array();
        for (const auto& v : values) {
            cond += (cond.empty() ? "" : " OR \n   ") + std::string("(") + expression(l.level_sql) + " = " +
                    dialect_.quote_literal(v) + ")";
            tuples.push_back(Value::array({v}));
        }
        p_.sql_text_where.set(key, "\n   (" + cond + ")");
        p_.filter_fields[key] = tuples;
        return *this;
    }
    QueryParts build() const {
        QueryParts p = p_;
        const bool aggregated = measures_ > 0;
        if (aggregated) {
            if (!rows_.empty()) {
                p.dimension_0.assign(rows_.rbegin(), rows_.rend());
                p.dimension_1.assign(columns_.rbegin(), columns_.rend());
            } else {
                p.dimension_0.assign(columns_.rbegin(), columns_.rend());
            }
        }
        return p;
    }

private:
    std::string expression(const std::string& sql) const {
        return convert_ ? dialect_.if_null(dialect_.tostring_text(sql), "''") + " " : sql + " ";
    }
    static std::string fmt_ordinal(int n) {
        std::string d = std::to_string(n);
        return "F" + std::string(d.size() < 3 ? 3 - d.size() : 0, '0') + d;
    }
    const CubeModel& cube_;
    const SqlDialect& dialect_;
    bool convert_;
    QueryParts p_;
    std::vector<std::string> rows_, columns_;
    int measures_ = 0;
};

} // namespace qv::testing
