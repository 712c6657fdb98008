#pragma once
// Ed25519 key pairs made at run time, for tests: the publishing side's signing
// keys (signature documents, key documents and trusted-key entries).

#include "tools/publish/signing_key.hpp"

namespace vlt::test {

using TestKey = publish::SigningKey;
using publish::base64;

}  // namespace vlt::test
