// The exported C functions.
//
// Every function works on an error handler of its own: it resolves and
// claims the handle (a pointer that is not a live handle is refused without
// being read through, and a handle another call has is refused as busy),
// routes the request by object type, then copies the call's messages into
// the object and turns them into the host's status, and gives the claim
// back when it returns. Bodies run through api_call, so no exception
// reaches the host. A null status pointer leaves the call nothing to report
// to, and the call does nothing.
#include "tarvex_api.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api_boundary.hpp"
#include "error_handler_output.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "handle_type.hpp"
#include "json/nwk_dump_json_ib.hpp"
#include "object_dispatch.hpp"
#include "object_type_names.hpp"
#include "json/report_json_error_ib.hpp"
#include "string_utilities.hpp"

#define TARVEX_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tarvex;

// The host's function travels as void *; the record calls it through this type.
static_assert(std::is_same_v<ctvq_monitor_function, Monitor_function>,
              "the monitor function of the public header and of the communication record must agree");

namespace {

// The state of one exported call: its handler, the object it resolved and
// its claim on that object, held until the call returns (the messages are
// recorded into the object under it).
struct Exported_call {
  Error_handler errh;
  Object_ref ref;
  Handle_claim claim;

  // `name` is the call's frame name, which a refused call's busy message names.
  void resolve(void** h, std::string_view name) {
    claim.resolve(errh, h != nullptr ? *h : nullptr, name, ref.code, &ref.tvq, &ref.ainv, "HND");
  }

  // The call's messages into the object, and the status.
  void record(int* status) {
    std::int32_t st = 1;
    if (!api_call(nullptr, [&] { xxx_record_errors(ref, st, errh); })) st = 1;
    *status = st;
  }

  // A size query answered (the call's arrays were too small, the needed sizes
  // went back): the status says so, but the object keeps the messages of the
  // call before it, so that a host sizing its arrays to read a fit's outputs
  // can still read the fit's messages. Any other message is recorded.
  void record_unless_size_query(int* status, bool receivable) {
    if (receivable && errh.count == 1 && errh.message(1).ecode == ehc_too_small) {
      *status = xxx_status_of(errh);
      return;
    }
    record(status);
  }
};

// An argument the call must read or write through is missing: the host's
// error (code 3, type 4), not the library's.
bool require(Error_handler& errh, const void* p, const char* name) {
  if (p != nullptr) return true;
  eht_add_code(errh, ehc_invalid_input, std::string("invalid argument, ") + name + " is a null pointer");
  return false;
}

std::string upper_text(Error_handler& errh, const char* text, int len) {
  std::string s = convert_cstring_to_fstring(errh, text, len);
  to_upper_case(s);
  return s;
}

// A JSON text may start with white space (a blank line before its "{").
bool is_json_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

void initialise_body(int* status, void** h, const char* type, int len, Error_handler& errh) {
  if (h == nullptr) {
    *status = 2;
    return;
  }
  std::string name = "TVQ";
  if (len != 0) {
    name = convert_cstring_to_fstring(errh, type, len);
    if (errh.terminate) {
      *status = 2;
      return;
    }
  }
  if (is_json_text(name)) {
    Json_context json;
    Json_tree root = json_parse(json, name);
    bool found = false;
    std::string value;
    if (root) get_value_from_jptr_string_by_key(errh, json, root.get(), "type", value, {.found = &found});
    parse_any_json_errors(errh, json);
    if (!found || errh.terminate) {
      *status = 2;
      return;
    }
    name = value;
  }
  to_upper_case(name);
  const std::int64_t code = object_type_of_name(name);
  if (code == 0) {
    *status = 1;
    return;
  }
  // A handle whose object another call has (a monitor during its fit, or
  // another thread) is neither released nor replaced.
  bool busy = false;
  allocate_handle(errh, code, *h, &busy);
  if (busy) {
    *status = 1;
    return;
  }
  if (errh.count > 0) {
    *status = 2;
    return;
  }
  Object_ref ref;
  handle_to_object(errh, *h, ref.code, &ref.tvq, &ref.ainv);
  if (errh.terminate) *status = 2;
}

// The buffer protocol of the calls that return a text: the text without
// trailing blanks and a NUL (L bytes) go into `buf` when L is not larger than
// *buflen, which then becomes L; otherwise nothing is copied and *buflen
// becomes the length needed. A missing buffer has no room.
enum class Host_text { copied, too_small, failed };

Host_text text_to_host_buffer(Error_handler& errh, const std::string& text, char* buf, int* buflen) {
  std::vector<char> bytes;
  convert_fstring_to_cstring(bytes, errh, text);
  if (bytes.empty()) return Host_text::failed;  // no memory: reported, the buffer untouched
  const auto needed = static_cast<std::int64_t>(bytes.size());
  const std::int64_t capacity = (buflen == nullptr || buf == nullptr) ? 0 : *buflen;
  if (needed > capacity) {
    if (buflen != nullptr) *buflen = static_cast<int>(std::min<std::int64_t>(needed, std::numeric_limits<int>::max()));
    return Host_text::too_small;
  }
  std::copy(bytes.begin(), bytes.end(), buf);
  *buflen = static_cast<int>(needed);
  return Host_text::copied;
}

// A table's data into the host's arrays (the three output calls with capacities).
void output_table_data(Exported_call& call, std::string_view name, void** h, const char* id, int len, double* reals,
                       int* n_reals, int* ints, int* n_ints, char* text, int* text_len) {
  Error_handler& errh = call.errh;
  const std::string key = upper_text(errh, id, len);
  call.resolve(h, name);
  if (errh.terminate) return;
  if (!require(errh, n_reals, "n_reals") || !require(errh, n_ints, "n_ints") || !require(errh, text_len, "text_len"))
    return;
  if ((*n_reals > 0 && !require(errh, reals, "reals")) || (*n_ints > 0 && !require(errh, ints, "ints")) ||
      (*text_len > 0 && !require(errh, text, "text")))
    return;
  const std::int32_t capacity = *text_len;
  std::string store_text;
  xxx_output_table_data(call.ref, errh, key,
                        {.reals = reals, .n_reals = n_reals, .ints = ints, .n_ints = n_ints, .text = &store_text,
                         .n_text = text_len});
  if (!errh.terminate && *text_len > 0 && *text_len <= capacity) {
    copy_fstring_to_cstring(store_text, text, capacity);
  }
}

}  // namespace

TARVEX_EXPORT void ctvq_initialise(int* status, void** h, const char* type, int len) {
  if (status == nullptr) return;
  *status = 0;
  Error_handler errh;
  if (!api_call(&errh, [&] { initialise_body(status, h, type, len, errh); })) *status = 2;
}

TARVEX_EXPORT void ctvq_check(int* status, void** h, char* buf, int* buflen) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  bool finished = false;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_CHECK");
    call.resolve(h, "CTVQ_CHECK");
    if (call.ref.tvq != nullptr || call.ref.ainv != nullptr) {
      if (xxx_debug_dump(call.ref, "object")) xxx_dump(call.ref);
      xxx_check(call.ref, errh);
    }
    xxx_record_errors(call.ref, *status, errh);
    if (errh.count == 0) {
      if (buflen != nullptr) *buflen = 0;
      finished = true;
      return;
    }
    eht_reset(errh);
    std::optional<std::string> text;
    xxx_output_json(call.ref, errh, "ERROR_INFORMATION", text);
    switch (text_to_host_buffer(errh, text.value_or(std::string()), buf, buflen)) {
      case Host_text::failed: return;
      case Host_text::too_small: *status = 4; break;
      case Host_text::copied: xxx_record_errors(call.ref, *status, errh); break;
    }
    finished = true;
  });
  if (!finished) call.record(status);
}

TARVEX_EXPORT void ctvq_process(int* status, void** h, const char* json, int len) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_PROCESS");
    call.resolve(h, "CTVQ_PROCESS");
    if (errh.terminate) return;
    const std::int64_t before = errh.count;
    xxx_check(call.ref, errh);
    if (errh.terminate) return;
    // A check that found an error (the pedigree-inverse object's "no
    // information", which does not terminate) ends the call here: the
    // object's process would only repeat the check and its message.
    for (std::int64_t i = before + 1; i <= errh.count; ++i)
      if (errh.message(i).etype == etype_error) return;
    const std::string text = convert_cstring_to_fstring(errh, json, len);
    if (errh.terminate) return;
    xxx_process(call.ref, errh, text);
  });
  call.record(status);
}

TARVEX_EXPORT void ctvq_input_info(int* status, void** h, const char* json, int len) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_INPUT_INFO");
    std::string text = convert_cstring_to_fstring(errh, json, len);
    if (errh.terminate) return;
    call.resolve(h, "CTVQ_INPUT_INFO");
    if (errh.terminate) return;
    xxx_input_info(call.ref, errh, text);
    if (errh.terminate) return;
    if (xxx_debug_dump(call.ref, "input_json")) nwk_dump_json_string(text);
  });
  call.record(status);
}

TARVEX_EXPORT void ctvq_input_real_2d(int* status, void** h, const char* description, int len, const double* data,
                                      int nrow, int ncol) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_INPUT_REAL_2D");
    const std::string text = convert_cstring_to_fstring(errh, description, len);
    if (errh.terminate) return;
    call.resolve(h, "CTVQ_INPUT_REAL_2D");
    if (errh.terminate) return;
    if (nrow > 0 && ncol > 0 && !require(errh, data, "data")) return;
    xxx_input_real_2d(call.ref, errh, text, data, nrow, ncol);
    if (errh.terminate) return;
    if (xxx_debug_dump(call.ref, "input_json")) nwk_dump_json_string(text);
  });
  call.record(status);
}

TARVEX_EXPORT void ctvq_output_integer_scalar(int* status, void** h, const char* id, int len, int* value) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_OUTPUT_INTEGER_SCALAR");
    const std::string key = upper_text(errh, id, len);
    call.resolve(h, "CTVQ_OUTPUT_INTEGER_SCALAR");
    if (errh.terminate) return;
    if (!require(errh, value, "value")) return;
    std::int64_t result = 0;
    xxx_output_scalar(call.ref, errh, key, nullptr, &result);
    if (errh.terminate) return;
    // A value the host's int cannot hold is refused rather than cut to a wrong number.
    if (result < std::numeric_limits<int>::min() || result > std::numeric_limits<int>::max()) {
      eht_add_code(errh, ehc_invalid_input,
                   "the output information with ID " + key +
                       " can not be output via this call, its value does not fit a 4-byte integer");
      return;
    }
    *value = static_cast<int>(result);
  });
  call.record(status);
}

TARVEX_EXPORT void ctvq_output_real_scalar(int* status, void** h, const char* id, int len, double* value) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_OUTPUT_REAL_SCALAR");
    call.resolve(h, "CTVQ_OUTPUT_REAL_SCALAR");
    if (errh.terminate) return;
    const std::string key = upper_text(errh, id, len);
    if (errh.terminate) return;
    if (!require(errh, value, "value")) return;
    xxx_output_scalar(call.ref, errh, key, value, nullptr);
  });
  call.record(status);
}

TARVEX_EXPORT void ctvq_output_integer(int* status, void** h, const char* id, int len, int* values, int* n) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  int n_reals = 0;  // the needed counts of the two kinds this call cannot receive
  int text_len = 0;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_OUTPUT_INTEGER");
    output_table_data(call, "CTVQ_OUTPUT_INTEGER", h, id, len, nullptr, &n_reals, values, n, nullptr, &text_len);
  });
  call.record_unless_size_query(status, n_reals == 0 && text_len == 0);
}

TARVEX_EXPORT void ctvq_output_real(int* status, void** h, const char* id, int len, double* values, int* n) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  int n_ints = 0;  // the needed counts of the two kinds this call cannot receive
  int text_len = 0;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_OUTPUT_REAL");
    output_table_data(call, "CTVQ_OUTPUT_REAL", h, id, len, values, n, nullptr, &n_ints, nullptr, &text_len);
  });
  call.record_unless_size_query(status, n_ints == 0 && text_len == 0);
}

TARVEX_EXPORT void ctvq_output_table_data(int* status, void** h, const char* id, int len, double* reals, int* n_reals,
                                          int* ints, int* n_ints, char* text, int* text_len) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_OUTPUT_TABLE_DATA");
    output_table_data(call, "CTVQ_OUTPUT_TABLE_DATA", h, id, len, reals, n_reals, ints, n_ints, text, text_len);
  });
  call.record_unless_size_query(status, true);
}

TARVEX_EXPORT void ctvq_output_json(int* status, void** h, const char* id, int len, char* buf, int* buflen) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  bool finished = false;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_OUTPUT_JSON");
    const std::string key = upper_text(errh, id, len);
    call.resolve(h, "CTVQ_OUTPUT_JSON");
    if (errh.terminate) return;
    if (!require(errh, buflen, "buflen")) return;
    std::optional<std::string> text;
    xxx_output_json(call.ref, errh, key, text);
    if (errh.terminate) return;
    if (!text) {
      *buflen = 0;
      return;
    }
    if (text_to_host_buffer(errh, *text, buf, buflen) == Host_text::too_small) {
      // The host asks again with a larger buffer; this call's messages are not recorded.
      *status = 4;
      finished = true;
    }
  });
  if (!finished) call.record(status);
}

TARVEX_EXPORT void ctvq_register_function(int* status, void** h, void* fn, const char* name, int len) {
  if (status == nullptr) return;
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_REGISTER_FUNCTION");
    const std::string key = upper_text(errh, name, len);
    call.resolve(h, "CTVQ_REGISTER_FUNCTION");
    if (errh.terminate) return;
    xxx_register_function(call.ref, errh, reinterpret_cast<Monitor_function>(fn), key);
  });
  call.record(status);
}

TARVEX_EXPORT void ctvq_dump(void** h) {
  Exported_call call;
  Error_handler& errh = call.errh;
  api_call(&errh, [&] {
    Frame frame(errh, "CTVQ_DUMP");
    call.resolve(h, "CTVQ_DUMP");
    if (errh.count == 0) {
      xxx_dump(call.ref);
    } else {
      eht_dump(errh);
    }
  });
}

TARVEX_EXPORT void ctvq_cleanup(void** h) {
  if (h == nullptr) return;
  Error_handler errh;
  api_call(&errh, [&] { deallocate_handle(errh, *h); });
}
