#include "tui/preview_effects.h"

#include "tui/preview_session.h"

namespace tarvinel::tui {

namespace d = dashboard;
namespace e = dashboard::effect;

std::optional<d::Msg> PreviewEffects::run(const d::Effect& effect) {
  if (const auto* l = std::get_if<e::LoadPreview>(&effect)) return load(*l);
  if (const auto* s = std::get_if<e::SavePreview>(&effect)) return save(*s);
  return std::nullopt;
}

d::Msg PreviewEffects::load(const e::LoadPreview& l) {
  d::PreviewLoadedMsg msg;
  msg.savesStarted = l.savesStarted;
  auto session = readPreviewSession(session_);
  if (!session) {
    msg.err = session.error();
  } else {
    msg.session = std::move(*session);
  }
  return msg;
}

d::Msg PreviewEffects::save(const e::SavePreview& s) {
  d::PreviewSavedMsg msg;
  auto saved = savePreviewSession(session_, s.session, s.library, s.server);
  if (!saved) {
    msg.err = saved.error();
  } else {
    msg.saved = std::move(*saved);
  }
  return msg;
}

}  // namespace tarvinel::tui
