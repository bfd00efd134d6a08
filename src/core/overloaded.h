// Overloaded{lambda, lambda, ...}: one visitor for std::visit out of a lambda per alternative.
#pragma once

namespace tarvinel {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tarvinel
