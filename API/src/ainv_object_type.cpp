// The pedigree-inverse object: creation, release, check and process.
#include "ainv_object_type.hpp"

#include <new>

#include "host_interface/core_data_type.hpp"
#include "host_interface/nwk_dump_json_ib.hpp"
#include "debug_utilities.hpp"
#include "file_units.hpp"

namespace tarvex {

namespace {

bool is_blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(' ') == std::string::npos;
}

}  // namespace

void allocate_ainv_object(Error_handler& errh, std::unique_ptr<Ainv_object>& out) {
  Frame frame(errh, "ALLOCATE_AINV_OBJECT");
  out.reset(new (std::nothrow) Ainv_object);
  if (!out) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = static_cast<std::int64_t>(sizeof(Ainv_object))});
    return;
  }
  deallocate_ainv_object(*out);
}

void deallocate_ainv_object(Ainv_object& obj) {
  eht_reset(obj.error_handler);
  otst_reset(obj.output_store);
  obj.debug_level = 0;
  obj.input_json.reset();
}

void ainv_store_jstr(Ainv_object& obj, std::string_view text) { obj.input_json = std::string(text); }

void ainv_check(Error_handler& errh, Ainv_object& obj) {
  Frame frame(errh, "AINV_CHECK");
  if (is_blank(obj.input_json)) {
    eht_add(errh, "no information on the pedigree has been supplied", etype_error);
  }
}

void ainv_process(Error_handler& errh, Ainv_object& obj) {
  Frame frame(errh, "AINV_PROCESS");
  ainv_check(errh, obj);
  if (errh.terminate) return;
  // Nothing is computed without a pedigree, and nothing is stored over the
  // results of an earlier call.
  if (is_blank(obj.input_json)) return;
  eht_add(errh, {.message = "the pedigree inverse is not available in this build",
                 .etype = etype_error,
                 .ecode = ehc_not_implemented,
                 .terminate = true});
}

bool ainvt_debug_dump(const Ainv_object& obj, std::string_view category) {
  return debug_dump(obj.debug_level, category);
}

void ainvt_dump(const Ainv_object& obj, std::optional<std::string_view> title) {
  const std::string_view t = title.value_or("TVQ object");
  dump_title(t, {.framed = true});
  if (!is_blank(obj.input_json)) {
    nwk_dump_json_string(*obj.input_json, {.title = "JSON file"});
  } else if (otst_is_used(obj.output_store)) {
    otst_dump(obj.output_store, "ALL OUTPUT", std::nullopt, {.with_data = true});
  } else {
    fu_write_text(debug_channel(), "no information available");
  }
  dump_title(t, {.framed = true, .closing = true});
}

}  // namespace tarvex
