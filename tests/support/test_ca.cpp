/*
 * Generates a certificate authority and two server certificates by running openssl in a shell
 * script, on the first testCa() call. Later calls share the same files, and serverTls() goes
 * through testCa() too, so it needs no setup beforehand.
 */
#include "tests/support/test_ca.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/process.hpp"

namespace testsupport {

const TestCa& testCa() {
  static const TestCa files = [] {
    TestCa f;
    char tmpl[] = "/tmp/test-ca-XXXXXX";
    f.dir = ::mkdtemp(tmpl);
    f.ca = (f.dir / "ca.pem").string();
    // set -e turns a failing command into a nonzero exit status, which the expectation below
    // reports. In the loop, "other:DNS:other.example" splits at its first colon into the name
    // "other" and the subjectAltName "DNS:other.example".
    const std::string script = R"(set -e
cd ")" + f.dir.string() + R"("
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
  -out ca.pem -days 2 -subj "/CN=Test CA" 2>/dev/null
for pair in "good:DNS:localhost,IP:127.0.0.1" "other:DNS:other.example"; do
  name=${pair%%:*}; san=${pair#*:}
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $name.key \
    -out $name.csr -subj "/CN=$name" 2>/dev/null
  printf 'subjectAltName=%s\n' "$san" > $name.ext
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile $name.ext -out $name.pem 2>/dev/null
done
)";
    auto r = runProcess({{"/bin/sh", "-c", script}, {}, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    return f;
  }();
  // Keeps its own copy of the path, so removal at exit does not depend on `files`.
  static const struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{files.dir};
  return files;
}

std::unique_ptr<boost::asio::ssl::context> serverTls(const std::string& name) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(testCa().cert(name));
  ctx->use_private_key_file(testCa().key(name), ssl::context::pem);
  return ctx;
}

}  // namespace testsupport
