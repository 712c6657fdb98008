#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made at
// run time for the local HTTPS test service. Nothing here is ever trusted by
// a shipped build: tests hand the authority to the fetcher through NetConfig.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vlt::test {

struct TestCertificates {
  std::string ca_pem;  // the authority's certificate
  std::shared_ptr<X509> server_certificate;
  std::shared_ptr<EVP_PKEY> server_key;
};

// A fresh authority and a server certificate for 127.0.0.1 and localhost.
TestCertificates make_test_certificates();

// The process's one set, made on first use.
const TestCertificates& test_certificates();

}  // namespace vlt::test
