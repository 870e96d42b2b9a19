#include "shell/gtk/origin.hpp"

#include <glib.h>

#include <memory>
#include <string>

namespace korvane::shell {
namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

UriPtr parse(std::string_view text) {
  const std::string copy(text);  // GUri wants a terminated string
  // Normalising fills in the scheme's default port and lower-cases scheme and host.
  return UriPtr(g_uri_parse(copy.c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr));
}

bool equalOrBothNull(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return g_ascii_strcasecmp(a, b) == 0;
}

}  // namespace

bool sameOrigin(std::string_view a, std::string_view b) {
  const UriPtr x = parse(a), y = parse(b);
  if (!x || !y) return false;
  const char* host = g_uri_get_host(x.get());
  if (!host || !*host) return false;  // "about:blank", "data:…": no origin to share
  return equalOrBothNull(g_uri_get_scheme(x.get()), g_uri_get_scheme(y.get())) &&
         equalOrBothNull(host, g_uri_get_host(y.get())) &&
         g_uri_get_port(x.get()) == g_uri_get_port(y.get());
}

}  // namespace korvane::shell
