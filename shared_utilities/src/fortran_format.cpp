// Formatted output and input by classic edit descriptors.
//
// A format text is parsed into a flat list of nodes (groups are an open and a
// close node that point at each other), then executed against the items
// (writing) or a record (reading). Numbers are turned into decimal digits by
// std::to_chars, which rounds the exact binary value to nearest with ties to
// even, as the C library does under the Fortran runtime; every layout decision
// (leading zero, exponent form, asterisks) is then made on those digits.
// Reads rebuild the field as a plain decimal text and convert it with
// std::from_chars, so they are correctly rounded too. Nothing here throws on
// bad input: a bad format, an item of the wrong kind or a bad field comes
// back as ok = false with a reason. Output and loops are bounded so that no
// format text can make a call run away.
#include "fortran_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace tarvex {

namespace {

// ---------------------------------------------------------------------------
// Limits that keep any format text from running away.

constexpr int max_format_number = 100000000;  // counts, widths, digits, positions
constexpr int max_group_depth = 32;
constexpr std::size_t max_record_length = std::size_t{1} << 24;
// The output's budget in bytes. A record end costs its line break and, when
// records are handed back one by one, the record's own bookkeeping, so that
// a format of many line ends ("(100000000/)") is bounded like long text.
constexpr std::size_t max_output_length = std::size_t{1} << 26;
constexpr std::size_t record_bookkeeping = sizeof(std::string) + sizeof(std::size_t);
// Format steps executed without consuming an item (or, reading, in total).
constexpr long max_idle_steps = 1L << 22;
// Fields past the end of a record read as blanks; a format may read this many
// of them beyond one per character of the record.
constexpr std::size_t max_read_values_past_record = 1000;

// A double has at most 767 significant decimal digits and 1074 fractional
// ones; digits asked for beyond these are zeros.
constexpr int max_exact_significant = 780;
constexpr int max_exact_fraction = 1100;

// ---------------------------------------------------------------------------
// Small containers that live on the stack for the usual sizes.

// A vector whose first N elements are stored inline.
template <typename T, std::size_t N>
class Small_vector {
 public:
  void push_back(const T& value) {
    if (size_ < N) {
      inline_[size_] = value;
    } else {
      if (size_ == N) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(value);
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return size_ <= N ? inline_[i] : heap_[i]; }
  const T& operator[](std::size_t i) const { return size_ <= N ? inline_[i] : heap_[i]; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

// A character buffer with inline storage for the usual field texts.
class Char_buffer {
 public:
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return ptr_; }
  char* data() { return ptr_; }
  std::string_view view() const { return {ptr_, size_}; }
  void push(char c) {
    reserve(size_ + 1);
    ptr_[size_++] = c;
  }
  void append(const char* p, std::size_t n) {
    reserve(size_ + n);
    std::memcpy(ptr_ + size_, p, n);
    size_ += n;
  }
  void fill(char c, std::size_t n) {
    reserve(size_ + n);
    std::memset(ptr_ + size_, c, n);
    size_ += n;
  }
  void erase(std::size_t i) {
    std::memmove(ptr_ + i, ptr_ + i + 1, size_ - i - 1);
    --size_;
  }

 private:
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t cap = std::max(n, 2 * capacity_);
    if (ptr_ == inline_.data()) {
      heap_.resize(cap);
      std::memcpy(heap_.data(), inline_.data(), size_);
    } else {
      heap_.resize(cap);
    }
    ptr_ = heap_.data();
    capacity_ = cap;
  }
  std::array<char, 256> inline_{};
  std::string heap_;
  char* ptr_ = inline_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = 256;
};

// ---------------------------------------------------------------------------
// The parsed format.

enum class Op : std::uint8_t {
  open,          // n = repeat count, link = index of the close
  close,         // link = index of the open
  data,          // code = descriptor, n = repeat count
  literal,       // text_pos/text_len = the body between the quotes, code = quote
  skip,          // nX and TRn: n columns to the right
  tab,           // Tn: to column n
  tab_left,      // TLn: n columns to the left
  slash,         // n record ends
  colon,         // stop when no item is left
  scale,         // kP: n = k
  sign_plus,     // SP
  sign_default,  // S, SS
  blank_null,    // BN
  blank_zero,    // BZ
};

// Data descriptor codes: 'I', 'F', 'E', 'S' (ES), 'D', 'G', 'L', 'A'.
struct Node {
  Op op = Op::colon;
  char code = 0;
  bool has_w = false;
  bool has_d = false;
  bool has_e = false;
  int n = 1;
  int w = 0;
  int d = 0;
  int e = 0;
  int link = -1;
  std::uint32_t text_pos = 0;
  std::uint32_t text_len = 0;
};

struct Parsed_format {
  Small_vector<Node, 24> nodes;
  int reversion = 0;  // where writing resumes when items remain at the end
  bool has_data = false;
  bool reversion_has_data = false;  // a data descriptor at or after `reversion`
};

class Format_parser {
 public:
  Format_parser(std::string_view text, Parsed_format& out) : text_(text), out_(out) {}

  bool parse(std::string& error) {
    if (peek() == '(') {
      ++pos_;
      // Text after the closing parenthesis is ignored, as the Fortran
      // runtime ignores it.
      if (!parse_list(false, 0)) return fail_message(error);
    } else {
      if (!parse_list(true, 0)) return fail_message(error);
    }
    for (std::size_t i = static_cast<std::size_t>(out_.reversion); i < out_.nodes.size(); ++i) {
      if (out_.nodes[i].op == Op::data) out_.reversion_has_data = true;
    }
    return true;
  }

 private:
  bool fail(const char* what) {
    if (what_ == nullptr) {
      what_ = what;
      where_ = pos_;
    }
    return false;
  }
  bool fail_message(std::string& error) const {
    error = "invalid format \"";
    std::size_t shown = std::min<std::size_t>(text_.size(), 80);
    error.append(text_.data(), shown);
    if (shown < text_.size()) error += "...";
    error += "\": ";
    error += what_ != nullptr ? what_ : "unreadable";
    error += " at character ";
    error += std::to_string(std::min(where_, text_.size()) + 1);
    return false;
  }

  static char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  // Blanks and tabs carry no meaning in a format outside quoted text.
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  int peek() {
    skip_blanks();
    return pos_ < text_.size() ? upper(text_[pos_]) : -1;
  }
  int get() {
    int c = peek();
    if (c != -1) ++pos_;
    return c;
  }

  // An unsigned number; false when no digit is there or it is too large.
  bool read_number(int& value) {
    if (!is_digit(peek())) return fail("a number is missing");
    long long v = 0;
    while (is_digit(peek())) {
      v = 10 * v + (text_[pos_] - '0');
      ++pos_;
      if (v > max_format_number) return fail("a number is too large");
    }
    value = static_cast<int>(v);
    return true;
  }

  bool parse_list(bool implicit, int depth) {
    bool expect_item = true;  // after "(" or ","
    bool after_comma = false;
    for (;;) {
      int c = peek();
      if (c == -1) {
        if (implicit) return !after_comma || fail("an item is missing after a comma");
        return fail("a closing parenthesis is missing");
      }
      if (c == ')') {
        if (implicit) return fail("unbalanced closing parenthesis");
        ++pos_;
        return true;
      }
      if (c == ',') {
        if (expect_item) return fail("an item is missing before a comma");
        ++pos_;
        expect_item = true;
        after_comma = true;
        continue;
      }
      if (!parse_item(depth)) return false;
      expect_item = false;
      after_comma = false;
    }
  }

  void push(const Node& node) {
    if (node.op == Op::data) out_.has_data = true;
    out_.nodes.push_back(node);
  }

  bool parse_item(int depth) {
    std::size_t start = pos_;
    int c = peek();
    bool sign = false;
    bool negative = false;
    if (c == '+' || c == '-') {
      sign = true;
      negative = c == '-';
      ++pos_;
      c = peek();
    }
    bool has_number = false;
    int number = 0;
    if (is_digit(c)) {
      if (!read_number(number)) return false;
      has_number = true;
    } else if (sign) {
      return fail("a sign must be followed by a scale factor");
    }
    c = get();
    if (sign && c != 'P') return fail("a signed number must be a scale factor");
    if (has_number && c != 'P' && c != 'X' && number == 0) return fail("a repeat count must be positive");
    Node node;
    switch (c) {
      case 'P':
        if (!has_number) return fail("a scale factor needs a number");
        node.op = Op::scale;
        node.n = negative ? -number : number;
        push(node);
        return true;
      case '(': {
        if (depth + 1 > max_group_depth) return fail("groups are nested too deeply");
        node.op = Op::open;
        node.n = has_number ? number : 1;
        int open_index = static_cast<int>(out_.nodes.size());
        if (depth == 0) out_.reversion = open_index;
        push(node);
        if (!parse_list(false, depth + 1)) return false;
        Node close;
        close.op = Op::close;
        close.link = open_index;
        out_.nodes[open_index].link = static_cast<int>(out_.nodes.size());
        push(close);
        return true;
      }
      case '/':
        node.op = Op::slash;
        node.n = has_number ? number : 1;
        push(node);
        return true;
      case ':':
        if (has_number) return fail("a colon takes no count");
        node.op = Op::colon;
        push(node);
        return true;
      case '\'':
      case '"':
        if (has_number) return fail("quoted text takes no count");
        return parse_literal(static_cast<char>(c));
      case 'X':
        if (has_number && number == 0) return fail("a blank count must be positive");
        node.op = Op::skip;
        node.n = has_number ? number : 1;
        push(node);
        return true;
      case 'T': {
        if (has_number) return fail("a tab takes no repeat count");
        int next = peek();
        node.op = Op::tab;
        if (next == 'L' || next == 'R') {
          ++pos_;
          node.op = next == 'L' ? Op::tab_left : Op::skip;
        }
        if (!read_number(node.n)) return false;
        if (node.n == 0) return fail("a tab position must be positive");
        push(node);
        return true;
      }
      case 'S': {
        if (has_number) return fail("a sign mode takes no count");
        int next = peek();
        node.op = Op::sign_default;
        if (next == 'P') {
          ++pos_;
          node.op = Op::sign_plus;
        } else if (next == 'S') {
          ++pos_;
        }
        push(node);
        return true;
      }
      case 'B': {
        if (has_number) return fail("a blank mode takes no count");
        int next = get();
        if (next == 'N') {
          node.op = Op::blank_null;
        } else if (next == 'Z') {
          node.op = Op::blank_zero;
        } else {
          return fail("binary editing is not supported");
        }
        push(node);
        return true;
      }
      case 'I':
      case 'F':
      case 'E':
      case 'D':
      case 'G':
      case 'L':
      case 'A':
        node.op = Op::data;
        node.code = static_cast<char>(c);
        node.n = has_number ? number : 1;
        return parse_data(node);
      default:
        pos_ = start;
        return fail("unknown or unsupported edit descriptor");
    }
  }

  bool parse_literal(char quote) {
    std::size_t body = pos_;
    for (;;) {
      if (pos_ >= text_.size()) return fail("quoted text is not closed");
      if (text_[pos_] == quote) {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == quote) {
          pos_ += 2;
          continue;
        }
        break;
      }
      ++pos_;
    }
    Node node;
    node.op = Op::literal;
    node.code = quote;
    node.text_pos = static_cast<std::uint32_t>(body);
    node.text_len = static_cast<std::uint32_t>(pos_ - body);
    ++pos_;
    push(node);
    return true;
  }

  bool parse_data(Node& node) {
    if (node.code == 'E') {
      int next = peek();
      if (next == 'S') {
        ++pos_;
        node.code = 'S';
      } else if (next == 'N') {
        return fail("engineering editing is not supported");
      }
    }
    if (is_digit(peek())) {
      if (!read_number(node.w)) return false;
      node.has_w = true;
    }
    switch (node.code) {
      case 'I':
        if (!node.has_w) return fail("an integer descriptor needs a width");
        if (peek() == '.') {
          ++pos_;
          if (!read_number(node.d)) return false;
          node.has_d = true;
          if (node.w > 0 && node.d > node.w) return fail("minimum digits exceed the width");
        }
        break;
      case 'F':
      case 'E':
      case 'S':
      case 'D':
      case 'G':
        if (!node.has_w) return fail("a real descriptor needs a width");
        if (peek() == '.') {
          ++pos_;
          if (!read_number(node.d)) return false;
          node.has_d = true;
        } else if (!(node.code == 'G' && node.w == 0)) {
          return fail("a real descriptor needs a period and a digit count");
        }
        if ((node.code == 'E' || node.code == 'D') && node.d == 0) {
          return fail("exponent editing needs at least one digit");
        }
        if (node.code == 'G' && node.has_d && node.d == 0) return fail("G editing needs at least one digit");
        if (node.code != 'F' && node.code != 'D' && peek() == 'E') {
          ++pos_;
          if (!read_number(node.e)) return false;
          node.has_e = true;
        }
        break;
      case 'L':
        // L and L0 write one letter, as the Fortran runtime does.
        if (!node.has_w || node.w == 0) node.w = 1;
        node.has_w = true;
        break;
      case 'A':
        if (node.has_w && node.w == 0) return fail("a text width must be positive");
        break;
      default:
        break;
    }
    push(node);
    return true;
  }

  std::string_view text_;
  Parsed_format& out_;
  std::size_t pos_ = 0;
  const char* what_ = nullptr;
  std::size_t where_ = 0;
};

bool parse_format(std::string_view text, Parsed_format& parsed, std::string& error) {
  Format_parser parser(text, parsed);
  return parser.parse(error);
}

// ---------------------------------------------------------------------------
// Decimal digits of doubles.

// |x| ~ 0.d1 d2 ... d_count x 10^exp; digits beyond count are zeros.
struct Decimal {
  std::array<char, max_exact_fraction + 340> digit{};
  int count = 0;
  int exp = 0;
  bool zero = true;

  char at(int i) const { return (i >= 0 && i < count) ? digit[static_cast<std::size_t>(i)] : '0'; }
};

// |x| (finite) rounded to n >= 1 significant digits.
void significant_digits(double x, int n, Decimal& out) {
  double ax = std::fabs(x);
  out.count = 0;
  out.exp = 0;
  out.zero = ax == 0.0;
  if (out.zero) return;
  int asked = std::min(n, max_exact_significant);
  std::array<char, max_exact_significant + 32> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::scientific, asked - 1);
  const char* p = buf.data();
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') out.digit[static_cast<std::size_t>(out.count++)] = *p;
    ++p;
  }
  int e10 = 0;
  if (p < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, e10);
  out.exp = e10 + 1;
}

// |x| (finite) rounded to q >= 0 digits after the decimal point.
void fraction_digits(double x, int q, Decimal& out) {
  double ax = std::fabs(x);
  out.count = 0;
  out.exp = 0;
  out.zero = true;
  int asked = std::min(q, max_exact_fraction);
  std::array<char, max_exact_fraction + 340> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::fixed, asked);
  int integer_digits = 0;
  bool in_fraction = false;
  int leading_zeros = 0;
  for (const char* p = buf.data(); p < res.ptr; ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++integer_digits;
    if (out.zero && *p == '0') {
      ++leading_zeros;
      continue;
    }
    out.zero = false;
    out.digit[static_cast<std::size_t>(out.count++)] = *p;
  }
  out.exp = integer_digits - leading_zeros;
  if (out.zero) {
    out.count = 0;
    out.exp = 0;
  }
}

// |x| (finite) rounded at the decimal place 10^-q, q of any sign.
void rounded_at(double x, int q, Decimal& out) {
  if (q >= 0) {
    fraction_digits(x, q, out);
    return;
  }
  // A negative scale factor on F: round among the integer digits.
  significant_digits(x, max_exact_significant, out);
  if (out.zero) return;
  int n = out.exp + q;  // significant digits that survive
  if (n >= 1) {
    significant_digits(x, n, out);
    return;
  }
  bool up = false;
  if (n == 0) {
    // 0.D against one half; an exact half goes to the even neighbour, zero.
    if (out.at(0) > '5') {
      up = true;
    } else if (out.at(0) == '5') {
      for (int i = 1; i < out.count; ++i) {
        if (out.digit[static_cast<std::size_t>(i)] != '0') up = true;
      }
    }
  }
  if (up) {
    out.digit[0] = '1';
    out.count = 1;
    out.exp = -q + 1;
  } else {
    out.count = 0;
    out.exp = 0;
    out.zero = true;
  }
}

// ---------------------------------------------------------------------------
// Field texts. Each formatter puts the field's text (without its justifying
// blanks) in `buf` and returns false when it does not fit the width, in which
// case the field is written as asterisks.

struct Modes {
  int scale = 0;
  bool sign_plus = false;
  bool blank_zero = false;
};

void put_sign(Char_buffer& buf, bool negative, bool sign_plus) {
  if (negative) {
    buf.push('-');
  } else if (sign_plus) {
    buf.push('+');
  }
}

bool integer_text(std::int64_t value, int w, bool has_m, int m, const Modes& modes, Char_buffer& buf) {
  buf.clear();
  std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (has_m && m == 0 && value == 0) {
    // Iw.0 writes zero as blanks only (I0.0 as one blank).
    buf.fill(' ', static_cast<std::size_t>(std::max(w, 1)));
    return true;
  }
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, mag);
  int count = static_cast<int>(res.ptr - digits);
  put_sign(buf, value < 0, modes.sign_plus);
  if (has_m && m > count) buf.fill('0', static_cast<std::size_t>(m - count));
  buf.append(digits, static_cast<std::size_t>(count));
  return w == 0 || buf.size() <= static_cast<std::size_t>(w);
}

// NaN and infinities, as the Fortran runtime writes them.
bool special_text(double x, int w, bool sign_plus, Char_buffer& buf) {
  buf.clear();
  bool nan = std::isnan(x);
  bool negative = !nan && std::signbit(x);
  int nb = w;
  if (nb == 0) nb = nan ? 3 : ((negative || sign_plus) ? 4 : 3);
  if (nb < 3) return false;
  if (nan) {
    buf.append("NaN", 3);
    return true;
  }
  if (negative && nb == 3) return false;
  bool sign_shown = negative || sign_plus;
  int mark = sign_shown ? 8 : 7;
  if (nb > mark) {
    if (sign_shown) buf.push(negative ? '-' : '+');
    buf.append("Infinity", 8);
  } else {
    if (sign_shown && nb > 3) buf.push(negative ? '-' : '+');
    buf.append("Inf", 3);
  }
  return true;
}

// Fixed form from digits: integer part, point, `decimals` fraction digits.
// `int_digits` is the number of digits of the shown value before the point
// (the position of the point in dec's digits).
bool fixed_from_digits(const Decimal& dec, int int_digits, int decimals, bool negative, int w, bool keep_zero,
                       const Modes& modes, Char_buffer& buf) {
  buf.clear();
  put_sign(buf, negative, modes.sign_plus);
  bool integer_zero = dec.zero || int_digits <= 0;
  // The zero before the point may go when the field is too narrow for it
  // (or always, in a minimal-width field), but never when it is the only digit.
  std::size_t needed = buf.size() + (integer_zero ? 1 : static_cast<std::size_t>(int_digits)) + 1 +
                       static_cast<std::size_t>(decimals);
  bool drop_zero = false;
  if (integer_zero && decimals > 0 && !keep_zero) {
    drop_zero = w == 0 || needed > static_cast<std::size_t>(w);
  }
  if (w > 0 && needed - (drop_zero ? 1 : 0) > static_cast<std::size_t>(w)) return false;
  if (integer_zero) {
    if (!drop_zero) buf.push('0');
  } else {
    for (int i = 0; i < int_digits; ++i) buf.push(dec.at(i));
  }
  buf.push('.');
  if (!dec.zero) {
    for (int j = 0; j < decimals; ++j) buf.push(dec.at(int_digits + j));
  } else {
    buf.fill('0', static_cast<std::size_t>(decimals));
  }
  return true;
}

bool f_text(double x, int w, int d, const Modes& modes, Char_buffer& buf, Decimal& dec) {
  if (!std::isfinite(x)) return special_text(x, w, modes.sign_plus, buf);
  rounded_at(x, d + modes.scale, dec);
  return fixed_from_digits(dec, dec.exp + modes.scale, d, std::signbit(x), w, false, modes, buf);
}

// Exponent part: letter, sign and digits. `digits` 0 means as few as needed.
bool exponent_text(int value, char letter, bool has_e, int e, bool minimal, Char_buffer& buf) {
  char digits[16];
  auto res = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
  int count = static_cast<int>(res.ptr - digits);
  char sign = value < 0 ? '-' : '+';
  if (has_e && e > 0) {
    if (count > e) return false;
    buf.push(letter);
    buf.push(sign);
    buf.fill('0', static_cast<std::size_t>(e - count));
  } else if (minimal || (has_e && e == 0)) {
    buf.push(letter);
    buf.push(sign);
  } else if (count <= 2) {
    buf.push(letter);
    buf.push(sign);
    buf.fill('0', static_cast<std::size_t>(2 - count));
  } else if (count == 3) {
    // Three-digit exponents take the letter's place.
    buf.push(sign);
  } else {
    return false;
  }
  buf.append(digits, static_cast<std::size_t>(count));
  return true;
}

// Ew.d[Ee], Dw.d and ESw.d[Ee] ('S'); w = 0 is the minimal-width form.
bool e_text(double x, char code, int w, int d, bool has_e, int e, int scale, bool sign_plus, Char_buffer& buf,
            Decimal& dec, bool& bad_scale) {
  if (!std::isfinite(x)) return special_text(x, w, sign_plus, buf);
  buf.clear();
  bool negative = std::signbit(x);
  char letter = code == 'D' ? 'D' : 'E';
  int k = code == 'S' ? 1 : scale;
  if (code != 'S' && (k <= -d || k >= d + 2)) {
    bad_scale = true;
    return false;
  }
  int sig = k <= 0 ? d + k : d + 1;
  significant_digits(x, sig, dec);
  int exponent = dec.zero ? 0 : dec.exp - k;
  put_sign(buf, negative, sign_plus);
  std::size_t sign_len = buf.size();
  bool optional_zero = false;
  if (k <= 0) {
    optional_zero = true;
    buf.push('0');
    buf.push('.');
    buf.fill('0', static_cast<std::size_t>(-k));
    for (int i = 0; i < sig; ++i) buf.push(dec.at(i));
  } else {
    for (int i = 0; i < k; ++i) buf.push(dec.at(i));
    buf.push('.');
    for (int i = k; i < sig; ++i) buf.push(dec.at(i));
  }
  if (!exponent_text(exponent, letter, has_e, e, w == 0, buf)) return false;
  if (w == 0 || buf.size() <= static_cast<std::size_t>(w)) return true;
  if (optional_zero && buf.size() - 1 <= static_cast<std::size_t>(w)) {
    buf.erase(sign_len);  // the zero before the point
    return true;
  }
  return false;
}

// Where a Fortran runtime switches G editing between its forms: the number
// of digits before the point (1..d+1) that the fixed form of |x| would show,
// or 0 for the exponent form. The bounds 10^(k-1) * (1 - 0.5 * 10^-d) are
// computed in the value's own precision (T), as the runtime does, so a value
// that equals a bound in that arithmetic takes the wider form (G10.1 of 0.95
// prints "1.").
template <class T>
int g_fixed_digits(T m, int d) {
  auto power = [](int k) {
    T r = 1;
    for (int i = 0; i < (k >= 0 ? k : -k); ++i) r *= 10;
    return k >= 0 ? r : T(1) / r;
  };
  const T r = T(0.5);
  const T exp_d = power(d);
  const T r_sc = T(1) - r / exp_d;
  volatile T temp = static_cast<T>(0.1 * r_sc);
  if (m > 0 && (m < temp || r >= exp_d - m)) return 0;
  // The binary search of the runtime, kept as it is so that its answer at
  // the bounds is the same.
  int low = 0, high = d + 1, lbound = 0, ubound = d + 1, mid = 0;
  while (low <= high) {
    mid = (low + high) / 2;
    temp = power(mid - 1) * r_sc;
    if (m < temp) {
      ubound = mid;
      if (ubound == lbound + 1) break;
      high = mid - 1;
    } else if (m > temp) {
      lbound = mid;
      if (ubound == lbound + 1) {
        ++mid;
        break;
      }
      low = mid + 1;
    } else {
      ++mid;
      break;
    }
  }
  return mid;
}

// Gw.d[Ee] of a real: the fixed form with d significant digits followed by
// blanks where g_fixed_digits allows it, the exponent form otherwise.
// `single` says the value is a 4-byte real (its bounds are computed in
// 4-byte arithmetic).
bool g_text(double x, bool single, int w, int d, bool has_e, int e, const Modes& modes, Char_buffer& buf,
            Decimal& dec, bool& bad_scale) {
  if (!std::isfinite(x)) return special_text(x, w, modes.sign_plus, buf);
  const double m = std::fabs(x);
  const int digits = single ? g_fixed_digits<float>(static_cast<float>(m), d) : g_fixed_digits<double>(m, d);
  if (m == 0.0 || digits > 0) {
    const int blanks = w == 0 ? 0 : (has_e ? e + 2 : 4);
    const int decimals = m == 0.0 ? d - 1 : d + 1 - digits;
    const int fw = w == 0 ? 0 : w - blanks;
    if (w > 0 && fw <= 0) return false;
    Modes plain = modes;
    plain.scale = 0;
    rounded_at(x, decimals, dec);
    if (!fixed_from_digits(dec, dec.zero ? 0 : dec.exp, decimals, std::signbit(x), fw, w == 0, plain, buf)) {
      return false;
    }
    buf.fill(' ', static_cast<std::size_t>(blanks));
    return true;
  }
  return e_text(x, 'E', w, d, has_e, e, modes.scale, modes.sign_plus, buf, dec, bad_scale);
}

// ---------------------------------------------------------------------------
// Output records.

class Output {
 public:
  Output(std::string& out, std::vector<std::size_t>* ends) : out_(out), ends_(ends) {}

  bool failed() const { return failed_; }
  const char* failure() const { return failure_; }

  void put(const char* p, std::size_t n) {
    if (!make_room(n)) return;
    std::size_t len = out_.size() - start_;
    if (pos_ == len) {
      out_.append(p, n);
    } else {
      if (pos_ > len) {
        out_.append(pos_ - len, ' ');
        len = pos_;
      }
      std::size_t overlap = std::min(n, len - pos_);
      std::memcpy(&out_[start_ + pos_], p, overlap);
      if (overlap < n) out_.append(p + overlap, n - overlap);
    }
    pos_ += n;
  }
  void put_fill(char c, std::size_t n) {
    if (!make_room(n)) return;
    std::size_t len = out_.size() - start_;
    if (pos_ > len) {
      out_.append(pos_ - len, ' ');
      len = pos_;
    }
    std::size_t overlap = std::min(n, len - pos_);
    if (overlap > 0) std::memset(&out_[start_ + pos_], c, overlap);
    if (overlap < n) out_.append(n - overlap, c);
    pos_ += n;
  }
  // The text right-justified in w columns (w = 0: as it is), or asterisks.
  void put_field(std::string_view text, int w, bool fits) {
    if (w == 0) {
      put(text.data(), text.size());
    } else if (!fits || text.size() > static_cast<std::size_t>(w)) {
      put_fill('*', static_cast<std::size_t>(w));
    } else {
      put_fill(' ', static_cast<std::size_t>(w) - text.size());
      put(text.data(), text.size());
    }
  }
  void move_right(std::size_t n) {
    pos_ += n;
    if (pos_ > max_record_length) fail("a record grows too long");
  }
  void move_to(std::size_t column) { pos_ = column; }
  // The column (from 0) where the next character of the current record goes.
  std::size_t position() const { return pos_; }
  void move_left(std::size_t n) { pos_ = n > pos_ ? 0 : pos_ - n; }
  void end_record() {
    if (failed_) return;
    const std::size_t cost = 1 + (ends_ != nullptr ? record_bookkeeping : 0);
    if (charged_ + out_.size() + cost > max_output_length) {
      fail("the output grows too long");
      return;
    }
    charged_ += cost - 1;
    if (ends_ != nullptr) ends_->push_back(out_.size());
    out_.push_back('\n');
    start_ = out_.size();
    pos_ = 0;
  }
  void fail(const char* why) {
    if (!failed_) {
      failed_ = true;
      failure_ = why;
    }
  }

 private:
  bool make_room(std::size_t n) {
    if (failed_) return false;
    if (pos_ + n > max_record_length) {
      fail("a record grows too long");
      return false;
    }
    if (charged_ + start_ + pos_ + n > max_output_length) {
      fail("the output grows too long");
      return false;
    }
    return true;
  }

  std::string& out_;
  std::vector<std::size_t>* ends_;
  std::size_t start_ = 0;
  std::size_t pos_ = 0;
  std::size_t charged_ = 0;  // bookkeeping of the records ended so far
  bool failed_ = false;
  const char* failure_ = nullptr;
};

const char* kind_name(const Fortran_value& item) {
  switch (item.index()) {
    case 0:
      return "a 4-byte integer";
    case 1:
      return "an 8-byte integer";
    case 2:
      return "a 4-byte real";
    case 3:
      return "an 8-byte real";
    case 4:
      return "a text";
    default:
      return "a logical";
  }
}

const char* descriptor_name(char code) {
  switch (code) {
    case 'I':
      return "I";
    case 'F':
      return "F";
    case 'E':
      return "E";
    case 'S':
      return "ES";
    case 'D':
      return "D";
    case 'G':
      return "G";
    case 'L':
      return "L";
    default:
      return "A";
  }
}

// Literal text with its doubled quotes made single.
// The group brackets of a parsed format, shared by writing and reading: an
// open node pushes its repeat count, a close node goes back to the node after
// its open until the count runs out. The parser has checked the nesting, so
// the stack never overflows or underflows.
class Group_walk {
 public:
  // Moves `i` past an open or close node and returns true; any other node is
  // left to the caller.
  bool step(const Node& node, std::size_t& i) {
    if (node.op == Op::open) {
      stack_[static_cast<std::size_t>(depth_++)] = Frame{static_cast<int>(i), node.n};
      ++i;
      return true;
    }
    if (node.op != Op::close) return false;
    Frame& top = stack_[static_cast<std::size_t>(depth_ - 1)];
    if (--top.left > 0) {
      i = static_cast<std::size_t>(top.open) + 1;
    } else {
      --depth_;
      ++i;
    }
    return true;
  }
  // Format reversion starts again outside every group.
  void reset() { depth_ = 0; }

 private:
  struct Frame {
    int open;
    int left;
  };
  std::array<Frame, max_group_depth + 1> stack_{};
  int depth_ = 0;
};

void put_literal(Output& out, std::string_view format, const Node& node) {
  std::string_view body = format.substr(node.text_pos, node.text_len);
  std::size_t from = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == node.code) {
      out.put(body.data() + from, i + 1 - from);
      ++i;  // the second quote of the pair
      from = i + 1;
    }
  }
  out.put(body.data() + from, body.size() - from);
}

// What a descriptor leaves the walk of a format to do.
enum class Next { go_on, done, failed };

// One descriptor of a format applied by one side of a transfer, the writer
// or the reader: `side` moves its position in the record, takes the modes and
// handles the items; the two sides walk a format the same way and differ
// only in what each descriptor does to them. The group brackets are the
// group walk's and never reach here.
template <class Side>
Next apply_descriptor(Side& side, const Node& node) {
  switch (node.op) {
    case Op::open:
    case Op::close:
      return Next::go_on;
    case Op::data:
      for (int r = 0; r < node.n; ++r)
        if (const Next next = side.item(node); next != Next::go_on) return next;
      return Next::go_on;
    case Op::literal:
      return side.literal(node);
    case Op::skip:
      side.move_right(static_cast<std::size_t>(node.n));
      return Next::go_on;
    case Op::tab:
      side.move_to(static_cast<std::size_t>(node.n - 1));
      return Next::go_on;
    case Op::tab_left:
      side.move_left(static_cast<std::size_t>(node.n));
      return Next::go_on;
    case Op::slash:
      side.end_records(node.n);
      return Next::go_on;
    case Op::colon:
      return side.colon();
    case Op::scale:
      side.scale(node.n);
      return Next::go_on;
    case Op::sign_plus:
    case Op::sign_default:
      side.sign_plus(node.op == Op::sign_plus);
      return Next::go_on;
    case Op::blank_null:
    case Op::blank_zero:
      side.blank_zero(node.op == Op::blank_zero);
      return Next::go_on;
  }
  return Next::go_on;
}

class Writer {
 public:
  Writer(std::string_view format, const Parsed_format& parsed, const std::vector<Fortran_value>& items, Output& out)
      : format_(format), parsed_(parsed), items_(items), out_(out) {}

  // Returns false with `error` set when the format and the items disagree.
  bool run(std::string& error) {
    const std::size_t count = parsed_.nodes.size();
    Group_walk groups;
    std::size_t i = 0;
    std::size_t items_at_reversion = 0;
    error_ = &error;
    idle_ = 0;
    for (;;) {
      if (out_.failed()) return fail(error, out_.failure());
      if (++idle_ > max_idle_steps) return fail(error, "the format runs on without writing any item");
      if (i == count) {
        if (next_ >= items_.size()) return true;
        if (!parsed_.has_data) return fail(error, "items remain but the format has no data descriptor");
        if (!parsed_.reversion_has_data) return fail(error, "the repeated part of the format has no data descriptor");
        if (next_ == items_at_reversion && items_at_reversion > 0) {
          return fail(error, "the repeated part of the format writes no item");
        }
        items_at_reversion = next_;
        out_.end_record();
        i = static_cast<std::size_t>(parsed_.reversion);
        groups.reset();
        continue;
      }
      const Node& node = parsed_.nodes[i];
      if (groups.step(node, i)) continue;
      const Next next = apply_descriptor(*this, node);
      if (next == Next::done) return true;
      if (next == Next::failed) return false;
      ++i;
    }
  }

  // The descriptors as the writer takes them (see apply_descriptor).
  Next item(const Node& node) {
    if (next_ >= items_.size()) return Next::done;
    if (!write_item(node, items_[next_], *error_)) return Next::failed;
    ++next_;
    idle_ = 0;
    if (out_.failed()) {
      fail(*error_, out_.failure());
      return Next::failed;
    }
    return Next::go_on;
  }
  Next literal(const Node& node) {
    put_literal(out_, format_, node);
    return Next::go_on;
  }
  void move_right(std::size_t n) { out_.move_right(n); }
  void move_to(std::size_t column) { out_.move_to(column); }
  void move_left(std::size_t n) { out_.move_left(n); }
  void end_records(int n) {
    for (int r = 0; r < n && !out_.failed(); ++r) out_.end_record();
  }
  Next colon() const { return next_ >= items_.size() ? Next::done : Next::go_on; }
  void scale(int k) { modes_.scale = k; }
  void sign_plus(bool on) { modes_.sign_plus = on; }
  void blank_zero(bool) {}  // input only

 private:
  bool fail(std::string& error, const char* why) {
    error = why;
    return false;
  }

  bool mismatch(const Node& node, const Fortran_value& item, std::string& error) {
    error = "item ";
    error += std::to_string(next_ + 1);
    error += " is ";
    error += kind_name(item);
    error += ", which the ";
    error += descriptor_name(node.code);
    error += " descriptor cannot write";
    return false;
  }

  bool write_integer(std::int64_t v, int w, bool has_m, int m) {
    bool fits = integer_text(v, w, has_m, m, modes_, buf_);
    out_.put_field(buf_.view(), w, fits);
    return true;
  }

  bool write_logical(bool v, int w) {
    out_.put_field(v ? "T" : "F", w, true);
    return true;
  }

  void write_text(const std::string& s, const Node& node) {
    if (!node.has_w || node.w == 0) {
      out_.put(s.data(), s.size());
    } else if (s.size() >= static_cast<std::size_t>(node.w)) {
      out_.put(s.data(), static_cast<std::size_t>(node.w));
    } else {
      out_.put_fill(' ', static_cast<std::size_t>(node.w) - s.size());
      out_.put(s.data(), s.size());
    }
  }

  bool write_real(double x, bool single, const Node& node, std::string& error) {
    bool fits = true;
    bool bad_scale = false;
    switch (node.code) {
      case 'F':
        fits = f_text(x, node.w, node.d, modes_, buf_, dec_);
        break;
      case 'E':
      case 'D':
      case 'S':
        fits = e_text(x, node.code, node.w, node.d, node.has_e, node.e, modes_.scale, modes_.sign_plus, buf_, dec_,
                      bad_scale);
        break;
      default: {  // G
        int d = node.has_d ? node.d : (single ? 9 : 17);
        fits = g_text(x, single, node.w, d, node.has_e, node.e, modes_, buf_, dec_, bad_scale);
        break;
      }
    }
    if (bad_scale) {
      error = "the scale factor does not suit the digit count of an exponent descriptor";
      return false;
    }
    out_.put_field(buf_.view(), node.w, fits);
    return true;
  }

  bool write_item(const Node& node, const Fortran_value& item, std::string& error) {
    switch (node.code) {
      case 'I':
        if (const auto* v = std::get_if<std::int32_t>(&item)) return write_integer(*v, node.w, node.has_d, node.d);
        if (const auto* v = std::get_if<std::int64_t>(&item)) return write_integer(*v, node.w, node.has_d, node.d);
        return mismatch(node, item, error);
      case 'F':
      case 'E':
      case 'S':
      case 'D':
        if (const auto* v = std::get_if<double>(&item)) return write_real(*v, false, node, error);
        if (const auto* v = std::get_if<float>(&item)) return write_real(*v, true, node, error);
        return mismatch(node, item, error);
      case 'L':
        if (const auto* v = std::get_if<bool>(&item)) return write_logical(*v, node.w);
        return mismatch(node, item, error);
      case 'A':
        if (const auto* v = std::get_if<std::string>(&item)) {
          write_text(*v, node);
          return true;
        }
        return mismatch(node, item, error);
      default:  // G takes every kind
        if (const auto* v = std::get_if<double>(&item)) return write_real(*v, false, node, error);
        if (const auto* v = std::get_if<float>(&item)) return write_real(*v, true, node, error);
        if (const auto* v = std::get_if<std::int32_t>(&item)) return write_integer(*v, node.w, false, 0);
        if (const auto* v = std::get_if<std::int64_t>(&item)) return write_integer(*v, node.w, false, 0);
        if (const auto* v = std::get_if<bool>(&item)) return write_logical(*v, node.w == 0 ? 1 : node.w);
        write_text(std::get<std::string>(item), node);
        return true;
    }
  }

  std::string_view format_;
  const Parsed_format& parsed_;
  const std::vector<Fortran_value>& items_;
  Output& out_;
  std::size_t next_ = 0;
  Modes modes_;
  Char_buffer buf_;
  Decimal dec_;
  std::string* error_ = nullptr;  // the run's message
  long idle_ = 0;                 // steps since the last item written
};


enum class Write_outcome { bad_format, fault, done };

// Runs the write; `ends` (optional) receives the offset of every record end
// in `out`. On a fault, `out` holds what was written before it.
Write_outcome write_records(std::string_view format, const std::vector<Fortran_value>& items, std::string& out,
                            std::vector<std::size_t>* ends, std::string& error,
                            std::size_t* final_position = nullptr) {
  Parsed_format parsed;
  if (!parse_format(format, parsed, error)) return Write_outcome::bad_format;
  Output output(out, ends);
  Writer writer(format, parsed, items, output);
  const bool ok = writer.run(error);
  if (final_position != nullptr) *final_position = output.position();
  return ok ? Write_outcome::done : Write_outcome::fault;
}

// ---------------------------------------------------------------------------
// Input fields, read as the Fortran runtime reads them from an internal
// record: blanks inside numeric fields are ignored (BN) unless BZ is in force.

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit_char(char c) { return c >= '0' && c <= '9'; }
bool is_alnum_char(char c) { return is_digit_char(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const char* read_integer_field(std::string_view f, bool blank_zero, std::int64_t& value) {
  value = 0;
  std::size_t i = 0;
  const std::size_t w = f.size();
  while (i < w && f[i] == ' ') ++i;
  if (i == w) return nullptr;
  bool negative = false;
  bool sign = false;
  if (f[i] == '-' || f[i] == '+') {
    negative = f[i] == '-';
    sign = true;
    if (++i == w) return "a sign without digits";
  }
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t mag = 0;
  bool any_digit = false;
  for (; i < w; ++i) {
    char c = f[i];
    if (c == ' ') {
      if (!blank_zero) continue;
      c = '0';
    }
    if (!is_digit_char(c)) return "not an integer";
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (mag > (limit - digit) / 10) return "the integer overflows 8 bytes";
    mag = 10 * mag + digit;
    any_digit = true;
  }
  if (sign && !any_digit) return "a sign without digits";
  value = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return nullptr;
}

// "Inf", "Infinity", "NaN" and "NaN(alphanumerics)", any case; a blank ends
// the word and anything after it must still be alphanumeric.
const char* read_special_field(std::string_view f, bool negative, bool blank_zero, double& value) {
  char head[9];
  std::size_t head_len = 0;
  bool terminated = false;
  bool too_long = false;
  int seen_paren = 0;
  for (char c : f) {
    char lc = lower(c);
    bool ends_word = false;
    if (c == ' ') {
      if (blank_zero) {
        lc = '0';
      } else {
        ends_word = true;
        if (seen_paren == 1) return "not a real number";
      }
    } else if (c == '(') {
      ++seen_paren;
      ends_word = true;
    } else if (c == ')') {
      if (seen_paren++ != 1) return "not a real number";
    } else if (!is_alnum_char(lc)) {
      return "not a real number";
    }
    if (ends_word) terminated = true;
    if (!terminated) {
      if (head_len < sizeof head) {
        head[head_len++] = lc;
      } else {
        too_long = true;
      }
    }
  }
  if (seen_paren != 0 && seen_paren != 2) return "not a real number";
  std::string_view word(head, head_len);
  if (!too_long && (word == "inf" || word == "infinity")) {
    if (seen_paren != 0) return "not a real number";
    value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return nullptr;
  }
  if (!too_long && word == "nan") {
    value = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    return nullptr;
  }
  return "not a real number";
}

const char* read_real_field(std::string_view f, int d, int scale, bool blank_zero, Char_buffer& text,
                            double& value) {
  value = 0.0;
  std::size_t i = 0;
  const std::size_t w = f.size();
  auto skip_blanks = [&] {
    while (i < w && f[i] == ' ') ++i;
  };
  skip_blanks();
  if (i == w) return nullptr;
  bool negative = false;
  if (f[i] == '-' || f[i] == '+') {
    negative = f[i] == '-';
    ++i;
  }
  skip_blanks();
  if (i == w) return nullptr;  // a lone sign reads as zero
  if (w - i >= 3 && (lower(f[i]) == 'i' || lower(f[i]) == 'n')) {
    return read_special_field(f.substr(i), negative, blank_zero, value);
  }
  // The digits of the mantissa go to `text` without the point; `point` is
  // how many of them come before it.
  text.clear();
  bool seen_point = false;
  bool any_digit = false;
  std::size_t point = 0;
  std::int64_t exponent = 0;
  bool seen_exponent = false;
  for (; i < w; ++i) {
    char c = f[i];
    if (c == '.') {
      if (seen_point) return "two decimal points";
      seen_point = true;
      point = text.size();
      continue;
    }
    if (c == ' ') {
      if (!blank_zero) continue;
      c = '0';
    }
    if (is_digit_char(c)) {
      text.push(c);
      any_digit = true;
      continue;
    }
    if (c == '+' || c == '-') {
      seen_exponent = true;
      break;
    }
    char lc = lower(c);
    if (lc == 'e' || lc == 'd' || lc == 'q') {
      seen_exponent = true;
      ++i;
      break;
    }
    return "not a real number";
  }
  if (!seen_point) point = text.size();
  if (seen_exponent) {
    skip_blanks();
    int exponent_sign = 1;
    if (i < w && (f[i] == '-' || f[i] == '+')) {
      if (f[i] == '-') exponent_sign = -1;
      ++i;
    }
    if (i == w) return "an exponent without digits";
    for (; i < w; ++i) {
      char c = f[i];
      if (c == ' ') {
        if (blank_zero) exponent = std::min<std::int64_t>(exponent * 10, 1000000000000);
        continue;
      }
      if (!is_digit_char(c)) return "a bad exponent";
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1000000000000);
    }
    exponent *= exponent_sign;
  } else {
    exponent = -scale;
  }
  if (!seen_point) exponent -= d;
  if (exponent >= 10000 || exponent <= -10000) return "the exponent is out of range";
  if (!any_digit) {
    value = negative ? -0.0 : 0.0;
    return nullptr;
  }
  // digits "d1...dn" with the point after `point` of them, times 10^exponent:
  // hand "d1...dn e(exponent - (n - point))" to the correctly rounding parser.
  std::int64_t e10 = exponent - static_cast<std::int64_t>(text.size() - point);
  char tail[24];
  tail[0] = 'e';
  auto res = std::to_chars(tail + 1, tail + sizeof tail, e10);
  text.append(tail, static_cast<std::size_t>(res.ptr - tail));
  double parsed = 0.0;
  auto conv = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (conv.ec == std::errc::result_out_of_range) {
    // Too large is infinity, too small is zero, as strtod gives them.
    std::size_t first = 0;
    while (first < text.size() && text.data()[first] == '0') ++first;
    std::int64_t magnitude = static_cast<std::int64_t>(point) - static_cast<std::int64_t>(first) + exponent;
    parsed = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (conv.ec != std::errc()) {
    return "not a real number";
  }
  value = negative ? -parsed : parsed;
  return nullptr;
}

const char* read_logical_field(std::string_view f, bool& value) {
  value = false;
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i < f.size() && f[i] == '.') ++i;
  if (i >= f.size()) return "not a logical value";
  char c = lower(f[i]);
  if (c == 't') {
    value = true;
  } else if (c != 'f') {
    return "not a logical value";
  }
  return nullptr;
}

// One record read by a format (see read_record): the reader's side of the
// descriptors (see apply_descriptor).
template <typename Sink>
class Reader {
 public:
  Reader(std::string_view record, Sink& sink, std::string& error) : record_(record), sink_(sink), error_(error) {}

  Next item(const Node& node) {
    if (past_record_) return fail("the format reads beyond the end of the record");
    if (values_ >= record_.size() + max_read_values_past_record) return fail("the format reads too many values");
    if (node.code != 'A' && node.w == 0) return fail("a field width of zero cannot be read");
    Fortran_value value;
    switch (node.code) {
      case 'I': {
        std::string_view field = take(node.w);
        std::int64_t v = 0;
        if (const char* why = read_integer_field(field, blank_zero_, v)) return field_error(why, field);
        value = v;
        break;
      }
      case 'L': {
        std::string_view field = take(node.w);
        bool v = false;
        if (const char* why = read_logical_field(field, v)) return field_error(why, field);
        value = v;
        break;
      }
      case 'A': {
        if (node.has_w) {
          std::string_view field = take(node.w);
          std::string text(field);
          text.resize(static_cast<std::size_t>(node.w), ' ');
          value = std::move(text);
        } else {
          std::string_view rest = pos_ < record_.size() ? record_.substr(pos_) : std::string_view();
          pos_ = std::max(pos_, record_.size());
          value = std::string(rest);
        }
        break;
      }
      default: {
        std::string_view field = take(node.w);
        double v = 0.0;
        if (const char* why = read_real_field(field, node.d, scale_, blank_zero_, text_, v)) {
          return field_error(why, field);
        }
        value = v;
        break;
      }
    }
    ++values_;
    return sink_(std::move(value)) ? Next::go_on : Next::done;
  }
  Next literal(const Node&) { return fail("quoted text cannot be read"); }
  void move_right(std::size_t n) { pos_ += n; }
  void move_to(std::size_t column) { pos_ = column; }
  void move_left(std::size_t n) { pos_ = n > pos_ ? 0 : pos_ - n; }
  void end_records(int) { past_record_ = true; }
  Next colon() const { return Next::go_on; }
  void scale(int k) { scale_ = k; }
  void sign_plus(bool) {}  // output only
  void blank_zero(bool on) { blank_zero_ = on; }

 private:
  std::string_view take(int w) {
    std::string_view field;
    if (pos_ < record_.size())
      field = record_.substr(pos_, std::min<std::size_t>(static_cast<std::size_t>(w), record_.size() - pos_));
    pos_ += static_cast<std::size_t>(w);
    return field;
  }
  Next fail(const char* why) {
    error_ = why;
    return Next::failed;
  }
  Next field_error(const char* why, std::string_view field) {
    error_ = "value ";
    error_ += std::to_string(values_ + 1);
    error_ += " (\"";
    error_.append(field.data(), std::min<std::size_t>(field.size(), 80));
    error_ += "\"): ";
    error_ += why;
    return Next::failed;
  }

  std::string_view record_;
  Sink& sink_;
  std::string& error_;
  std::size_t pos_ = 0;
  bool past_record_ = false;
  bool blank_zero_ = false;
  int scale_ = 0;
  std::size_t values_ = 0;
  Char_buffer text_;
};

// Executes a format against one record. Every data descriptor reads one value
// and hands it to `sink(value)`, which returns false to stop early.
template <typename Sink>
bool read_record(std::string_view format, std::string_view record, Sink&& sink, std::string& error) {
  Parsed_format parsed;
  if (!parse_format(format, parsed, error)) return false;
  Group_walk groups;
  Reader<std::remove_reference_t<Sink>> reader(record, sink, error);
  long steps = 0;
  const std::size_t count = parsed.nodes.size();
  for (std::size_t i = 0; i < count;) {
    if (++steps > max_idle_steps) {
      error = "the format runs on too long";
      return false;
    }
    const Node& node = parsed.nodes[i];
    if (groups.step(node, i)) continue;
    const Next next = apply_descriptor(reader, node);
    if (next == Next::done) return true;
    if (next == Next::failed) return false;
    ++i;
  }
  return true;
}

// List-directed reals: 1PG-like with the digits that bring the value back
// exactly (9 for 4-byte, 17 for 8-byte reals), exponent forms with one digit
// before the point.
void list_real(double x, int w, int d, int e, std::string& out, Char_buffer& buf, Decimal& dec) {
  Modes modes;
  if (!std::isfinite(x)) {
    special_text(x, w, false, buf);
    out.append(static_cast<std::size_t>(w) - buf.size(), ' ');
    out.append(buf.data(), buf.size());
    return;
  }
  significant_digits(x, d, dec);
  if (dec.zero || (dec.exp >= 0 && dec.exp <= d)) {
    int blanks = e + 2;
    int decimals = dec.zero ? d - 1 : d - dec.exp;
    fixed_from_digits(dec, dec.zero ? 0 : dec.exp, decimals, std::signbit(x), w - blanks, false, modes, buf);
    out.append(static_cast<std::size_t>(w - blanks) - buf.size(), ' ');
    out.append(buf.data(), buf.size());
    out.append(static_cast<std::size_t>(blanks), ' ');
    return;
  }
  bool bad_scale = false;
  e_text(x, 'S', w, d - 1, true, e, 0, false, buf, dec, bad_scale);
  out.append(static_cast<std::size_t>(w) - buf.size(), ' ');
  out.append(buf.data(), buf.size());
}

void list_integer(std::int64_t v, std::size_t w, std::string& out) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, v);
  auto n = static_cast<std::size_t>(res.ptr - digits);
  if (n < w) out.append(w - n, ' ');
  out.append(digits, n);
}

}  // namespace

Format_result fortran_write(std::string_view format, const std::vector<Fortran_value>& items) {
  Format_result result;
  std::string joined;
  std::vector<std::size_t> ends;
  Write_outcome outcome = write_records(format, items, joined, &ends, result.error, &result.final_position);
  result.ok = outcome == Write_outcome::done;
  if (outcome == Write_outcome::bad_format) return result;
  std::size_t start = 0;
  result.records.reserve(ends.size() + 1);
  for (std::size_t end : ends) {
    result.records.emplace_back(joined, start, end - start);
    start = end + 1;
  }
  result.records.emplace_back(joined, start, joined.size() - start);
  return result;
}

std::string fformat(std::string_view format, const std::vector<Fortran_value>& items) {
  std::string out;
  std::string error;
  write_records(format, items, out, nullptr, error);
  return out;
}

std::string list_directed(const std::vector<Fortran_value>& items) {
  std::string out;
  if (items.empty()) return out;
  out.push_back(' ');
  Char_buffer buf;
  Decimal dec;
  bool previous_text = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Fortran_value& item = items[i];
    bool text = std::holds_alternative<std::string>(item);
    // Adjacent texts are written without a separator between them.
    if (i > 0 && !(previous_text && text)) out.push_back(' ');
    switch (item.index()) {
      case 0:
        list_integer(std::get<std::int32_t>(item), 11, out);
        break;
      case 1:
        list_integer(std::get<std::int64_t>(item), 20, out);
        break;
      case 2:
        list_real(std::get<float>(item), 16, 9, 2, out, buf, dec);
        break;
      case 3:
        list_real(std::get<double>(item), 25, 17, 3, out, buf, dec);
        break;
      case 4:
        out += std::get<std::string>(item);
        break;
      default:
        out.push_back(std::get<bool>(item) ? 'T' : 'F');
        break;
    }
    previous_text = text;
  }
  return out;
}

Read_result fortran_read(std::string_view format, std::string_view record) {
  Read_result result;
  auto sink = [&](Fortran_value&& v) {
    result.values.push_back(std::move(v));
    return true;
  };
  result.ok = read_record(format, record, sink, result.error);
  return result;
}

bool fortran_read_integer(std::string_view text, std::string_view format, std::int64_t& value) {
  value = 0;
  bool got = false;
  bool is_integer = false;
  std::int64_t v = 0;
  auto sink = [&](Fortran_value&& item) {
    got = true;
    if (const auto* p = std::get_if<std::int64_t>(&item)) {
      is_integer = true;
      v = *p;
    }
    return false;
  };
  std::string error;
  if (!read_record(format, text, sink, error) || !got || !is_integer) return false;
  value = v;
  return true;
}

bool fortran_read_real(std::string_view text, std::string_view format, double& value) {
  value = 0.0;
  bool got = false;
  bool numeric = false;
  double v = 0.0;
  auto sink = [&](Fortran_value&& item) {
    got = true;
    if (const auto* p = std::get_if<double>(&item)) {
      numeric = true;
      v = *p;
    } else if (const auto* q = std::get_if<std::int64_t>(&item)) {
      numeric = true;
      v = static_cast<double>(*q);
    }
    return false;
  };
  std::string error;
  if (!read_record(format, text, sink, error) || !got || !numeric) return false;
  value = v;
  return true;
}

}  // namespace tarvex
