// The record behind every host handle, and the making, checking and release
// of handles.
//
// A host holds an opaque handle value and passes the address of its handle
// variable to every exported function. The value is not an address: it is
// the registry's serial of the record (given once per process and never
// again) passed through a bijection of 64-bit numbers keyed by random bits
// drawn when the registry is first used. The process-wide registry of live
// handles keeps the record under that value. A handle variable is looked up
// there before anything is read through it, so a stale (cleaned-up) copy, a
// foreign pointer or a made-up number is classified as invalid (-999)
// without touching memory: a released value is never given again, and a
// value the library did not give matches a live one only by a chance of the
// order of 2^-64 per live handle. The registry owns the records; a record
// owns its object. The registry is guarded by a mutex.
//
// An exported call uses a handle's object only under a claim (Handle_claim):
// one call at a time has the object, from whatever thread. A second call
// while the first runs (a monitor calling back during its fit's process
// call, or another thread) is refused as busy, and so is a release or
// replacement of a claimed handle, so that no call frees or changes an
// object under another.
//
// Classification codes: -888 null handle variable or a record without an
// object, -999 not a live handle (or a wrong magic number), 111 model-fit
// object, 222 pedigree-inverse object, 0 any other object type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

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

// The exported call that has a handle's object: its frame name (empty when
// none has) and its thread. Guarded by the registry's mutex.
struct Handle_use {
  std::string_view call;
  std::thread::id thread;
};

struct Handle {
  std::int64_t magic = handle_magic;
  std::uint64_t serial = 0;  // the registry's count when registered; the host holds its keyed image
  std::int64_t object_type = handle_code_unknown;
  // The object: `tvq` for type 111, `ainv` for type 222.
  std::unique_ptr<Tvq_object> tvq;
  std::unique_ptr<Ainv_object> ainv;
  Handle_use use;

  Handle();
  ~Handle();
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  bool has_object() const noexcept { return tvq != nullptr || ainv != nullptr; }
};

// Frame "ALLOCATE_HANDLE". Releases a handle already in `h` first, then
// creates the object of the type and a live handle holding it in `h`. An old
// handle that is busy is not released and nothing is created; `busy` (when
// given) tells that case apart from the others.
void allocate_handle(Error_handler& errh, std::int64_t object_type, void*& h, bool* busy = nullptr);

// Frame "DEALLOCATE_HANDLE". Releases a live handle's object and record and
// sets `h` to null. A null variable, or a pointer that is not a live handle,
// is left as it is; so is a busy handle (a call has its object), which adds
// the busy message and sets `busy` when given.
void deallocate_handle(Error_handler& errh, void*& h, bool* busy = nullptr);

// An exported call's use of a handle's object for the length of the call:
// resolve() claims the object, the destructor gives it back. The object may
// be used, and the record keeps it, only while the claim is held.
class Handle_claim {
 public:
  Handle_claim() = default;
  Handle_claim(const Handle_claim&) = delete;
  Handle_claim& operator=(const Handle_claim&) = delete;
  ~Handle_claim();

  // As handle_to_object, for the call named `call` (its frame name); a live
  // handle that another call has is refused with the busy message, its
  // objects left null.
  void resolve(Error_handler& errh, void* h, std::string_view call, std::int64_t& code, Tvq_object** tvq,
               Ainv_object** ainv, std::optional<std::string_view> name = std::nullopt);

 private:
  Handle* record_ = nullptr;
};

// Resolves a handle variable to its object. The requested outputs are set to
// null first; a handle that does not give a requested object adds the
// bad-handle message. `code` receives the classification. No claim is
// taken: for the thread that made the handle while no call runs on it (the
// exported functions use Handle_claim).
void handle_to_object(Error_handler& errh, void* h, std::int64_t& code, Tvq_object** tvq = nullptr,
                      Ainv_object** ainv = nullptr, std::optional<std::string_view> name = std::nullopt);

// The classification of a handle variable; `record` is the live record or
// null (valid while the handle is not released).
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
