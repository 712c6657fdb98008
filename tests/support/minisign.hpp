#pragma once
// A minisign key pair made at run time: the public key line and signature
// files (pre-hashed, with a trusted comment) as the release side makes them.

#include <array>
#include <string>
#include <string_view>

namespace vlt::test {

class MinisignKey {
 public:
  MinisignKey();

  // base64 of "Ed" ‖ key id ‖ public key.
  std::string public_key() const;
  // The whole signature file over `data`.
  std::string sign(std::string_view data,
                   std::string_view trusted_comment = "timestamp:1700000000") const;

 private:
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

}  // namespace vlt::test
