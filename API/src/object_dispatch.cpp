// Routing of requests to the object of a handle, and the recording of a
// call's messages.
#include "object_dispatch.hpp"
#include "string_utilities.hpp"

#include <algorithm>
#include <cstdio>

#include "fortran_format.hpp"
#include "object_output_json.hpp"
#include "to_string_utilities.hpp"
#include "version_info_ib.hpp"

namespace tarvex {

namespace {

// Runs the pointer test on the call's handler; false when the call must stop.
bool pointers_ok(const Object_ref& ref, Error_handler& errh) {
  // The verdict is read from the handler's terminate flag and not from a status, so a call that
  // arrives here already terminated is stopped too, even when its object is present.
  xxx_check_pointers(ref, nullptr, &errh);
  return !errh.terminate;
}

}  // namespace

// Without `with_code` the code is appended only to the identifier form: 111 alone gives
// "handle_for_tvq_object (111)", and with `descriptive` true it gives "an tvq object", which fits
// into the middle of a message. A code outside the five cases still gives a text, so 5 becomes
// "<UNKNOWN> (5)".
std::string handle_for_int_2_string(std::int64_t code, std::optional<bool> with_code, std::optional<bool> descriptive) {
  const bool desc = descriptive.value_or(false);
  const bool add_code = with_code.value_or(!desc);
  std::string text;
  switch (code) {
    case object_type_tvq:
      text = desc ? "an tvq object" : "handle_for_tvq_object";
      break;
    case object_type_ainv:
      text = desc ? "an ainv object" : "handle_for_ainv_object";
      break;
    case handle_code_unknown:
      text = desc ? "an unknown object" : "handle_is_unknown";
      break;
    case handle_code_invalid:
      text = desc ? "an invalid object" : "handle_is_invalid";
      break;
    case handle_code_null:
      text = desc ? "a null object" : "handle_is_null";
      break;
    default:
      text = "<UNKNOWN>";
      break;
  }
  if (add_code) text += " (" + to_string_integer_i8b(code) + ")";
  return text;
}

// Both outputs may be null, and the caller picks how it hears of a failure: the request routines
// pass a handler, while the recording and dump routines pass a status, having no handler they may
// write to. Only the pointer that belongs to the code is looked at; the other one is ignored even
// when set.
void xxx_check_pointers(const Object_ref& ref, std::int32_t* status, Error_handler* errh) {
  if (status != nullptr) *status = 0;
  bool present = false;
  if (ref.code == object_type_tvq) {
    present = ref.tvq != nullptr;
  } else if (ref.code == object_type_ainv) {
    present = ref.ainv != nullptr;
  } else {
    if (errh == nullptr) {
      if (status != nullptr) *status = 1;
    } else {
      eht_add(*errh, "unknown pointer type, type = " + to_string_integer_i8b(ref.code), etype_internal);
    }
    return;
  }
  if (present) return;
  if (status != nullptr) *status = 1;
  if (errh != nullptr) {
    eht_add(*errh,
            "unassociated pointer has been supplied for " + handle_for_int_2_string(ref.code, std::nullopt, true),
            etype_internal);
  }
}

// Last step of a call: the messages gathered in the call's own handler are copied into the object,
// where an "ERROR_INFORMATION" request reads them later. The copy replaces what the object held
// and does not add to it.
void xxx_record_errors(const Object_ref& ref, std::int32_t& status, const Error_handler& errh) {
  if (errh.count == 0) {
    // A call without messages leaves the object's handler alone, so the messages of an earlier
    // call can still be read after later clean calls.
    status = 0;
    return;
  }
  std::int32_t pointer_status = 0;
  // `errh` is const here and is itself the thing being recorded, so the test answers by status
  // only. Without a handler a code of neither object type also gives 1, so past this test the code
  // is one of the two types and its object is there.
  xxx_check_pointers(ref, &pointer_status, nullptr);
  if (pointer_status != 0) {
    status = 1;
    return;
  }
  if (ref.code == object_type_tvq) {
    ref.tvq->error_handler = errh;
  } else {
    ref.ainv->error_handler = errh;
  }
  status = xxx_status_of(errh);
}

// Takes the largest message type and lets the sign tell whether the call was stopped: messages of
// types 2 and 5 give -5 when the call ran on and 5 when it was terminated. No messages, or
// continuations alone, give 0.
std::int32_t xxx_status_of(const Error_handler& errh) {
  std::int64_t largest = 0;
  // Messages are numbered from 1 to `count`.
  for (std::int64_t i = 1; i <= errh.count; ++i) {
    const std::int64_t etype = errh.message(i).etype;
    if (etype != etype_continuation) largest = std::max(largest, etype);
  }
  return static_cast<std::int32_t>(errh.terminate ? largest : -largest);
}

void xxx_check(const Object_ref& ref, Error_handler& errh) {
  Frame frame(errh, "XXX_CHECK");
  if (!pointers_ok(ref, errh)) return;
  // After the pointer test the code can only be one of the two object types, so the plain else
  // stands for the pedigree-inverse object. The other request routines rest on the same rule,
  // which is why the test must come first in each of them.
  if (ref.code == object_type_tvq) {
    tvq_check(errh, *ref.tvq);
  } else {
    ainv_check(errh, *ref.ainv);
  }
}

void xxx_process(const Object_ref& ref, Error_handler& errh, std::optional<std::string_view> text) {
  Frame frame(errh, "XXX_PROCESS");
  if (!pointers_ok(ref, errh)) return;
  if (ref.code == object_type_tvq) {
    tvq_process(errh, *ref.tvq, text);
  } else {
    // The pedigree-inverse object processes its stored text only.
    ainv_process(errh, *ref.ainv);
  }
}

void xxx_input_info(const Object_ref& ref, Error_handler& errh, std::string& text) {
  Frame frame(errh, "XXX_INPUT_INFO");
  if (!pointers_ok(ref, errh)) return;
  if (ref.code == object_type_tvq) {
    // Must run before the store, because it may change `text` in place and the changed text is the
    // one to be kept.
    tvo_check_for_api_options_from_jstr(*ref.tvq, errh, text);
    // A refused text is not passed on to be stored.
    if (errh.terminate) return;
    tvo_store_jstr(*ref.tvq, errh, text);
  } else {
    ainv_store_jstr(*ref.ainv, text);
  }
}

void xxx_input_real_2d(const Object_ref& ref, Error_handler& errh, std::string_view description, const double* data,
                       std::int64_t nrow, std::int64_t ncol) {
  Frame frame(errh, "XXX_INPUT_REAL_2D");
  if (!pointers_ok(ref, errh)) return;
  if (ref.code == object_type_tvq) {
    // The matrix pointer and both dimensions are passed on as the host gave them; nothing is
    // checked at this level.
    udst_add(ref.tvq->core_data.datasets, errh, description, data, nrow, ncol);
  } else {
    // The host's mistake, not ours: an ordinary error.
    eht_add(errh, {.message = handle_for_int_2_string(ref.code, std::nullopt, true) +
                              " does not take any datasets, only a model-fit object does",
                   .etype = etype_error,
                   .terminate = true});
  }
}

void xxx_output_scalar(const Object_ref& ref, Error_handler& errh, std::string_view id, double* real_value,
                       std::int64_t* integer_value) {
  Frame frame(errh, "XXX_OUTPUT_SCALAR");
  if (!pointers_ok(ref, errh)) return;
  // Bound by reference, so the lookup works on the object's own store and no tables are copied.
  Output_table_store& store = ref.code == object_type_tvq ? ref.tvq->output_store : ref.ainv->output_store;
  otst_output_scalar(store, errh, id, real_value, integer_value);
}

void xxx_output_table_data(const Object_ref& ref, Error_handler& errh, std::string_view id, const Table_data_out& out) {
  Frame frame(errh, "XXX_OUTPUT_TABLE_DATA");
  if (!pointers_ok(ref, errh)) return;
  Output_table_store& store = ref.code == object_type_tvq ? ref.tvq->output_store : ref.ainv->output_store;
  // The three counts and `text` are dereferenced without a test, so the caller must set them; only
  // `reals` and `ints` are passed on as pointers. The counts go in as capacities and can come back
  // as the sizes needed.
  otst_squash_table_data_i4b(store, errh, out.reals, *out.n_reals, out.ints, *out.n_ints, *out.text, *out.n_text, id,
                             out.ordering);
}

void xxx_output_json(const Object_ref& ref, Error_handler& errh, std::string_view id,
                     std::optional<std::string>& text) {
  Frame frame(errh, "XXX_OUTPUT_JSON");
  // Cleared before the pointer test, so a call that stops early returns no text instead of one
  // left from a previous request.
  text.reset();
  if (!pointers_ok(ref, errh)) return;
  // Answered before the store is consulted, so both object types give it, whatever their stores
  // hold. The handle must still have its object, since the pointer test came first.
  if (without_trailing_blanks(id) == "VERSION_INFORMATION") {
    text = version_info_to_jstr();
    return;
  }
  if (ref.code == object_type_ainv) {
    // No model-fit object and no list are passed, which closes the "INPUT_JSON" and
    // "CURRENT_OPTIONS" forms to this type.
    object_output_json(errh, id, text, ref.ainv->output_store, ref.ainv->error_handler);
    return;
  }
  String_array input_list;
  object_output_json(errh, id, text, ref.tvq->output_store, ref.tvq->error_handler, ref.tvq, &input_list);
  // A filled list is the sign of an "INPUT_JSON" request: the grammar routine then hands back the
  // identifier's parts and makes no text, and the text is fetched from the object here. For other
  // forms the list stays empty and `text` is already final.
  if (!errh.terminate && sat_size(input_list) > 0) {
    text.reset();
    tvo_get_info_from_json(*ref.tvq, errh, input_list, text);
  }
}

void xxx_register_function(const Object_ref& ref, Error_handler& errh, Monitor_function fn, std::string_view name) {
  Frame frame(errh, "XXX_REGISTER_FUNCTION");
  if (!pointers_ok(ref, errh)) return;
  if (ref.code == object_type_tvq) {
    tvo_register_function(*ref.tvq, errh, fn, name);
  } else {
    // Terminates the call, so the host gets a positive status and does not go on believing that
    // its monitor is attached.
    eht_add(errh, {.message = "it is not valid to register a function to a handle holding " +
                              handle_for_int_2_string(ref.code, std::nullopt, true),
                   .etype = etype_error,
                   .terminate = true});
  }
}

bool xxx_debug_dump(const Object_ref& ref, std::string_view category) {
  std::int32_t status = 0;
  xxx_check_pointers(ref, &status);
  if (status != 0) return false;
  // A pedigree-inverse object has no dump by category, so false comes back both for it and for a
  // reference without an object.
  return ref.code == object_type_tvq ? tvo_debug_dump(*ref.tvq, category) : false;
}

void xxx_dump(const Object_ref& ref) {
  std::int32_t status = 0;
  xxx_check_pointers(ref, &status);
  if (status != 0) {
    // This routine has no handler to report to, so the failure goes to standard output, where the
    // dump itself would have appeared.
    const std::string line =
        list_directed({std::string("something went wrong with the pointers when trying to dump data")});
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed at once so that the line is not left waiting in the buffer.
    std::fflush(stdout);
    return;
  }
  if (ref.code == object_type_tvq) {
    tvo_dump(*ref.tvq);
  } else {
    ainvt_dump(*ref.ainv);
  }
}

}  // namespace tarvex
