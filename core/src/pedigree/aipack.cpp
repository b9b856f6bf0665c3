// Coding one identifier with the identifier directory. Codes are found
// through the directory's table (by value for whole numbers, by a hash of
// the words for names), so the sort order is not needed while the
// directory is built: it is sorted once, when the directory is finished or
// fills, in O(n log n) for any order of first appearance. A directory
// without a whole table is searched instead: a short linear scan of the
// codes added since its last sort plus a binary search, with an in-place
// merge of that tail every 17th code.
#include "pedigree/aipack.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "string_utilities.hpp"
#include "numeric_utilities.hpp"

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

  // Stored identifier a below stored identifier b, in the key order of l_getdir.
  bool code_less(std::int64_t a, std::int64_t b) const {
    if (d.kind == identifier_kind_integer) return d.idir(a) < d.idir(b);
    if (d.kind == identifier_kind_long_integer) {
      const std::int64_t ha = d.idir(2 * a - 1), hb = d.idir(2 * b - 1);
      return ha != hb ? ha < hb : d.idir(2 * a) < d.idir(2 * b);
    }
    std::int64_t wa = 0, wb = 0, pa = 0, pb = 0;
    name_place(a, wa, pa);
    name_place(b, wb, pb);
    const std::int64_t n = std::min(wa, wb);
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::int64_t x = d.idir(pa + i), y = d.idir(pb + i);
      if (x != y) return x < y;
    }
    return wa < wb;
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

  // l_sortp: brings the codes added since the last sort (places sorted+1
  // … nid, in order of adding) into the sorted order. A short tail is
  // merged into the sorted part; a longer one (the first sort of a
  // directory found through its table) is sorted with it. The keys are
  // distinct, so any sort gives the one order.
  void l_sortp() {
    const std::int64_t m = d.sorted;
    const std::int64_t n = d.nid;
    if (n <= m) return;
    std::int64_t* const first = d.iorder.data();  // iorder(1)
    const auto less = [this](std::int64_t a, std::int64_t b) { return code_less(a, b); };
    if (m > 0 && n - m <= aipack_block) {
      std::sort(first + m, first + n, less);
      merge(m, n);
    } else if (!std::is_sorted(first, first + n, less) && !sort_numbers_by_value(n)) {
      std::sort(first, first + n, less);
    }
    d.sorted = n;
  }

  // iorder(1 … n) sorted through a copy of the numbers' words beside their
  // codes, which keeps the sort's reads in one array; false, with nothing
  // done, for names or when the copy cannot be had.
  bool sort_numbers_by_value(std::int64_t n) {
    const bool two = d.kind == identifier_kind_long_integer;
    if (d.kind != identifier_kind_integer && !two) return false;
    struct Keyed {
      std::int64_t high = 0, low = 0;  // compared as l_getdir compares the words
      std::int64_t code = 0;
    };
    Array1<Keyed> keyed;
    if (!keyed.try_allocate(1, n)) return false;
    for (std::int64_t k = 1; k <= n; ++k) {
      const std::int64_t c = d.iorder(k);
      keyed(k) = two ? Keyed{d.idir(2 * c - 1), d.idir(2 * c), c} : Keyed{d.idir(c), 0, c};
    }
    std::sort(keyed.data(), keyed.data() + n,
              [](const Keyed& a, const Keyed& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; });
    for (std::int64_t k = 1; k <= n; ++k) d.iorder(k) = keyed(k).code;
    return true;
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

// The table's value of a key: a whole number's own value, a name's hash of
// its words and their count.
std::uint64_t index_value(const Identifier_directory& d, const Key& key) {
  if (numbered(d)) return key_value(d.kind, key);
  std::uint64_t h = static_cast<std::uint64_t>(key.n);
  for (std::int64_t i = 0; i < key.n; ++i) h = mix_bits(h + static_cast<std::uint64_t>(key.w[std::size_t(i)]));
  return h;
}

bool index_complete(const Identifier_directory& d) { return !d.index.dropped && d.index.count == d.nid; }

// What the table cannot settle is left to the search.
constexpr std::int64_t index_cannot_tell = -1;
// An entry placed further than this from its home makes the table change
// its homes (or grow): every entry is found however far it lies, so this
// bounds the work of a look-up, not its answer. Homes spread at random in a
// table at most half full stay well within it (about 47 slots at most for
// 2·10^6 codes).
constexpr std::size_t index_longest_probe = 64;
// A table that crowds is grown to at most this many slots a code.
constexpr std::int64_t index_most_slots_per_code = 16;

// The home slot of a value in a table of 2^bits slots: its low bits plus
// the bits above, added in. Numbered identities mostly run on in steps, so
// the identities of nearby codes keep to nearby slots (a parent met again
// is found where its neighbours were), and a run that crosses a multiple
// of the table's size goes on one slot further; the added high bits spread
// steps of a power of two. A pattern that still crowds (a probe past
// index_longest_probe) has its homes taken from the mixed value instead.
std::size_t index_home(std::uint64_t value, int bits, bool mixed) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  if (mixed) return static_cast<std::size_t>(mix_bits(value) & mask);
  return static_cast<std::size_t>((value + (value >> bits) + (value >> (2 * bits))) & mask);
}

// The code of a key by the directory's table: the code, 0 when the table
// holds every code but not this one, or index_cannot_tell. A code found is
// checked against the identifier stored under it, so a table that no longer
// fits its directory cannot give a wrong code; a name's hash may be shared,
// so a name goes on past a slot of another name.
std::int64_t indexed_code(const Directory_reader& v, const Key& key) {
  const Identifier_directory& d = v.d;
  const Identifier_code_index& x = d.index;
  if (x.bits > 0) {
    const std::uint64_t value = index_value(d, key);
    const bool exact = numbered(d);
    const std::size_t size = std::size_t{1} << x.bits;
    std::size_t s = index_home(value, x.bits, x.mixed);
    // At most half the slots are used, so an empty one ends the probe.
    for (std::size_t probe = 0; probe < size; ++probe, s = (s + 1) & (size - 1)) {
      const Identifier_code_slot& e = x.slot(static_cast<std::int64_t>(s));
      if (e.code == 0) break;
      if (e.value != value) continue;
      if (e.code <= d.nid && v.l_getdir(key, e.code) == 0) return e.code;
      if (exact) return index_cannot_tell;
    }
  }
  return index_complete(d) ? 0 : index_cannot_tell;
}

// Places an entry in the first empty slot from its home; gives how far
// from it that is.
std::size_t index_place(Identifier_code_index& x, const Identifier_code_slot& entry) {
  const std::size_t mask = (std::size_t{1} << x.bits) - 1;
  std::size_t s = index_home(entry.value, x.bits, x.mixed);
  std::size_t probe = 0;
  for (; x.slot(static_cast<std::int64_t>(s)).code != 0; ++probe) s = (s + 1) & mask;
  x.slot(static_cast<std::int64_t>(s)) = entry;
  return probe;
}

// The table placed again in 2^bits slots; false, with the table given up,
// when they cannot be had.
bool index_rebuild(Identifier_code_index& x, int bits, bool mixed) {
  Array1<Identifier_code_slot> grown;
  if (bits > 30 || !grown.try_allocate(0, (std::int64_t{1} << bits) - 1)) {
    x = Identifier_code_index{.dropped = true};
    return false;
  }
  const std::int64_t size = x.bits == 0 ? 0 : std::int64_t{1} << x.bits;
  Array1<Identifier_code_slot> old = std::move(x.slot);
  x.slot = std::move(grown);
  x.bits = bits;
  x.mixed = mixed;
  for (std::int64_t i = 0; i < size; ++i) {
    if (old(i).code != 0) index_place(x, old(i));
  }
  return true;
}

// Enters the newest code into the table while the table holds every
// earlier one; a table that cannot grow is given up (searches take over).
// A table at most half full always has an empty slot.
void index_add(Identifier_directory& d, std::uint64_t value, std::int64_t code) {
  Identifier_code_index& x = d.index;
  if (x.dropped || x.count != code - 1) return;
  const std::int64_t size = x.bits == 0 ? 0 : std::int64_t{1} << x.bits;
  if (2 * (x.count + 1) > size && !index_rebuild(x, x.bits == 0 ? 10 : x.bits + 1, x.mixed)) return;
  const std::size_t probe = index_place(x, {value, code});
  ++x.count;
  if (probe <= index_longest_probe) return;
  // Crowded: first homes from the mixed values, then more room.
  if (!x.mixed) {
    index_rebuild(x, x.bits, true);
  } else if (x.bits < 30 && (std::int64_t{1} << x.bits) < index_most_slots_per_code * x.count) {
    index_rebuild(x, x.bits + 1, true);
  }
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
  if (d.nid < 0 || d.maxid < d.nid || d.nwords < 0 || d.sorted < 0 || d.sorted > d.nid) return false;
  if (d.maxid > 0 && (!d.iorder.allocated() || d.iorder.lbound() != 1 || d.iorder.ubound() < d.maxid)) return false;
  const std::int64_t entries = d.kind == identifier_kind_long_integer ? 2 * d.maxid : d.maxid + d.nwords;
  return d.maxid == 0 || (d.idir.allocated() && d.idir.lbound() == 1 && d.idir.ubound() >= entries);
}

void finish(Identifier_directory& d) {
  Directory_view v(d);
  v.l_sortp();
  if (d.kind >= identifier_kind_name) {
    for (std::int64_t i = 1; i <= d.nwords; ++i) d.idir(d.nid + i) = d.idir(d.maxid + i);
    d.kind = std::max<std::int64_t>(d.nwords, identifier_kind_name);
  }
  d.maxid = d.nid;
}

// Steps 6 and 7: the key's code, found or (when asked and there is room) added.
void code_key(Identifier_directory& d, const Key& key, Aipack_call& call) {
  Directory_view v(d);
  const std::int64_t known = indexed_code(v, key);
  if (d.nid == d.maxid) {
    call.icode = known != index_cannot_tell ? known : v.search(key, d.nid);
    if (call.icode == 0) {
      ++call.ifail;
      call.full = call.add;
    }
    return;
  }
  call.icode = known != index_cannot_tell ? known : v.find(key, d.sorted);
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
  index_add(d, index_value(d, key), d.nid);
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
  // A directory that fills is sorted at once, so that it is whole and every
  // identifier it holds is found afterwards; one without a whole table keeps
  // its searched tail short.
  if (d.nid == d.maxid || (!index_complete(d) && d.nid - d.sorted >= aipack_block)) v.l_sortp();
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
  return v.find(key, d.sorted);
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
