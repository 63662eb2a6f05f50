#include "cache/cache.h"

#include <stdexcept>

namespace qv {
// Placeholder until the store lands.
struct SqliteCacheBase::Connection {};
SqliteCacheBase::SqliteCacheBase(std::filesystem::path db_path) : db_path_(std::move(db_path)), id_(0) {}
SqliteCacheBase::~SqliteCacheBase() = default;
void SqliteCacheBase::init_base(const std::string&, const Value&) { throw std::logic_error("not built"); }
void SqliteCacheBase::set_base(const std::string&, const std::string&, const Value&) { throw std::logic_error("not built"); }
Value SqliteCacheBase::get_base(const std::string&, const std::string&) { throw std::logic_error("not built"); }
void SqliteCacheBase::remove_base(const std::string&) { throw std::logic_error("not built"); }
void SqliteCacheBase::clear_all() { throw std::logic_error("not built"); }
void SqliteCacheBase::remove_sessions_by(const std::string&, const Value&, const std::optional<std::string>&) {
    throw std::logic_error("not built");
}
void SqliteCacheBase::mark_xmla_session(const std::string&) { throw std::logic_error("not built"); }
bool SqliteCacheBase::is_xmla_session(const std::string&) { throw std::logic_error("not built"); }
SqliteCacheBase& _get_backend() { throw std::logic_error("not built"); }
CacheApp::CacheApp(std::string session_id) : cache_(nullptr), session_id_(std::move(session_id)) {}
CacheApp::CacheApp(std::string session_id, SqliteCacheBase& store) : cache_(&store), session_id_(std::move(session_id)) {}
void CacheApp::set_cache(const std::string&, const Value&) { throw std::logic_error("not built"); }
Value CacheApp::get_cache(const std::string&) const { throw std::logic_error("not built"); }
void CacheApp::del_cache() { throw std::logic_error("not built"); }
void CacheApp::remove() { throw std::logic_error("not built"); }
void CacheApp::mark_xmla_session() { throw std::logic_error("not built"); }
void clear_all_cache() { throw std::logic_error("not built"); }
void purge_user_sessions(const Value&, const std::optional<std::string>&) { throw std::logic_error("not built"); }
bool is_known_xmla_session(const std::string&) { throw std::logic_error("not built"); }
} // namespace qv
