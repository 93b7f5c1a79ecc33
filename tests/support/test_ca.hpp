#pragma once
// A throwaway certificate authority for TLS tests: made once per test
// process in a temporary folder (removed at exit), with server certificates
// it signed.
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

struct TestCa {
  std::filesystem::path dir;
  std::string ca;  // the CA certificate, to trust through SSL_CERT_FILE
  std::string cert(const std::string& n) const { return (dir / (n + ".pem")).string(); }
  std::string key(const std::string& n) const { return (dir / (n + ".key")).string(); }
};

// The CA with two server certificates: "good" for localhost and 127.0.0.1,
// "other" for other.example.
const TestCa& testCa();

// A server context presenting certificate `name` of testCa().
std::unique_ptr<boost::asio::ssl::context> serverTls(const std::string& name);

}  // namespace testsupport
