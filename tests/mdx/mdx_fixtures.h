#pragma once
// Shared fixtures of the MDX tests: a hand-written cube definition and the dialects of two engines.
#include "common/text.h"
#include "common/value.h"
#include "connectors/connector_clickhouse.h"
#include "connectors/connector_greenplum.h"
#include "common/test_support.h"

#include <string>

namespace qv::testing {

//! Calendar (Year, Quarter, Month), Region (Region), Product (Category, Item), measures Sales and Cost.
inline Value mdx_cube() {
    static const Value cube = Value::parse(read_file(std::string(QV_FIXTURE_DIR) + "/mdx/cube_definition.json"));
    return cube;
}

// The engines' own dialects, which need no engine.
using qv::ClickHouseDialect;
using qv::GreenplumDialect;

} // namespace qv::testing
