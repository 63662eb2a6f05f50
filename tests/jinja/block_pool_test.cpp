// The pool of small blocks behind values: a block is never handed out twice while it lives, blocks may
// be freed on another thread than the one that made them, and a thread's end gives its blocks back, even to
// values freed after the pool's own clean-up.
#include "jinja/block_pool.h"
#include "jinja/template.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv::jinja {
namespace {

struct Live {
    unsigned char* p;
    std::size_t size;
    unsigned char mark;
};

bool intact(const Live& b) {
    for (std::size_t i = 0; i < b.size; ++i)
        if (b.p[i] != b.mark) return false;
    return true;
}

//! Random allocations and frees of sizes on both sides of the pool's limit, every live block filled with
//! its own byte: a block handed out twice, or of a smaller size class than asked, overwrites another.
void churn(std::uint32_t seed, std::vector<Live>& live, int steps) {
    std::mt19937 rng(seed);
    for (int step = 0; step < steps; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            const std::size_t size = 1 + rng() % (block_pool::max_block + 64);
            Live b{static_cast<unsigned char*>(block_pool::allocate(size)), size, static_cast<unsigned char>(rng())};
            std::memset(b.p, b.mark, b.size);
            live.push_back(b);
        } else {
            const std::size_t at = rng() % live.size();
            ASSERT_TRUE(intact(live[at])) << "block of " << live[at].size << " bytes overwritten at step " << step;
            block_pool::deallocate(live[at].p, live[at].size);
            live[at] = live.back();
            live.pop_back();
        }
    }
    for (const auto& b : live) ASSERT_TRUE(intact(b)) << "block of " << b.size << " bytes overwritten";
}

TEST(BlockPool, LiveBlocksNeverShareMemory) {
    std::vector<Live> live;
    churn(7, live, 20000);
    for (const auto& b : live) block_pool::deallocate(b.p, b.size);
}

TEST(BlockPool, BlocksFreedOnAnotherThreadServeThatThread) {
    // Made here, freed there, then that thread's churn reuses them alongside its own.
    std::vector<Live> made;
    churn(11, made, 3000);
    std::thread other([&made] {
        for (const auto& b : made) {
            ASSERT_TRUE(intact(b));
            block_pool::deallocate(b.p, b.size);
        }
        std::vector<Live> live;
        churn(13, live, 5000);
        for (const auto& b : live) block_pool::deallocate(b.p, b.size);
    });
    other.join();
    // and this thread's own blocks are still its own
    std::vector<Live> live;
    churn(17, live, 5000);
    for (const auto& b : live) block_pool::deallocate(b.p, b.size);
}

// A value held by a thread-local object made before the thread first used the pool: it is freed after the
// pool gave its blocks back at the thread's end, and must then go straight to the heap.
struct HeldToThreadEnd {
    std::vector<std::string> rendered;
    Vars vars;
};
thread_local HeldToThreadEnd held;

TEST(BlockPool, ValuesOutlivingThePoolAtThreadEndAreFreed) {
    std::thread worker([] {
        held.vars.clear(); // made now, before the first render takes blocks from the pool
        const Template tpl("{% set ns = namespace(items=[]) %}{% for i in range(50) %}"
                           "{% set ns.items = ns.items + ['a longer text than fits in place ' ~ i] %}{% endfor %}"
                           "{{ ns.items|length }} {{ ns.items[49] }}");
        for (int i = 0; i < 3; ++i) held.rendered.push_back(tpl.render(held.vars));
        ValList texts;
        for (int i = 0; i < 100; ++i) texts.push_back(Val::str("kept until the thread ends, number " + std::to_string(i)));
        held.vars.emplace_back("texts", Val::list(std::move(texts)));
        EXPECT_EQ(held.rendered.back(), "50 a longer text than fits in place 49");
    });
    worker.join();
}

} // namespace
} // namespace qv::jinja
