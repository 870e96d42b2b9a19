#pragma once
// Which addresses the window may show: only the control page's own origin.
#include <string_view>

namespace korvane::shell {

// True when both absolute URLs parse and share scheme, host and port (a missing port counts as
// the scheme's default). Anything unparsable is never the same origin.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace korvane::shell
