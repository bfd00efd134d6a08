/*
 * Keeps the gateway's counters and histograms and writes them out as Prometheus text; apart from
 * that, it picks token counts out of an engine's answer as the answer passes. The recording
 * methods of Metrics and render take the same mutex, so a page never shows a half-made update.
 * Gauges are not stored: the caller passes their present values to render. UsageScanner takes no
 * lock and keeps state between pieces, so its pieces must come in order through feed, with finish
 * called after the last one.
 */
#include "server/metrics.h"

#include <algorithm>
#include <functional>

#include "core/json.h"
#include "core/text.h"

namespace tarvinel::server {

namespace {

// Upper bounds in seconds. They must stay in ascending order, as observe searches them by halves
// and histogram adds the buckets up in this order.
const std::vector<double> kRequestBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
const std::vector<double> kLoadBounds = {0.5, 1, 2.5, 5, 10, 20, 30, 60, 120, 300};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string number(double v) { return formatFloatShortest(v); }

// One count for each bound and none for larger values: those show only in the total that histogram
// prints as +Inf.
Metrics::Histogram fresh(const std::vector<double>& bounds) {
  Metrics::Histogram h;
  h.bounds = bounds;
  h.counts.assign(bounds.size(), 0);
  return h;
}

// Whether the text names a "usage" member, or holds that word as a string. Most events do not:
// they are read past with one skipping search, where a plain find stops at every quote.
bool mentionsUsage(std::string_view text) {
  // Static because the searcher below holds iterators into it. The quotes are part of the key, so
  // "usages" does not match.
  static constexpr std::string_view kKey = "\"usage\"";
  static const std::boyer_moore_horspool_searcher searcher(kKey.begin(), kKey.end());
  return std::search(text.begin(), text.end(), searcher) != text.end();
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out += strprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void histogram(std::string& out, const char* name, const char* help,
               const std::map<std::string, Metrics::Histogram>& all) {
  header(out, name, "histogram", help);
  for (const auto& [model, h] : all) {
    std::string label = "model=\"" + labelValue(model) + "\"";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.bounds.size(); ++i) {
      // The stored counts are separate, while the format wants each bucket to include the smaller
      // ones. Loads of 0.7 and 2 seconds are stored as 0, 1, 1 under the bounds 0.5, 1 and 2.5,
      // and printed as 0, 1, 2.
      cumulative += h.counts[i];
      out += strprintf("%s_bucket{%s,le=\"%s\"} %d\n", name, label, number(h.bounds[i]), cumulative);
    }
    out += strprintf("%s_bucket{%s,le=\"+Inf\"} %d\n", name, label, h.count);
    out += strprintf("%s_sum{%s} %s\n%s_count{%s} %d\n", name, label, number(h.sum), name, label, h.count);
  }
}

void pairs(std::string& out, const char* name, const char* help, const char* second,
           const std::map<std::pair<std::string, std::string>, std::uint64_t>& all) {
  header(out, name, "counter", help);
  for (const auto& [key, n] : all) {
    out += strprintf("%s{model=\"%s\",%s=\"%s\"} %d\n", name, labelValue(key.first), second, labelValue(key.second), n);
  }
}

}  // namespace

// Escapes the three characters that would end or break a quoted label value. It goes through the
// input once, so a backslash it adds is not escaped again.
std::string labelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Metrics::Histogram::observe(double value) {
  // Finds the first bound not below the value, so a value equal to a bound falls in that bound's
  // bucket, as "le" (less than or equal) requires. With a top bound of 300, a value of 400 changes
  // only count and sum.
  auto at = std::lower_bound(bounds.begin(), bounds.end(), value);
  if (at != bounds.end()) ++counts[static_cast<std::size_t>(at - bounds.begin())];
  ++count;
  sum += value;
}

void Metrics::request(const std::string& model, int code, Clock::duration took,
                      std::optional<Clock::duration> firstByte, std::string_view dialect) {
  std::lock_guard lock(mu_);
  ++requests_[{model, std::to_string(code), std::string(dialect)}];
  // try_emplace puts the new histogram in only for a model not seen before; otherwise the one
  // already filled is kept and observed.
  durations_.try_emplace(model, fresh(kRequestBounds)).first->second.observe(seconds(took));
  // A request that ended without a first byte adds no sample here, so this histogram's count can
  // be lower than that of the durations.
  if (firstByte) firstBytes_.try_emplace(model, fresh(kRequestBounds)).first->second.observe(seconds(*firstByte));
}

void Metrics::tokens(const std::string& model, std::int64_t prompt, std::int64_t completion) {
  std::lock_guard lock(mu_);
  auto& t = tokens_[model];
  // A negative count is taken as 0: cast to unsigned it would become a huge number, and a counter
  // must not go down.
  t.first += static_cast<std::uint64_t>(std::max<std::int64_t>(prompt, 0));
  t.second += static_cast<std::uint64_t>(std::max<std::int64_t>(completion, 0));
}

void Metrics::load(const std::string& model, bool ok, Clock::duration took) {
  std::lock_guard lock(mu_);
  ++loads_[{model, ok ? "ok" : "failed"}];
  // The time of a failed load goes into the same histogram as that of a good one; only loads_
  // tells them apart.
  loadDurations_.try_emplace(model, fresh(kLoadBounds)).first->second.observe(seconds(took));
}

void Metrics::unload(const std::string& model, const std::string& reason) {
  std::lock_guard lock(mu_);
  ++unloads_[{model, reason}];
}

// Each metric's lines must stand together under its own header, which is why the maps holding
// pairs of numbers are walked twice. A header is written even when no model has a value yet.
std::string Metrics::render(const Gauges& gauges) const {
  std::lock_guard lock(mu_);
  std::string out;
  header(out, "tarvinel_requests_total", "counter",
         "Requests for a model that ended, by HTTP status (499: the client left first) and API dialect.");
  for (const auto& [key, n] : requests_) {
    const auto& [model, code, dialect] = key;
    out += strprintf("tarvinel_requests_total{model=\"%s\",code=\"%s\",dialect=\"%s\"} %d\n", labelValue(model), code,
                     labelValue(dialect), n);
  }
  histogram(out, "tarvinel_request_duration_seconds", "Time from a request's arrival to the end of its answer.",
            durations_);
  histogram(out, "tarvinel_time_to_first_byte_seconds",
            "Time from a request's arrival to the first byte of its answer.", firstBytes_);
  header(out, "tarvinel_requests_in_flight", "gauge", "Requests an engine is answering now.");
  for (const auto& [model, n] : gauges.inFlightAndQueued) {
    out += strprintf("tarvinel_requests_in_flight{model=\"%s\"} %d\n", labelValue(model), n.first);
  }
  header(out, "tarvinel_requests_queued", "gauge", "Requests waiting for a slot or for their model to load.");
  for (const auto& [model, n] : gauges.inFlightAndQueued) {
    out += strprintf("tarvinel_requests_queued{model=\"%s\"} %d\n", labelValue(model), n.second);
  }
  pairs(out, "tarvinel_model_loads_total", "Engine loads, by result.", "result", loads_);
  histogram(out, "tarvinel_model_load_duration_seconds", "Time from an engine's start to its first healthy answer.",
            loadDurations_);
  pairs(out, "tarvinel_model_unloads_total", "Engines unloaded, by reason.", "reason", unloads_);
  header(out, "tarvinel_models_loaded", "gauge", "Engines loaded or loading.");
  out += strprintf("tarvinel_models_loaded %d\n", gauges.loaded);
  header(out, "tarvinel_gateway_connections", "gauge", "Client connections open now.");
  out += strprintf("tarvinel_gateway_connections %d\n", gauges.connections);
  header(out, "tarvinel_prompt_tokens_total", "counter", "Prompt tokens, as the engines' usage reports them.");
  for (const auto& [model, t] : tokens_) {
    out += strprintf("tarvinel_prompt_tokens_total{model=\"%s\"} %d\n", labelValue(model), t.first);
  }
  header(out, "tarvinel_completion_tokens_total", "counter", "Completion tokens, as the engines' usage reports them.");
  for (const auto& [model, t] : tokens_) {
    out += strprintf("tarvinel_completion_tokens_total{model=\"%s\"} %d\n", labelValue(model), t.second);
  }
  return out;
}

void UsageScanner::feed(std::string_view piece) {
  // Once over the limit the scanner ignores the rest of the answer, but counts found earlier stay
  // in found_.
  if (overflow_) return;
  if (events_) {
    // Whole lines are read where they lie in the piece: only a line that the piece cuts is held.
    for (std::size_t nl; (nl = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(nl + 1)) {
      if (held_.empty()) {
        event(piece.substr(0, nl));
      } else {
        // The line began in an earlier piece. After "data: {" and then "}\nda", the joined "data:
        // {}" is read here and "da" is held for the next piece.
        held_.append(piece.substr(0, nl));
        event(held_);
        held_.clear();
      }
    }
  }
  // For an event stream this is the unfinished last line; otherwise it is the whole body so far,
  // which finish reads in one go. The limit is on what is held, not on the length of the stream.
  held_.append(piece);
  if (held_.size() > limit_) {
    overflow_ = true;
    held_.clear();
  }
}

void UsageScanner::event(std::string_view line) {
  line = trimSpace(line);
  // Searching for the word first spares most events a JSON parse, and also passes over data that
  // is not JSON, such as a closing [DONE].
  if (!line.starts_with("data:") || !mentionsUsage(line)) return;
  auto parsed = parseJSON(trimSpace(line.substr(5)));
  if (!parsed || !parsed->is_object()) return;
  auto usage = parsed->find("usage");
  // Some events carry a null usage; they must not replace counts already found.
  if (usage == parsed->end() || !usage->is_object()) return;
  auto count = [&](const char* name) -> std::int64_t {
    auto it = usage->find(name);
    return it != usage->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  // A later event replaces an earlier one's counts rather than adding to them. A count that is
  // missing or not an integer becomes 0.
  found_ = std::make_pair(count("prompt_tokens"), count("completion_tokens"));
}

std::optional<std::pair<std::int64_t, std::int64_t>> UsageScanner::finish() {
  // A plain JSON body gets the prefix that event expects, so both kinds of answer share one
  // parser. It is passed whole, so line breaks inside the JSON do no harm.
  if (!events_ && !overflow_ && mentionsUsage(held_)) {
    event("data: " + held_);
  } else if (events_ && !held_.empty()) {
    // The last line of a stream may come without a newline, in which case feed has only held it.
    event(held_);
  }
  held_.clear();
  return found_;
}

}  // namespace tarvinel::server
