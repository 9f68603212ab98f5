// Scanning a JSON text for its strings by path, without building the document.
#pragma once

#include <string>
#include <string_view>

// Receives the strings of a JSON text as a scan meets them.
struct json_scan_visitor_data {
    // Each string value, with its path: ".results.channels[0].alternatives[0].transcript"
    // (a key's own '.', '[' and '\' are escaped with '\').
    void (*on_string)(void *context, const std::string &path, std::string &value) = nullptr;
    // Each object as it closes, with its path.
    void (*on_object_end)(void *context, const std::string &path) = nullptr;
    void *context = nullptr;
};

// Scans a reply body as JSON without building the document (so a long or deeply nested
// reply costs no memory, and running out of it cannot strand a half-built tree), retrying
// once with invalid UTF-8 replaced; false when it is not JSON. Places deeper than 8 levels
// are not reported. May throw std::bad_alloc.
bool json_scan(std::string_view body, const json_scan_visitor_data &visitor);
