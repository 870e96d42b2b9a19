#pragma once
// Light settings header for relay links, safe to include anywhere.
#include <functional>
#include <string>
#include <vector>

namespace korvane {

// Trusted root certificates for one opening: DER-encoded certificates, and the errors met while
// loading them. An empty `der` list fails the opening with the missing-roots text.
struct RootCertificates {
  std::vector<std::string> der;
  std::vector<std::string> errors;
};
using RootSource = std::function<RootCertificates()>;

// The system's roots: on Linux the PEM bundle named by SSL_CERT_FILE (else OpenSSL's default
// file) and the certificates in SSL_CERT_DIR when that is set.
RootCertificates systemRootCertificates();

struct LinkOptions {
  RootSource roots = &systemRootCertificates;
  // Turns Nagle's algorithm off on the link's TCP socket (tunnel traffic is interactive).
  bool noDelay = true;
};

}  // namespace korvane
