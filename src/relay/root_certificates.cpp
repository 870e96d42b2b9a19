// The system's trusted roots on Linux: the distribution's PEM bundle and, when SSL_CERT_DIR is
// set, the certificate files of those folders.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "core/os_error.hpp"
#include "relay/link_options.hpp"

namespace korvane {

namespace {

std::string openSslErrorText() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "OpenSSL error " + std::to_string(code);
}

// Converts one PEM block holding a certificate to DER; other block types give an empty string
// and no error.
std::string pemBlockToDer(std::string_view block, std::string& error) {
  if (block.size() > (1u << 30)) {
    error = "PEM block too large";
    return {};
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
  if (!bio) {
    error = "out of memory";
    return {};
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    error = "bad PEM block: " + openSslErrorText();
    return {};
  }
  const std::string kind(name);
  const bool trusted = kind == "TRUSTED CERTIFICATE";
  const bool isCertificate = trusted || kind == "CERTIFICATE" || kind == "X509 CERTIFICATE";
  std::string der;
  // Keys, CRLs and other blocks are not roots; they are passed over without an error.
  if (isCertificate && trusted) {
    // OpenSSL's trusted form carries trust settings after the certificate: keep the certificate.
    const unsigned char* cursor = data;
    X509* cert = d2i_X509_AUX(nullptr, &cursor, length);
    unsigned char* out = nullptr;
    const int size = cert ? i2d_X509(cert, &out) : 0;
    if (!cert) error = "certificate does not parse: " + openSslErrorText();
    else if (size > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
    else error = "certificate does not encode: " + openSslErrorText();
    OPENSSL_free(out);
    X509_free(cert);
  } else if (isCertificate) {
    // The block is the certificate's DER. The TLS context parses every root when it is built;
    // here only its shape is checked (one whole DER sequence), which costs a fraction of
    // parsing it as a certificate twice.
    const unsigned char* cursor = data;
    ASN1_SEQUENCE_ANY* sequence = d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, length);
    if (!sequence || cursor != data + length) {
      error = "certificate does not parse: " + (sequence ? std::string("trailing bytes") : openSslErrorText());
    } else {
      der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

// Adds every certificate of one PEM file; `quiet` files (found in a folder) may hold no
// certificate at all without that counting as an error.
void loadPemFile(const std::string& path, bool quiet, std::set<std::string>& seen,
                 RootCertificates& roots) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    roots.errors.push_back(path + ": " + osErrorText(errno));
    return;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  std::size_t pos = 0;
  std::size_t found = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    const auto end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string::npos) {
      roots.errors.push_back(path + ": unterminated PEM block");
      break;
    }
    auto lineEnd = text.find('\n', end);
    lineEnd = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
    std::string error;
    std::string der = pemBlockToDer(std::string_view(text).substr(pos, lineEnd - pos), error);
    if (!error.empty()) roots.errors.push_back(path + ": " + error);
    if (!der.empty()) {
      ++found;
      if (seen.insert(der).second) roots.der.push_back(std::move(der));
    }
    pos = lineEnd;
  }
  if (found == 0 && !quiet) roots.errors.push_back(path + ": no certificate found");
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

RootCertificates systemRootCertificates() {
  RootCertificates roots;
  std::set<std::string> seen;

  std::string file = environment("SSL_CERT_FILE");
  if (file.empty()) file = X509_get_default_cert_file();
  loadPemFile(file, false, seen, roots);

  // Like OpenSSL, SSL_CERT_DIR may list several folders separated by ':'.
  const std::string dirs = environment("SSL_CERT_DIR");
  std::size_t start = 0;
  while (!dirs.empty() && start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
      roots.errors.push_back(dir + ": " + osErrorText(ec));
      continue;
    }
    std::set<std::filesystem::path> files;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code typeEc;
      if (it->is_regular_file(typeEc)) files.insert(it->path());  // follows symlinks
    }
    if (ec) roots.errors.push_back(dir + ": " + osErrorText(ec));
    for (const auto& path : files) loadPemFile(path.string(), true, seen, roots);
  }
  return roots;
}

}  // namespace korvane
