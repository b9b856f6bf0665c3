// Handle records and the registry of live handles.
#include "handle_type.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "ainv_object_type.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "tvq_object_type.hpp"

namespace tarvex {

Handle::Handle() = default;
Handle::~Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;

namespace {

// The live handles, keyed by their serial (the value the host holds).
// Created on first use (never at load time); it is the only process-wide
// state of the interface, and it exists because the host's values cannot be
// trusted. Serials start at 1 and only grow, so a value is never given twice.
struct Handle_registry {
  std::mutex mutex;
  std::uint64_t last_serial = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Handle>> live;
};

// A handle value is a serial carried in a pointer-sized variable.
static_assert(sizeof(void*) >= sizeof(std::uint64_t), "handle values are 64-bit serials");

Handle_registry& registry() {
  static Handle_registry instance;
  return instance;
}

std::uint64_t serial_of(const void* h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

Handle* find_live(const void* h) {
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  const auto it = reg.live.find(serial_of(h));
  return it == reg.live.end() ? nullptr : it->second.get();
}

// Registers the record under a new serial and gives the value the host will hold.
void* register_live(std::unique_ptr<Handle> record) {
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  const std::uint64_t serial = ++reg.last_serial;
  record->serial = serial;
  reg.live.emplace(serial, std::move(record));
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(serial));
}

// Takes the record out of the registry; the caller releases it.
std::unique_ptr<Handle> unregister_live(const void* h) {
  Handle_registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  const auto it = reg.live.find(serial_of(h));
  if (it == reg.live.end()) return nullptr;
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
  if (live == nullptr || live->magic != handle_magic) {
    code = handle_code_invalid;
    return;
  }
  record = live;
  if (!live->has_object()) {
    code = handle_code_null;
  } else if (live->object_type == object_type_tvq || live->object_type == object_type_ainv) {
    code = live->object_type;
  } else {
    code = handle_code_unknown;
  }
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

void deallocate_handle(Error_handler& errh, void*& h) {
  Frame frame(errh, "DEALLOCATE_HANDLE");
  Handle* record = nullptr;
  std::int64_t code = handle_code_unknown;
  cptr_to_handle_type(h, record, code);
  if (code == object_type_tvq) {
    deallocate_tvq_object(*record->tvq);
  } else if (code == object_type_ainv) {
    deallocate_ainv_object(*record->ainv);
  } else if (code == handle_code_invalid) {
    eht_add(errh, "Invalid handle", etype_internal);
    return;
  } else if (code == handle_code_null) {
    return;
  } else {
    eht_add(errh, "Unknown handle", etype_internal);
    return;
  }
  // Releasing the record releases its object and everything the object holds.
  unregister_live(h).reset();
  h = nullptr;
}

void allocate_handle(Error_handler& errh, std::int64_t object_type, void*& h) {
  Frame frame(errh, "ALLOCATE_HANDLE");
  if (h != nullptr) {
    deallocate_handle(errh, h);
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
