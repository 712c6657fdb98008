/*
 * Generates, with OpenSSL, a P-256 certificate authority and a server certificate signed by it for
 * the local HTTPS test service. new_key and new_certificate build each certificate: a null issuer
 * makes it self-signed with CA extensions, and otherwise it gets server extensions and the
 * issuer's signature. The authority leaves only as PEM text, while the server certificate and key
 * stay as OpenSSL objects held by shared_ptr with their free functions. test_certificates makes
 * one set per process, on its first call.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vlt::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> new_certificate(EVP_PKEY* key, const char* common_name, long serial,
                                      X509* issuer, EVP_PKEY* issuer_key) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* c = cert.get();
  check(c != nullptr, "allocation");
  // The version value 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour in the past, which tolerates clock differences, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate signs itself: its issuer name is its own subject, and its own
  // key signs it below.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The authority's subject key identifier is what the server certificate's keyid:always
    // authority key identifier is taken from; without it that extension fails and check throws.
    add_extension(c, c, NID_subject_key_identifier, "hash");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    // Names both the loopback address and localhost, so a client connecting by either name matches
    // the certificate.
    add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The memory BIO's data is not NUL-terminated, so the length from BIO_get_mem_data bounds the
  // copy.
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

TestCertificates make_test_certificates() {
  auto ca_key = new_key();
  auto ca = new_certificate(ca_key.get(), "Veltrane Test Authority", 1, nullptr, nullptr);
  auto server_key = new_key();
  auto server = new_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  return TestCertificates{to_pem(ca.get()), server, server_key};
}

const TestCertificates& test_certificates() {
  // A function-local static is built once, thread-safely, on the first call; every later call
  // returns the same set.
  static const TestCertificates certificates = make_test_certificates();
  return certificates;
}

}  // namespace vlt::test
