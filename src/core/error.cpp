/*
 * Builds error values and answers questions about them by walking their causes. Each constructor
 * function fixes the text at once and sets only the fields its sort of error needs, such as an
 * errno, a kind or a code. Wrapping copies the cause into a new outer error, so the lookups at the
 * end can still find those fields through any number of wrappers.
 */
#include "core/error.h"

#include <iterator>

#include <cctype>
#include <cstring>

namespace tarvinel {

// Nothing checks a code against this table when an error is made, so a new code must be added here
// by hand to be listed.
const ErrorCodeInfo kErrorCodes[] = {
    {"network",
     "an HTTP request to the release service or the hub fails in transport, or the hub answers with an unexpected "
     "status"},
    {"bad_reference", "a hub model reference cannot be parsed"},
    {"not_found", "the hub has no such model (or it is private)"},
    {"unsupported_model", "a hub model cannot be run by the engine"},
    {"not_in_catalog", "pull names a model that the signed release does not list"},
    {"busy", "another tarvinel operation holds the lock the command needs (a pull, an update, a removal, a start)"},
    {"disk_full", "the models folder lacks the free space for a download"},
    {"model_not_registered", "a name is not in the model registry (serve, models remove)"},
    {"unsupported_mac", "the machine fails the serving compatibility check"},
    {"runtime_missing", "no runtime is installed, or its engine executable is missing"},
    {"port_in_use", "the requested local API port is taken"},
    {"already_running", "a detached start finds a managed server already answering"},
    {"not_running", "stop finds no managed server to talk to"},
    {"queue_full", "the gateway answers 503: too many requests wait for that model"},
    {"load_failed", "the gateway answers 503: the model's engine could not be started or exited while loading"},
    {"load_timeout", "the gateway answers 503: the model did not load within the load timeout"},
    {"no_memory", "the gateway answers 503: the model does not fit in memory beside the models in use"},
};
const std::size_t kErrorCodeCount = std::size(kErrorCodes);

namespace {

// strerror's text with a lower-case first letter, as error messages begin in lower case.
std::string reasonText(int err) {
  std::string reason = std::strerror(err);
  // Lowers the first letter only when the second is lower case: "Permission denied" becomes
  // "permission denied", but a reason that opens with an acronym stays as it is.
  if (!reason.empty() && reason.size() > 1 && std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

// Searches from the outermost error inwards. The result points into err's own chain and is valid
// only while that chain lives.
template <typename Pred>
const Error* findInChain(const Error& err, Pred pred) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (pred(*e)) return e;
  }
  return nullptr;
}

}  // namespace

Error Error::sys(std::string_view op, std::string_view path, int err) {
  // An empty path is left out along with its space, giving "op: reason".
  Error e(path.empty() ? strprintf("%s: %s", op, reasonText(err)) : strprintf("%s %s: %s", op, path, reasonText(err)));
  e.errno_ = err;
  return e;
}

Error Error::canceled() {
  Error e("context canceled");
  e.kind_ = Kind::Canceled;
  return e;
}

Error Error::deadlineExceeded() {
  Error e("context deadline exceeded");
  e.kind_ = Kind::DeadlineExceeded;
  return e;
}

// The cause's text is not added to the message here; codedWrap does that before calling.
Error Error::coded(std::string code, std::string message, std::shared_ptr<const Error> cause) {
  Error e(std::move(message));
  e.code_ = std::move(code);
  e.cause_ = std::move(cause);
  return e;
}

Error Error::wrapped(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.text());
  // The copy shares the deeper causes through their pointer, so the caller's error may go away
  // afterwards.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error wrap(std::string_view context, const Error& cause) { return Error::wrapped(context, cause); }

Error coded(std::string code, std::string message) { return Error::coded(std::move(code), std::move(message)); }

Error codedWrap(std::string code, std::string_view message, const Error& cause) {
  return Error::coded(std::move(code), std::string(message) + ": " + cause.text(),
                      std::make_shared<const Error>(cause));
}

// The outermost code wins: a "busy" error wrapping a "network" one reports "busy", while a plain
// wrap around "network" has no code of its own and still reports "network".
std::string errorCode(const Error& err) {
  const Error* e = findInChain(err, [](const Error& x) { return !x.code().empty(); });
  return e ? e->code() : "error";
}

bool isCanceled(const Error& err) {
  return findInChain(err, [](const Error& x) { return x.kind() == Error::Kind::Canceled; });
}

bool isDeadlineExceeded(const Error& err) {
  return findInChain(err, [](const Error& x) { return x.kind() == Error::Kind::DeadlineExceeded; });
}

int errnoOf(const Error& err) {
  const Error* e = findInChain(err, [](const Error& x) { return x.sysErrno() != 0; });
  return e ? e->sysErrno() : 0;
}

}  // namespace tarvinel
