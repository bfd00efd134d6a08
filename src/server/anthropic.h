// The Anthropic Messages API in front of the engines' OpenAI chat completions: the request
// turned into a chat completion, the answer (whole or streamed as server-sent events) into a
// message, errors into Anthropic's envelope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "server/dialect.h"

namespace tarvinel::server::anthropic {

// The request as the engine's chat completion. One the engine cannot be asked fails with the
// 400's message, which names the member ("max_tokens: Field required").
Result<Json> chatRequest(const Json& request);
// The common request (a conversation of text, its system text, max_tokens, stream, sampling,
// stop_sequences, metadata) read as text and written as the engine's chat completion in one
// pass, as a stream's first event waits on it; nullopt for any other, which chatRequest then
// reads whole. Whenever it answers, chatRequest of the same body gives an equal request.
std::optional<PlainChat> plainChatRequest(std::string_view body);
// A stream's common chunk, read in one pass likewise: its first choice's delta text as its JSON
// string, quotes and all (empty when it has none), and its finish_reason (empty when null or
// absent); nullopt for any other chunk (tool calls, usage, a repeated member, anything unsure),
// which is then read whole.
struct PlainDelta {
  std::string_view text, finish;
};
std::optional<PlainDelta> plainDelta(std::string_view chunk);
// The same request asking for one token, for its prompt's count (count_tokens).
Result<Json> countRequest(const Json& request);

// The error type of an HTTP status ("invalid_request_error", "overloaded_error", …) and the
// envelope {"type":"error","error":{"type","message"}}.
const char* errorType(unsigned status);
std::string errorBody(unsigned status, std::string_view message);

// The answers' translations: a message (the engine's stream as Anthropic's events, or its whole
// answer as one message), named model; or the prompt's token count.
std::unique_ptr<AnswerTranslation> messageAnswer(std::string model);
std::unique_ptr<AnswerTranslation> countAnswer();

// A new identifier: the prefix and 24 random hexadecimal digits ("msg_…", "toolu_…").
std::string newID(std::string_view prefix);

}  // namespace tarvinel::server::anthropic
