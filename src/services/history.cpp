// The conversation so far: its records, and reading, checking and writing history files.
#include "services/history.hpp"
#include "text/json_scan.hpp"

#include "console/messages.hpp"
#include "runtime/handles.hpp"
#include "runtime/pending_file.hpp"
#include "runtime/regular_file.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

std::string problem_in(const nlohmann::json &document, history_data &history)
{
    if (!document.is_object())
        return "is not a JSON object";
    for (const auto &[name, value] : document.items()) {
        if (name != "system" && name != "messages")
            return "has an unknown field \"" + name + "\"";
    }
    if (auto system = document.find("system"); system != document.end()) {
        if (!system->is_string())
            return "has a \"system\" that is not a string";
        history.system = system->get<std::string>();
    }
    auto messages = document.find("messages");
    if (messages == document.end())
        return "has no \"messages\" list";
    if (!messages->is_array())
        return "has a \"messages\" that is not a list";
    std::size_t index = 0;
    for (const auto &message : *messages) {
        const char *expected = index % 2 == 0 ? "user" : "assistant";
        const std::string where = "message " + std::to_string(index + 1);
        if (!message.is_object() || message.size() != 2 || !message.contains("role") ||
            !message.contains("content"))
            return where + " is not {\"role\": ..., \"content\": ...}";
        if (!message["role"].is_string() || !message["content"].is_string())
            return where + " has a role or content that is not a string";
        if (message["role"] != expected)
            return where + " should be from the " + expected + " (turns must alternate, " +
                   "starting with the user)";
        history.messages.push_back(
            {message["role"].get<std::string>(), message["content"].get<std::string>()});
        ++index;
    }
    if (index % 2 == 1)
        return "ends with a question that has no answer";
    return {};
}

std::string directory_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Through symbolic links, the file they lead to, made or not yet.
std::string followed(const std::string &path)
{
    std::string at = path;
    for (int depth = 0; depth < 40; ++depth) { // as many links as the kernel follows
        if (const malloc_ptr real(::realpath(at.c_str(), nullptr)); real)
            return real.get();
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) == sizeof target)
            return at; // not a link: the name of a file yet to be made
        const std::string next(target, static_cast<std::size_t>(length));
        at = next.starts_with('/') ? next : directory_of(at) + "/" + next;
    }
    return at;
}

// How much a message adds to the file as history_to_json writes it: its two strings, escaped,
// and the indented object around them with the comma after it.
std::size_t written_size(const history_message_data &message)
{
    constexpr std::size_t around = 47;
    auto quoted = [](const std::string &text) {
        return nlohmann::json(text)
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            .size();
    };
    return around + quoted(message.role) + quoted(message.content);
}

// The file's text, with as many of the oldest exchanges dropped as keep it readable; true
// when any were.
bool trimmed_to_fit(history_data &history, const std::string &system, std::string &text)
{
    text = history_to_json(history, system);
    bool trimmed = false;
    auto &messages = history.messages;
    while (text.size() > history_longest_file && !messages.empty()) {
        std::size_t excess = text.size() - history_longest_file;
        std::size_t dropped = 0;
        while (excess > 0 && dropped + 1 < messages.size()) {
            excess -= std::min(excess, written_size(messages[dropped]) +
                                           written_size(messages[dropped + 1]));
            dropped += 2;
        }
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(
                                                                std::max<std::size_t>(dropped, 2)));
        text = history_to_json(history, system);
        trimmed = true;
    }
    return trimmed;
}

// The open history file, its lock released when closed.
struct locked_file {
    locked_file() = default;
    locked_file(const locked_file &) = delete;
    locked_file &operator=(const locked_file &) = delete;
    ~locked_file()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
};

// Writes `text` beside `target` (mode 0600: it holds what was said) and puts it in place: over
// the file, or only where none is yet. False with errno set; the temporary never outlives a
// failure or a signal.
bool write_beside(const std::string &target, const std::string &text, bool replace)
{
    pending_file_data pending;
    return pending_file_open(pending, target) &&
           std::fwrite(text.data(), 1, text.size(), pending.file.get()) == text.size() &&
           std::fflush(pending.file.get()) == 0 && ::fsync(::fileno(pending.file.get())) == 0 &&
           (replace ? pending_file_commit(pending, target)
                    : pending_file_commit_new(pending, target));
}

// What is wrong with a file that could not be read whole; empty for one that does not exist.
std::string unread_problem(const regular_file_data &read)
{
    switch (read.status) {
    case regular_file_status::read:
    case regular_file_status::missing:
        return {};
    case regular_file_status::not_regular:
        if (read.error == EISDIR)
            return std::string("cannot be read: ") + std::strerror(EISDIR);
        return msg::history_not_regular;
    case regular_file_status::too_large:
        return std::string("cannot be read: ") + std::strerror(EFBIG);
    case regular_file_status::failed:
        break;
    }
    return std::string("cannot be read: ") + std::strerror(read.error);
}

} // namespace

history_load_data history_load(const std::string &path)
{
    history_load_data loaded;
    const regular_file_data read = regular_file_read(path, history_longest_file);
    if (read.status != regular_file_status::read) {
        loaded.problem = unread_problem(read);
        return loaded;
    }
    auto document = nlohmann::json::parse(read.data, nullptr, false);
    if (document.is_discarded()) {
        loaded.problem = "is not valid JSON";
        return loaded;
    }
    loaded.problem = problem_in(document, loaded.history);
    if (!loaded.problem.empty())
        loaded.history = {};
    return loaded;
}

std::string history_to_json(const history_data &history, const std::string &system)
{
    nlohmann::ordered_json document;
    document["system"] = system;
    document["messages"] = nlohmann::ordered_json::array();
    for (const auto &message : history.messages)
        document["messages"].push_back({{"role", message.role}, {"content", message.content}});
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

history_save_data history_save(const std::string &path, std::span<const history_message_data> added,
                               const std::string &system)
{
    history_save_data saved;
    failure &why = saved.why;
    auto cannot_write = [&saved, &path](const char *reason) {
        failure_say(saved.why, failure_stream::error, msg::history_write_failed, path.c_str(),
                    reason);
        return std::move(saved);
    };
    // Each run that replaces the file does so holding the lock on the one it read; a run that
    // waited on a file since replaced starts again on the new one. Each new start follows
    // another run's write; only a name that keeps failing both to open and to be made is
    // given up on.
    for (int collisions = 0; collisions < 64;) {
        history_data history;
        locked_file file;
        file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (file.fd < 0 && errno != ENOENT)
            return cannot_write(std::strerror(errno));
        if (file.fd >= 0) {
            struct stat held {};
            struct stat named {};
            if (::fstat(file.fd, &held) != 0)
                return cannot_write(std::strerror(errno));
            if (!S_ISREG(held.st_mode))
                return cannot_write(S_ISDIR(held.st_mode) ? std::strerror(EISDIR)
                                                          : msg::history_not_regular);
            while (::flock(file.fd, LOCK_EX) != 0) {
                if (errno != EINTR)
                    return cannot_write(std::strerror(errno));
            }
            if (::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
                named.st_dev != held.st_dev)
                continue;
            history_load_data now = history_load(path);
            if (!now.problem.empty()) {
                failure_say(why, failure_stream::error, msg::bad_history_file, path.c_str(),
                            now.problem.c_str());
                return saved;
            }
            history = std::move(now.history);
        }
        history.messages.insert(history.messages.end(), added.begin(), added.end());
        std::string text;
        saved.trimmed = trimmed_to_fit(history, system, text);
        // With no file yet, it is made whole, and only if no other run made it meanwhile.
        if (write_beside(followed(path), text, file.fd >= 0))
            return saved;
        if (file.fd >= 0 || errno != EEXIST)
            return cannot_write(std::strerror(errno));
        ++collisions;
    }
    return cannot_write(std::strerror(EAGAIN));
}

failure history_can_write(const std::string &path)
{
    failure why;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        failure_say(why, failure_stream::error, msg::history_write_failed, path.c_str(),
                    std::strerror(EISDIR));
        return why;
    }
    const std::string directory = directory_of(followed(path));
    if (::stat(directory.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        errno = ENOTDIR;
    else if (::access(directory.c_str(), W_OK | X_OK) == 0)
        return why;
    failure_say(why, failure_stream::error, msg::history_write_failed, path.c_str(),
                std::strerror(errno));
    return why;
}

void history_add(history_data &history, std::string_view question, std::string_view answer)
{
    history.messages.push_back({"user", std::string(question)});
    history.messages.push_back({"assistant", std::string(answer)});
}
