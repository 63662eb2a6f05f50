/*
 * Checks the host's input handling piece by piece: choosing and reading the settings file, listing
 * missing keys, decoding Basic credentials, and negotiating and applying content codings. The
 * functions are called directly, with no server running, and most tests run a table of inputs
 * against expected results. Unusable settings must raise SettingsError, whereas a bad header or an
 * unacceptable coding gives an empty optional.
 */
#include "host/settings.h"

#include "common/test_support.h"
#include "host/basic_auth.h"
#include "host/compression.h"
#include "common/crypto.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The first call runs on an empty directory, so the default path is returned without the file
// having to exist. Both results are relative to the directory passed in.
TEST(Settings, PathPrefersTheDevelopmentEntryOfAnyKind) {
    testing::TempDir dir;
    EXPECT_EQ(settings_path(dir.path()), "setting/settings.json");
    std::filesystem::create_directories(dir.path() / "setting_test" / "settings2.json");  // a directory counts
    EXPECT_EQ(settings_path(dir.path()), "setting_test/settings2.json");
}

TEST(Settings, ReadRefusesWhatIsNotPlainUtf8Json) {
    testing::TempDir dir;
    const auto f = dir.path() / "s.json";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // Reading checks encoding, syntax and depth but not the top-level type, which is why an array
    // passes. The depth limit is inclusive: exactly kMaxSettingsDepth brackets are still read.
    const std::vector<Case> cases = {
        {"object", R"({"A": 1, "A": 2})", true},
        {"array", "[1]", true},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"not UTF-8", "{\"A\": \"\xff\"}", false},
        {"not JSON", "{A: 1}", false},
        {"empty", "", false},
        {"nested as deep as allowed", std::string(kMaxSettingsDepth, '[') + std::string(kMaxSettingsDepth, ']'),
         true},
        {"nested deeper", std::string(100'000, '[') + std::string(100'000, ']'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(f, c.text);
        if (c.ok)
            EXPECT_NO_THROW(read_settings(f));
        else
            EXPECT_THROW(read_settings(f), SettingsError);
    }
    testing::write_file(f, R"({"A": 1, "A": 2})");
    EXPECT_EQ(read_settings(f)["A"], 2);  // the last duplicate wins
    // A missing file and a directory must both surface as SettingsError, the same type that bad
    // content raises.
    EXPECT_THROW(read_settings(dir.path() / "missing.json"), SettingsError);
    EXPECT_THROW(read_settings(dir.path()), SettingsError);
}

TEST(Settings, MissingRequiredKeysInCheckOrder) {
    EXPECT_EQ(missing_required_keys(Value::object()).size(), 10u);
    // Nine of the ten keys are present. SERVER_DB is null yet not reported, so presence counts and
    // not the value.
    const Value s = Value::parse(R"({"SERVER_DB": null, "CREDENTIAL_DB": {}, "MAX_ROWS": 1,
        "CONVERT_FIELDS_TO_STRING": true, "USERS": {}, "USER_GROUPS": {}, "ADMIN_GROUPS": [],
        "CREDENTIAL_ACTIVE_DIRECTORY": {}, "LDAP_CACHE_TIMEOUT": 60})");
    EXPECT_EQ(missing_required_keys(s), std::vector<std::string>{"WRITE_LOG"});
}

TEST(BasicHeader, DecodesLikeTheBasicScheme) {
    struct Case {
        std::string header;
        bool exact;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const auto b64 = [](std::string_view s) { return base64_encode(s); };
    // The flag asks for the exact spelling "Basic"; without it the scheme matches in any case, but
    // Bearer is still refused. The user name ends at the first colon, so "alice:p:w" gives the
    // password "p:w". In the spaced case "YTpi" becomes "YT pi" and still decodes to "a:b".
    const std::vector<Case> cases = {
        {"Basic " + b64("alice:pw"), true, std::pair{"alice", "pw"}},
        {"Basic " + b64("alice:p:w"), true, std::pair{"alice", "p:w"}},
        {"Basic " + b64(":"), true, std::pair{"", ""}},
        {"Basic  " + b64("a:b").insert(2, " "), true, std::pair{"a", "b"}},  // non-alphabet skipped
        {"basic " + b64("a:b"), true, std::nullopt},
        {"basic " + b64("a:b"), false, std::pair{"a", "b"}},
        {"Bearer " + b64("a:b"), false, std::nullopt},
        {"Basic " + b64("nocolon"), true, std::nullopt},
        {"Basic " + b64("a:\xff"), true, std::nullopt},
        {"Basic YWJj", true, std::nullopt},  // "abc": no colon
        {"Basic YQ", true, std::nullopt},    // padding missing
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto got = decode_basic_credentials(c.header, c.exact);
        // This has to be an ASSERT: the checks below dereference the expected value, which is
        // empty in the refused cases.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->user, c.expected->first);
            EXPECT_EQ(got->password, c.expected->second);
        }
    }
    EXPECT_TRUE(secrets_equal("pw", "pw"));
    EXPECT_FALSE(secrets_equal("pw", "pW"));
    EXPECT_FALSE(secrets_equal("pw", "pw "));
}

TEST(Compression, QualitiesReadTheSameUnderAnyLocale) {
    // Stays in scope for both calls. A parser that follows the locale would stop at the point and
    // read 0.5 and 0.8 both as 0, losing the preference for gzip.
    const testing::DecimalCommaLocale comma;
    EXPECT_EQ(negotiate_encoding("br;q=0.5, gzip;q=0.8"), "gzip");
    EXPECT_EQ(negotiate_encoding("zstd;q=0.0"), std::nullopt);
}

TEST(Compression, NegotiationAndTypes) {
    EXPECT_EQ(negotiate_encoding("GZIP"), "gzip");
    EXPECT_EQ(negotiate_encoding("br;q=0.9, gzip;q=0.9"), "br");
    // The wildcard alone does not select a coding, and a weight of zero below rules out the one it
    // names.
    EXPECT_EQ(negotiate_encoding("compress, *"), std::nullopt);
    EXPECT_EQ(negotiate_encoding("zstd;q=0"), std::nullopt);
    EXPECT_TRUE(compressible_type("text/html; charset=utf-8"));
    EXPECT_TRUE(compressible_type("application/json"));
    EXPECT_FALSE(compressible_type("image/png"));
    for (const char* coding : {"zstd", "br", "gzip", "deflate"}) {
        // The round trip shows that both directions agree for each coding, not that the output is
        // smaller.
        const std::string text(3000, 'a');
        EXPECT_EQ(decompress_body(compress_body(text, coding), coding), text) << coding;
    }
}

} // namespace
} // namespace qv
