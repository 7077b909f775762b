/*
 * Reads the PEM file named by the extra-CA environment variable, and installs a libcurl
 * TLS-context callback that adds its certificates to each connection's certificate store alongside
 * the system roots.
 */
#include "api/extra_ca.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/log.hpp"
#include "platform/environment.hpp"

namespace tarvelo::api {

namespace {

constexpr const char* kTarget = "tarvelo_api::client";

// Adds the certificates to the connection's store, next to the system roots.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  // Reads certificates until none remain; the end of data leaves an error on OpenSSL's queue,
  // cleared below so later TLS calls on this thread do not see it. The store takes its own
  // reference, so each cert is freed here.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // "already in store" is fine
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

}  // namespace

std::optional<ExtraCa> extra_ca_from_environment() {
  auto path = platform::env_var(std::string(kExtraCaVariable).c_str());
  if (!path || path->empty()) return std::nullopt;
  ExtraCa ca{*path, std::nullopt};
  std::ifstream in(*path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable or empty file still yields the path, without pem, so the caller can name it.
  if (in && !pem.empty()) {
    ca.pem = std::move(pem);
  } else {
    TLOG_WARN(kTarget, fmt::format("Ignoring {}: cannot read {}", kExtraCaVariable, *path));
  }
  return ca;
}

void trust_extra_ca(CURL* easy, const std::string& pem) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &pem);
}

}  // namespace tarvelo::api
