// Escaping of text for URLs and HTML, in the manner of Go's net/url and
// html packages. Every function is pure.
#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII letters and digits and the bytes of `keep` as they are, a blank as
// "+" when spaceAsPlus, every other byte as "%XX" (upper-case hex).
std::string PercentEscape(std::string_view s, std::string_view keep, bool spaceAsPlus);

// Go's url.QueryEscape: letters, digits and "-_.~" stay, a blank is "+",
// every other byte is "%XX".
std::string QueryEscape(std::string_view s);

// Go's html.EscapeString: "<", ">", "&", "'" and "\"" as "&lt;", "&gt;",
// "&amp;", "&#39;" and "&#34;"; every other byte as it is.
std::string HTMLEscape(std::string_view s);

}  // namespace base
