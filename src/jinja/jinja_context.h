#pragma once
// How cube-script templates see the render context: the read-only view `ContextNS` (the template variable
// `context`), the error it raises for a key that does not exist, and the context dump for template authors
// and the debug log.
#include "common/value.h"
#include "jinja/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

//! A template asked the render context for a key it does not hold. Deliberately not a missing-key error of
//! the template engine: it ends the render with its message instead of printing nothing.
struct ContextError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! A live, read-only view of a render context map. Nothing is copied: every access reads the map, so
//! entries added to it after the view was made are seen. Reached maps come back as views of their own
//! (path extended by the key); every other value comes back as it is. A missing key raises ContextError
//! naming the full path and the keys that exist.
//!
//! The map must outlive the view and every view taken from it, and a map a nested view was taken from must
//! not get new entries while that nested view is in use (the root view may always be used).
class ContextNS final : public jinja::Object, public std::enable_shared_from_this<ContextNS> {
public:
    //! A view of `data` under `path`; `label` names the cube in the text form of the root view.
    explicit ContextNS(const Value& data, std::string path = "context", std::optional<std::string> label = std::nullopt);
    //! The view of `data`, a map inside the map of `parent`.
    ContextNS(const Value& data, const ContextNS& parent);

    //! The one lookup behind item access, attribute access, get, items and values.
    jinja::Val _resolve(const jinja::Val& key) const;
    //! The backing map itself.
    const Value& as_dict() const { return *d_; }
    //! The dotted path from the root ("context.cube.fields"); a nested view builds it when asked.
    std::string path() const;
    const std::optional<std::string>& label() const { return label_; }

    // The template engine's view of the object.
    std::string type_name() const override { return "ContextNS"; }
    std::optional<jinja::Val> attr(std::string_view name) const override;
    std::optional<jinja::Val> item(const jinja::Val& key) const override { return _resolve(key); }
    std::optional<jinja::ValList> iterate() const override;
    std::optional<std::size_t> length() const override { return d_->size(); }
    std::optional<bool> contains(const jinja::Val& key) const override;
    std::string str() const override;

private:
    friend std::shared_ptr<ContextNS> _default_render_context();
    jinja::ValList keys_list() const;
    jinja::Val resolve_key(std::string_view key) const;
    //! keys, items, values, get or as_dict, bound to this view.
    jinja::Val operation(std::string_view name) const;
    const Value* d_;
    std::string path_;            // the path of the root view this one was reached from
    const Value* root_ = nullptr; // a nested view: the root's map, in which its path is found when asked
    std::optional<std::string> label_;
    std::shared_ptr<const Value> owner_; // set only when the view owns its map (the default context)
};

//! The backing map of a view; a plain map as it is.
const Value& _unwrap(const ContextNS& ctx);
inline const Value& _unwrap(const Value& ctx) { return ctx; }

//! Describes a render context for debugging. `mode` "tree": keys with the kind and size of each value (from
//! `root`, a dotted path, down `depth` levels); "full": everything as JSON, also written to
//! `path`/context_dump_<time>.json when `path` is given; "sql": the SQL texts built so far.
//! Throws std::invalid_argument for an unknown mode and ContextError for a root path that does not exist.
std::string dump_context(const Value& ctx, const std::optional<std::string>& path = std::nullopt,
                         std::string_view mode = "tree", std::optional<std::int64_t> depth = std::nullopt,
                         const std::optional<std::string>& root = std::nullopt);
std::string dump_context(const ContextNS& ctx, const std::optional<std::string>& path = std::nullopt,
                         std::string_view mode = "tree", std::optional<std::int64_t> depth = std::nullopt,
                         const std::optional<std::string>& root = std::nullopt);

//! The context the checker renders calculated fields against: the skeleton of the live render context with
//! every collection empty, as a view (path "context", no label) over a fresh copy that the view owns.
std::shared_ptr<ContextNS> _default_render_context();

} // namespace qv
