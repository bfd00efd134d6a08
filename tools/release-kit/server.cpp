/*
 * Answers HTTP requests on a loopback socket from a map of paths, where an entry holds content or
 * a disk path together with its faults. An accept thread starts one worker per connection; the
 * worker records the request and copies the matching entry under mu_, then sends it without the
 * lock, so entries may change during a transfer. The destructor raises stopping_, which the
 * waiting loops poll, and joins the threads. The functions after the server build signed envelopes
 * and publish model repositories by registering their paths with set().
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"

namespace releasekit {

namespace {

// send may accept only part of the data, so this loops until all of it is taken. MSG_NOSIGNAL
// turns a client that has hung up into an error return; otherwise SIGPIPE could end the process.
bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool sendText(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Each line in extraHeaders must bring its own CRLF, because the blank line that ends the headers
// is added directly after it.
void respondSimple(int fd, int status, const std::string& body, const std::string& extraHeaders = "") {
  sendText(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Server::Server() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  ::fcntl(listenFd_, F_SETFD, FD_CLOEXEC);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("release-kit: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread finds the socket listening and the members, including those
  // declared after acceptThread_, already constructed.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first, so no worker can be added afterwards. The workers are then
// moved out under the lock but joined without it, because handle() takes mu_ and would otherwise
// deadlock with this join.
Server::~Server() {
  stopping_ = true;
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces the whole entry, so a fault set earlier on this path is lost unless it is passed again.
void Server::set(const std::string& path, std::string content, Fault fault) {
  std::lock_guard lock(mu_);
  entries_[path] = Entry{std::move(content), "", fault};
}

// Only the path is stored. The file is opened anew for each request, so one that cannot be opened
// shows up as a 500 at that point.
void Server::setFile(const std::string& path, const std::string& diskPath, Fault fault) {
  std::lock_guard lock(mu_);
  entries_[path] = Entry{"", diskPath, fault};
}

void Server::setFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  // An unknown path gets an empty entry here, so it stops answering 404 and gives the fault or an
  // empty body. Call this after set() or setFile(), which overwrite the fault.
  entries_[path].fault = fault;
}

void Server::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  entries_.erase(path);
}

std::vector<RequestRecord> Server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_; a blocking accept would hold up the
    // destructor's join until another client came.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::lock_guard lock(mu_);
    // Finished threads stay in workers_ until the destructor joins them, so the list grows with
    // each connection.
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void Server::handle(int fd) {
  std::string request;
  char buf[4096];
  // Reads up to the blank line that ends the headers, or until 65536 bytes have arrived. A request
  // body is not interpreted.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (stopping_) return;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::string line = head.substr(0, head.find("\r\n"));
  RequestRecord rec;
  rec.method = line.substr(0, line.find(' '));
  std::string target = line.substr(line.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  std::string query;
  if (auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  rec.path = target;
  rec.query = query;
  // pos stands on the CRLF before a header, so the name starts at pos + 2. For the last header end
  // is npos, which takes the rest of the text and then ends the loop.
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    if (auto colon = h.find(':'); colon != std::string::npos) {
      std::string name = lower(h.substr(0, colon));
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "range") rec.range = value;
      if (name == "authorization") rec.authorization = value;
    }
    pos = end;
  }
  Entry entry;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so requests() also shows requests that end in 404, 401 or a
    // redirect.
    requests_.push_back(rec);
    auto it = entries_.find(target);
    if (it == entries_.end()) {
      respondSimple(fd, 404, "not found\n");
      return;
    }
    entry = it->second;
  }
  // The order of the checks decides which fault wins when several are set: authorization, status,
  // redirectTo, redirectOutside, then counted redirects. The faults that alter the body come last.
  const Fault& f = entry.fault;
  if (!f.requireAuthorization.empty() && rec.authorization != f.requireAuthorization) {
    respondSimple(fd, 401, "unauthorized\n");
    return;
  }
  if (f.status != 0) {
    respondSimple(fd, f.status, "fault\n");
    return;
  }
  if (!f.redirectTo.empty()) {
    respondSimple(fd, 302, "", "Location: " + f.redirectTo + "\r\n");
    return;
  }
  if (f.redirectOutside) {
    respondSimple(fd, 302, "", "Location: http://192.0.2.10" + target + "\r\n");
    return;
  }
  // The hop count travels in the query, so the server keeps no state per client. With redirects =
  // 2, the plain path leads to ?hop=1, then ?hop=2, which is served because 2 < 2 is false.
  int hop = query.starts_with("hop=") ? std::atoi(query.c_str() + 4) : 0;
  if (hop < f.redirects) {
    respondSimple(fd, 302, "", "Location: " + target + "?hop=" + std::to_string(hop + 1) + "\r\n");
    return;
  }

  int file = -1;
  std::int64_t size = static_cast<std::int64_t>(entry.content.size());
  if (!entry.diskPath.empty()) {
    file = ::open(entry.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0) {
      respondSimple(fd, 500, "cannot read file\n");
      if (file >= 0) ::close(file);
      return;
    }
    size = st.st_size;
  }
  std::int64_t start = 0;
  bool partial = false;
  if (!rec.range.empty() && !f.ignoreRange && rec.range.starts_with("bytes=")) {
    // atoll stops at the dash, so only the start is used and the answer runs to the end. For 1000
    // bytes, "bytes=100-" gives a length of 900 and the range 100-999/1000.
    start = std::atoll(rec.range.c_str() + 6);
    partial = true;
    // A start equal to the size is refused too, so a client resuming a file it already has in full
    // gets 416.
    if (start >= size) {
      respondSimple(fd, 416, "");
      if (file >= 0) ::close(file);
      return;
    }
  }
  // The extra byte is counted in Content-Length so that the client reads it, while Content-Range
  // keeps the true size. dropAfter does not lower the length, which is how a client can tell that
  // the body was cut short.
  std::int64_t length = size - start + (f.extraByte ? 1 : 0);
  std::string headers = "HTTP/1.1 " + std::string(partial ? "206 Partial Content" : "200 OK") +
                        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
                        "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
  if (partial) {
    std::int64_t shown = f.wrongContentRange ? start + 1 : start;
    headers += "Content-Range: bytes " + std::to_string(shown) + "-" + std::to_string(size - 1) + "/" +
               std::to_string(size) + "\r\n";
  }
  if (!sendText(fd, headers + "\r\n")) {
    if (file >= 0) ::close(file);
    return;
  }
  auto began = std::chrono::steady_clock::now();
  std::int64_t sent = 0;
  std::string piece(65536, '\0');
  // off is the position in the whole entry, while sent counts the body bytes of this response;
  // they differ when a range was asked for.
  for (std::int64_t off = start; off < size + (f.extraByte ? 1 : 0) && !stopping_;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(65536, size + (f.extraByte ? 1 : 0) - off));
    // Pacing waits after a whole piece, so smaller pieces make a limited transfer less bursty.
    if (f.bytesPerSecond > 0) want = std::min<std::size_t>(want, 16384);
    // With dropAfter = 100000 the pieces are 65536 and 34464 bytes, then want is 0 and the loop
    // ends. A value of 0 sends the headers alone.
    if (f.dropAfter >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(want, f.dropAfter - sent));
    if (want == 0) break;  // the connection is dropped here
    // The part of the piece that really exists. For 1000 bytes with extraByte, want is 1001 and
    // fromFile is 1000, leaving one byte to fill with X.
    std::size_t fromFile =
        static_cast<std::size_t>(std::min<std::int64_t>(want, std::max<std::int64_t>(0, size - off)));
    if (file >= 0) {
      ssize_t got = ::pread(file, piece.data(), fromFile, off);
      if (got != static_cast<ssize_t>(fromFile)) break;
    } else {
      std::memcpy(piece.data(), entry.content.data() + off, fromFile);
    }
    for (std::size_t k = fromFile; k < want; ++k) piece[k] = 'X';  // the byte too many
    // Acts only on the piece holding the entry's last byte, and changes the copy in piece, not the
    // source. The length stays right, so comparing content or a checksum is what reveals it.
    if (f.wrongContent && off <= size - 1 && size - 1 < off + static_cast<std::int64_t>(fromFile)) {
      piece[static_cast<std::size_t>(size - 1 - off)] ^= 0x01;
    }
    if (!sendAll(fd, piece.data(), want)) break;
    off += static_cast<std::int64_t>(want);
    sent += static_cast<std::int64_t>(want);
    if (f.bytesPerSecond > 0) {
      // The due time comes from the total sent since the start, so small delays do not add up:
      // 32768 bytes at 16384 per second are due after 2 seconds. Sleeping at most 20 ms at a time
      // keeps stopping_ noticed.
      auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(sent) / f.bytesPerSecond));
      while (std::chrono::steady_clock::now() < due && !stopping_) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
      }
    }
  }
  if (file >= 0) ::close(file);
  ::shutdown(fd, SHUT_RDWR);
}

namespace {

// privateKeyPEM is the path of the key file, not its text. No digest is named because Ed25519 does
// its own hashing, and its signatures fill exactly the 64 bytes of sig.
std::string sign(const std::string& message, const std::string& privateKeyPEM) {
  BIO* bio = BIO_new_file(privateKeyPEM.c_str(), "r");
  if (bio == nullptr) throw std::runtime_error("release-kit: cannot read " + privateKeyPEM);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("release-kit: not a private key: " + privateKeyPEM);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("release-kit: signing failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

// The payload arrives already encoded, but the signature arrives as raw bytes and is encoded here.
std::string envelope(const std::string& payloadBase64, const std::string& signature) {
  nlohmann::ordered_json j{{"payload", payloadBase64}, {"signature", tarvinel::platform::base64Encode(signature)}};
  return j.dump(2) + "\n";
}

}  // namespace

void publishHubRepository(Server& server, const HubRepository& repo) {
  Fault gate;
  // The gate is passed only for the file paths below; the repository information is registered
  // without it.
  if (!repo.token.empty()) gate.requireAuthorization = "Bearer " + repo.token;
  nlohmann::ordered_json siblings = nlohmann::ordered_json::array();
  for (const auto& f : repo.files) {
    nlohmann::ordered_json s{{"rfilename", f.name}, {"size", f.content.size()}};
    if (f.lfs) s["lfs"] = {{"sha256", tarvinel::platform::sha256Hex(f.content)}, {"size", f.content.size()}};
    siblings.push_back(s);
    server.set("/" + repo.repository + "/resolve/" + repo.commit + "/" + f.name, f.content, gate);
  }
  nlohmann::ordered_json info{{"id", repo.repository},
                              {"sha", repo.commit},
                              {"gated", nlohmann::ordered_json::parse(repo.gated)},
                              {"siblings", siblings}};
  std::vector<std::string> names = repo.revisions;
  names.push_back(repo.commit);
  for (const auto& rev : names) server.set("/api/models/" + repo.repository + "/revision/" + rev, info.dump());
}

HubRepository hubRepositoryFromFolder(const std::string& repository, const std::string& folder) {
  HubRepository repo;
  repo.repository = repository;
  // Derived from the name alone, so the commit stays the same between runs even when the folder's
  // files change.
  repo.commit = tarvinel::platform::sha256Hex(repository).substr(0, 40);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting keeps the published file list stable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::ifstream in(folder + "/" + n, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The suffix has 12 characters; testing the size first keeps the subtraction from wrapping
    // around on shorter names.
    bool weights = n.size() > 12 && n.compare(n.size() - 12, 12, ".safetensors") == 0;
    repo.files.push_back({n, ss.str(), weights});
  }
  return repo;
}

// The signature covers the manifest's own bytes, not their base64 form, so a verifier must decode
// the payload before checking it.
std::string signManifest(const std::string& manifest, const std::string& privateKeyPEM) {
  return envelope(tarvinel::platform::base64Encode(manifest), sign(manifest, privateKeyPEM));
}

std::string badEnvelope(const std::string& manifest, const std::string& privateKeyPEM, BadEnvelope kind) {
  switch (kind) {
    case BadEnvelope::TamperedPayload: {
      std::string changed = manifest;
      // Flips one bit of the middle byte after the manifest was encoded for signing in its
      // original form, so the signature no longer matches the payload.
      changed[changed.size() / 2] ^= 0x20;
      return envelope(tarvinel::platform::base64Encode(changed), sign(manifest, privateKeyPEM));
    }
    case BadEnvelope::SignatureOverBase64Text: {
      // The signature here is valid but covers the encoded text, so only a verifier that checks
      // the decoded bytes rejects it.
      std::string text = tarvinel::platform::base64Encode(manifest);
      return envelope(text, sign(text, privateKeyPEM));
    }
  }
  return {};
}

}  // namespace releasekit
