// Handle records and the registry of live handles.
#include "handle_type.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "ainv_object_type.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "tvq_object_type.hpp"
#include "numeric_utilities.hpp"

namespace tarvex {

Handle::Handle() = default;
Handle::~Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;

namespace {

// The live handles, keyed by the values the host holds. Created on first use
// (never at load time); it is the only process-wide state of the interface,
// and it exists because the host's values cannot be trusted. Serials start
// at 1 and only grow, and a value is a bijective image of its serial, so a
// value is never given twice.
struct Handle_registry {
  std::mutex mutex;
  std::uint64_t last_serial = 0;
  std::uint64_t key_in = 0, key_out = 0;  // the random keys of the values
  std::unordered_map<std::uint64_t, std::unique_ptr<Handle>> live;

  Handle_registry();
};

// A handle value is carried in a pointer-sized variable.
static_assert(sizeof(void*) >= sizeof(std::uint64_t), "handle values are 64-bit numbers");

// 64 bits from the system's random source; should it fail, from the clock
// and an address (the values are then harder to guess than serials still).
std::uint64_t random_bits(const void* salt) noexcept {
  try {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ static_cast<std::uint64_t>(source());
  } catch (...) {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(salt));
  }
}

Handle_registry::Handle_registry() {
  key_in = random_bits(this);
  key_out = mix_bits(random_bits(&key_out) ^ key_in);
}

Handle_registry& registry() {
  static Handle_registry instance;
  return instance;
}

std::uint64_t value_of(const void* h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

// The value of a serial: one-to-one, and without the keys no value tells
// another.
std::uint64_t keyed_value(const Handle_registry& reg, std::uint64_t serial) {
  return mix_bits(mix_bits(serial ^ reg.key_in) + reg.key_in) ^ reg.key_out;
}

Handle* find_live_locked(Handle_registry& reg, const void* h) {
  const auto it = reg.live.find(value_of(h));
  return it == reg.live.end() ? nullptr : it->second.get();
}

Handle* find_live(const void* h) {
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  return find_live_locked(reg, h);
}

// Registers the record under a new value and gives the value the host will hold.
void* register_live(std::unique_ptr<Handle> record) {
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  std::uint64_t value = 0;
  do {
    // Null is no handle; the one serial whose value is null is skipped.
    record->serial = ++reg.last_serial;
    value = keyed_value(reg, record->serial);
  } while (value == 0);
  reg.live.emplace(value, std::move(record));
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

std::int64_t classify(const Handle* live) {
  if (live == nullptr || live->magic != handle_magic) return handle_code_invalid;
  if (!live->has_object()) return handle_code_null;
  if (live->object_type == object_type_tvq || live->object_type == object_type_ainv) return live->object_type;
  return handle_code_unknown;
}

// The busy message: which call has the handle, and where.
void report_busy(Error_handler& errh, const Handle_use& use, std::optional<std::string_view> name) {
  std::string text = "handle";
  if (name) {
    text += " for ";
    text += without_trailing_blanks(*name);
  }
  text += " is busy: ";
  text += use.call;
  if (use.thread == std::this_thread::get_id()) {
    text += " is running on it on this thread (a monitor may not use the handle of the fit it watches)";
  } else {
    text += " is running on it on another thread (one handle may be used from one thread at a time)";
  }
  eht_add(errh, {.message = text, .etype = etype_error, .terminate = true});
}

// Takes a live, unclaimed record with an object out of the registry, so that
// no call can reach it any more. `code` is the classification; a busy record
// stays, with `busy_with` telling who has it.
std::unique_ptr<Handle> take_unclaimed(const void* h, std::int64_t& code, Handle_use& busy_with) {
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  const auto it = reg.live.find(value_of(h));
  code = classify(it == reg.live.end() ? nullptr : it->second.get());
  if (code != object_type_tvq && code != object_type_ainv) return nullptr;
  if (!it->second->use.call.empty()) {
    busy_with = it->second->use;
    return nullptr;
  }
  std::unique_ptr<Handle> record = std::move(it->second);
  reg.live.erase(it);
  return record;
}

}  // namespace

std::int64_t live_handle_count() {
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  return static_cast<std::int64_t>(reg.live.size());
}

void cptr_to_handle_type(void* h, Handle*& record, std::int64_t& code) {
  record = nullptr;
  if (h == nullptr) {
    code = handle_code_null;
    return;
  }
  Handle* live = find_live(h);
  code = classify(live);
  if (code != handle_code_invalid) record = live;
}

std::unique_ptr<Handle> store_type_in_handle(std::int64_t object_type, std::unique_ptr<Tvq_object> tvq,
                                             std::unique_ptr<Ainv_object> ainv) {
  std::unique_ptr<Handle> record(new (std::nothrow) Handle);
  if (!record) return nullptr;
  record->magic = handle_magic;
  record->object_type = object_type;
  record->tvq = std::move(tvq);
  record->ainv = std::move(ainv);
  return record;
}

void report_handle_type_error(Error_handler& errh, std::int64_t code, std::optional<std::string_view> name) {
  std::string text = "invalid handle";
  if (name) {
    text += " for ";
    text += without_trailing_blanks(*name);
  }
  text += ", type = " + to_string_integer_i8b(code);
  eht_add(errh, text, etype_internal);
}

void handle_to_object(Error_handler& errh, void* h, std::int64_t& code, Tvq_object** tvq, Ainv_object** ainv,
                      std::optional<std::string_view> name) {
  if (tvq != nullptr) *tvq = nullptr;
  if (ainv != nullptr) *ainv = nullptr;
  Handle* record = nullptr;
  cptr_to_handle_type(h, record, code);
  if (code == object_type_tvq && tvq != nullptr) {
    *tvq = record->tvq.get();
    return;
  }
  if (code == object_type_ainv && ainv != nullptr) {
    *ainv = record->ainv.get();
    return;
  }
  report_handle_type_error(errh, code, name);
}

Handle_claim::~Handle_claim() {
  if (record_ == nullptr) return;
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  record_->use = Handle_use{};
}

void Handle_claim::resolve(Error_handler& errh, void* h, std::string_view call, std::int64_t& code, Tvq_object** tvq,
                           Ainv_object** ainv, std::optional<std::string_view> name) {
  if (tvq != nullptr) *tvq = nullptr;
  if (ainv != nullptr) *ainv = nullptr;
  code = handle_code_null;
  if (h == nullptr) {
    report_handle_type_error(errh, code, name);
    return;
  }
  Handle_use busy_with;
  {
    Handle_registry& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    Handle* live = find_live_locked(reg, h);
    code = classify(live);
    const bool wanted = (code == object_type_tvq && tvq != nullptr) || (code == object_type_ainv && ainv != nullptr);
    if (wanted && live->use.call.empty()) {
      live->use = {.call = call, .thread = std::this_thread::get_id()};
      record_ = live;
      if (code == object_type_tvq) {
        *tvq = live->tvq.get();
      } else {
        *ainv = live->ainv.get();
      }
      return;
    }
    if (wanted) busy_with = live->use;
  }
  // The messages are added outside the lock.
  if (!busy_with.call.empty()) {
    report_busy(errh, busy_with, name);
  } else {
    report_handle_type_error(errh, code, name);
  }
}

void deallocate_handle(Error_handler& errh, void*& h, bool* busy) {
  Frame frame(errh, "DEALLOCATE_HANDLE");
  if (busy != nullptr) *busy = false;
  if (h == nullptr) return;
  std::int64_t code = handle_code_unknown;
  Handle_use busy_with;
  std::unique_ptr<Handle> record = take_unclaimed(h, code, busy_with);
  if (code == handle_code_invalid) {
    eht_add(errh, "Invalid handle", etype_internal);
    return;
  }
  if (code == handle_code_null) return;
  if (code == handle_code_unknown) {
    eht_add(errh, "Unknown handle", etype_internal);
    return;
  }
  if (!record) {
    if (busy != nullptr) *busy = true;
    report_busy(errh, busy_with, std::nullopt);
    return;
  }
  // Out of the registry, the record is this call's alone: releasing it
  // releases its object and everything the object holds.
  if (code == object_type_tvq) {
    deallocate_tvq_object(*record->tvq);
  } else {
    deallocate_ainv_object(*record->ainv);
  }
  record.reset();
  h = nullptr;
}

void allocate_handle(Error_handler& errh, std::int64_t object_type, void*& h, bool* busy) {
  Frame frame(errh, "ALLOCATE_HANDLE");
  if (busy != nullptr) *busy = false;
  if (h != nullptr) {
    deallocate_handle(errh, h, busy);
    if (errh.terminate) return;
  }
  std::unique_ptr<Tvq_object> tvq;
  std::unique_ptr<Ainv_object> ainv;
  if (object_type == object_type_ainv) {
    allocate_ainv_object(errh, ainv);
  } else if (object_type == object_type_tvq) {
    allocate_tvq_object(errh, tvq);
  } else {
    eht_add(errh, "Unknown handle", etype_internal);
    return;
  }
  if (errh.terminate) return;
  std::unique_ptr<Handle> record = store_type_in_handle(object_type, std::move(tvq), std::move(ainv));
  if (!record) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = static_cast<std::int64_t>(sizeof(Handle))});
    return;
  }
  h = register_live(std::move(record));
}

}  // namespace tarvex
