#pragma once
// The checker's rule registry: rule ids in registration order, each with its description and operation.
#include "checker/checker_model.h"

#include <set>
#include <string>
#include <vector>

namespace qv {

struct CheckInfo {
    std::string check_id;
    std::string description;  //!< shown by list_checks, read by no rule
    RuleFn fn;
    bool enabled_by_default = true;  //!< shown by list_checks; check() runs every rule not disabled
};

//! An ordered map from rule id to CheckInfo. Registering an id again replaces its entry in its old place.
class CheckRegistry {
public:
    //! The registering step: stores the rule under its id and hands the rule back unchanged.
    class Registrar {
    public:
        Registrar(CheckRegistry& registry, std::string check_id, std::string description,
                  bool enabled_by_default)
            : registry_(registry), check_id_(std::move(check_id)), description_(std::move(description)),
              enabled_by_default_(enabled_by_default) {}
        RuleFn operator()(RuleFn fn) const;

    private:
        CheckRegistry& registry_;
        std::string check_id_, description_;
        bool enabled_by_default_;
    };

    //! `register_check(id, description)(rule)` registers `rule` and returns it.
    Registrar register_check(std::string check_id, std::string description, bool enabled_by_default = true) {
        return Registrar(*this, std::move(check_id), std::move(description), enabled_by_default);
    }
    void store(CheckInfo info);

    const std::vector<CheckInfo>& entries() const { return entries_; }
    const CheckInfo* find(const std::string& check_id) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<CheckInfo> entries_;
};

//! The registry of the 28 rules, built once on first use and read-only afterwards.
const CheckRegistry& CHECKS();

//! A fresh registry holding the 28 rules in their fixed order.
CheckRegistry make_default_registry();

//! Runs every rule of `registry` whose id is not in `disabled` over one parse of `text`, in registry
//! order, and concatenates their issues. Catches nothing.
std::vector<Issue> run_checks(const CheckRegistry& registry, const std::string& text,
                              const std::set<std::string>& disabled);

//! Field aliases of the calculated fields, then of the source fields; the first definition wins.
AliasMap _build_all_aliases(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources);

} // namespace qv
