#include "common/crypto.h"
#include "common/regex.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Crypto, Sha1UrlSafeBase64) { EXPECT_EQ(base64_urlsafe_encode(sha1("abc")), "qZk-NkcGgWq6PiVxeFDCbJzQ2J0="); }

TEST(Crypto, HmacSha256) {  // RFC 4231, test case 2
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, LenientBase64Decoding) {
    struct Case { std::string in; std::optional<std::string> out; };
    const std::vector<Case> cases = {
        {"YWxpY2U6cHc=", "alice:pw"},
        {"YWxp Y2U6\ncHc=", "alice:pw"},       // characters outside the alphabet are skipped
        {"YQ==trailing", "a"},                 // decoding stops at the completing pad
        {"YWJj", "abc"},
        {"YWJjZ", std::nullopt},               // leftover bits
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(base64_decode(c.in), c.out);
    }
}

TEST(Crypto, IdShapes) {
    EXPECT_TRUE(Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}").full_match(uuid4()));
    EXPECT_TRUE(Regex("[0-9A-Z]{8}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{12}").full_match(new_session_id()));
    EXPECT_NE(new_session_id(), new_session_id());
}

} // namespace
} // namespace qv
