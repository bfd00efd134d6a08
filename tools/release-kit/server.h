// The development release service: serves a signed release and its artifacts on a loopback
// port chosen at start, with HTTP Range, and injects faults per path for tests.
//
// It speaks just enough HTTP/1.1 by hand (one request per connection) because its faults must
// break the protocol on purpose: lying Content-Range headers, bodies longer than announced,
// connections dropped mid-body.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace releasekit {

struct Fault {
  std::int64_t dropAfter = -1;     // close the connection after this many body bytes
  bool ignoreRange = false;        // answer a Range request with 200 and the whole file
  bool wrongContentRange = false;  // 206 whose range starts one byte after the one asked for
  bool extraByte = false;          // send one byte more than the file
  bool wrongContent = false;       // flip the last byte
  double bytesPerSecond = 0;       // send no faster than this
  int redirects = 0;               // answer with this many 302 hops before the file
  bool redirectOutside = false;    // redirect to a plain-http address off this machine
  int status = 0;                  // answer with this status and a short body instead
  std::string redirectTo;          // answer 302 with this Location
  // Answer 401 unless the request's Authorization header is exactly this (a gated repository).
  std::string requireAuthorization;
};

struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;          // what follows "?", empty when absent
  std::string range;          // the Range header, empty when absent
  std::string authorization;  // the Authorization header, empty when absent
};

class Server {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string base() const;  // http://127.0.0.1:<port>

  // Serves content at the path ("/v1/releases/stable", "/files/x"). A file on disk is read as
  // it is sent, so large files cost no memory.
  void set(const std::string& path, std::string content, Fault fault = {});
  void setFile(const std::string& path, const std::string& diskPath, Fault fault = {});
  void setFault(const std::string& path, Fault fault);
  void remove(const std::string& path);

  std::vector<RequestRecord> requests() const;
  void clearRequests();

 private:
  struct Entry {
    std::string content;
    std::string diskPath;
    Fault fault;
  };
  void acceptLoop();
  void handle(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<RequestRecord> requests_;
  std::vector<std::thread> workers_;
};

// A Hugging Face-like repository on the same server: its information at
// /api/models/<repository>/revision/<revision or commit> and its files at
// /<repository>/resolve/<commit>/<name>.
struct HubFile {
  std::string name;
  std::string content;
  bool lfs = false;  // publish the LFS checksum and size (the hub does so for large files)
};
struct HubRepository {
  std::string repository;
  std::string commit;                          // 40 hexadecimal digits
  std::vector<std::string> revisions{"main"};  // names that resolve to the commit
  std::vector<HubFile> files;
  std::string gated = "false";  // the "gated" member, as JSON text
  std::string token;            // when set, the repository's files need "Bearer <token>" (its information stays public)
};
void publishHubRepository(Server& server, const HubRepository& repo);
// A repository whose files are those of a folder; weights get LFS information.
HubRepository hubRepositoryFromFolder(const std::string& repository, const std::string& folder);

// A signed envelope {"payload", "signature"} for the manifest text, signed with the Ed25519
// private key in the PEM file.
std::string signManifest(const std::string& manifest, const std::string& privateKeyPEM);

// Deliberately bad envelopes for tests.
enum class BadEnvelope { TamperedPayload, SignatureOverBase64Text };
std::string badEnvelope(const std::string& manifest, const std::string& privateKeyPEM, BadEnvelope kind);

}  // namespace releasekit
