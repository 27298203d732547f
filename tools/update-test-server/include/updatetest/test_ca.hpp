// A throwaway certificate authority for tests: made in memory, trusted only
// by the test programs that are handed its certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace updatetest {

struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "VX40B test CA");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& cert_pem() const;

  // A server certificate for these names ("127.0.0.1" and "::1" become IP
  // addresses, anything else a DNS name), valid for a day.
  CertifiedKey issue(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace updatetest
