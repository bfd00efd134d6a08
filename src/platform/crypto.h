// SHA-256, Ed25519 verification and the text codecs around them (OpenSSL's libcrypto).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvinel::platform {

// An incremental SHA-256 (OpenSSL picks SHA-NI or other CPU extensions where present).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void reset();
  // The 64 lowercase hexadecimal digits of the digest so far; the state stays usable.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same digest computed on a thread of its own, so that hashing overlaps with whatever the
// caller does between updates (receiving and writing a download). update copies the bytes into
// one of a few buffers and blocks only when all of them wait to be hashed, so memory stays flat.
class PipelinedSha256 {
 public:
  static constexpr std::size_t kBuffers = 16;
  // At most this many pieces wait for the hash (or are being hashed) at any time.
  explicit PipelinedSha256(std::size_t buffers = kBuffers);
  ~PipelinedSha256();
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;
  void update(std::string_view bytes);
  // Waits until every update is hashed.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view bytes);

// Plain Ed25519 (no pre-hashing, no context) of a 64-byte signature with a 32-byte key.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Standard base64 (RFC 4648 alphabet, "=" padding), strictly: no white space, the length a
// multiple of four, padding only at the end, and unused bits zero.
Result<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

std::string hexEncode(std::string_view bytes);
// n bytes from the system's cryptographic random source (OpenSSL's), as 2n hexadecimal digits.
std::string randomHex(std::size_t n);
// Hexadecimal in either case; fails on odd lengths and other characters.
Result<std::string> hexDecode(std::string_view text);

}  // namespace tarvinel::platform
