/*
 * Maps a dialect to its fixed label, with "openai" for a value outside the enum.
 */
#include "server/dialect.h"

namespace tarvinel::server {

const char* dialectName(Dialect dialect) {
  switch (dialect) {
    case Dialect::OpenAI: return "openai";
    case Dialect::Anthropic: return "anthropic";
    case Dialect::Ollama: return "ollama";
  }
  return "openai";
}

}  // namespace tarvinel::server
