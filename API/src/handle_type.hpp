// The record behind every host handle, and the making, checking and release
// of handles.
//
// A host holds an opaque handle value and passes the address of its handle
// variable to every exported function. The value is not an address: it is a
// 64-bit serial, given once per process and never again, under which the
// process-wide registry of live handles keeps the record. A handle variable
// is looked up there before anything is read through it, so a stale
// (cleaned-up) copy or a foreign pointer is classified as invalid (-999)
// without touching memory, and a stale copy can never resolve to a newer
// object that happens to sit at the same address. The registry owns the
// records; a record owns its object. The registry is guarded by a mutex.
//
// Classification codes: -888 null handle variable or a record without an
// object, -999 not a live handle (or a wrong magic number), 111 model-fit
// object, 222 pedigree-inverse object, 0 any other object type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex {

struct Tvq_object;
struct Ainv_object;

inline constexpr std::int64_t handle_magic = 34252313;
inline constexpr std::int64_t object_type_tvq = 111;
inline constexpr std::int64_t object_type_ainv = 222;
inline constexpr std::int64_t handle_code_unknown = 0;
inline constexpr std::int64_t handle_code_null = -888;
inline constexpr std::int64_t handle_code_invalid = -999;

struct Handle {
  std::int64_t magic = handle_magic;
  std::uint64_t serial = 0;  // the handle value the host holds; set when registered
  std::int64_t object_type = handle_code_unknown;
  // The object: `tvq` for type 111, `ainv` for type 222.
  std::unique_ptr<Tvq_object> tvq;
  std::unique_ptr<Ainv_object> ainv;

  Handle();
  ~Handle();
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  bool has_object() const noexcept { return tvq != nullptr || ainv != nullptr; }
};

// Frame "ALLOCATE_HANDLE". Releases a handle already in `h` first, then
// creates the object of the type and a live handle holding it in `h`.
void allocate_handle(Error_handler& errh, std::int64_t object_type, void*& h);

// Frame "DEALLOCATE_HANDLE". Releases a live handle's object and record and
// sets `h` to null. A null variable, or a pointer that is not a live handle,
// is left as it is.
void deallocate_handle(Error_handler& errh, void*& h);

// Resolves a handle variable to its object. The requested outputs are set to
// null first; a handle that does not give a requested object adds the
// bad-handle message. `code` receives the classification.
void handle_to_object(Error_handler& errh, void* h, std::int64_t& code, Tvq_object** tvq = nullptr,
                      Ainv_object** ainv = nullptr, std::optional<std::string_view> name = std::nullopt);

// The classification of a handle variable; `record` is the live record or null.
void cptr_to_handle_type(void* h, Handle*& record, std::int64_t& code);

// A new record holding the object; null when the memory cannot be had.
std::unique_ptr<Handle> store_type_in_handle(std::int64_t object_type, std::unique_ptr<Tvq_object> tvq,
                                             std::unique_ptr<Ainv_object> ainv);

// "invalid handle[ for NAME], type = CODE", type 999.
void report_handle_type_error(Error_handler& errh, std::int64_t code,
                              std::optional<std::string_view> name = std::nullopt);

// Number of live handles (for tests).
std::int64_t live_handle_count();

}  // namespace tarvex
