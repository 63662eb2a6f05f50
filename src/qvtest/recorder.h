#pragma once
// The request recorder. With QUORVAN_RECORD naming a recording, the front end builds a Recorder for each
// request, puts the recording proxy (wrap) in place of the request's connector and calls dump after the
// reply. Everything goes under <program dir>/qvtest_data/<safe name>/:
//   _meta.pkl   what the connector answered about catalogs, cube lists, field lists and cube definitions,
//               gathered over the whole recording, plus who made the latest request and the safe settings;
//   req_NNNN/   one bundle per request: request.xml, response.xml, info.json and, when SQL ran, calls.pkl
//               and sql.txt.
// The first request of a process clears the recording directory. The file formats are in docs/recording.md.
#include "common/value.h"
#include "connectors/connector.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv {

class SqlCallLog;

//! What recording shares across the requests of a process: the recording root, the recording directories
//! already cleared, and one lock per directory around each rewrite of its metadata file.
class RecordingDirectories {
public:
    explicit RecordingDirectories(std::filesystem::path root);
    //! The process's: the root is qvtest_data in the program directory (made on first use).
    static RecordingDirectories& process();

    const std::filesystem::path& root() const { return root_; }
    //! Clears `dir` the first time this process uses it (errors ignored), then creates it. The clearing
    //! happens once, before any request writes there. A `dir` that is a symbolic link is refused, so
    //! nothing outside the root is cleared or written.
    void prepare(const std::filesystem::path& dir);
    //! The lock that serialises each read-merge-write of `dir`'s metadata file.
    std::mutex& meta_lock(const std::filesystem::path& dir);

private:
    std::filesystem::path root_;
    std::mutex mutex_;
    std::set<std::filesystem::path> reset_;
    std::map<std::filesystem::path, std::mutex> meta_locks_;
};

//! The recording directory's name for a recording name: every character other than an ASCII letter or
//! digit, "_", "." and "-" becomes "_"; an empty name gives "session".
std::string _safe_name(std::string_view name);

//! The request kind of a bundle: "execute", "discover", "session" or "other", by case-sensitive text tests.
std::string _classify(std::string_view request_data);

//! Writes `text` to `path` byte for byte (no line-end translation), replacing the file.
void _write(const std::filesystem::path& path, std::string_view text);

//! The recorder of one request.
class Recorder {
public:
    //! The settings copied into a recording; no other key (credentials, users) ever reaches one.
    static constexpr const char* _SAFE_CONFIG_KEYS[] = {"SERVER_DB", "CONVERT_FIELDS_TO_STRING", "MAX_ROWS",
                                                        "WRITE_LOG", "DEBUG_DEV"};

    //! Prepares the recording directory of `session_name` and writes the request's identity into its
    //! metadata. A name whose directory would be the root itself or its parent ("." or "..") is refused.
    Recorder(const std::string& session_name, const std::string& server_db, const Value& app_config,
             const std::string& user_name = "", const Value& user_groups = Value(),
             RecordingDirectories& directories = RecordingDirectories::process());
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    //! The recording proxy over `real_db`, which it takes over; it reports to this recorder, which must
    //! outlive it. A later wrap replaces the proxy whose SQL calls dump writes. When wrapping fails,
    //! `real_db` is left as it was, so the request goes on with it unrecorded.
    std::unique_ptr<DbConnector> wrap(std::unique_ptr<DbConnector>&& real_db);

    //! Merges one capture into the metadata file: the whole field `bucket` when `key` is none, else its
    //! entry `key`. Each merge is one step that no other request's merge interleaves.
    void put_meta(std::string_view bucket, const std::optional<std::string>& key, const Value& value);
    //! The map key of a (catalog, cube) pair in the metadata: the pair's JSON text, ["catalog","cube"].
    static std::string pair_key(const std::string& catalog, const std::string& cube);

    //! Writes the request's bundle and returns its directory; none for an Execute that ran no SQL.
    //! `response` none (no reply) is written as "None". Throws on a failure, leaving what was written.
    std::optional<std::filesystem::path> dump(std::string_view request_data,
                                              const std::optional<std::string>& response);
    //! Creates the next bundle directory: "req_" and the count of entries named "req_..." plus one, at
    //! least four digits; a number already taken moves on to the next, so no bundle is shared.
    std::filesystem::path _next_req_dir();

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& meta_path() const { return meta_path_; }
    //! The metadata record as the file holds it; an empty record when there is none.
    Value _load_meta() const;

private:
    void _save_meta(const Value& meta) const;
    void _init_meta(const std::string& server_db, const Value& app_config, const std::string& user_name,
                    const Value& user_groups);

    RecordingDirectories& directories_;
    std::filesystem::path dir_;
    std::filesystem::path meta_path_;
    std::shared_ptr<SqlCallLog> calls_;  //!< of the latest proxy
};

} // namespace qv
