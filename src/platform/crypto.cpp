/*
 * Hashes bytes, checks signatures and converts between bytes and text. Sha256 wraps one OpenSSL
 * digest context, and PipelinedSha256 feeds such a hash from a worker thread through a bounded
 * queue. Its caller and worker share one mutex and one condition variable: update waits for room,
 * the worker waits for pieces, and hex waits until nothing is queued or being hashed. The decoders
 * return a failure that names the bad input, and digests and random bytes leave as hexadecimal
 * through hexEncode.
 */
#include "platform/crypto.h"

// The low-level SHA256_* calls are marked deprecated in OpenSSL 3 in favour of EVP, whose
// first use loads the configuration and fetches a provider (even the one-shot SHA256() goes
// through it): several milliseconds that a short command hashing a few bytes (the socket path)
// should not pay. Both run the same implementation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/text.h"

namespace tarvinel::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { reset(); }
Sha256::~Sha256() = default;

// Serves both as the first initialisation, from the constructor, and as a restart that drops
// everything hashed so far.
void Sha256::reset() { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex() const {
  // Finalising ends a context, so it is done on a copy; later updates carry on from the original.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, state_->ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, digest, &len);
  EVP_MD_CTX_free(copy);
  return hexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

struct PipelinedSha256::State {
  std::size_t buffers = PipelinedSha256::kBuffers;
  Sha256 hash;
  // Guards the queue, the spare buffers and both flags. The hash itself is used by the worker with
  // the mutex released, and by hex only while the worker is idle.
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> pending;
  std::vector<std::string> spare;
  // True while a piece has left the queue but is not yet in the digest; update and hex must both
  // count it.
  bool hashing = false;
  bool stopping = false;
  std::thread worker;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !pending.empty(); });
      // Stopping alone does not end the loop: pieces still queued are hashed first, and the thread
      // returns once the queue is empty.
      if (pending.empty()) return;
      std::string piece = std::move(pending.front());
      pending.pop_front();
      hashing = true;
      // Released while hashing, so that update can queue the next piece in the meantime.
      lock.unlock();
      hash.update(piece);
      lock.lock();
      hashing = false;
      // The buffer goes back with its capacity, and a later update can fill it without allocating.
      spare.push_back(std::move(piece));
      // Wakes everyone, because callers waiting for room and callers waiting for the end share
      // this condition.
      changed.notify_all();
    }
  }
};

PipelinedSha256::PipelinedSha256(std::size_t buffers) : state_(std::make_unique<State>()) {
  // With zero buffers the wait in update could never be satisfied.
  state_->buffers = std::max<std::size_t>(buffers, 1);
  // The thread holds a bare pointer to the state; that holds because the destructor joins it
  // before the state is freed.
  state_->worker = std::thread([s = state_.get()] { s->run(); });
}

PipelinedSha256::~PipelinedSha256() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->worker.join();
}

void PipelinedSha256::update(std::string_view bytes) {
  std::unique_lock lock(state_->mu);
  // With two buffers, one piece being hashed and one queued make the count 2, so the caller waits
  // for the worker to finish one.
  state_->changed.wait(lock, [&] { return state_->pending.size() + (state_->hashing ? 1 : 0) < state_->buffers; });
  std::string buffer;
  if (!state_->spare.empty()) {
    buffer = std::move(state_->spare.back());
    state_->spare.pop_back();
  }
  buffer.assign(bytes.data(), bytes.size());
  state_->pending.push_back(std::move(buffer));
  state_->changed.notify_all();
}

std::string PipelinedSha256::hex() {
  std::unique_lock lock(state_->mu);
  // An empty queue is not enough: the last piece may have been taken but still be in the middle of
  // hashing.
  state_->changed.wait(lock, [&] { return state_->pending.empty() && !state_->hashing; });
  return state_->hash.hex();
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // The key is read below as exactly 32 bytes, whatever the view's length, so the size must be
  // checked first.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null, and verifies the whole message in one call.
  // Success is exactly 1; a mismatch or an error gives another value and ends as false.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// OpenSSL's base64 decoders skip white space and accept non-zero padding bits; the envelope
// format is strict, so this decoder is our own.
Result<std::string> base64Decode(std::string_view text) {
  // Characters are checked over the whole text before its length, so "ab$" is reported at byte 2
  // and not as a bad length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=' && sextet(text[i]) < 0) return fail(errorf("illegal base64 data at input byte %d", i));
  }
  // Points at the start of the incomplete group: five characters give byte 4.
  if (text.size() % 4 != 0) return fail(errorf("illegal base64 data at input byte %d", text.size() - text.size() % 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding is accepted only in the last group, as its fourth character, or as its third when
      // the fourth is "=" too.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = sextet(c);
      if (v[k] < 0 || pad > 0) return fail(errorf("illegal base64 data at input byte %d", i + k));
    }
    // Four 6-bit values make 24 bits: "TWE=" gives 19, 22, 4 and 0, that is 0x4D6100, and the two
    // bytes kept are "Ma".
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits that padding discards must be zero, so that each byte string has one encoding. "TWF="
    // leaves 0x40 in the dropped byte and is refused at byte 2, the last character before the
    // padding.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      return fail(errorf("illegal base64 data at input byte %d", i + 4 - pad - 1));
    }
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes of the last group count as zero bits: "M" alone gives the values 19 and 16,
    // then two pads, "TQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, so bytes above 0x7F do not turn negative.
  for (unsigned char c : bytes) appendHex(out, c, 2);
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return fail(Error("encoding/hex: odd length hex string"));
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0)
      return fail(errorf("encoding/hex: invalid byte: %q", std::string(1, hi < 0 ? text[i] : text[i + 1])));
    // "4a" becomes 4 << 4 | 10, which is 74.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  // Failure is thrown, so the zero-filled buffer is not returned as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the random source failed");
  }
  return hexEncode(bytes);
}

}  // namespace tarvinel::platform
