// Compiled templates kept by their source text. A query renders the cube's templates again on every
// statement; compiling is most of a render's cost, and the texts are few and rarely change.
#include "jinja/template.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv::jinja {

namespace {

// Bounds: how many templates, and how many bytes of their sources, are kept; a longer source is compiled
// every time. The least recently used goes first.
constexpr std::size_t kMaxTemplates = 512;
constexpr std::size_t kMaxSourceBytes = 16u << 20;
constexpr std::size_t kMaxKeptSource = 1u << 20;

class CompiledTemplates {
public:
    Template get(std::string_view source) {
        if (source.size() > kMaxKeptSource) return Template(source);
        {
            std::lock_guard lock(mu_);
            if (const auto it = index_.find(source); it != index_.end()) {
                order_.splice(order_.begin(), order_, it->second);
                return it->second->second;
            }
        }
        Template compiled(source); // outside the lock: a slow compile holds up no other render
        std::lock_guard lock(mu_);
        if (index_.find(source) != index_.end()) return compiled; // another thread kept it meanwhile
        order_.emplace_front(std::string(source), compiled);
        index_.emplace(order_.front().first, order_.begin());
        bytes_ += source.size();
        while (order_.size() > kMaxTemplates || bytes_ > kMaxSourceBytes) {
            bytes_ -= order_.back().first.size();
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return compiled;
    }

private:
    using Entries = std::list<std::pair<std::string, Template>>;
    std::mutex mu_;
    Entries order_; // most recently used first; the map's keys view these texts
    std::unordered_map<std::string_view, Entries::iterator> index_;
    std::size_t bytes_ = 0;
};

} // namespace

Template compiled_template(std::string_view source) {
    static CompiledTemplates kept;
    return kept.get(source);
}

} // namespace qv::jinja
