// What the connectors decide before any server is involved: credentials, value conversion, names.
#include "common/test_support.h"
#include "connectors/connector.h"
#include "connectors/connector_greenplum.h"
#include "connectors/connector_starrocks.h"
#include "common/result_values.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

TEST(Connectors, FactoryKnowsOnlyExactEngineNames) {
    for (const char* name : {"greenplum", "Greenplum ", "STARROCKS", "Oracle", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(make_connector(name, Value::object(), false), nullptr);
    }
    // A known name builds the engine, which then fails on its credentials rather than answering nullptr.
    EXPECT_THROW(make_connector("Greenplum", Value::object(), false), std::invalid_argument);
    EXPECT_THROW(make_connector("StarRocks", Value::object(), false), std::invalid_argument);
}

TEST(Connectors, CredentialText) {
    const Value c = {
        {"host", "db.local"}, {"port", 5432}, {"half", 5432.0}, {"none", nullptr}, {"flag", true}};
    EXPECT_EQ(credential_text(c, "host"), "db.local");
    EXPECT_EQ(credential_text(c, "port"), "5432");
    EXPECT_EQ(credential_text(c, "half"), "5432");
    for (const char* key : {"missing", "none"}) {
        SCOPED_TRACE(key);
        try {
            credential_text(c, key);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Missing CREDENTIAL_DB key: '") + key + "'");
        }
    }
    EXPECT_THROW(credential_text(c, "flag"), std::invalid_argument);
    EXPECT_THROW(credential_text(Value("not a map"), "host"), std::invalid_argument);
}

TEST(Connectors, MaskSecretHidesEveryOccurrence) {
    EXPECT_EQ(mask_secret("bad pw s3cr3t for s3cr3t", "s3cr3t"), "bad pw ******** for ********");
    EXPECT_EQ(mask_secret("nothing to hide", ""), "nothing to hide");
}

TEST(Connectors, MissingCredentialKeysFailBeforeConnecting) {
    struct Case {
        const char* engine;
        Value credentials;
        std::string message;
    };
    const Value pg = {{"host", "127.0.0.1"}, {"port", 1}, {"user", "u"}, {"password", "p"}};
    const Value sr = {{"host", "127.0.0.1"}, {"port", 1},           {"user", "u"},
                      {"password", "p"},     {"ssl_disabled", true}, {"ssl_ca", nullptr}};
    std::vector<Case> cases;
    for (const char* key : {"host", "port", "user", "password"}) {
        Value c = pg;
        c.erase(key);
        cases.push_back({"Greenplum", c, std::string("Missing CREDENTIAL_DB key: '") + key + "'"});
    }
    for (const char* key : {"host", "port", "user", "password", "ssl_disabled", "ssl_ca"}) {
        Value c = sr;
        c.erase(key);
        cases.push_back({"StarRocks", c, std::string("Missing CREDENTIAL_DB key: '") + key + "'"});
    }
    for (const Value& port : {Value("33o6"), Value("12.5"), Value(""), Value(-1), Value(70000), Value(12.5),
                              Value(true), Value::array()}) {
        Value c = sr;
        c["port"] = port;
        cases.push_back({"StarRocks", c, "CREDENTIAL_DB key 'port' is no port number: " + port.dump()});
    }
    Value text_flag = sr;
    text_flag["ssl_disabled"] = "true";
    cases.push_back({"StarRocks", text_flag, "CREDENTIAL_DB key 'ssl_disabled' must be true or false"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials.dump());
        try {
            make_connector(c.engine, c.credentials, false);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Connectors, FoldedColumnNames) {
    struct Case {
        const char* reported;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{{"region", "REGION"},
                                           {"f001_amount", "F001_AMOUNT"},
                                           {"cchildren", "cChildren"},
                                           {"CChildren", "cChildren"},
                                           {"cChildren_x", "CCHILDREN_X"},
                                           {"cell_str", "cell_str"},
                                           {"CELL_STR", "cell_str"},
                                           {"город", "ГОРОД"},
                                           {"straße", "STRASSE"}}) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(fixcase(c.reported), c.expected);
    }
}

TEST(Connectors, NumbersReadTheSameUnderAnyLocale) {
    // Engines write numbers with a decimal point whatever the server's locale says.
    const testing::DecimalCommaLocale comma;
    EXPECT_EQ(real_value("1.5"), Value(1.5));
    EXPECT_EQ(real_value("-2.25e3"), Value(-2250.0));
    EXPECT_EQ(real_value("2,5"), Value("2,5"));
    EXPECT_EQ(integer_value("1.000"), Value("1.000"));
}

TEST(Connectors, CellValuesFromText) {
    EXPECT_EQ(integer_value("-42"), Value(-42));
    EXPECT_EQ(integer_value("18446744073709551615"), Value(18446744073709551615ull));
    EXPECT_EQ(integer_value("99999999999999999999"), Value("99999999999999999999"));
    EXPECT_EQ(real_value("1.5"), Value(1.5));
    EXPECT_EQ(real_value("-Infinity"), Value(-std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(std::isnan(real_value("NaN").get<double>()));
    EXPECT_EQ(real_value("abc"), Value("abc"));
    EXPECT_EQ(real_value("inf"), Value(std::numeric_limits<double>::infinity())); // ClickHouse's spelling
    EXPECT_EQ(real_value("1e400"), Value(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(real_value("1.5x"), Value("1.5x"));
    EXPECT_EQ(datetime_value("2023-01-05 10:11:12"), Value({{"$datetime", "2023-01-05T10:11:12.000000"}}));
    EXPECT_EQ(datetime_value("2023-01-05 10:11:12.5"), Value({{"$datetime", "2023-01-05T10:11:12.500000"}}));
    EXPECT_EQ(datetime_value("2023-01-05T10:11:12.123456"),
              Value({{"$datetime", "2023-01-05T10:11:12.123456"}}));
    EXPECT_EQ(datetime_value("0000-00-00 00:00:00"), Value(nullptr));
    for (const char* kept : {"2023-01-05 10:11:12+02", "infinity", "0044-03-15 00:00:00 BC", "2023-01-05"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(datetime_value(kept), Value(kept));
    }
}

} // namespace
} // namespace qv
