// A second process for the session cache tests: writes `count` entries into one record of a store, then
// reads an entry that the test process wrote.
#include "cache/cache.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    qv::SqliteCacheBase store(argv[1]);
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) store.set_base(argv[2], "p" + std::to_string(i), i);
    // The test process wrote this before starting us.
    return store.get_base("shared", "from_parent") == qv::Value("hello") ? 0 : 3;
}
