// A quick reading of JSON text for the hot paths (the gateway's common requests, the library's
// file): it checks the text by the grammar in one pass and builds nothing, so that the common
// case costs a few microseconds even in a process whose caches went cold while it waited. What it cannot be sure of
// gives up (false), and the JSON library's full reading decides; a reader built on it must give what the full reading
// gives whenever it does not give up.
#pragma once

#include <string_view>

namespace tarvinel {

class PlainJSON {
 public:
  // Nesting past this gives up.
  static constexpr int kDepth = 32;

 protected:
  // wide: strings may hold UTF-8 and \u escapes (both checked: no lone surrogate); else
  // printable ASCII and the one-letter escapes only.
  explicit PlainJSON(std::string_view text, bool wide = false)
      : p_(text.data()), end_(text.data() + text.size()), wide_(wide) {}
  virtual ~PlainJSON() = default;

  // The whole text is one object, space around it allowed, its members given to member at
  // depth 1.
  bool wholeObject() {
    space();
    if (!at('{') || !object(1)) return false;
    space();
    return atEnd();
  }
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool atEnd() const { return p_ == end_; }
  void space();
  // At an opening quote: the text between the quotes, as it stands, and whether it holds an
  // escape.
  bool string(std::string_view& text, bool& escaped);
  // A number by the grammar, and small enough to be sure it is finite as a double (the library
  // refuses one that is not): at most 200 digits before the point and 2 in the exponent.
  bool number();
  bool word(std::string_view w);
  // A value inside a container at depth.
  bool value(int depth);
  // After an element: past the container's close (more false) or past a comma (more true);
  // false at anything else.
  bool next(char close, bool& more);
  // At an opening bracket: past it, and past the close too when the container is empty.
  bool opensEmpty(char close);
  bool array(int depth);
  bool object(int depth);
  // At a member's opening quote: its name (which holds no escape), then past the colon and the
  // space after it.
  bool memberName(std::string_view& key);
  // The value of the member key of an object at depth: by default only checked.
  virtual bool member(int depth, std::string_view key) {
    (void)key;
    return value(depth);
  }
  // The text from here to the end of the value that starts here, checked.
  bool span(int depth, std::string_view& text);

 private:
  bool digits();
  bool utf8();
  bool unicodeEscape();

 protected:
  const char* p_;
  const char* end_;

 private:
  bool wide_;
};

}  // namespace tarvinel
