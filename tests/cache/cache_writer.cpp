// A second process for the session cache tests.
//   cache_writer <db> <record> <count>          writes `count` entries into one record of a store, then reads
//                                               an entry that the test process wrote;
//   cache_writer <db> churn <record> <count>    rewrites `record` `count` times (churn.h).
#include "cache/cache.h"
#include "churn.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[2]) == "churn") {
        qv::SqliteCacheBase store(argv[1]);
        for (int i = 0; i < std::stoi(argv[4]); ++i) qv::testing::churn(store, argv[3], i);
        return 0;
    }
    if (argc != 4) return 2;
    qv::SqliteCacheBase store(argv[1]);
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) store.set_base(argv[2], "p" + std::to_string(i), i);
    // The test process wrote this before starting us.
    return store.get_base("shared", "from_parent") == qv::Value("hello") ? 0 : 3;
}
