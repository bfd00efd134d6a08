// A lab of network namespaces that stands in for several Macs on one Linux machine (root,
// iproute2, nftables): a namespace a Mac, "tv<pid>-<test>-n<i>", a switch namespace whose bridge
// joins them on the control network 10.<x>.0.0/24, and a point-to-point link from each rank to
// the next (the last to the head; for two, one link) on 10.<x>.<r+1>.0/30. Nothing has a default
// route or an address outside these. x is taken under a lock file in /run/tarvinel-netlab/, so
// labs of tests that run at once never share a subnet. The lab ends every process its
// namespaces hold and deletes them when it goes, also when the test failed; making one first
// sweeps away labs whose process is gone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "test_support.h"

namespace tarvinel::testing {

class Lab {
 public:
  // A lab of n Macs for the named test. The error says, in one line, "FAIL: cannot create
  // network namespaces (need root with CAP_NET_ADMIN, iproute2, nftables): <what failed>".
  static Result<std::unique_ptr<Lab>> make(const std::string& test, int n);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  int size() const { return n_; }
  int subnet() const { return x_; }
  std::string ns(int i) const;
  // Mac i's address on the control network.
  std::string controlAddress(int i) const;
  // Rank r's address on the link from its left neighbour: where that neighbour connects.
  std::string ringAddress(int r) const;
  // The ring's hostfile for these Macs, each rank listening on port.
  std::vector<std::vector<std::string>> hostfile(int port) const;

  // The program run inside Mac i's namespace.
  std::unique_ptr<Background> start(int i, const std::string& path, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env, const std::string& outputDir) const;
  // fn run on a thread that has joined Mac i's network namespace (its loopback, its links);
  // false, without running it, when the namespace cannot be joined.
  [[nodiscard]] bool inside(int i, const std::function<void()>& fn) const;
  // The processes Mac i's namespace holds.
  std::vector<int> pids(int i) const;

  // Faults: Mac i drops every packet (an nftables rule), or its control link goes down.
  Result<void> partition(int i) const;
  Result<void> pullCable(int i) const;

  // Whether a namespace of that name exists.
  static bool exists(const std::string& name);

 private:
  Lab(std::string prefix, int n, int x, int lockFd) : prefix_(std::move(prefix)), n_(n), x_(x), lockFd_(lockFd) {}
  Result<void> build();
  std::string prefix_;
  int n_, x_, lockFd_;
  std::vector<std::string> made_;  // namespaces, to delete
};

}  // namespace tarvinel::testing
