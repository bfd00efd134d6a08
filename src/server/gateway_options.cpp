/*
 * Turns text and JSON into the settings the gateway runs with, and answers bad input with an error
 * that says what is wrong. checkGatewayOptions tests the bounds, then the host, then the key file,
 * and hands back the key it read. toJSON and gatewayOptionsFromJSON are a pair: a key or
 * convention changed in one must change in the other, and reading back leaves most bounds to
 * checkGatewayOptions. Nothing here is remembered between calls, though connectionCapacity may
 * raise the process's open-file limit.
 */
#include "server/gateway_options.h"

#include <cmath>

#include "core/text.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "platform/user.h"
#include "server/browser_rules.h"
#include "server/spec.h"

namespace tarvinel::server {

// Adds up pairs of number and unit from left to right: 1m30s is 1 * 60 + 30 * 1 = 90 seconds.
Result<Clock::duration> parseDuration(std::string_view text) {
  const Error bad = errorf("invalid duration %q (use 30s, 5m or 1h)", std::string(text));
  // A bare 0 is the one number taken without a unit; a bare 5 finds no unit below and is refused.
  if (text == "0") return Clock::duration(0);
  if (text.empty()) return fail(bad);
  double total = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i == start) return fail(bad);
    double value = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
    std::size_t unit = i;
    while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
    std::string_view u = text.substr(unit, i - unit);
    // -1 marks a missing or unknown unit. The loop above takes the whole run of lower-case
    // letters, so ms is never read as m followed by a stray s.
    double seconds = u == "ms" ? 0.001 : u == "s" ? 1 : u == "m" ? 60 : u == "h" ? 3600 : -1;
    if (seconds < 0) return fail(bad);
    total += value * seconds;
  }
  // Negated so that NaN fails as well as infinity. Below 1e9 seconds the count fits in 64 bits
  // even as nanoseconds (1e18), so the cast cannot overflow.
  if (!(total < 1e9)) return fail(bad);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total));
}

// The result has two layers: an error for bad input, and in a good result an empty optional for an
// engine that stays. Zero is a duration of its own, not the empty case.
Result<std::optional<Clock::duration>> parseKeepAlive(const Json& value) {
  if (value.is_number()) {
    double seconds = value.get<double>();
    if (seconds < 0) return std::optional<Clock::duration>();
    if (!(seconds < 1e9)) return fail(Error("invalid keep_alive"));
    return std::optional<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  }
  if (!value.is_string()) return fail(Error("invalid keep_alive: use a duration such as 5m, or seconds"));
  std::string text = value.get<std::string>();
  if (text.starts_with("-")) {
    // -1 needs its own test: the 1 left after the sign has no unit, so parseDuration would refuse
    // it. What follows the sign must otherwise be a valid duration: -5m means never, -5x is an
    // error.
    if (text == "-1" || parseDuration(text.substr(1))) return std::optional<Clock::duration>();
    return fail(errorf("invalid duration %q (use 30s, 5m or 1h)", text));
  }
  auto d = parseDuration(text);
  if (!d) return fail(d.error());
  return std::optional<Clock::duration>(*d);
}

Result<std::string> readAPIKey(const std::string& path) {
  auto info = platform::fileInfo(path);
  if (!info) return fail(wrap("API key file", info.error()));
  if (info->type != platform::FileInfo::Type::Regular)
    return fail(errorf("API key file %s is not a regular file", path));
  // 077 covers the group and other bits: 0600 and 0400 pass, 0640 does not.
  if (info->owner != platform::userID() || (info->mode & 077) != 0) {
    return fail(errorf("API key file %s must be yours with mode 0600 or stricter", path));
  }
  auto text = platform::readFile(path, 4096);
  if (!text) return fail(wrap("API key file", text.error()));
  // Trimmed before the loop below, which would otherwise refuse the newline that usually ends such
  // a file.
  std::string key(trimSpace(*text));
  if (key.empty()) return fail(errorf("API key file %s is empty", path));
  for (char c : key) {
    // Where char is signed, a byte from 0x80 up would be negative without this cast and fail the
    // test below, which is meant for spaces, control characters and DEL.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7f) return fail(errorf("API key file %s must hold one key on one line", path));
  }
  return key;
}

// On success an empty string means that no key is asked for. Only a loopback host with no key file
// gets that, since readAPIKey refuses an empty key.
Result<std::string> checkGatewayOptions(const GatewayOptions& o) {
  if (auto s = checkServeArgs(o.Port, o.Context, o.Batch, o.KVGB); !s) return fail(s.error());
  if (o.Parallel < 1 || o.Parallel > 64) return fail(Error("--parallel must be 1 to 64"));
  // A request for a model that is not loaded waits in its queue too: 0 would leave such a model
  // unreachable.
  if (o.Queue < 1 || o.Queue > 65536) return fail(Error("--queue must be 1 to 65536"));
  if (o.MaxLoaded < 0 || o.MaxLoaded > 1024) return fail(Error("--max-loaded must be 0 (no limit) to 1024"));
  if (o.LoadTimeout <= Clock::duration(0)) return fail(Error("--load-timeout must be more than 0"));
  if (o.HeadTimeout <= Clock::duration(0)) return fail(Error("--head-timeout must be more than 0"));
  if (o.IdleTimeout <= Clock::duration(0)) return fail(Error("--idle-timeout must be more than 0"));
  if (o.MaxConnections && (*o.MaxConnections < 1 || *o.MaxConnections > 1048576)) {
    return fail(Error("--max-connections must be 1 to 1048576"));
  }
  // Tested before loopbackHost, which is thus asked only about numeric addresses.
  if (!platform::numericHost(o.Host))
    return fail(errorf("--host %s: give a numeric address, such as 127.0.0.1", o.Host));
  std::string key;
  // A key file that is named must pass its checks on a loopback host too.
  if (!o.APIKeyFile.empty()) {
    auto read = readAPIKey(o.APIKeyFile);
    if (!read) return fail(read.error());
    key = *read;
  } else if (!platform::loopbackHost(o.Host)) {
    return fail(errorf("--host %s reaches beyond this machine: give --api-key-file too", o.Host));
  }
  for (const auto& origin : o.CORSOrigins) {
    if (auto ok = checkCORSOrigin(origin); !ok) return fail(ok.error());
  }
  return key;
}

ConnectionCapacity connectionCapacity(const GatewayOptions& o) {
  constexpr int kSpare = 256;  // engines' connections, logs, the control socket
  const int want = o.MaxConnections.value_or(kDefaultMaxConnections);
  const auto limit = platform::raiseOpenFileLimit(static_cast<unsigned>(want) + kSpare);
  ConnectionCapacity c;
  c.connections = want;
  if (limit >= std::uint64_t(want) + kSpare) return c;
  // With the default of 4096 the limit asked for is 4352; if the system stops at 1024, 1024 - 256
  // = 768 connections are left. The maximum is taken before the subtraction because the numbers
  // are unsigned and a limit under 256 would wrap round; it also makes 16 the fewest connections
  // returned.
  c.connections = static_cast<int>(std::max<std::uint64_t>(limit, kSpare + 16) - kSpare);
  if (o.MaxConnections)
    c.warning = strprintf("warning: open-file limit %d allows only %d connections", limit, c.connections);
  return c;
}

std::string engineLogPath(const App& app, const std::string& model) {
  std::string safe;
  bool upper = false;
  for (char c : model) {
    upper = upper || (c >= 'A' && c <= 'Z');
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    safe += keep ? c : '-';
  }
  // An empty name, or one starting with a dot such as .x, gets a visible stem: model.x. As the
  // name then differs from the model's, it gets the hash below as well.
  if (safe.empty() || safe.front() == '.') safe.insert(0, "model");
  // Names that the folding above (or a Mac's case-insensitive disk) could make alike get a
  // part of their own.
  if (safe != model || upper) safe += "-" + platform::sha256Hex(model).substr(0, 8);
  return platform::joinPath(app.path("logs"), safe + ".log");
}

Json toJSON(const GatewayOptions& o) {
  // An empty keep-alive is written as -1 because parseKeepAlive reads a negative number as never,
  // while it refuses null.
  Json keep = o.KeepAlive ? Json(std::chrono::duration<double>(*o.KeepAlive).count()) : Json(-1);
  return Json{{"host", o.Host},
              {"port", o.Port},
              {"keep_alive_seconds", keep},
              {"max_loaded", o.MaxLoaded},
              {"parallel", o.Parallel},
              {"queue", o.Queue},
              {"load_timeout_seconds", std::chrono::duration<double>(o.LoadTimeout).count()},
              {"head_timeout_seconds", std::chrono::duration<double>(o.HeadTimeout).count()},
              {"idle_timeout_seconds", std::chrono::duration<double>(o.IdleTimeout).count()},
              {"max_connections", o.MaxConnections ? Json(*o.MaxConnections) : Json(nullptr)},
              {"api_key_file", o.APIKeyFile},
              {"cors_origins", o.CORSOrigins},
              {"context", o.Context},
              {"batch", o.Batch},
              {"kv_gb", o.KVGB}};
}

Result<GatewayOptions> gatewayOptionsFromJSON(const Json& j) {
  if (!j.is_object()) return fail(Error("json: the gateway options are not an object"));
  // Starts from the defaults, so a key missing from the object keeps its default. A value of the
  // wrong type makes the JSON library throw, which the catch below turns into an error.
  GatewayOptions o;
  try {
    o.Host = j.value("host", o.Host);
    o.Port = j.value("port", o.Port);
    if (auto it = j.find("keep_alive_seconds"); it != j.end()) {
      auto keep = parseKeepAlive(*it);
      if (!keep) return fail(keep.error());
      o.KeepAlive = *keep;
    }
    o.MaxLoaded = j.value("max_loaded", o.MaxLoaded);
    o.Parallel = j.value("parallel", o.Parallel);
    o.Queue = j.value("queue", o.Queue);
    // Durations are stored as seconds, possibly with a fraction; the default goes through the same
    // conversion when the key is missing.
    auto seconds = [&](const char* key, Clock::duration given) {
      double fallback = std::chrono::duration<double>(given).count();
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(j.value(key, fallback)));
    };
    o.LoadTimeout = seconds("load_timeout_seconds", o.LoadTimeout);
    o.HeadTimeout = seconds("head_timeout_seconds", o.HeadTimeout);
    o.IdleTimeout = seconds("idle_timeout_seconds", o.IdleTimeout);
    // toJSON writes null when no number was asked for. Leaving the option empty keeps that
    // distinct from a number, on which connectionCapacity's warning depends.
    if (auto it = j.find("max_connections"); it != j.end() && !it->is_null()) o.MaxConnections = it->get<int>();
    o.APIKeyFile = j.value("api_key_file", std::string());
    o.CORSOrigins = j.value("cors_origins", std::vector<std::string>());
    // As a gateway started by an older tarvinel wrote it.
    if (auto one = j.value("cors_origin", std::string()); !one.empty() && o.CORSOrigins.empty())
      o.CORSOrigins.push_back(one);
    o.Context = j.value("context", o.Context);
    o.Batch = j.value("batch", o.Batch);
    o.KVGB = j.value("kv_gb", o.KVGB);
  } catch (const std::exception& e) {
    return fail(wrap("json: gateway options", Error(e.what())));
  }
  return o;
}

}  // namespace tarvinel::server
