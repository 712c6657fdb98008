#pragma once
// Digests and signatures: what the launcher uses to decide whether to trust bytes.

#include "core/crypto/sha256.hpp"
#include "core/crypto/signature.hpp"
