#include "qvtest/recorder.h"

#include "common/paths.h"
#include "common/text.h"
#include "qvtest/recording_db.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qv {

namespace {

namespace fs = std::filesystem;

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view text, const fs::path& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno_error("cannot write " + path.string());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

//! Writes `text` to a new file beside `path` and renames it over `path`: a reader sees the old file or the
//! new one, never a half-written one.
void replace_file(const fs::path& path, std::string_view text) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw errno_error("cannot create a file in " + path.parent_path().string());
    bool open = true;
    try {
        write_all(fd, text, temp);
        open = false;
        if (::close(fd) != 0) throw errno_error("cannot write " + temp);
        fs::rename(temp, path);
    } catch (...) {
        if (open) ::close(fd);
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

std::string read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw errno_error("cannot read " + path.string());
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw errno_error("cannot read " + path.string());
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

constexpr std::string_view kNextQuery = "\n\n/* ---- next query ---- */\n\n";

} // namespace

// --- process state --------------------------------------------------------------------------------------

RecordingDirectories::RecordingDirectories(fs::path root)
    : root_(std::move(root)) {}

RecordingDirectories& RecordingDirectories::process() {
    static RecordingDirectories directories(fs::absolute(program_dir() / "qvtest_data"));
    return directories;
}

void RecordingDirectories::prepare(const fs::path& dir) {
    const std::lock_guard lock(mutex_);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (fs::is_symlink(status))
        throw std::runtime_error(fmt::format("the recording directory {} is a symbolic link; recordings are kept "
                                             "only in directories of their own under {}",
                                             dir.string(), root_.string()));
    if (!reset_.contains(dir)) {
        if (fs::is_directory(status)) fs::remove_all(dir, ec);  // what cannot be removed stays
        reset_.insert(dir);
    }
    fs::create_directories(dir);
}

std::mutex& RecordingDirectories::meta_lock(const fs::path& dir) {
    const std::lock_guard lock(mutex_);
    return meta_locks_[dir];
}

// --- names and files ------------------------------------------------------------------------------------

std::string _safe_name(std::string_view name) {
    std::string safe;
    safe.reserve(name.size());
    // Each character, not each byte, becomes one "_": "Продажи" gives seven.
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-';
        safe += keep ? static_cast<char>(c) : '_';
        std::size_t len = 1;
        if (c >= 0xC0) {
            len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            // A broken sequence counts byte by byte.
            for (std::size_t k = 1; k < len; ++k)
                if (i + k >= name.size() || (static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) {
                    len = 1;
                    break;
                }
        }
        i += len;
    }
    return safe.empty() ? "session" : safe;
}

std::string _classify(std::string_view request_data) {
    const auto has = [&](std::string_view word) { return request_data.find(word) != std::string_view::npos; };
    if (has("<Statement>")) return "execute";
    if (has("Execute") && has("Statement")) return "execute";
    if (has("Discover")) return "discover";
    if (has("BeginSession") || has("EndSession") || has("BeginGetSessionToken")) return "session";
    return "other";
}

void _write(const fs::path& path, std::string_view text) {
    // Recordings hold business data: their files are the service user's alone, like the spool and metadata
    // files, which are made private from the start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw errno_error("cannot create " + path.string());
    try {
        write_all(fd, text, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw errno_error("cannot write " + path.string());
}

// --- Recorder -------------------------------------------------------------------------------------------

Recorder::Recorder(const std::string& session_name, const std::string& server_db, const Value& app_config,
                   const std::string& user_name, const Value& user_groups, RecordingDirectories& directories)
    : directories_(directories) {
    const std::string safe = _safe_name(session_name);
    // "." and ".." would name the root or the program directory: clearing either would be a disaster.
    if (safe == "." || safe == "..")
        throw std::invalid_argument(fmt::format("the recording name {} names no directory of its own under {}",
                                                py_repr(session_name), directories_.root().string()));
    dir_ = directories_.root() / safe;
    directories_.prepare(dir_);
    meta_path_ = dir_ / "_meta.pkl";
    _init_meta(server_db, app_config, user_name, user_groups);
}

Recorder::~Recorder() = default;

std::unique_ptr<DbConnector> Recorder::wrap(std::unique_ptr<DbConnector>&& real_db) {
    auto calls = std::make_shared<SqlCallLog>(dir_);
    auto proxy = std::unique_ptr<RecordingDB>(new RecordingDB(std::move(real_db), *this, calls));
    calls_ = std::move(calls);
    return proxy;
}

Value Recorder::_load_meta() const {
    std::error_code ec;
    if (!fs::exists(meta_path_, ec) && !ec) return Value::object();
    return decode_value(read_whole(meta_path_));
}

void Recorder::_save_meta(const Value& meta) const { replace_file(meta_path_, encode_value(meta)); }

void Recorder::_init_meta(const std::string& server_db, const Value& app_config, const std::string& user_name,
                          const Value& user_groups) {
    const std::lock_guard lock(directories_.meta_lock(dir_));
    Value meta = _load_meta();
    if (!meta.is_object()) throw std::runtime_error(meta_path_.string() + " holds no recording metadata");
    for (const char* bucket : {"cube_definitions", "field_lists", "tables_lists"})
        if (!meta.contains(bucket)) meta[bucket] = Value::object();
    if (!meta.contains("database_list")) meta["database_list"] = Value();
    meta["server_db"] = server_db;
    meta["user"] = user_name;
    meta["user_groups"] = user_groups.is_array() ? user_groups : Value::array();
    Value safe_config = Value::object();
    for (const char* key : _SAFE_CONFIG_KEYS)
        if (app_config.is_object() && app_config.contains(key)) safe_config[key] = app_config[key];
    meta["app_config"] = std::move(safe_config);
    _save_meta(meta);
}

void Recorder::put_meta(std::string_view bucket, const std::optional<std::string>& key, const Value& value) {
    const std::lock_guard lock(directories_.meta_lock(dir_));
    Value meta = _load_meta();
    if (!meta.is_object()) throw std::runtime_error(meta_path_.string() + " holds no recording metadata");
    Value& field = meta[std::string(bucket)];
    if (!key) {
        field = value;
    } else {
        if (!field.is_object()) field = Value::object();
        field[*key] = value;
    }
    _save_meta(meta);
}

std::string Recorder::pair_key(const std::string& catalog, const std::string& cube) {
    return Value::array({catalog, cube}).dump(-1, ' ', false, Value::error_handler_t::replace);
}

fs::path Recorder::_next_req_dir() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path().filename().string().starts_with("req_")) ++count;
    // Two requests may count at once, and a bundle removed by hand leaves a gap: the directory is made
    // exclusively, and a number already taken moves on to the next.
    for (std::size_t number = count + 1;; ++number) {
        fs::path path = dir_ / fmt::format("req_{:04d}", number);
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) throw errno_error("cannot create " + path.string());
    }
}

std::optional<fs::path> Recorder::dump(std::string_view request_data, const std::optional<std::string>& response) {
    const std::string kind = _classify(request_data);
    const std::size_t n_sql = calls_ ? calls_->size() : 0;
    if (kind == "execute" && n_sql == 0) return std::nullopt;

    const fs::path d = _next_req_dir();
    _write(d / "request.xml", request_data);
    _write(d / "response.xml", response ? std::string_view(*response) : std::string_view("None"));
    _write(d / "info.json", fmt::format("{{\n  \"kind\": \"{}\",\n  \"n_sql\": {}\n}}", kind, n_sql));
    if (n_sql) {
        calls_->move_to(d / "calls.pkl");
        const auto& texts = calls_->sql_texts();
        std::string joined = texts.front();
        for (std::size_t i = 1; i < texts.size(); ++i) joined.append(kNextQuery).append(texts[i]);
        _write(d / "sql.txt", joined);
    }
    return d;
}

} // namespace qv
