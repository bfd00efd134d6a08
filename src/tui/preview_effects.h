// The preview's effects: its session file, shared by previews that run at the same time, is all
// they touch. What else the preview asks for answers nothing (its simulated downloads and server
// play inside the model, dashboard/preview.h).
#pragma once

#include <string>

#include "tui/effects.h"

namespace tarvinel::tui {

class PreviewEffects final : public Effects {
 public:
  // session: the session file's path (previewSessionPath()).
  explicit PreviewEffects(std::string session) : session_(std::move(session)) {}

  std::optional<dashboard::Msg> run(const dashboard::Effect& effect) override;

 private:
  dashboard::Msg load(const dashboard::effect::LoadPreview& e);
  dashboard::Msg save(const dashboard::effect::SavePreview& e);

  std::string session_;
};

}  // namespace tarvinel::tui
