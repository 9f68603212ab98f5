// ASCII case folding, for names that protocols compare without regard to case.
#pragma once

#include <algorithm>
#include <string_view>

// The letter in lower case; any other byte as it is.
inline char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two texts are equal but for the case of ASCII letters.
inline bool ascii_equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}
