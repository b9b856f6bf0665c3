// Factor names with their index: every write keeps the index of name ->
// entries in step with the texts; a look-up is one hash probe.
#include "factor_names_type.hpp"

#include <utility>

#include "string_utilities.hpp"

namespace tarvex {

Indexed_texts::Indexed_texts(Array1<std::string> texts) : texts_(std::move(texts)) { rebuild(); }

Indexed_texts& Indexed_texts::operator=(Array1<std::string> texts) {
  texts_ = std::move(texts);
  rebuild();
  return *this;
}

void Indexed_texts::rebuild() {
  index_.clear();
  if (!texts_.allocated()) return;
  for (std::int64_t i = texts_.lbound(); i <= texts_.ubound(); ++i)
    index_[std::string(without_trailing_blanks(texts_(i)))].insert(i);
}

void Indexed_texts::set(std::int64_t i, std::string text) {
  const std::string_view old_key = without_trailing_blanks(texts_(i));
  if (auto at = index_.find(old_key); at != index_.end()) {
    at->second.erase(i);
    if (at->second.empty()) index_.erase(at);
  }
  texts_(i) = std::move(text);
  index_[std::string(without_trailing_blanks(texts_(i)))].insert(i);
}

void Indexed_texts::allocate(std::int64_t lb, std::int64_t ub, const std::string& fill) {
  texts_.allocate(lb, ub, fill);
  rebuild();
}

void Indexed_texts::deallocate() {
  texts_.deallocate();
  index_.clear();
}

void Indexed_texts::grow(Error_handler& errh, std::int64_t n, std::int64_t width, const std::string& fill) {
  const std::string* before = texts_.allocated() && texts_.size() > 0 ? texts_.data() : nullptr;
  Fixed_text_array resized{.a = std::move(texts_), .width = width};
  reallocate_character_1d(errh, resized, {.n = n, .keep = true, .exact = false, .fill = fill});
  texts_ = std::move(resized.a);
  // A resize moves the entries to a new array (and fits each to the width);
  // the growth rule at least doubles, so re-indexing after each resize costs
  // a constant per entry over the life of the array.
  const std::string* after = texts_.allocated() && texts_.size() > 0 ? texts_.data() : nullptr;
  if (after != before || after == nullptr) rebuild();
}

std::int64_t Indexed_texts::first_of(std::string_view name, std::int64_t last) const {
  const auto at = index_.find(without_trailing_blanks(name));
  if (at == index_.end() || at->second.empty()) return 0;
  const std::int64_t first = *at->second.begin();
  return first <= last ? first : 0;
}

}  // namespace tarvex
