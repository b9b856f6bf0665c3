// Coding one identifier with the identifier directory. The order of the
// identifiers is kept as a sorted part of whole 17-code blocks and a tail of
// at most 16 codes, so a lookup is a short linear scan plus a binary search
// and an insertion is an insertion into the tail, with an in-place merge on
// every 17th. A directory that fills while being built is merged at once, so
// that it is whole and every identifier it holds is found afterwards. A
// directory of whole numbers finds its codes by value first (the value
// table of Identifier_directory) and searches only what that cannot settle.
#include "pedigree/aipack.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "string_utilities.hpp"

namespace tarvex {

namespace {

// The key of the call or of a stored identifier. Only the first n words
// are ever read, so the rest is left as it comes: clearing all 64 words on
// every call would cost more than the lookup of an integer.
struct Key {
  std::array<std::int64_t, aipack_max_name_words> w;
  std::int64_t n = 0;  // words used
};

int sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The directory's reads; Directory_view adds the changes.
struct Directory_reader {
  const Identifier_directory& d;

  bool names() const { return d.kind >= identifier_kind_name; }

  // Number of words of stored identifier `code` and the position before its first.
  void name_place(std::int64_t code, std::int64_t& words, std::int64_t& before) const {
    const std::int64_t desc = d.idir(code);
    words = desc % 128;
    before = d.maxid + desc / 128;
  }

  Key stored(std::int64_t code) const {
    Key k;
    if (d.kind == identifier_kind_integer) {
      k.w[0] = d.idir(code);
      k.n = 1;
    } else if (d.kind == identifier_kind_long_integer) {
      k.w[0] = d.idir(2 * code - 1);
      k.w[1] = d.idir(2 * code);
      k.n = 2;
    } else {
      std::int64_t before = 0;
      name_place(code, k.n, before);
      for (std::int64_t i = 0; i < k.n; ++i) k.w[std::size_t(i)] = d.idir(before + i + 1);
    }
    return k;
  }

  // l_getdir: the sign of the key minus stored identifier `code`.
  int l_getdir(const Key& key, std::int64_t code) const {
    if (d.kind == identifier_kind_integer) return sign(key.w[0], d.idir(code));
    if (d.kind == identifier_kind_long_integer) {
      const int s = sign(key.w[0], d.idir(2 * code - 1));
      return s != 0 ? s : sign(key.w[1], d.idir(2 * code));
    }
    std::int64_t words = 0;
    std::int64_t before = 0;
    name_place(code, words, before);
    const std::int64_t n = std::min(key.n, words);
    for (std::int64_t i = 0; i < n; ++i) {
      const int s = sign(key.w[std::size_t(i)], d.idir(before + i + 1));
      if (s != 0) return s;
    }
    return sign(key.n, words);
  }

  // The first sorted place in lo … hi whose identifier is above the key (hi + 1 when none).
  std::int64_t first_above(const Key& key, std::int64_t lo, std::int64_t hi) const {
    while (lo <= hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (l_getdir(key, d.iorder(mid)) < 0) {
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // The code of the key among sorted places 1 … n, 0 when absent.
  std::int64_t search(const Key& key, std::int64_t n) const {
    const std::int64_t at = first_above(key, 1, n) - 1;
    return at >= 1 && l_getdir(key, d.iorder(at)) == 0 ? d.iorder(at) : 0;
  }

  // The code of the key in a directory of nid codes whose sorted part is
  // places 1 … m (the tail m+1 … nid in order of adding); 0 when absent.
  std::int64_t find(const Key& key, std::int64_t m) const {
    for (std::int64_t code = m + 1; code <= d.nid; ++code) {
      if (d.kind >= identifier_kind_name && d.idir(code) % 128 != key.n) continue;
      if (l_getdir(key, code) == 0) return code;
    }
    return m > 0 ? search(key, m) : 0;
  }
};

struct Directory_view : Directory_reader {
  Identifier_directory& d;
  explicit Directory_view(Identifier_directory& dir) : Directory_reader{dir}, d(dir) {}

  // Merges the tail (places m+1 … n, in order) into the sorted part (1 … m).
  void merge(std::int64_t m, std::int64_t n) {
    std::array<std::int64_t, aipack_block> buffer{};
    const std::int64_t k = n - m;
    for (std::int64_t t = 0; t < k; ++t) buffer[std::size_t(t)] = d.iorder(m + 1 + t);
    std::int64_t i = m;  // last sorted entry not yet placed
    std::int64_t t = k;  // tail entries not yet placed
    std::int64_t fill = n;
    while (t > 0) {
      const std::int64_t code = buffer[std::size_t(t - 1)];
      const Key key = stored(code);
      if (i > 0 && l_getdir(key, d.iorder(i)) < 0) {
        // Move the block of sorted entries above this tail entry up as one
        // (places j … i to … fill; iorder starts at 1).
        const std::int64_t j = first_above(key, 1, i);
        std::int64_t* const place = d.iorder.data() - 1;
        std::copy_backward(place + j, place + i + 1, place + fill + 1);
        fill -= i - j + 1;
        i = j - 1;
      }
      d.iorder(fill--) = code;
      --t;
    }
  }

  // l_sortp: places the newest code within the tail, and merges the tail
  // into the sorted part when asked (`merge_tail`) and there is one.
  void l_sortp(std::int64_t m, bool merge_tail) {
    const std::int64_t n = d.nid;
    if (n - m >= 2) {
      const std::int64_t code = d.iorder(n);
      const Key key = stored(code);
      std::int64_t p = n;
      while (p > m + 1 && l_getdir(key, d.iorder(p - 1)) < 0) {
        d.iorder(p) = d.iorder(p - 1);
        --p;
      }
      d.iorder(p) = code;
    }
    if (merge_tail && m > 0 && n > m) merge(m, n);
  }
};

// The value a key of kind 1 or 2 stands for.
std::uint64_t key_value(std::int64_t kind, const Key& key) {
  if (kind == identifier_kind_integer) return static_cast<std::uint64_t>(key.w[0]);
  return (static_cast<std::uint64_t>(key.w[0]) << 32) | static_cast<std::uint64_t>(key.w[1]);
}

bool numbered(const Identifier_directory& d) {
  return d.kind == identifier_kind_integer || d.kind == identifier_kind_long_integer;
}

// What the value table cannot settle is left to the search.
constexpr std::int64_t index_cannot_tell = -1;
// A value table whose probes grow longer than this is given up.
constexpr std::size_t index_longest_probe = 32;

// The home slot of a value in a table of 2^bits slots: its low bits plus
// the bits above, added in. Numbered identities mostly run on in steps, so
// the identities of nearby codes keep to nearby slots (a parent met again
// is found where its neighbours were), and a run that crosses a multiple
// of the table's size goes on one slot further; the added high bits spread
// steps of a power of two, and a pattern that still crowds (a probe past
// index_longest_probe) gives the table up.
std::size_t index_home(std::uint64_t value, int bits) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  return static_cast<std::size_t>((value + (value >> bits) + (value >> (2 * bits))) & mask);
}

// The code of a key of a numbered directory by its value table: the code,
// 0 when the table holds every code but not this one, or index_cannot_tell.
// A code found is checked against the identifier stored under it, so a
// table that no longer fits its directory cannot give a wrong code.
std::int64_t indexed_code(const Directory_reader& v, const Key& key) {
  const Identifier_directory& d = v.d;
  const Identifier_number_index& x = d.by_value;
  if (x.bits > 0) {
    const std::uint64_t value = key_value(d.kind, key);
    const std::size_t mask = (std::size_t{1} << x.bits) - 1;
    // Every entry lies within index_longest_probe slots of its home.
    std::size_t s = index_home(value, x.bits);
    for (std::size_t probe = 0; probe <= index_longest_probe; ++probe, s = (s + 1) & mask) {
      const Identifier_number_slot& e = x.slot(static_cast<std::int64_t>(s));
      if (e.code == 0) break;
      if (e.value != value) continue;
      return e.code <= d.nid && v.l_getdir(key, e.code) == 0 ? e.code : index_cannot_tell;
    }
  }
  return !x.dropped && x.count == d.nid ? 0 : index_cannot_tell;
}

// Places an entry in the first empty slot from its home; false, with the
// table given up, when that lies too far.
bool index_place(Identifier_number_index& x, const Identifier_number_slot& entry) {
  const std::size_t mask = (std::size_t{1} << x.bits) - 1;
  std::size_t s = index_home(entry.value, x.bits);
  for (std::size_t probe = 0; x.slot(static_cast<std::int64_t>(s)).code != 0; ++probe, s = (s + 1) & mask) {
    if (probe == index_longest_probe) {
      x = Identifier_number_index{.dropped = true};
      return false;
    }
  }
  x.slot(static_cast<std::int64_t>(s)) = entry;
  return true;
}

// Enters the newest code into the value table while the table holds every
// earlier one; a table that cannot grow is given up (searches take over).
void index_add(Identifier_directory& d, std::uint64_t value, std::int64_t code) {
  Identifier_number_index& x = d.by_value;
  if (x.dropped || x.count != code - 1) return;
  const std::int64_t size = x.bits == 0 ? 0 : std::int64_t{1} << x.bits;
  if (2 * (x.count + 1) > size) {
    const int bits = x.bits == 0 ? 10 : x.bits + 1;
    Array1<Identifier_number_slot> grown;
    if (bits > 30 || !grown.try_allocate(0, (std::int64_t{1} << bits) - 1)) {
      x = Identifier_number_index{.dropped = true};
      return;
    }
    Array1<Identifier_number_slot> old = std::move(x.slot);
    x.slot = std::move(grown);
    x.bits = bits;
    for (std::int64_t i = 0; i < size; ++i) {
      if (old(i).code != 0 && !index_place(x, old(i))) return;
    }
  }
  if (index_place(x, {value, code})) ++x.count;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// Step 4: a number as one word (kind 1) or two (kind 2: the value's high and
// low 32 bits, so that the pair compares as the number does and each word
// prints in eight hexadecimal digits). False when it is too large for a
// word of kind 1.
bool number_key(std::int64_t kind, std::uint64_t value, Key& key) {
  if (kind == identifier_kind_integer) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    key.w[0] = static_cast<std::int64_t>(value);
    key.n = 1;
  } else {
    key.w[0] = static_cast<std::int64_t>(value >> 32);
    key.w[1] = static_cast<std::int64_t>(value & 0xffffffffu);
    key.n = 2;
  }
  return true;
}

// The digits from p as the key of kind 1 or 2. False when the identifier is
// not all digits, or too large for its words.
bool integer_key(const std::string& text, std::size_t p, std::int64_t kind, Key& key) {
  const std::uint64_t limit = kind == identifier_kind_integer
                                  ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  std::size_t q = p;
  for (; q < text.size() && text[q] >= '0' && text[q] <= '9'; ++q) {
    const auto digit = static_cast<std::uint64_t>(text[q] - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (q == p || (q < text.size() && text[q] != ' ')) return false;
  return number_key(kind, value, key);
}

// Step 5: characters p … e−1 (0-based, e exclusive), four to a word in base 128.
void name_key(const std::string& text, std::size_t p, std::size_t e, Key& key) {
  const std::size_t last = std::min<std::size_t>(e, aipack_max_name_position);
  const bool cut = e > last;
  const std::size_t n = last - p;
  key.n = static_cast<std::int64_t>((n + 3) / 4);
  for (std::int64_t i = 0; i < key.n; ++i) {
    std::int64_t word = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const std::size_t at = p + 4 * static_cast<std::size_t>(i) + c;
      std::int64_t b = cut ? 0 : ' ';
      if (at < last) b = std::max<std::int64_t>(static_cast<unsigned char>(text[at]), 33);
      word = word * 128 + b;
    }
    key.w[std::size_t(i)] = word;
  }
}

bool consistent(const Identifier_directory& d) {
  if (d.nid < 0 || d.maxid < d.nid || d.nwords < 0) return false;
  if (d.maxid > 0 && (!d.iorder.allocated() || d.iorder.lbound() != 1 || d.iorder.ubound() < d.maxid)) return false;
  const std::int64_t entries = d.kind == identifier_kind_long_integer ? 2 * d.maxid : d.maxid + d.nwords;
  return d.maxid == 0 || (d.idir.allocated() && d.idir.lbound() == 1 && d.idir.ubound() >= entries);
}

void finish(Identifier_directory& d) {
  Directory_view v(d);
  const std::int64_t m = d.nid - d.nid % aipack_block;
  if (m > 0 && d.nid > m) v.merge(m, d.nid);
  if (d.kind >= identifier_kind_name) {
    for (std::int64_t i = 1; i <= d.nwords; ++i) d.idir(d.nid + i) = d.idir(d.maxid + i);
    d.kind = std::max<std::int64_t>(d.nwords, identifier_kind_name);
  }
  d.maxid = d.nid;
}

// Steps 6 and 7: the key's code, found or (when asked and there is room) added.
void code_key(Identifier_directory& d, const Key& key, Aipack_call& call) {
  Directory_view v(d);
  const bool numbers = numbered(d);
  const std::int64_t known = numbers ? indexed_code(v, key) : index_cannot_tell;
  if (d.nid == d.maxid) {
    call.icode = known != index_cannot_tell ? known : v.search(key, d.nid);
    if (call.icode == 0) {
      ++call.ifail;
      call.full = call.add;
    }
    return;
  }
  const std::int64_t m = d.nid - d.nid % aipack_block;
  call.icode = known != index_cannot_tell ? known : v.find(key, m);
  if (call.icode != 0) return;

  // Adding. A name whose words would not fit the table is refused like an
  // identifier of a full directory.
  const bool fits = d.kind < identifier_kind_name || d.maxid + d.nwords + key.n <= d.idir.ubound();
  if (!call.add || !fits) {
    ++call.ifail;
    call.full = call.add;
    return;
  }
  ++d.nid;
  call.isnew = true;
  call.icode = d.nid;
  d.iorder(d.nid) = d.nid;
  if (numbers) index_add(d, key_value(d.kind, key), d.nid);
  if (d.kind == identifier_kind_integer) {
    d.idir(d.nid) = key.w[0];
  } else if (d.kind == identifier_kind_long_integer) {
    d.idir(2 * d.nid - 1) = key.w[0];
    d.idir(2 * d.nid) = key.w[1];
  } else {
    d.idir(d.nid) = d.nwords * 128 + key.n;
    for (std::int64_t i = 0; i < key.n; ++i) d.idir(d.maxid + d.nwords + i + 1) = key.w[std::size_t(i)];
    d.nwords += key.n;
  }
  const bool block_full = d.nid % aipack_block == 0;
  v.l_sortp(m, (block_full && m > 0) || d.nid == d.maxid);
}

}  // namespace

bool aipack_initialise(Error_handler& errh, Identifier_directory& dir, std::int64_t kind, std::int64_t maxid) {
  dir = Identifier_directory{};
  dir.kind = kind;
  const std::int64_t per_id = kind == identifier_kind_integer        ? 1
                              : kind == identifier_kind_long_integer ? 2
                                                                     : 1 + std::min(kind, aipack_max_name_words);
  if (kind < identifier_kind_integer || maxid < 0 || maxid > std::numeric_limits<std::int64_t>::max() / 128 ||
      !array_size_acceptable<std::int64_t>(maxid * per_id)) {
    eht_add(errh, {.message = "identifier directory of " + std::to_string(maxid) + " identifiers of coding " +
                              std::to_string(kind) + " cannot be sized",
                   .etype = etype_error, .terminate = true});
    return false;
  }
  if (!dir.idir.try_allocate(1, std::max<std::int64_t>(maxid * per_id, 1), 0) ||
      !dir.iorder.try_allocate(1, std::max<std::int64_t>(maxid, 1), 0)) {
    eht_add_alloc_fail(errh, maxid * per_id);
    return false;
  }
  dir.maxid = maxid;
  return true;
}

std::optional<std::int64_t> aipack_find_number(const Identifier_directory& d, std::uint64_t value) {
  if ((d.kind != identifier_kind_integer && d.kind != identifier_kind_long_integer) || !consistent(d)) return {};
  // The digits' text: a lone "0" is the unknown identifier.
  if (value == 0) return 0;
  Key key;
  if (!number_key(d.kind, value, key)) return {};
  const Directory_reader v{d};
  if (const std::int64_t known = indexed_code(v, key); known != index_cannot_tell) return known;
  if (d.nid == d.maxid) return v.search(key, d.nid);
  return v.find(key, d.nid - d.nid % aipack_block);
}

void aipack(Error_handler& errh, std::string& text, Identifier_directory& d, Aipack_call& call) {
  Frame frame(errh, "AIPACK");
  call.icode = 0;
  call.isnew = false;
  call.full = false;
  if (d.kind < identifier_kind_integer || !consistent(d)) {
    eht_add(errh, {.message = "identifier directory sizes are not consistent: coding " + std::to_string(d.kind) +
                              ", " + std::to_string(d.nid) + " of " + std::to_string(d.maxid) + " identifiers",
                   .etype = etype_internal});
    return;
  }
  if (call.ifail == aipack_finish) {
    finish(d);
    return;
  }

  // Taking the field: quotes opened right after a blank before the field
  // close over the blanks they hold.
  const std::size_t len = text.size();
  std::size_t p = 0;
  for (; p < len && text[p] == ' '; ++p) {
    if (p + 1 >= len || !is_quote(text[p + 1])) continue;
    const char quote = text[p + 1];
    const std::size_t close = text.find(quote, p + 2);
    if (close != std::string::npos) {
      for (std::size_t i = p + 2; i < close; ++i)
        if (text[i] == ' ') text[i] = '_';
      text[close] = ' ';
    }
    text[p + 1] = ' ';
  }
  if (p >= len) return;
  // A name starting beyond the characters a name may use is a blank field.
  if (d.kind >= identifier_kind_name && p >= static_cast<std::size_t>(aipack_max_name_position)) return;
  std::size_t e = text.find(' ', p + 1);
  if (e == std::string::npos) e = len;
  // Only a comma before that blank ends the field.
  if (const std::size_t comma = std::string_view(text).substr(p + 1, e - p - 1).find(',');
      comma != std::string_view::npos) {
    e = p + 1 + comma;
    text[e] = ' ';
  }
  const std::size_t n = e - p;
  if (n == 1 && (text[p] == '0' || text[p] == '*' || text[p] == '.')) return;
  if (n == 2 && text[p] == 'N' && text[p + 1] == 'A') return;

  Key key;
  if (d.kind >= identifier_kind_name) {
    name_key(text, p, e, key);
  } else if (!integer_key(text, p, d.kind, key)) {
    if (d.kind == identifier_kind_integer && d.nid <= 3) {
      d.kind = identifier_kind_retry_as_names;
      return;
    }
    eht_add(errh, {.message = "invalid INTEGER Identifier: " + std::string(without_trailing_blanks(text.substr(0, e))),
                   .etype = etype_info});
    ++call.ifail;
    return;
  }

  code_key(d, key, call);
}

bool aipack_number(Identifier_directory& d, std::uint64_t value, Aipack_call& call) {
  if ((d.kind != identifier_kind_integer && d.kind != identifier_kind_long_integer) || !consistent(d) ||
      call.ifail == aipack_finish)
    return false;
  Key key;
  if (!number_key(d.kind, value, key)) return false;
  call.icode = 0;
  call.isnew = false;
  call.full = false;
  code_key(d, key, call);
  return true;
}

}  // namespace tarvex
