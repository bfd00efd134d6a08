/*
 * Builds and changes a list of pointers to models, held together with the owner that keeps those
 * models alive. Both constructors fill a new Items and publish it as const, so copies of a list
 * can share it. A change copies the models, edits the copy and replaces this list, leaving other
 * holders as they were.
 */
#include "dashboard/model_list.h"

#include <stdexcept>
#include <utility>

namespace tarvinel::dashboard {

ModelList::ModelList(std::shared_ptr<const records::Config> config) {
  // items_ stays null for an empty list; size(), begin() and end() test for that.
  if (!config || config->Models.empty()) return;
  auto items = std::make_shared<Items>();
  items->pointers.reserve(config->Models.size());
  for (const auto& [name, model] : config->Models) items->pointers.push_back(&model);
  // Moved only now, since the loop above still reads config.
  items->owner = std::move(config);
  items_ = std::move(items);
}

ModelList::ModelList(std::vector<records::Model> models) {
  if (models.empty()) return;
  // The vector reaches its final place before addresses are taken, and being const it never
  // reallocates under them.
  auto owned = std::make_shared<const std::vector<records::Model>>(std::move(models));
  auto items = std::make_shared<Items>();
  items->pointers.reserve(owned->size());
  for (const auto& m : *owned) items->pointers.push_back(&m);
  items->owner = std::move(owned);
  items_ = std::move(items);
}

const records::Model& ModelList::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("ModelList::at");
  return (*this)[i];
}

ModelList::const_iterator ModelList::begin() const {
  return items_ ? const_iterator(items_->pointers.data()) : const_iterator();
}

ModelList::const_iterator ModelList::end() const {
  return items_ ? const_iterator(items_->pointers.data() + items_->pointers.size()) : const_iterator();
}

bool ModelList::operator==(const ModelList& other) const {
  if (sameAs(other)) return true;
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!((*this)[i] == other[i])) return false;
  }
  return true;
}

void ModelList::push_back(records::Model m) { insert(size(), std::move(m)); }

void ModelList::insert(std::size_t index, records::Model m) {
  auto models = copy();
  models.insert(models.begin() + static_cast<std::ptrdiff_t>(index), std::move(m));
  *this = ModelList(std::move(models));
}

void ModelList::resize(std::size_t n) {
  auto models = copy();
  models.resize(n);
  *this = ModelList(std::move(models));
}

}  // namespace tarvinel::dashboard
