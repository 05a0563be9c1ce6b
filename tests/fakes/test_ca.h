// A throwaway certificate authority for HTTPS tests: a CA and a server
// certificate for 127.0.0.1, ::1 and localhost, made with the real openssl
// command in a temporary directory.
//
//   const auto& ca = brask::fakes::TestCA::shared();
//   setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);  // before newClient()
//   httplib::SSLServer server(ca.certFile().c_str(), ca.keyFile().c_str());
#pragma once

#include <string>

namespace brask::fakes {

class TestCA {
 public:
  // One set per test process, made on first use. Throws std::runtime_error
  // (with openssl's output) when openssl fails.
  static const TestCA& shared();
  // A fresh set in `dir`, which must exist.
  explicit TestCA(std::string dir);

  const std::string& dir() const { return dir_; }
  const std::string& caFile() const { return caFile_; }      // CA certificate, PEM
  const std::string& certFile() const { return certFile_; }  // server certificate, PEM
  const std::string& keyFile() const { return keyFile_; }    // server key, PEM

 private:
  std::string dir_;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace brask::fakes
