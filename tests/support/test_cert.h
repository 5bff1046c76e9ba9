// A self-signed certificate made for a test's own TLS server.
#pragma once

#include <string>

namespace kv::test {

struct testCert {
  std::string certPem, keyPem;
};

// For "localhost" and 127.0.0.1 (also its own CA, so a test may trust it
// through SSL_CERT_FILE), valid from a minute ago for a day, with a serial
// number of its own: two calls give two different certificates.
testCert makeTestCert();

}  // namespace kv::test
