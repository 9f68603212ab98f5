// Scanning a JSON text for its strings by path, without building the document.
#include "text/json_scan.hpp"

#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <vector>

using nlohmann::json;

namespace {

// Follows where a SAX parse is, as a JSON pointer, and hands strings to the visitor.
class json_scanner : public nlohmann::json_sax<json> {
  public:
    explicit json_scanner(const json_scan_visitor_data &visitor) : visitor_(visitor) {}

    bool null() override { return value_done(); }
    bool boolean(bool) override { return value_done(); }
    bool number_integer(number_integer_t) override { return value_done(); }
    bool number_unsigned(number_unsigned_t) override { return value_done(); }
    bool number_float(number_float_t, const string_t &) override { return value_done(); }
    bool binary(binary_t &) override { return value_done(); }
    bool string(string_t &value) override
    {
        if (depth_ <= tracked_depth && visitor_.on_string != nullptr)
            visitor_.on_string(visitor_.context, pointer_to_value(), value);
        return value_done();
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool key(string_t &name) override
    {
        if (depth_ <= tracked_depth)
            frames_.back().key = name;
        return true;
    }
    bool end_object() override
    {
        if (depth_ <= tracked_depth && visitor_.on_object_end != nullptr) {
            frames_.pop_back();
            std::string pointer = pointer_to_value();
            frames_.push_back({});
            visitor_.on_object_end(visitor_.context, pointer);
        }
        return close();
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

  private:
    static constexpr std::size_t tracked_depth = 8;

    struct frame {
        bool array = false;
        std::size_t index = 0;
        std::string key;
    };

    // The path of the value about to be read, through the open containers.
    std::string pointer_to_value() const
    {
        std::string path;
        for (const frame &f : frames_) {
            if (f.array) {
                path += '[' + std::to_string(f.index) + ']';
                continue;
            }
            path += '.';
            for (char c : f.key) {
                if (c == '.' || c == '[' || c == '\\')
                    path += '\\'; // so no key can pass for a path
                path += c;
            }
        }
        return path;
    }

    bool open(bool array)
    {
        ++depth_;
        if (depth_ <= tracked_depth)
            frames_.push_back({array, 0, {}});
        return true;
    }

    bool close()
    {
        if (depth_ <= tracked_depth)
            frames_.pop_back();
        --depth_;
        return value_done();
    }

    bool value_done()
    {
        if (depth_ <= tracked_depth && !frames_.empty() && frames_.back().array)
            ++frames_.back().index;
        return true;
    }

    const json_scan_visitor_data &visitor_;
    std::vector<frame> frames_;
    std::size_t depth_ = 0;
};

bool scan_once(std::string_view body, const json_scan_visitor_data &visitor)
{
    json_scanner scanner(visitor);
    return json::sax_parse(body, &scanner);
}

} // namespace

bool json_scan(std::string_view body, const json_scan_visitor_data &visitor)
{
    // A failed first pass may already have reported strings, so the visitor is told only
    // through a second, clean pass when the text needed repair.
    if (utf8_is_valid(body))
        return scan_once(body, visitor);
    return scan_once(utf8_sanitize(body), visitor);
}
