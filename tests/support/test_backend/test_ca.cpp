/*
 * Builds, once per process, a throwaway EC P-256 certificate authority and a localhost server
 * certificate it signs, and hands both out as PEM strings. The OpenSSL objects live only inside
 * the one-time initializer: after `make_key` and `make_cert` have produced the CA and then the
 * server certificate, `pem_of` turns each into text and the objects are freed. `ca_file` writes
 * the CA's PEM to a per-process temporary file the first time it is asked for.
 */
#include "test_backend/test_ca.hpp"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvelo::testing {

namespace {

// Deleter for `Owned`; it picks the matching OpenSSL free function by the pointer's type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Owned<EVP_PKEY> make_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The context set above supplies the issuer, which "keyid:always" needs: it reads the issuer's
  // subject key identifier, so a CA must get its own identifier before it signs anything.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Owned<X509> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER-encoded serial positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour back, so a clock running slightly behind still accepts it, for seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself and names itself as issuer, which makes the CA
  // self-signed.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_subject_alt_name,
            "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:api.tarvelo.invalid,DNS:ip.tarvelo.invalid");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The returned pointer points into the BIO's own memory, so the bytes are copied before the BIO
  // is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

const TestCa& TestCa::get() {
  // A function-local static is initialized once, even with concurrent first calls; a generation
  // failure throws from `check`.
  static const TestCa ca = [] {
    auto ca_key = make_key();
    auto ca_cert = make_cert(ca_key.get(), "Tarvelo test CA", nullptr, ca_key.get(), true);
    auto key = make_key();
    auto cert = make_cert(key.get(), "localhost", ca_cert.get(), ca_key.get(), false);
    return TestCa{pem_of(ca_cert.get()), pem_of(cert.get()), pem_of(key.get())};
  }();
  return ca;
}

std::filesystem::path TestCa::ca_file() {
  static const std::filesystem::path path = [] {
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's file.
    auto p = std::filesystem::temp_directory_path() / ("tarvelo-test-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(p, std::ios::binary) << get().ca_pem;
    return p;
  }();
  return path;
}

}  // namespace tarvelo::testing
